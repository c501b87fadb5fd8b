// Validate page: one PDF picked or dropped, its report shown readably with the
// raw JSON a click away; refusals shown next to the drop zone; a rule set
// chosen runs the file as a one-file batch.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { service, browser, useServiceAndBrowser, screenshot, screenshotOf, invoicePdf, makePdf, pdfFile, needRoutes, ROOT } from './support.mjs';

const FIXTURES = path.join(ROOT, 'tests', 'fixtures', 'pdf');

useServiceAndBrowser();

test('a picked PDF shows its text and the raw report', async (t) => {
  if (!await needRoutes(t, service, ['POST /api/v1/upload', 'POST /api/preview-pdf-text'])) return;
  const page = await browser.page();
  await page.goto(`${service.url}/`);
  await page.getByRole('heading', { name: 'Validate a PDF' }).waitFor();
  await screenshot(page, 'validate-empty');
  const lines = Array.from({ length: 40 }, (_, i) => `Line ${i + 1} of the terms and conditions of this agreement.`);
  // The first 1,000 characters run onto the second page.
  const long = makePdf([['Service Agreement No. SA-77', ...lines.slice(0, 10)], lines.slice(10)]);
  await page.getByLabel('PDF file to validate').setInputFiles(pdfFile('agreement.pdf', long));
  await page.getByRole('heading', { name: 'agreement.pdf' }).waitFor();
  // Once the pages are known, the preview is laid out by them.
  const preview = page.locator('.report .text-preview.laid-out');
  await preview.waitFor({ timeout: 30000 });
  assert.deepEqual(await preview.locator('.pt-page-title').allInnerTexts(), ['PAGE 1', 'PAGE 2']);
  assert.match(await preview.locator('.pt-page').first().innerText(), /Service Agreement No\. SA-77\nLine 1 of the terms/);
  assert.match(await preview.locator('.pt-page').nth(1).innerText(), /Line 11 of the terms/);
  await page.getByText('The first 1,000 characters of the text.').waitFor();
  assert.match(await page.locator('.summary-line').innerText(), /The document's text has \d+ characters\./);
  await page.getByText('No rules were applied').waitFor();

  const raw = page.locator('details.raw');
  assert.equal(await raw.locator('pre').isVisible(), false);
  await raw.getByText('Show the raw JSON').click();
  const report = JSON.parse(await raw.locator('pre').innerText());
  assert.deepEqual(Object.keys(report), ['summary', 'validations', 'contains', 'not_contains', 'extractions',
    'extraction_log', 'pdf_text_preview']);
  // The report keeps the raw text; the laid-out preview shows all of it.
  assert.equal(textOf(report.pdf_text_preview), textOf(await preview.innerText(), { titles: true }));

  await page.getByRole('button', { name: 'Show more of the text' }).click();
  await page.getByText(/^The whole text \(\d+ characters\)\.$/).waitFor();
  assert.match(await page.locator('.more-text pre').innerText(), /Line 40 of the terms and conditions of this agreement\.$/);
  await screenshot(page, 'validate-report');
  assert.deepEqual(browser.errors, []);
});

// The words of a text in order, without the page titles of a laid-out one.
function textOf(text, { titles = false } = {}) {
  const lines = text.split('\n').filter((l) => !(titles && /^PAGE \d+$/.test(l.trim())));
  return lines.join(' ').split(/\s+/).filter(Boolean).join(' ');
}

test('the preview shows a table as a grid', async (t) => {
  if (!await needRoutes(t, service, ['POST /api/v1/upload', 'POST /api/v1/documents'])) return;
  const page = await browser.page();
  await page.goto(`${service.url}/#/validate`);
  await page.getByRole('heading', { name: 'Validate a PDF' }).waitFor();
  const pdf = fs.readFileSync(path.join(FIXTURES, 'invoice_table.pdf'));
  await page.getByLabel('PDF file to validate').setInputFiles(pdfFile('table.pdf', pdf));
  const preview = page.locator('.report .text-preview.laid-out');
  await preview.waitFor({ timeout: 30000 });
  const grid = preview.locator('table.pt-table');
  assert.equal(await grid.count(), 1);
  assert.deepEqual(await grid.locator('th').allInnerTexts(), ['Item', 'Qty']);
  assert.deepEqual(await grid.locator('td').allInnerTexts(), ['Pen', '3']);
  const shown = await preview.innerText();
  assert.doesNotMatch(shown, /\[TABLE_1\]/);
  const raw = page.locator('details.raw');
  await raw.getByText('Show the raw JSON').click();
  const { pdf_text_preview: text } = JSON.parse(await raw.locator('pre').innerText());
  assert.match(text, /\[TABLE_1\]\nItem\tQty\nPen\t3/, 'the report keeps its raw text');
  for (const word of text.replace(/\[TABLE_\d+\]/g, ' ').split(/\s+/).filter(Boolean)) {
    assert.ok(shown.includes(word), `“${word}” is missing from the laid-out preview`);
  }
  await screenshotOf(page.locator('.report').first(), 'validate-preview-table');
  assert.deepEqual(browser.errors, []);
});

test('a dropped PDF is validated; a file that is no PDF is refused in words', async (t) => {
  if (!await needRoutes(t, service, ['POST /api/v1/upload'])) return;
  const page = await browser.page();
  await page.goto(`${service.url}/#/validate`);
  const pdf = invoicePdf({ number: 'INV-DROP-7' }).toString('base64');
  await page.locator('.drop-zone').evaluate((zone, data) => {
    const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
    const transfer = new DataTransfer();
    transfer.items.add(new File([bytes], 'dropped.pdf', { type: 'application/pdf' }));
    zone.dispatchEvent(new DragEvent('dragenter', { dataTransfer: transfer, bubbles: true }));
    zone.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true }));
  }, pdf);
  await page.getByRole('heading', { name: 'dropped.pdf' }).waitFor();
  assert.match(await page.locator('.report .text-preview').innerText(), /INV-DROP-7/);

  // The keyboard alone reaches the page content and the file picker.
  await page.reload();
  await page.getByRole('heading', { name: 'Validate a PDF' }).waitFor();
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Skip to the page content');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'main');
  const chooser = page.waitForEvent('filechooser');
  await page.getByRole('button', { name: 'Choose a PDF…' }).focus();
  await page.keyboard.press('Enter');
  await (await chooser).setFiles({ name: 'keyboard.pdf', mimeType: 'application/pdf', buffer: invoicePdf() });
  await page.getByRole('heading', { name: 'keyboard.pdf' }).waitFor();

  await page.getByLabel('PDF file to validate').setInputFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('hello') });
  const alert = page.locator('.card [role="alert"]');
  await alert.getByText('Only PDF uploads are accepted').waitFor();
  assert.equal(await page.locator('.report').count(), 0);
  await screenshot(page, 'validate-refused');
  assert.deepEqual(browser.errors, []);
});

test('with a rule set chosen the PDF is checked against it', async (t) => {
  if (!await needRoutes(t, service, ['POST /api/v1/submit', 'GET /api/v1/tasks/{task_id}', 'GET /api/v1/rulesets/'])) return;
  await service.json('POST', '/api/v1/rulesets/', {
    name: 'Invoices',
    rules: { validations: { signed: true, dated: true, must_not_contain: { text: 'DRAFT' } },
      fields: [{ name: 'invoice_number', lookFor: 'Invoice Number:' }] },
  });
  const page = await browser.page();
  await page.goto(`${service.url}/#/validate`);
  await page.getByLabel('Rules to apply').selectOption({ label: 'Invoices' });
  await page.getByLabel('PDF file to validate').setInputFiles(pdfFile('checked.pdf', invoicePdf()));
  await page.getByText('Checked with the rule set “Invoices”.').waitFor({ timeout: 30000 });
  const checks = await page.locator('.report table.data').first().innerText();
  assert.match(checks, /Signed\s+Yes/);
  assert.match(checks, /Dated\s+Yes\s+First date: 12\/01\/2024/);
  assert.match(checks, /Does not contain “DRAFT”\s+Pass/);
  await page.locator('.fields-table').getByText('INV-2024-001', { exact: true }).waitFor();
  await screenshot(page, 'validate-with-rules');
  assert.deepEqual(browser.errors, []);
});

test('with a rule set every rule the user gave shows with its result', async (t) => {
  if (!await needRoutes(t, service, ['POST /api/v1/submit', 'GET /api/v1/tasks/{task_id}',
    'GET /api/v1/tasks/{task_id}/report.json', 'GET /api/v1/rulesets/'])) return;
  await service.json('POST', '/api/v1/rulesets/', {
    name: 'One-page invoices',
    rules: { validations: { signed: true, must_contain: { text: 'Total Amount' }, must_not_contain: 'DRAFT',
      page_count: { operator: '==', value: 1 } } },
  });
  const page = await browser.page();
  await page.goto(`${service.url}/#/validate`);
  await page.getByLabel('Rules to apply').selectOption({ label: 'One-page invoices' });
  const twoPages = makePdf([['ACME Supplies Ltd - Tax Invoice', 'Total Amount: 1500.00', 'Signed by: John Smith'],
    ['Terms and conditions of the invoice']]);
  await page.getByLabel('PDF file to validate').setInputFiles(pdfFile('two-pages.pdf', twoPages));
  await page.getByText('Checked with the rule set “One-page invoices”.').waitFor({ timeout: 30000 });
  const checks = await page.locator('.report table.data').first().innerText();
  assert.match(checks, /Signed\s+Yes/);
  assert.match(checks, /Digital signature\s+No\s+No signature field found/);
  assert.match(checks, /Contains “Total Amount”\s+Yes/);
  assert.match(checks, /Does not contain “DRAFT”\s+Pass/);
  assert.match(checks, /Page count \(exactly 1\)\s+Fail\s+The document has 2 pages\./);
  await screenshot(page, 'validate-every-rule');

  // A damaged file shows its error and still every check the result table made.
  const damaged = twoPages.subarray(0, 400);
  await page.getByLabel('PDF file to validate').setInputFiles(pdfFile('damaged.pdf', damaged));
  await page.getByRole('heading', { name: 'damaged.pdf' }).waitFor({ timeout: 30000 });
  await page.getByText('This file is not a readable PDF (invalid or corrupted pdf).').waitFor();
  const damagedChecks = await page.locator('.report table.data').first().innerText();
  assert.match(damagedChecks, /Signed\s+No/);
  assert.match(damagedChecks, /Contains “Total Amount”\s+No/);
  assert.match(damagedChecks, /Does not contain “DRAFT”\s+Pass/);
  assert.match(damagedChecks, /Page count \(exactly 1\)\s+(Fail|Error)/);
  await screenshot(page, 'validate-every-rule-damaged');
  assert.deepEqual(browser.errors, []);
});
