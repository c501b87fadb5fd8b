// Locales in the rule editor: the searchable list with the browser's own
// locale first, a field's own locale and date checks, a tag the service does
// not know, and "Try it on a sample" showing each value beside what it was
// read as, or why it could not be read.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { service, browser, useServiceAndBrowser, screenshot, screenshotOf, makePdf, pdfFile, needRoutes } from './support.mjs';

useServiceAndBrowser();

const jsonView = (page) => page.getByLabel('Rules document (JSON)');
const fieldCard = (page, n) => page.getByRole('group', { name: `Field ${n}` });

test('the locale list offers the browser\'s own locale first and writes the tag into the rules', async (t) => {
  if (!await needRoutes(t, service, ['GET /api/v1/locales'])) return;
  const page = await browser.page();
  await page.goto(`${service.url}/#/rulesets/new`);
  const picker = page.getByLabel('Numbers and dates are written as in');
  await picker.waitFor();
  const mine = await page.evaluate(() => navigator.language);
  const options = page.locator('#norvex-locale-list option');
  await options.first().waitFor({ state: 'attached' });
  assert.equal((await options.first().getAttribute('value')).toLowerCase(), mine.toLowerCase());
  assert.ok(await options.count() > 100);

  await picker.fill('de-ch');
  await picker.dispatchEvent('change');
  assert.equal(await picker.inputValue(), 'de-CH');
  await page.getByText('German (Switzerland)').waitFor();

  await page.getByRole('button', { name: 'Add a field' }).click();
  const total = fieldCard(page, 1);
  await total.getByLabel('Name').fill('Total');
  await total.getByLabel('Type').selectOption('number');
  await fieldCard(page, 1).getByLabel('Locale of this field (optional)').fill('fr-CH');

  await page.getByRole('button', { name: 'Add a field' }).click();
  await fieldCard(page, 2).getByLabel('Name').fill('Invoice Date');
  await fieldCard(page, 2).getByLabel('Type').selectOption('date');
  await page.getByRole('button', { name: 'Add a field' }).click();
  const due = fieldCard(page, 3);
  await due.getByLabel('Name').fill('Due');
  await due.getByLabel('Type').selectOption('date');
  await due.getByRole('button', { name: 'Add a check' }).click();
  await due.getByLabel('Check', { exact: true }).selectOption('days_after');
  await due.getByLabel('After the date of').selectOption('Invoice Date');
  await due.getByLabel('At most (days)').fill('30');
  await due.getByRole('button', { name: 'Add a check' }).click();
  await due.getByLabel('Date', { exact: true }).fill('tomorrow');
  await due.getByText('Write a date as 2024-01-31, or today, today-30, today+7.').waitFor();
  await due.getByLabel('Date', { exact: true }).fill('today+90');

  const rules = JSON.parse(await jsonView(page).inputValue());
  assert.equal(rules.locale, 'de-CH');
  assert.deepEqual(rules.fields[0], { name: 'Total', type: 'number', strategy: 'first', locale: 'fr-CH' });
  assert.deepEqual(rules.fields[2].validations, [
    { type: 'days_after', max: 30, field: 'Invoice Date' },
    { type: 'max', value: 'today+90' },
  ]);
  await screenshot(page, 'locale-editor');
  assert.deepEqual(browser.errors, []);
});

test('a locale the service does not know is shown at the picker and stops the save', async (t) => {
  if (!await needRoutes(t, service, ['GET /api/v1/locales'])) return;
  const page = await browser.page();
  await page.goto(`${service.url}/#/rulesets/new`);
  await page.locator('#main').getByLabel('Name', { exact: true }).fill('Unknown locale');
  const picker = page.getByLabel('Numbers and dates are written as in');
  await picker.fill('xx-YY');
  await page.getByText('“xx-YY” is not a locale the service knows.').first().waitFor();
  assert.equal(await picker.getAttribute('aria-invalid'), 'true');
  await page.getByRole('button', { name: 'Create rule set' }).click();
  await page.getByText('The rules\' locale: “xx-YY” is not a locale the service knows.', { exact: false }).waitFor();
  const { body } = await service.json('GET', '/api/v1/rulesets/');
  assert.equal(body.filter((r) => r.name === 'Unknown locale').length, 0);
  await screenshotOf(page.getByRole('group', { name: 'Locale' }), 'locale-unknown');
  assert.deepEqual(browser.errors, []);
});

test('try it on a sample shows each value beside what it was read as, or why not', async (t) => {
  if (!await needRoutes(t, service, ['POST /api/preview-pdf-text', 'POST /api/v1/submit', 'GET /api/v1/tasks/{task_id}'])) return;
  const page = await browser.page();
  await page.goto(`${service.url}/#/rulesets/new`);
  await jsonView(page).fill(JSON.stringify({
    locale: 'de-DE',
    fields: [
      { name: 'Total', lookFor: 'Gesamtbetrag:', type: 'number', validations: [{ type: 'min', value: 1000 }] },
      { name: 'Discount', lookFor: 'Skonto:', type: 'number', validations: [{ type: 'min', value: 0 }] },
      { name: 'Invoice Date', lookFor: 'Rechnungsdatum:', type: 'date' },
      { name: 'Delivery', lookFor: 'Lieferdatum:', type: 'date',
        validations: [{ type: 'days_after', field: 'Invoice Date', max: 30 }] },
    ],
    calculations: [{ name: 'Twice', formula: 'Total * 2' }],
  }));
  const invoice = makePdf([[
    'Muster GmbH - Rechnung 2024-17',
    'Rechnungsdatum: 12.03.2024',
    'Lieferdatum: 31.02.2024',
    'Gesamtbetrag: EUR 1.234,56',
    'Skonto: 1,234,56',
  ]]);
  await page.getByLabel('Sample PDF').setInputFiles(pdfFile('rechnung.pdf', invoice));
  await page.getByRole('heading', { name: 'Extracted text' }).waitFor();
  await page.getByRole('button', { name: 'Run these rules on the sample' }).click();
  await page.getByRole('heading', { name: 'Report for the sample' }).waitFor({ timeout: 30000 });

  const table = page.locator('.fields-table');
  await table.getByRole('columnheader', { name: 'Read as' }).waitFor();
  const row = (name) => table.locator('tbody tr')
    .filter({ has: page.getByRole('rowheader', { name: new RegExp(`^${name} strategy`) }) });
  assert.match(await row('Total').innerText(), /EUR 1\.234,56\s+1234\.56\s+Pass/);
  assert.match(await row('Discount').innerText(), /1,234,56\s+Unreadable two decimal separators/);
  assert.match(await row('Discount').innerText(), /could not parse as number \(two decimal separators\)/);
  assert.match(await row('Invoice Date').innerText(), /12\.03\.2024\s+2024-03-12/);
  assert.match(await row('Delivery').innerText(), /Unreadable 31 February does not exist/);
  const calcs = page.locator('.report table.data', { hasText: 'Calculation' });
  assert.match(await calcs.innerText(), /Total \* 2\s+2\.469,12\s€\s+2469\.12/);
  await screenshotOf(table, 'locale-try-sample-fields');
  await screenshot(page, 'locale-try-sample');
  assert.deepEqual(browser.errors, []);
});

test('sorting by an amount read in a locale orders the documents by the amount, not its text', async () => {
  const { runBatchByApi } = await import('./support.mjs');
  const invoice = (total) => makePdf([['Muster GmbH - Rechnung', `Gesamtbetrag: ${total}`]]);
  const id = await runBatchByApi(service, [
    pdfFile('a.pdf', invoice('EUR 197,11')),
    pdfFile('b.pdf', invoice('EUR 1.234,56')),
    pdfFile('c.pdf', invoice('EUR 1,234,56')),  // unreadable in de-DE
    pdfFile('d.pdf', invoice('EUR 25,00')),
  ], { rules: { locale: 'de-DE', fields: [{ name: 'Total', lookFor: 'Gesamtbetrag:', type: 'number' }] } });
  const page = await browser.page();
  await page.goto(`${service.url}/#/history/${id}`);
  const table = page.getByRole('region', { name: 'Result table' });
  await table.getByRole('rowheader', { name: 'a.pdf' }).waitFor();
  const names = async () => table.locator('tbody th').allInnerTexts();
  const total = table.getByRole('button', { name: 'Total', exact: true });
  await total.click();
  assert.deepEqual(await names(), ['d.pdf', 'a.pdf', 'b.pdf', 'c.pdf']);
  await total.click();
  // Descending, the text that reads as no amount comes before the amounts,
  // as texts do in any column.
  assert.deepEqual(await names(), ['c.pdf', 'b.pdf', 'a.pdf', 'd.pdf']);
  // The normalised column sorts the same way.
  await table.getByRole('button', { name: 'Total - Normalised', exact: true }).click();
  assert.deepEqual(await names(), ['d.pdf', 'a.pdf', 'b.pdf', 'c.pdf']);
  assert.deepEqual(browser.errors, []);
});

test('a field of several amounts has each amount normalised on its own line of the result files', async () => {
  const { runBatchByApi } = await import('./support.mjs');
  const fs = await import('node:fs');
  const path = await import('node:path');
  const invoice = makePdf([['Muster GmbH - Rechnung', 'Position: EUR 1.234,56', 'Position: EUR 99,00',
    'Position: EUR 1,2,3']]);
  const id = await runBatchByApi(service, [pdfFile('items.pdf', invoice)],
    { rules: { locale: 'de-DE', fields: [{ name: 'Item', lookFor: 'Position:', type: 'number', strategy: 'all' }] } });
  const folder = path.join(service.base, 'results', id);
  const csv = fs.readFileSync(path.join(folder, fs.readdirSync(folder).find((n) => n.endsWith('.csv'))), 'utf8');
  assert.deepEqual(csv.replace(/^\uFEFF/, '').trim().split(/\r?\n/), [
    'Filename,Status,Item,Item - Normalised',
    'items.pdf,Success,"EUR 1.234,56",1234.56',
    'items.pdf,Success,"EUR 99,00",99',
    'items.pdf,Success,"EUR 1,2,3",',
  ]);
  const rows = JSON.parse(fs.readFileSync(path.join(folder, 'report.json'), 'utf8')).results;
  assert.deepEqual(rows.map((r) => r['Item - Normalised']), [1234.56, 99, null]);
  const page = await browser.page();
  await page.goto(`${service.url}/#/history/${id}`);
  const table = page.getByRole('region', { name: 'Result table' });
  await table.getByRole('button', { name: 'items.pdf' }).click();
  const panel = page.getByRole('complementary', { name: 'items.pdf' });
  const readAs = panel.locator('.normalised-list li');
  await readAs.first().waitFor();
  assert.deepEqual(await readAs.allInnerTexts(), ['1234.56', '99', 'unreadable']);
  await panel.getByText('line 3: two decimal separators', { exact: true }).waitFor();
  assert.deepEqual(browser.errors, []);
});
