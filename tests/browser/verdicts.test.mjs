// Verdicts in the frontend: the rule editor's required flags, severities and
// assertions (the condition checked as it is typed), "try it on a sample"
// and the validate page with their badge and reasons, and the batch view's
// verdict filter over invoices that add up, do not, or lack their total.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { service, browser, useServiceAndBrowser, screenshot, screenshotOf, screenshotWidths, makePdf, pdfFile, needRoutes } from './support.mjs';

useServiceAndBrowser();

const jsonView = (page) => page.getByLabel('Rules document (JSON)');
const fieldCard = (page, n) => page.getByRole('group', { name: `Field ${n}` });
const assertionCard = (page, n) => page.getByRole('group', { name: `Assertion ${n}` });

function invoice({ number, subtotal, vat, total }) {
  const lines = ['ACME Supplies Ltd - Tax Invoice', `Invoice Number: ${number}`];
  if (subtotal !== undefined) lines.push(`Subtotal: ${subtotal}`);
  if (vat !== undefined) lines.push(`VAT: ${vat}`);
  if (total !== undefined) lines.push(`Total Due: ${total}`);
  return makePdf([lines]);
}

const RULES = {
  fields: [
    { name: 'Invoice Number', required: true },
    { name: 'Subtotal', type: 'number' },
    { name: 'VAT', type: 'number' },
    { name: 'Total Due', type: 'number', required: true },
  ],
  assertions: [
    { name: 'Totals add up', expression: 'Subtotal + VAT == Total Due', tolerance: 0.01 },
    { name: 'Limit', expression: 'Total Due <= 10000', severity: 'warning', message: 'over the approval limit' },
  ],
};

async function addField(page, n, name, { number = false, required = false } = {}) {
  await page.getByRole('button', { name: 'Add a field' }).click();
  const card = fieldCard(page, n);
  await card.getByLabel('Name').fill(name);
  if (number) await card.getByLabel('Type').selectOption('number');
  if (required) await card.getByLabel('Required').check();
  return card;
}

test('the rule editor adds required fields, severities and assertions, checking the condition as it is typed', async (t) => {
  if (!await needRoutes(t, service, ['POST /api/v1/rules/check-expression'])) return;
  const page = await browser.page();
  await page.goto(`${service.url}/#/rulesets/new`);
  await page.locator('#main').getByLabel('Name', { exact: true }).fill('Invoices with totals');
  await page.getByLabel('Must be signed', { exact: true }).check();
  await page.getByLabel('A missing signature counts as').selectOption('warning');

  await addField(page, 1, 'Invoice Number', { required: true });
  await addField(page, 2, 'Subtotal', { number: true });
  const vat = await addField(page, 3, 'VAT', { number: true });
  await vat.getByLabel('A missing value or a failed check counts as').selectOption('warning');
  await vat.getByRole('button', { name: 'Add a check' }).click();
  await vat.getByLabel('Check', { exact: true }).selectOption('min');
  await vat.getByLabel('Amount', { exact: true }).fill('0');
  await vat.getByLabel('A failure counts as').selectOption('error');
  await addField(page, 4, 'Total Due', { number: true, required: true });

  await page.getByRole('button', { name: 'Add an assertion' }).click();
  const first = assertionCard(page, 1);
  await first.getByLabel('Name').fill('Totals add up');
  const condition = first.getByLabel('Condition');
  await condition.fill('Subtotal + VAT == Totl Due');
  await first.getByText("unknown name 'Totl Due' (did you mean 'Total Due'?) at character 19").waitFor();
  assert.equal(await condition.getAttribute('aria-invalid'), 'true');
  assert.equal(await first.locator('.expression-check mark').innerText(), 'Totl Due');
  await screenshotOf(first, 'verdicts-assertion-unknown-name');
  await condition.fill('Subtotal + VAT = Total Due');
  await first.getByText('write == to compare, not = at character 16').waitFor();
  await condition.fill('Subtotal + VAT == Total Due');
  await first.getByText('Reads Subtotal, VAT, Total Due.').waitFor();
  assert.equal(await condition.getAttribute('aria-invalid'), 'false');
  await first.getByLabel('Tolerance for ==').fill('0.01');

  await page.getByRole('button', { name: 'Add an assertion' }).click();
  const second = assertionCard(page, 2);
  await second.getByLabel('Name').fill('Limit');
  await second.getByLabel('Condition').fill('Total Due <= 10000');
  await second.getByLabel('When it does not hold, that counts as').selectOption('warning');
  await second.getByLabel('Message (optional)').fill('over the approval limit');
  await second.getByText('Reads Total Due.').waitFor();

  const expected = {
    validations: { signed: true, signed_severity: 'warning' },
    fields: [
      { name: 'Invoice Number', type: 'text', strategy: 'first', required: true },
      { name: 'Subtotal', type: 'number', strategy: 'first' },
      { name: 'VAT', type: 'number', strategy: 'first', severity: 'warning',
        validations: [{ type: 'min', value: 0, severity: 'error' }] },
      { name: 'Total Due', type: 'number', strategy: 'first', required: true },
    ],
    assertions: [
      { name: 'Totals add up', expression: 'Subtotal + VAT == Total Due', tolerance: 0.01 },
      { name: 'Limit', expression: 'Total Due <= 10000', severity: 'warning', message: 'over the approval limit' },
    ],
  };
  assert.deepEqual(JSON.parse(await jsonView(page).inputValue()), expected);
  await screenshotOf(page.locator('fieldset', { has: page.locator('legend', { hasText: 'Assertions' }) }), 'verdicts-assertions-form');

  // Every severity choice reads in full, on a wide screen and a narrow one.
  const cut = [];
  await screenshotWidths(page, 'verdicts-severities', async () => {
    const width = page.viewportSize().width;
    cut.push(...await page.evaluate((width) => {
      const ctx = document.createElement('canvas').getContext('2d');
      const out = [];
      for (const sel of document.querySelectorAll('select.severity')) {
        const style = getComputedStyle(sel);
        ctx.font = style.font;
        // The room for the text: the box less its padding and the arrow.
        const room = sel.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - 24;
        for (const o of sel.options) {
          if (ctx.measureText(o.text).width > room) out.push(`at ${width} px, ${sel.id}: ${o.text} (${sel.clientWidth} px)`);
        }
      }
      return out;
    }, width));
  });
  assert.deepEqual(cut, []);

  // A condition that cannot be used stops the saving, with its reason.
  await condition.fill('Subtotal + (VAT == Total Due');
  await first.getByText("the '(' here is never closed at character 12").waitFor();
  await page.getByRole('button', { name: 'Create rule set' }).click();
  await page.getByText("Assertion 1: the '(' here is never closed at character 12").waitFor();
  await condition.fill('Subtotal + VAT == Total Due');
  await first.getByText('Reads Subtotal, VAT, Total Due.').waitFor();
  await page.getByRole('button', { name: 'Create rule set' }).click();
  await page.getByText('Created the rule set “Invoices with totals”.').waitFor();
  const { body } = await service.json('GET', '/api/v1/rulesets/');
  assert.deepEqual(body.find((r) => r.name === 'Invoices with totals').rules, expected);

  // Stored rules come back into the form as they were.
  await page.reload();
  await assertionCard(page, 2).getByText('Reads Total Due.').waitFor();
  assert.equal(await fieldCard(page, 4).getByLabel('Required').isChecked(), true);
  assert.equal(await assertionCard(page, 2).getByLabel('When it does not hold, that counts as').inputValue(), 'warning');
  await screenshot(page, 'verdicts-rule-editor');
  assert.deepEqual(browser.errors, []);
});

test('try it on a sample and the validate page show the verdict and its reasons', async (t) => {
  if (!await needRoutes(t, service, ['POST /api/v1/submit', 'GET /api/v1/tasks/{task_id}'])) return;
  const created = await service.json('POST', '/api/v1/rulesets/', { name: 'Invoice totals', rules: RULES });
  const page = await browser.page();
  await page.goto(`${service.url}/#/rulesets/${created.body.id}`);
  await page.getByLabel('Sample PDF').setInputFiles(pdfFile('off.pdf',
    invoice({ number: 'INV-9', subtotal: '100.00', vat: '19.00', total: '120.00' })));
  await page.getByRole('heading', { name: 'Extracted text' }).waitFor();
  await page.getByRole('button', { name: 'Run these rules on the sample' }).click();
  await page.getByRole('heading', { name: 'Report for the sample' }).waitFor({ timeout: 30000 });
  const verdict = page.locator('.verdict');
  await verdict.locator('.badge', { hasText: 'Fail' }).waitFor();
  assert.match(await verdict.innerText(),
    /1 rule did not hold:\s+Error\s+Totals add up: Subtotal \+ VAT == Total Due is false: 119\.0 against 120\.0 \(tolerance 0\.01\)/);
  const assertions = page.locator('.assertions-table');
  assert.match(await assertions.innerText(), /Totals add up[\s\S]*Fail[\s\S]*Subtotal = 100, VAT = 19, Total Due = 120/);
  assert.match(await assertions.innerText(), /Limit[\s\S]*Pass[\s\S]*Holds\./);
  await screenshotOf(page.getByRole('region', { name: 'Try it on a sample' }), 'verdicts-try-sample');

  // The validate page, with the rule set chosen, on an invoice without its total.
  await page.goto(`${service.url}/#/validate`);
  await page.getByLabel('Rules to apply').selectOption({ label: 'Invoice totals' });
  await page.getByLabel('PDF file to validate').setInputFiles(pdfFile('missing.pdf',
    invoice({ number: 'INV-10', subtotal: '100.00', vat: '19.00' })));
  const shown = page.locator('.verdict');
  await shown.locator('.badge', { hasText: 'Fail' }).waitFor({ timeout: 30000 });
  assert.match(await shown.locator('.verdict-line').innerText(),
    /Fail\s+1 rule did not hold and 2 assertions could not be evaluated:$/);
  const reasons = await shown.locator('.verdict-reasons li').allInnerTexts();
  assert.deepEqual(reasons.map((r) => r.replace(/\s+/g, ' ').trim()), [
    'Error Total Due not found',
    'Not evaluated Totals add up: not evaluated: Total Due was not found',
    'Not evaluated Limit: not evaluated: Total Due was not found',
  ]);
  await page.locator('.assertions-table').getByText('Not evaluated').first().waitFor();
  // The required field that was not found is invalid, and says why.
  const totalRow = page.locator('.fields-table tbody tr', { has: page.locator('th', { hasText: 'Total Due' }) });
  const totalText = (await totalRow.innerText()).replace(/\s+/g, ' ');
  assert.match(totalText, /Not found Invalid Total Due not found/);
  assert.doesNotMatch(totalText, /No checks/);
  await screenshot(page, 'verdicts-validate');

  // An assertion of error severity that could not be evaluated makes the
  // document Warn, and its reason says so instead of "Error".
  await page.getByLabel('PDF file to validate').setInputFiles(pdfFile('no-vat.pdf',
    invoice({ number: 'INV-11', subtotal: '100.00', total: '100.00' })));
  const warned = page.locator('.verdict');
  await warned.locator('.badge', { hasText: 'Warn' }).waitFor({ timeout: 30000 });
  const line = await warned.locator('.verdict-line').innerText();
  assert.match(line, /Warn\s+1 assertion could not be evaluated:$/);
  assert.doesNotMatch(line, /did not hold/);
  const why = await warned.locator('.verdict-reasons li').allInnerTexts();
  assert.deepEqual(why.map((r) => r.replace(/\s+/g, ' ').trim()), [
    'Not evaluated Totals add up: not evaluated: VAT was not found',
  ]);
  await screenshotOf(warned, 'verdicts-validate-not-evaluated');
  assert.deepEqual(browser.errors, []);
});

test('the batch view shows each verdict and filters the documents by it', async (t) => {
  if (!await needRoutes(t, service, ['POST /api/v1/submit', 'GET /api/v1/tasks/{task_id}/report.json'])) return;
  await service.json('POST', '/api/v1/rulesets/', { name: 'Batch totals', rules: RULES });
  const page = await browser.page();
  await page.goto(`${service.url}/#/batch`);
  await page.getByLabel('PDF files and ZIP archives for the batch').setInputFiles([
    pdfFile('good.pdf', invoice({ number: 'INV-1', subtotal: '100.00', vat: '19.00', total: '119.00' })),
    pdfFile('off.pdf', invoice({ number: 'INV-2', subtotal: '100.00', vat: '19.00', total: '120.00' })),
    pdfFile('missing.pdf', invoice({ number: 'INV-3', subtotal: '100.00', vat: '19.00' })),
    pdfFile('big.pdf', invoice({ number: 'INV-4', subtotal: '11000.00', vat: '1000.00', total: '12000.00' })),
    pdfFile('fine.pdf', invoice({ number: 'INV-5', subtotal: '50.00', vat: '9.50', total: '59.50' })),
  ]);
  await page.getByLabel('A stored rule set').check();
  await page.getByLabel('Rule set', { exact: true }).selectOption({ label: 'Batch totals' });
  await page.getByRole('button', { name: 'Start the batch' }).click();
  await page.getByRole('heading', { name: 'Results' }).waitFor({ timeout: 60000 });

  const table = page.getByRole('region', { name: 'Result table' });
  assert.deepEqual((await table.locator('thead th').allTextContents()).slice(0, 4),
    ['Filename', 'Status', 'Verdict', 'Failed Rules']);
  const verdictOf = async (name) => (await table.locator('tbody tr')
    .filter({ has: page.getByRole('rowheader', { name, exact: true }) }).locator('td .badge').nth(1).innerText());
  assert.equal(await verdictOf('good.pdf'), 'Pass');
  assert.equal(await verdictOf('off.pdf'), 'Fail');
  assert.equal(await verdictOf('missing.pdf'), 'Fail');
  assert.equal(await verdictOf('big.pdf'), 'Warn');
  assert.match(await page.locator('.verdict-counts').innerText(), /Verdicts:\s*Pass 2\s*Warn 1\s*Fail 2/);

  const visible = async () => table.locator('tbody tr:visible th').allInnerTexts();
  const show = page.getByLabel('Filter by verdict');
  await show.selectOption('Fail');
  assert.deepEqual(await visible(), ['off.pdf', 'missing.pdf']);
  await page.getByText('Showing 2 documents of 5.').waitFor();
  await screenshot(page, 'verdicts-batch-fail-only');
  await show.selectOption('attention');
  assert.deepEqual(await visible(), ['off.pdf', 'missing.pdf', 'big.pdf']);
  await show.selectOption('Pass');
  assert.deepEqual(await visible(), ['good.pdf', 'fine.pdf']);
  await show.selectOption('');
  assert.equal((await visible()).length, 5);

  // A document's report opens with its verdict, in the panel beside the table.
  const off = table.locator('tbody tr').filter({ has: page.getByRole('rowheader', { name: 'off.pdf', exact: true }) });
  await off.getByRole('button', { name: 'off.pdf' }).click();
  await page.getByRole('complementary', { name: 'off.pdf' }).locator('.verdict').getByText('Totals add up', { exact: false }).waitFor();
  await screenshot(page, 'verdicts-batch');
  assert.deepEqual(browser.errors, []);
});

test('a watch folder run history shows the verdict counts of each run', async (t) => {
  if (!await needRoutes(t, service, ['POST /api/v1/watch-folders/{watch_folder_id}/run',
    'GET /api/v1/watch-folders/{watch_folder_id}/runs'])) return;
  const created = await service.json('POST', '/api/v1/rulesets/', { name: 'Folder totals', rules: RULES });
  const input = path.join(service.base, 'invoices-in');
  fs.mkdirSync(input);
  fs.writeFileSync(path.join(input, 'good.pdf'), invoice({ number: 'INV-1', subtotal: '10.00', vat: '1.90', total: '11.90' }));
  fs.writeFileSync(path.join(input, 'off.pdf'), invoice({ number: 'INV-2', subtotal: '10.00', vat: '1.90', total: '12.90' }));
  fs.writeFileSync(path.join(input, 'big.pdf'), invoice({ number: 'INV-3', subtotal: '20000.00', vat: '0.00', total: '20000.00' }));
  const folder = await service.json('POST', '/api/v1/watch-folders/', {
    name: 'Invoices in', input_path: input, output_path: path.join(service.base, 'invoices-out'),
    ruleset_id: created.body.id,
  });
  const run = await service.json('POST', `/api/v1/watch-folders/${folder.body.id}/run`);
  for (let i = 0; i < 600; i += 1) {
    const view = await service.json('GET', `/api/v1/watch-folders/tasks/${run.body.task_id}`);
    if (view.body.status === 'SUCCESS') break;
    await new Promise((r) => { setTimeout(r, 100); });
  }
  const page = await browser.page();
  await page.goto(`${service.url}/#/watch-folders`);
  const card = page.getByRole('region', { name: 'Invoices in' });
  await card.getByRole('button', { name: 'Run history' }).click();
  const history = card.getByRole('region', { name: 'Run history' });
  await history.waitFor();
  const headers = await history.locator('thead th').allTextContents();
  assert.ok(headers.includes('Verdicts'));
  const cell = history.locator('tbody tr').first().locator('td').nth(headers.indexOf('Verdicts'));
  assert.match((await cell.innerText()).replace(/\s+/g, ' ').trim(), /^Pass 1 Warn 1 Fail 1$/);
  await screenshot(page, 'verdicts-watch-folder-history');
  assert.deepEqual(browser.errors, []);
});
