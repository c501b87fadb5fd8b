// Scanned pages read by OCR: the "Read scanned pages" option of the rule
// editor and of "Try it on a sample", the pages OCR read, and how sure it
// was of each value.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { service, browser, useServiceAndBrowser, screenshot, screenshotOf, pdfFile, needRoutes } from './support.mjs';

useServiceAndBrowser();

const jsonView = (page) => page.getByLabel('Rules document (JSON)');
const scan = () => readFileSync(new URL('../fixtures/pdf/ocr_batch/invoice_1_scan.pdf', import.meta.url));

test('a scanned sample is read by OCR when asked, with its pages and confidences', async (t) => {
  if (!await needRoutes(t, service, ['POST /api/preview-pdf-text', 'POST /api/v1/submit', 'GET /api/v1/tasks/{task_id}'])) return;
  const page = await browser.page();
  await page.goto(`${service.url}/#/rulesets/new`);
  await jsonView(page).fill(JSON.stringify({
    fields: [
      { name: 'Invoice Number', lookFor: 'Invoice No:' },
      { name: 'Total', type: 'number', lookFor: 'Total Due:', validations: [{ type: 'min', value: 100 }] },
    ],
  }));
  const sampleOcr = page.getByRole('checkbox', { name: 'Read scanned pages' }).last();
  assert.equal(await sampleOcr.isChecked(), false);
  await page.getByLabel('Sample PDF').setInputFiles(pdfFile('scan.pdf', scan()));
  // Without OCR the scan has no text, and the notice says how to read it.
  await page.getByText('Turn on “Read scanned pages” to read it by OCR.').waitFor();

  await sampleOcr.check();
  await page.getByRole('heading', { name: 'Extracted text' }).waitFor({ timeout: 30000 });
  const line = page.locator('.ocr-pages').first();
  assert.match(await line.innerText(), /Read by OCR: page 1 OCR \d+%/);
  const marks = page.locator('.sample-text mark.hl-label');
  assert.deepEqual(await marks.allTextContents(), ['Invoice No:', 'Total Due:']);

  await page.getByRole('button', { name: 'Run these rules on the sample' }).click();
  await page.getByRole('heading', { name: 'Report for the sample' }).waitFor({ timeout: 60000 });
  const row = (name) => page.locator('.fields-table tbody tr')
    .filter({ has: page.getByRole('rowheader', { name: new RegExp(`^${name} strategy`) }) });
  await row('Invoice Number').getByText('INV-30551', { exact: true }).waitFor();
  assert.match(await row('Invoice Number').innerText(), /OCR \d+%/);
  assert.match(await row('Total').innerText(), /702\.40\s+OCR \d+%/);
  const report = page.locator('.report .ocr-pages');
  assert.match(await report.innerText(), /Read by OCR: 1 page\.\s+Page 1: OCR \d+% mean word confidence, \d+ words/);
  await screenshot(page, 'ocr-try-sample');
  await screenshotOf(page.getByRole('region', { name: 'Try it on a sample' }), 'ocr-try-sample-card');
  assert.deepEqual(browser.errors, []);
});

test('the rule editor turns OCR on in the rules document, with its languages', async () => {
  const page = await browser.page();
  await page.goto(`${service.url}/#/rulesets/new`);
  const editorOcr = page.getByRole('checkbox', { name: 'Read scanned pages' }).first();
  await editorOcr.check();
  assert.deepEqual(JSON.parse(await jsonView(page).inputValue()), { ocr: { languages: ['eng'] } });
  const languages = page.getByLabel('OCR languages');
  await languages.fill('eng+deu');
  await languages.blur();
  assert.deepEqual(JSON.parse(await jsonView(page).inputValue()), { ocr: { languages: ['eng', 'deu'] } });
  // The sample follows the rules.
  assert.equal(await page.getByRole('checkbox', { name: 'Read scanned pages' }).last().isChecked(), true);
  await screenshotOf(page.getByRole('group', { name: 'Scanned pages' }), 'ocr-rule-editor');
  await editorOcr.uncheck();
  assert.deepEqual(JSON.parse(await jsonView(page).inputValue()), {});
  assert.deepEqual(browser.errors, []);
});
