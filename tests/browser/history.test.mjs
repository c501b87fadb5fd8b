// Results found again: a batch after a reload and after a restart of the
// service, the History page, the result view of a large batch (sort,
// filters, search, scrolling, columns, the document panel), and every
// result file downloaded by its link.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  service, browser, useServiceAndBrowser, screenshot, screenshotWidths, invoicePdf, makeZip, pdfFile, runBatchByApi,
} from './support.mjs';

useServiceAndBrowser();

const RULES = {
  validations: { signed: true },
  fields: [{ name: 'Invoice Number', lookFor: 'Invoice Number:' }, { name: 'Total', lookFor: 'Total Amount:' }],
};

test('a batch is found again after a reload and after a restart of the service', async () => {
  await service.json('POST', '/api/v1/rulesets/', { name: 'Invoices', rules: RULES });
  const page = await browser.page();
  await page.goto(`${service.url}/#/batch`);
  await page.getByLabel('PDF files and ZIP archives for the batch').setInputFiles([
    pdfFile('north.pdf', invoicePdf({ number: 'INV-N1' })),
    pdfFile('south.pdf', invoicePdf({ number: 'INV-S1', signed: false })),
    pdfFile('east.pdf', invoicePdf({ number: 'INV-E1' })),
  ]);
  await page.getByLabel('A stored rule set').check();
  await page.getByLabel('Rule set', { exact: true }).selectOption({ label: 'Invoices' });
  await page.getByRole('button', { name: 'Start the batch' }).click();
  await page.getByRole('heading', { name: 'Results' }).waitFor({ timeout: 60000 });
  const table = page.getByRole('region', { name: 'Result table' });
  await table.getByRole('rowheader', { name: 'south.pdf' }).waitFor();
  // The same files again would run the same batch twice.
  assert.equal(await page.getByRole('button', { name: 'Start the batch' }).isDisabled(), true);
  await page.getByText('These files were just checked').waitFor();

  await page.reload();
  await page.getByRole('heading', { name: 'Results' }).waitFor({ timeout: 30000 });
  await table.getByRole('rowheader', { name: 'east.pdf' }).waitFor();
  assert.match(await page.locator('.results .summary-line').innerText(), /3 documents checked: 3 with a report\./);

  await service.restart();
  await page.reload();
  await page.getByText('its results were found again in the history').waitFor({ timeout: 30000 });
  await table.getByRole('rowheader', { name: 'north.pdf' }).waitFor();
  await screenshotWidths(page, 'batch-found-after-restart', () => table.getByRole('rowheader', { name: 'north.pdf' }).waitFor());

  await page.getByRole('link', { name: 'History', exact: true }).click();
  const item = page.locator('.history-item').filter({ hasText: 'Rules: Invoices' });
  await item.waitFor();
  assert.match(await item.innerText(), /Batch ·[\s\S]*north\.pdf, south\.pdf, east\.pdf[\s\S]*Finished[\s\S]*3 documents[\s\S]*Success\s*3/);
  await screenshotWidths(page, 'history', () => item.waitFor());
  await item.getByRole('link', { name: 'Open' }).click();
  await page.getByRole('heading', { name: 'About this result' }).waitFor();
  await table.getByRole('rowheader', { name: 'south.pdf' }).waitFor();
  await screenshotWidths(page, 'history-result', () => table.getByRole('rowheader', { name: 'south.pdf' }).waitFor());
  assert.deepEqual(browser.errors, []);
});

// 400 invoices in one archive, every seventh unsigned, and three files that
// are no PDF.
function largeBatch() {
  const entries = [];
  for (let i = 0; i < 400; i += 1) {
    entries.push({
      name: `inv/${String(i).padStart(4, '0')}.pdf`,
      data: invoicePdf({ number: `INV-${String(i).padStart(4, '0')}`, total: `${(i * 37) % 1000}.50`, signed: i % 7 !== 0 }),
    });
  }
  for (const n of ['x', 'y', 'z']) entries.push({ name: `inv/broken-${n}.pdf`, data: Buffer.from('not a pdf') });
  return [{ name: 'large.zip', buffer: makeZip(entries) }];
}

test('a large batch is sorted, filtered, searched and scrolled in its result view', async () => {
  const id = await runBatchByApi(service, largeBatch(), { rules: RULES, rulesetName: 'Invoices' });
  const page = await browser.page();
  await page.goto(`${service.url}/#/history/${id}`);
  const table = page.getByRole('region', { name: 'Result table' });
  const count = page.locator('.result-count').last();
  await count.getByText('403 documents.').waitFor();
  const firstNames = async (n = 3) => (await table.locator('tbody th').allInnerTexts()).slice(0, n);
  assert.deepEqual(await firstNames(), ['inv/0000.pdf', 'inv/0001.pdf', 'inv/0002.pdf']);
  // Only the lines in sight are drawn.
  assert.ok(await table.locator('tbody tr[data-doc]').count() < 120);

  // Sort by total: numbers in order, ascending then descending.
  const totalHeader = table.getByRole('button', { name: 'Total', exact: true });
  await totalHeader.click();
  assert.equal(await table.locator('thead th', { hasText: 'Total' }).first().getAttribute('aria-sort'), 'ascending');
  assert.deepEqual(await firstNames(3), ['inv/0000.pdf', 'inv/0379.pdf', 'inv/0352.pdf']);  // 0.50, 23.50, 24.50
  await totalHeader.click();
  assert.equal(await table.locator('thead th', { hasText: 'Total' }).first().getAttribute('aria-sort'), 'descending');
  assert.deepEqual(await firstNames(1), ['inv/0027.pdf']);  // 27 * 37 = 999: 999.50
  // The files without a total come last either way.
  await table.evaluate((el) => { el.scrollTop = el.scrollHeight; });
  await table.getByRole('rowheader', { name: 'inv/broken-z.pdf' }).waitFor();
  await table.evaluate((el) => { el.scrollTop = 0; });
  await totalHeader.click();

  // Filter by status: the three files that are no PDF.
  await page.getByLabel('Filter by status').selectOption('Error');
  await count.getByText('Showing 3 documents of 403.').waitFor();
  assert.deepEqual(await firstNames(), ['inv/broken-x.pdf', 'inv/broken-y.pdf', 'inv/broken-z.pdf']);
  await screenshotWidths(page, 'result-view-filtered', () => count.getByText('Showing 3 documents').waitFor());
  await page.getByLabel('Filter by status').selectOption('');

  // Search in values: an invoice number.
  await page.getByLabel('Search', { exact: true }).fill('inv-0123');
  await count.getByText('Showing 1 document of 403.').waitFor();
  assert.deepEqual(await firstNames(), ['inv/0123.pdf']);
  await page.getByLabel('Search', { exact: true }).fill('');
  await count.getByText('403 documents.').waitFor();

  // Scrolled to its end, the table draws its last lines.
  await table.evaluate((el) => { el.scrollTop = el.scrollHeight; });
  await table.getByRole('rowheader', { name: 'inv/broken-z.pdf' }).waitFor();
  await table.evaluate((el) => { el.scrollTop = 0; });
  await table.getByRole('rowheader', { name: 'inv/0000.pdf' }).waitFor();

  // The column chooser hides a column; the file name stays.
  await page.getByText('Columns', { exact: true }).click();
  await page.getByRole('group', { name: 'Columns to show' }).getByLabel('Signature Type').uncheck();
  let headers = await table.locator('thead th').allInnerTexts();
  assert.equal(headers[0], 'Filename');
  assert.ok(!headers.includes('Signature Type'));
  await page.getByRole('button', { name: 'Show all' }).click();
  headers = await table.locator('thead th').allInnerTexts();
  assert.ok(headers.includes('Signature Type'));
  await page.getByText('Columns', { exact: true }).click();

  // A document's report opens beside the table.
  await table.getByRole('button', { name: 'inv/0007.pdf' }).click();
  const panel = page.getByRole('complementary', { name: 'inv/0007.pdf' });
  await panel.locator('.fields-table').getByText('INV-0007', { exact: true }).waitFor();
  await screenshotWidths(page, 'result-view-panel', () => panel.locator('.fields-table').waitFor());
  await panel.getByRole('button', { name: 'Next' }).click();
  await page.getByRole('complementary', { name: 'inv/0008.pdf' }).locator('.fields-table').waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.doc-panel').isHidden(), true);
  assert.deepEqual(browser.errors, []);
});

test('every result file downloads by its link under its time-stamped name', async () => {
  const id = await runBatchByApi(service, [pdfFile('a.pdf', invoicePdf()), pdfFile('b.pdf', invoicePdf({ signed: false }))],
    { rules: RULES });
  const page = await browser.page();
  await page.goto(`${service.url}/#/history/${id}`);
  const links = page.locator('.file-downloads a');
  await links.first().waitFor();
  const names = await links.allInnerTexts();
  assert.deepEqual(names, ['Download the CSV table', 'Download the workbook (XLSX)', 'Download the PDF summary',
    'Download the JSON report', 'Download the extraction log', 'Download everything (ZIP)']);
  const folder = path.join(service.base, 'results', id);
  const onDisk = fs.readdirSync(folder);
  const stamp = onDisk.find((n) => n.endsWith('.csv')).slice('norvex_results_'.length, -'.csv'.length);
  const expected = [
    [`norvex_results_${stamp}.csv`, `norvex_results_${stamp}.csv`],
    [`norvex_results_${stamp}.xlsx`, `norvex_results_${stamp}.xlsx`],
    [`norvex_summary_${stamp}.pdf`, `norvex_summary_${stamp}.pdf`],
    [`norvex_report_${stamp}.json`, 'report.json'],
    [`norvex_extraction_log_${stamp}.txt`, 'extraction_log.txt'],
    [`norvex_results_${stamp}.zip`, `norvex_results_${stamp}.zip`],
  ];
  for (let i = 0; i < expected.length; i += 1) {
    const [downloadName, fileName] = expected[i];
    const download = page.waitForEvent('download');
    await links.nth(i).click();
    const file = await download;
    assert.equal(file.suggestedFilename(), downloadName);
    assert.ok(fs.readFileSync(await file.path()).equals(fs.readFileSync(path.join(folder, fileName))), fileName);
  }
  assert.deepEqual(browser.errors, []);
});

test('a result is deleted from the history after a confirmation', async () => {
  const id = await runBatchByApi(service, [pdfFile('gone.pdf', invoicePdf())]);
  const page = await browser.page();
  await page.goto(`${service.url}/#/history/${id}`);
  const remove = page.getByRole('button', { name: 'Delete these results' });
  await remove.waitFor();
  page.once('dialog', (d) => d.dismiss());
  await remove.click();
  assert.ok(fs.existsSync(path.join(service.base, 'results', id)), 'kept when the confirmation is dismissed');
  page.once('dialog', (d) => d.accept());
  await remove.click();
  await page.getByText(/^Deleted the results of /).waitFor();
  assert.equal(fs.existsSync(path.join(service.base, 'results', id)), false);
  await screenshot(page, 'history-after-delete');
  assert.deepEqual(browser.errors, []);
});
