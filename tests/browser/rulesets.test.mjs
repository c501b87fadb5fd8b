// Rule sets page: create with the form, edit through the JSON view, the list's
// activate and delete, refusals shown at the name, and "Try it on a sample".
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { service, browser, useServiceAndBrowser, screenshot, screenshotOf, invoicePdf, pdfFile, needRoutes } from './support.mjs';

useServiceAndBrowser();

const jsonView = (page) => page.getByLabel('Rules document (JSON)');
const fieldCard = (page, n) => page.getByRole('group', { name: `Field ${n}` });

test('a rule set built in the form is shown in the JSON view and stored as shown', async () => {
  const page = await browser.page();
  await page.goto(`${service.url}/#/rulesets`);
  await page.getByText('No rule sets yet').waitFor();
  await screenshot(page, 'rulesets-empty');
  await page.getByRole('link', { name: 'New rule set' }).click();
  await page.locator('#main').getByLabel('Name', { exact: true }).fill('Invoices');

  await page.getByLabel('Must be signed', { exact: true }).check();
  await page.getByLabel('The document must contain').fill('Tax Invoice');
  await page.getByLabel('Case-sensitive').first().check();
  await page.getByLabel('Check the number of pages').check();
  await page.getByLabel('The page count must be').selectOption('<=');
  await page.getByLabel('Number of pages', { exact: true }).fill('3');

  await page.getByRole('button', { name: 'Add a field' }).click();
  const first = fieldCard(page, 1);
  await first.getByLabel('Name').fill('Invoice Number');
  await first.getByLabel('Label to look for').fill('Invoice Number:');
  await first.getByRole('button', { name: 'Add a check' }).click();
  await first.getByLabel('Check', { exact: true }).selectOption('pattern');
  await first.getByLabel('Pattern').fill('^INV-\\d+');

  await page.getByRole('button', { name: 'Add a field' }).click();
  const second = fieldCard(page, 2);
  await second.getByLabel('Name').fill('Total Amount');
  await second.getByLabel('Type').selectOption('number');
  await second.getByLabel('How to find the value').selectOption('last');
  await second.getByRole('button', { name: 'Add a check' }).click();
  await second.getByLabel('Check', { exact: true }).selectOption('min');
  await second.getByLabel('Amount', { exact: true }).fill('100');

  await page.getByRole('button', { name: 'Add a calculation' }).click();
  const calc = page.getByRole('group', { name: 'Calculation 1' });
  await calc.getByLabel('Name').fill('tax');
  await calc.getByLabel('Formula').fill('Total Amount * 10%');

  const expected = {
    validations: {
      signed: true,
      must_contain: { text: 'Tax Invoice', case_sensitive: true },
      page_count: { operator: '<=', value: 3 },
    },
    fields: [
      { name: 'Invoice Number', type: 'text', strategy: 'first', lookFor: 'Invoice Number:',
        validations: [{ type: 'pattern', value: '^INV-\\d+' }] },
      { name: 'Total Amount', type: 'number', strategy: 'last', validations: [{ type: 'min', value: 100 }] },
    ],
    calculations: [{ name: 'tax', formula: 'Total Amount * 10%' }],
  };
  assert.deepEqual(JSON.parse(await jsonView(page).inputValue()), expected);
  await screenshot(page, 'rulesets-form-filled');

  await page.getByRole('button', { name: 'Create rule set' }).click();
  await page.getByText('Created the rule set “Invoices”.').waitFor();
  assert.match(page.url(), /#\/rulesets\/\d+$/);
  const { body } = await service.json('GET', '/api/v1/rulesets/');
  assert.equal(body.length, 1);
  assert.equal(body[0].name, 'Invoices');
  assert.deepEqual(body[0].rules, expected);
  assert.deepEqual(browser.errors, []);
});

test('editing the JSON view redraws the form; bad JSON and a clashing name are shown where they are', async () => {
  const created = await service.json('POST', '/api/v1/rulesets/', { name: 'Payslips', rules: { validate_signed: true } });
  const page = await browser.page();
  await page.goto(`${service.url}/#/rulesets`);
  await page.getByRole('link', { name: 'Edit Payslips' }).click();
  await page.getByRole('heading', { name: 'Edit “Payslips”' }).waitFor();
  // The top-level alias shows as the form's signature check.
  assert.equal(await page.getByLabel('Must be signed', { exact: true }).isChecked(), true);

  await jsonView(page).fill('{"validations": {"dated": true}, "fields": [{"name": "Net Pay", "strategy": "between"');
  await page.getByText('This is not valid JSON yet').waitFor();
  await page.getByRole('button', { name: 'Save changes' }).click();
  await page.getByText('The JSON view holds an error; fix it or undo the change.').waitFor();
  await screenshot(page, 'rulesets-json-error');

  await jsonView(page).fill(JSON.stringify({
    validations: { dated: true },
    fields: [{ name: 'Net Pay', strategy: 'between', startMarker: 'Net Pay', endMarker: '[newline]', occurrence: 'last' }],
  }));
  assert.equal(await page.getByLabel('Must be dated', { exact: true }).isChecked(), true);
  assert.equal(await page.getByLabel('Must be signed', { exact: true }).isChecked(), false);
  const card = fieldCard(page, 1);
  assert.equal(await card.getByLabel('Name').inputValue(), 'Net Pay');
  assert.equal(await card.getByLabel('How to find the value').inputValue(), 'between');
  assert.equal(await card.getByLabel('End marker').inputValue(), '[newline]');
  assert.equal(await card.getByLabel('Which match to keep').inputValue(), 'last');
  await screenshot(page, 'rulesets-between-field');

  await page.getByRole('button', { name: 'Save changes' }).click();
  await page.getByText('Saved “Payslips”.').waitFor();
  const stored = await service.json('GET', `/api/v1/rulesets/${created.body.id}`);
  assert.deepEqual(stored.body.rules.fields[0].endMarker, '[newline]');

  // A second rule set of the same name is refused, next to the name.
  await page.goto(`${service.url}/#/rulesets/new`);
  const name = page.locator('#main').getByLabel('Name', { exact: true });
  await name.fill('Payslips');
  await page.getByRole('button', { name: 'Create rule set' }).click();
  await page.getByText('Ruleset with this name already exists').waitFor();
  assert.equal(await name.getAttribute('aria-invalid'), 'true');
  await name.fill('   ');
  await page.getByRole('button', { name: 'Create rule set' }).click();
  await page.getByText('Give the rule set a name.').waitFor();
  await screenshot(page, 'rulesets-name-refused');
  assert.deepEqual(browser.errors, []);
});

test('fields are reordered and removed in the form, and plain-text fields keep their meaning', async () => {
  const page = await browser.page();
  await page.goto(`${service.url}/#/rulesets/new`);
  await jsonView(page).fill(JSON.stringify({ fields: ['Employee Name', { name: 'Net Pay', type: 'number' }, { name: 'Gross' }] }));
  assert.equal(await fieldCard(page, 1).getByLabel('Name').inputValue(), 'Employee Name');
  await fieldCard(page, 3).getByRole('button', { name: 'Move up' }).click();
  await fieldCard(page, 1).getByRole('button', { name: 'Remove field' }).click();
  assert.deepEqual(JSON.parse(await jsonView(page).inputValue()).fields, [{ name: 'Gross' }, { name: 'Net Pay', type: 'number' }]);
  await fieldCard(page, 2).getByLabel('Type').selectOption('computed');
  await fieldCard(page, 2).getByText('add a calculation with the same name').waitFor();
  assert.equal(await fieldCard(page, 2).getByLabel('Label to look for').count(), 0);
  await jsonView(page).fill(JSON.stringify({ fields: ['Employee Name'] }));
  await fieldCard(page, 1).getByLabel('Label to look for').fill('Employee:');
  assert.deepEqual(JSON.parse(await jsonView(page).inputValue()).fields, [{ name: 'Employee Name', lookFor: 'Employee:' }]);
  assert.deepEqual(browser.errors, []);
});

test('the list activates one rule set at a time and deletes after asking', async () => {
  await service.json('POST', '/api/v1/rulesets/', { name: 'Contracts', rules: {} });
  const page = await browser.page();
  await page.goto(`${service.url}/#/rulesets`);
  await page.getByRole('button', { name: 'Make Contracts the active rule set' }).click();
  await page.getByText('“Contracts” is now the active rule set.').waitFor();
  const active = await service.json('GET', '/api/v1/rulesets/active');
  assert.equal(active.body.name, 'Contracts');
  const row = page.locator('tbody tr').filter({ has: page.getByRole('rowheader', { name: 'Contracts' }) });
  await row.getByText('Active', { exact: true }).waitFor();
  assert.equal(await row.getByRole('button', { name: /Make .* active/ }).count(), 0);
  await screenshot(page, 'rulesets-list');

  page.once('dialog', (d) => d.accept());
  await page.getByRole('button', { name: 'Delete Contracts' }).click();
  await page.getByText('Deleted “Contracts”.').waitFor();
  assert.equal(await page.getByRole('link', { name: 'Contracts', exact: true }).count(), 0);
  const after = await service.json('GET', '/api/v1/rulesets/active');
  assert.equal(after.body, null);
  assert.deepEqual(browser.errors, []);
});

test('try it on a sample marks the labels in the text and shows every field of the run', async (t) => {
  if (!await needRoutes(t, service, ['POST /api/preview-pdf-text', 'POST /api/v1/submit', 'GET /api/v1/tasks/{task_id}'])) return;
  const page = await browser.page();
  await page.goto(`${service.url}/#/rulesets/new`);
  await jsonView(page).fill(JSON.stringify({
    validations: { signed: true },
    fields: [
      { name: 'Invoice Number', lookFor: 'Invoice Number:' },
      { name: 'Total', type: 'number', lookFor: 'Total Amount:', validations: [{ type: 'min', value: 2000 }] },
      { name: 'PO Number' },
    ],
  }));
  await page.getByLabel('Sample PDF').setInputFiles(pdfFile('sample.pdf', invoicePdf()));
  await page.getByRole('heading', { name: 'Extracted text' }).waitFor();
  const marks = page.locator('.sample-text mark.hl-label');
  assert.deepEqual(await marks.allTextContents(), ['Invoice Number:', 'Total Amount:']);
  await page.locator('.term-list li', { hasText: 'of “PO Number”' }).getByText('not in this text').waitFor();

  await page.getByRole('button', { name: 'Run these rules on the sample' }).click();
  await page.getByRole('heading', { name: 'Report for the sample' }).waitFor({ timeout: 30000 });
  const row = (name) => page.locator('.fields-table tbody tr')
    .filter({ has: page.getByRole('rowheader', { name: new RegExp(`^${name} strategy`) }) });
  await row('Invoice Number').getByText('INV-2024-001', { exact: true }).waitFor();
  const total = await row('Total').innerText();
  assert.match(total, /1500\.00/);
  assert.match(total, /Fail\s+at least 2000 \(read 1500(\.0)?\)/);
  await row('PO Number').getByText('Not found').waitFor();
  assert.match(await page.locator('.report table.data').first().innerText(), /Signed\s+Yes/);
  await screenshot(page, 'rulesets-try-sample');
  await screenshotOf(page.getByRole('region', { name: 'Try it on a sample' }), 'rulesets-try-sample-card');
  assert.deepEqual(browser.errors, []);
});

test('try it on a sample says which step chose a column of a table row', async (t) => {
  if (!await needRoutes(t, service, ['POST /api/preview-pdf-text', 'POST /api/v1/submit', 'GET /api/v1/tasks/{task_id}'])) return;
  const page = await browser.page();
  await page.goto(`${service.url}/#/rulesets/new`);
  await jsonView(page).fill(JSON.stringify({
    fields: [
      { name: 'Chair', lookFor: 'Ergonomic office chair', column: 'Amount' },
      { name: 'Desk', lookFor: 'Standing desk', column: 'last' },
    ],
  }));
  const invoice = readFileSync(new URL('../fixtures/pdf/chromium_invoice.pdf', import.meta.url));
  await page.getByLabel('Sample PDF').setInputFiles(pdfFile('invoice.pdf', invoice));
  await page.getByRole('heading', { name: 'Extracted text' }).waitFor();
  await page.getByRole('button', { name: 'Run these rules on the sample' }).click();
  await page.getByRole('heading', { name: 'Report for the sample' }).waitFor({ timeout: 30000 });
  const row = (name) => page.locator('.fields-table tbody tr')
    .filter({ has: page.getByRole('rowheader', { name: new RegExp(`^${name} strategy`) }) });
  await row('Chair').getByText('2,490.00', { exact: true }).waitFor();
  assert.match(await row('Chair').innerText(), /column by: table row\b/);
  await row('Desk').getByText('1,225.00', { exact: true }).waitFor();
  assert.match(await row('Desk').innerText(), /column by: table row, last column/);
  await screenshotOf(page.locator('.fields-table'), 'rulesets-try-sample-table-row');
  assert.deepEqual(browser.errors, []);
});
