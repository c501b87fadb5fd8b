// Batch page: the 500-file limit shown before upload, PDFs and a ZIP run with
// a stored rule set to the result table and its downloads, and pasted rules
// that cannot be read refused next to the rules.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { service, browser, useServiceAndBrowser, screenshot, invoicePdf, makeZip, pdfFile, needRoutes } from './support.mjs';

useServiceAndBrowser();

const BATCH_ROUTES = ['POST /api/v1/submit', 'GET /api/v1/tasks/{task_id}', 'GET /api/v1/tasks/{task_id}/result.csv',
  'GET /api/v1/tasks/{task_id}/report.json', 'GET /api/v1/tasks/{task_id}/results.zip'];

test('more than 500 files are flagged before anything is sent', async () => {
  const page = await browser.page();
  await page.goto(`${service.url}/#/batch`);
  const tiny = Buffer.from('%PDF-1.4\n');
  const files = Array.from({ length: 501 }, (_, i) => pdfFile(`doc-${i}.pdf`, tiny));
  await page.getByLabel('PDF files and ZIP archives for the batch').setInputFiles(files);
  const count = page.locator('.count-line');
  await count.getByText('501 files').waitFor();
  assert.match(await count.innerText(), /of at most 500\. Remove 1 file or split the batch/);
  const start = page.getByRole('button', { name: 'Start the batch' });
  assert.equal(await start.isDisabled(), true);
  await screenshot(page, 'batch-over-limit');
  await page.getByRole('button', { name: 'Remove doc-0.pdf' }).click();
  await count.getByText('500 files').waitFor();
  assert.equal(await start.isDisabled(), false);
  await page.getByRole('button', { name: 'Remove all files' }).click();
  await count.getByText('No files added yet').waitFor();
  assert.deepEqual(browser.errors, []);
});

test('a batch of PDFs and a ZIP runs with a stored rule set to its table and downloads', async (t) => {
  if (!await needRoutes(t, service, BATCH_ROUTES)) return;
  await service.json('POST', '/api/v1/rulesets/', {
    name: 'Invoices',
    rules: { validations: { signed: true }, fields: [{ name: 'Invoice Number', lookFor: 'Invoice Number:' }] },
  });
  const page = await browser.page();
  await page.goto(`${service.url}/#/batch`);
  const archive = makeZip([
    { name: 'march/c.pdf', data: invoicePdf({ number: 'INV-C' }) },
    { name: 'march/d.pdf', data: invoicePdf({ number: 'INV-D', signed: false }) },
    { name: 'readme.txt', data: Buffer.from('not a pdf') },
  ]);
  await page.getByLabel('PDF files and ZIP archives for the batch').setInputFiles([
    pdfFile('a.pdf', invoicePdf({ number: 'INV-A' })),
    pdfFile('b.pdf', invoicePdf({ number: 'INV-B' })),
    { name: 'march.zip', mimeType: 'application/zip', buffer: archive },
    { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('hello') },
  ]);
  await page.getByText('Left out 1 file: notes.txt. A batch takes PDF files (.pdf) and ZIP archives of PDF files (.zip) only.').waitFor();
  await page.locator('.count-line').getByText('3 files').waitFor();
  await page.getByLabel('A stored rule set').check();
  await page.getByLabel('Rule set', { exact: true }).selectOption({ label: 'Invoices' });
  await screenshot(page, 'batch-ready');
  await page.getByRole('button', { name: 'Start the batch' }).click();

  await page.getByRole('heading', { name: 'Results' }).waitFor({ timeout: 60000 });
  assert.match(await page.locator('.results .summary-line').innerText(), /4 documents checked: 4 with a report\./);
  const table = page.getByRole('region', { name: 'Result table' });
  const headers = await table.locator('thead th').allTextContents();
  assert.deepEqual(headers.slice(0, 2), ['Filename', 'Status']);
  assert.ok(headers.includes('Invoice Number'));
  const rowOf = (name) => table.locator('tbody tr').filter({ has: page.getByRole('rowheader', { name, exact: true }) });
  assert.match(await rowOf('a.pdf').innerText(), /Success[\s\S]*INV-A/);
  assert.match(await rowOf('march/d.pdf').innerText(), /INV-D/);

  await rowOf('march/c.pdf').getByRole('button', { name: 'march/c.pdf' }).click();
  await page.getByRole('complementary', { name: 'march/c.pdf' }).locator('.fields-table').getByText('INV-C', { exact: true }).waitFor();
  await screenshot(page, 'batch-results');

  const csvDownload = page.waitForEvent('download');
  await page.getByRole('link', { name: 'Download the CSV table' }).click();
  const csv = await csvDownload;
  assert.match(csv.suggestedFilename(), /^norvex_results_\d{8}_\d{6}\.csv$/);
  const text = fs.readFileSync(await csv.path(), 'utf8');
  assert.ok(text.startsWith('\ufeffFilename,Status,'));
  // One row per line of a multi-line cell, so a document may take several.
  const names = new Set(text.split('\r\n').slice(1).filter(Boolean).map((line) => line.split(',')[0]));
  assert.deepEqual([...names].sort(), ['a.pdf', 'b.pdf', 'march/c.pdf', 'march/d.pdf']);

  const zipDownload = page.waitForEvent('download');
  await page.getByRole('link', { name: 'Download everything (ZIP)' }).click();
  const zip = await zipDownload;
  assert.match(zip.suggestedFilename(), /^norvex_results_\d{8}_\d{6}\.zip$/);
  const jsonDownload = page.waitForEvent('download');
  await page.getByRole('link', { name: 'Download the JSON report' }).click();
  const json = JSON.parse(fs.readFileSync(await (await jsonDownload).path(), 'utf8'));
  assert.equal(json.total_files, 4);
  assert.deepEqual([...new Set(json.results.map((r) => r.Filename))].sort(), ['a.pdf', 'b.pdf', 'march/c.pdf', 'march/d.pdf']);

  // Leaving the page and coming back keeps the finished batch on show.
  await page.getByRole('link', { name: 'Support' }).click();
  await page.getByRole('link', { name: 'Batch' }).click();
  await page.getByRole('heading', { name: 'Results' }).waitFor();
  assert.deepEqual(browser.errors, []);
});

test('pasted rules that cannot be read are refused next to them', async (t) => {
  if (!await needRoutes(t, service, ['POST /api/v1/submit'])) return;
  const page = await browser.page();
  await page.goto(`${service.url}/#/batch`);
  const again = page.getByRole('button', { name: 'Start another batch' });
  if (await again.count()) await again.click();
  await page.getByLabel('PDF files and ZIP archives for the batch').setInputFiles([pdfFile('a.pdf', invoicePdf())]);
  await page.getByLabel('Paste rules').check();
  await page.getByLabel('Rules text').fill("{validations: {signed: 'yes'}}");
  await page.getByRole('button', { name: 'Start the batch' }).click();
  await page.getByText('Invalid rules JSON format').waitFor();
  assert.equal(await page.getByLabel('Rules text').getAttribute('aria-invalid'), 'true');
  await screenshot(page, 'batch-rules-refused');
  assert.deepEqual(browser.errors, []);
});
