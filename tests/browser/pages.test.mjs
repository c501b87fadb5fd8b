// Rule editing that cannot break every report, the Users page, and every
// page of the frontend at 1400 and 800 pixels wide.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { service, browser, useServiceAndBrowser, screenshot, screenshotWidths, invoicePdf, pdfFile, runBatchByApi } from './support.mjs';

useServiceAndBrowser();

test('a pattern the service cannot compile is refused at save, marked at its field', async () => {
  const page = await browser.page();
  await page.goto(`${service.url}/#/rulesets/new`);
  await page.locator('#main').getByLabel('Name', { exact: true }).fill('Invoices with a pattern');
  await page.getByRole('button', { name: 'Add a field' }).click();
  const card = page.getByRole('group', { name: 'Field 1' });
  await card.getByLabel('Name').fill('Invoice Number');
  await card.getByRole('button', { name: 'Add a check' }).click();
  await card.getByLabel('Check', { exact: true }).selectOption('pattern');
  const pattern = card.getByLabel('Pattern', { exact: true });
  // A pattern the browser reads but the service's dialect refuses.
  await pattern.fill('INV-\\d+\\z');
  await card.getByText('The service cannot use this pattern').waitFor();
  await page.getByRole('button', { name: 'Create rule set' }).click();
  await page.getByText('Not saved: a pattern the service cannot compile would fail every report.').waitFor();
  assert.equal(await pattern.getAttribute('aria-invalid'), 'true');
  assert.deepEqual((await service.json('GET', '/api/v1/rulesets/')).body, []);
  await screenshotWidths(page, 'rulesets-pattern-refused', () => card.getByText('The service cannot use this pattern').waitFor());

  await pattern.fill('^INV-\\d+$');
  await page.waitForFunction(() => !document.querySelector('[aria-invalid="true"]'));
  await page.getByRole('button', { name: 'Create rule set' }).click();
  await page.getByText('Created the rule set “Invoices with a pattern”.').waitFor();
  const [stored] = (await service.json('GET', '/api/v1/rulesets/')).body;
  assert.deepEqual(stored.rules.fields[0].validations, [{ type: 'pattern', value: '^INV-\\d+$' }]);
  assert.deepEqual(browser.errors, []);
});

test('rule sets are duplicated, exported and imported; a broken file says where', async () => {
  await service.json('POST', '/api/v1/rulesets/', { name: 'Payslips', rules: { fields: [{ name: 'Net Pay', type: 'number' }] } });
  const page = await browser.page();
  await page.goto(`${service.url}/#/rulesets`);
  await page.getByRole('button', { name: 'Duplicate Payslips', exact: true }).click();
  await page.getByText('Made “Payslips (copy)”, a copy of “Payslips”.').waitFor();
  const download = page.waitForEvent('download');
  await page.getByRole('button', { name: 'Export Payslips', exact: true }).click();
  const file = await download;
  assert.equal(file.suggestedFilename(), 'Payslips.json');
  const exported = JSON.parse(fs.readFileSync(await file.path(), 'utf8'));
  assert.deepEqual(exported, { name: 'Payslips', rules: { fields: [{ name: 'Net Pay', type: 'number' }] } });

  await page.getByLabel('Rule set files to import').setInputFiles([
    { name: 'Payslips.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(exported)) },
    { name: 'broken.json', mimeType: 'application/json', buffer: Buffer.from('{\n  "fields": [\n    {"name": "A",}\n  ]\n}') },
  ]);
  await page.getByText('Imported “Payslips (2)”.').waitFor();
  await page.getByText(/broken\.json is not valid JSON\. Line 3, column \d+:/).waitFor();
  const names = (await service.json('GET', '/api/v1/rulesets/')).body.map((r) => r.name);
  assert.deepEqual(names.filter((n) => n.startsWith('Payslips')), ['Payslips', 'Payslips (copy)', 'Payslips (2)']);
  await screenshotWidths(page, 'rulesets-list', () => page.getByRole('button', { name: 'Duplicate Payslips', exact: true }).waitFor());
  assert.deepEqual(browser.errors, []);
});

test('users are listed and created; refusals are said in words at the name', async () => {
  const page = await browser.page();
  await page.goto(`${service.url}/#/users`);
  await page.getByText('No users yet').waitFor();
  await page.getByLabel('User name').fill('ann.smith');
  await page.getByRole('button', { name: 'Add the user' }).click();
  await page.getByText('Added the user “ann.smith”.').waitFor();
  await page.getByRole('rowheader', { name: 'ann.smith' }).waitFor();
  await page.getByLabel('User name').fill('ann.smith');
  await page.getByRole('button', { name: 'Add the user' }).click();
  await page.getByText('User already exists').waitFor();
  // The notice of the user added before is gone: only the refusal stands.
  assert.equal(await page.getByText('Added the user “ann.smith”.').isVisible(), false);
  assert.equal(await page.getByLabel('User name').getAttribute('aria-invalid'), 'true');
  await page.getByLabel('User name').fill('   ');
  await page.getByRole('button', { name: 'Add the user' }).click();
  await page.getByText('Enter a user name.').waitFor();
  assert.deepEqual((await service.json('GET', '/api/v1/users/')).body.map((u) => u.username), ['ann.smith']);
  await screenshotWidths(page, 'users');
  assert.deepEqual(browser.errors, []);
});

test('every page at 1400 and 800 pixels wide', async () => {
  const { body: ruleset } = await service.json('POST', '/api/v1/rulesets/', {
    name: 'Invoices', rules: { validations: { signed: true }, fields: [{ name: 'Invoice Number', lookFor: 'Invoice Number:' }] },
  });
  const input = path.join(service.base, 'in');
  fs.mkdirSync(input);
  fs.writeFileSync(path.join(input, 'a.pdf'), invoicePdf());
  await service.json('POST', '/api/v1/watch-folders/', {
    name: 'Incoming invoices', input_path: input, output_path: path.join(service.base, 'out'), ruleset_id: ruleset.id,
    schedule_times: '08:00, 17:30',
  });
  const id = await runBatchByApi(service, [pdfFile('a.pdf', invoicePdf()), pdfFile('b.pdf', invoicePdf({ signed: false }))],
    { rules: { validations: { signed: true } } });
  const page = await browser.page();
  const pages = [
    ['page-validate', '#/validate', 'Validate a PDF'],
    ['page-rulesets', '#/rulesets', 'Rule sets'],
    ['page-ruleset-editor', `#/rulesets/${ruleset.id}`, 'Edit “Invoices”'],
    ['page-batch', '#/batch', 'Run a batch'],
    ['page-history', '#/history', 'History'],
    ['page-result', `#/history/${id}`, 'About this result'],
    ['page-watch-folders', '#/watch-folders', 'Watch folders'],
    ['page-watch-folder-form', '#/watch-folders/new', 'New watch folder'],
    ['page-users', '#/users', 'Users'],
    ['page-support', '#/support', 'Support'],
  ];
  for (const [name, hash, heading] of pages) {
    await page.goto(`${service.url}/${hash}`);
    await page.getByRole('heading', { name: heading, exact: true }).first().waitFor();
    await page.waitForLoadState('networkidle');
    await screenshotWidths(page, name);
  }
  assert.deepEqual(browser.errors, []);
});
