// Watch folders page: create with checked paths and run times, run now with
// its progress and run history, switch off, edit, refusals in words, delete.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { service, browser, useServiceAndBrowser, screenshot, invoicePdf, needRoutes } from './support.mjs';

useServiceAndBrowser();

const REGISTRY = ['GET /api/v1/watch-folders/', 'POST /api/v1/watch-folders/', 'PUT /api/v1/watch-folders/{watch_folder_id}',
  'DELETE /api/v1/watch-folders/{watch_folder_id}', 'POST /api/v1/watch-folders/{watch_folder_id}/toggle'];
const RUNS = ['POST /api/v1/watch-folders/{watch_folder_id}/run', 'GET /api/v1/watch-folders/tasks/{task_id}',
  'GET /api/v1/watch-folders/{watch_folder_id}/runs'];

test('a watch folder is created, run with progress and history, switched off and edited', async (t) => {
  if (!await needRoutes(t, service, [...REGISTRY, ...RUNS])) return;
  await service.json('POST', '/api/v1/rulesets/', { name: 'Invoices', rules: { fields: [{ name: 'Invoice Number', lookFor: 'Invoice Number:' }] } });
  const input = path.join(service.base, 'incoming');
  const output = path.join(service.base, 'checked');
  fs.mkdirSync(input);
  fs.writeFileSync(path.join(input, 'one.pdf'), invoicePdf({ number: 'INV-1' }));
  fs.writeFileSync(path.join(input, 'TWO.PDF'), invoicePdf({ number: 'INV-2' }));
  fs.writeFileSync(path.join(input, 'notes.txt'), 'not a pdf');

  const page = await browser.page();
  await page.goto(`${service.url}/#/watch-folders`);
  await page.getByText('No watch folders yet').waitFor();
  await screenshot(page, 'watch-folders-empty');
  await page.getByRole('link', { name: 'New watch folder' }).click();
  await page.getByLabel('Name', { exact: true }).fill('Supplier invoices');
  await page.getByLabel('Input folder').fill('incoming');
  await page.getByLabel('Output folder').fill(output);
  await page.getByLabel('Rule set').selectOption({ label: 'Invoices' });
  await page.getByLabel('Daily run times').fill('08:00, 25:00');
  await page.getByRole('button', { name: 'Create watch folder' }).click();
  await page.getByText('Enter the full path, starting with /').waitFor();
  await page.getByText('“25:00”: the hour must be from 00 to 23.').waitFor();
  await screenshot(page, 'watch-folders-form-errors');
  // The input folder is checked as it is typed.
  await page.getByLabel('Input folder').fill(path.join(service.base, 'no-such-folder'));
  await page.getByText('The folder does not exist.').waitFor();
  await page.getByLabel('Input folder').fill(path.join(input, 'one.pdf'));
  await page.getByText('This is a file, not a folder.').waitFor();
  await screenshot(page, 'watch-folders-form-input-check');
  await page.getByLabel('Input folder').fill(input);
  await page.getByText('Found: 2 PDF files to check.').waitFor();
  await page.getByLabel('Daily run times').fill('17:30,8:00');
  await page.getByRole('button', { name: 'Create watch folder' }).click();
  await page.getByText('Saved the watch folder “Supplier invoices”.').waitFor();

  const { body: folders } = await service.json('GET', '/api/v1/watch-folders/');
  assert.equal(folders.length, 1);
  assert.equal(folders[0].input_path, input);
  assert.equal(folders[0].schedule_times, '17:30, 08:00');
  assert.equal(folders[0].enabled, true);
  const card = page.getByRole('region', { name: 'Supplier invoices' });
  await card.locator('dt:text-is("Next run")').waitFor();
  assert.match(await card.innerText(),
    /Rule set\s+Invoices\s+Schedule\s+Runs daily at 17:30, 08:00\s+Next run\s+\w{3} \d+, \d{4}, \d\d:\d\d [AP]M [A-Z]+\s+Last run\s+Never\s+Latest\s+No runs yet/);

  await card.getByRole('button', { name: 'Run now' }).click();
  await card.getByText('Finished: 2 documents checked.').waitFor({ timeout: 60000 });
  const history = card.getByRole('region', { name: 'Run history' });
  await history.waitFor();
  const runRow = history.locator('tbody tr').first();
  await runRow.getByText('Success', { exact: true }).waitFor({ timeout: 30000 });
  const cells = await runRow.locator('td').allTextContents();
  assert.equal(cells[1], 'By hand');
  assert.deepEqual(cells.slice(4, 8), ['2', '2', '2', '0']);
  const made = fs.readdirSync(output);
  assert.equal(made.length, 1);
  await card.locator('dt:text-is("Last run") + dd').filter({ hasNotText: 'Never' }).waitFor();
  await card.locator('dt:text-is("Latest") + dd').getByText('started by hand').waitFor();
  await screenshot(page, 'watch-folders-run');
  // The run leads to its results, with every result file to download.
  await card.getByRole('link', { name: 'Open the results' }).first().waitFor();
  assert.equal(await runRow.getByRole('link', { name: 'ZIP' }).getAttribute('href'), `/api/v1/results/${made[0]}/files/zip`);
  await runRow.getByRole('link', { name: 'Open' }).click();
  await page.getByRole('heading', { name: /^Watch folder “Supplier invoices”, started by hand · / }).waitFor();
  await page.getByRole('link', { name: /Download the CSV table/ }).waitFor();
  await page.getByText('one.pdf').first().waitFor();
  await screenshot(page, 'watch-folders-run-results');
  await page.goto(`${service.url}/#/watch-folders`);

  await card.getByRole('button', { name: 'Switch schedule off' }).click();
  await page.getByText('The daily runs of “Supplier invoices” are now switched off.').waitFor();
  await card.getByText('Schedule off').waitFor();
  assert.match(await card.innerText(), /Daily at 17:30, 08:00, switched off/);
  assert.doesNotMatch(await card.innerText(), /Last run\s+Never/);

  await card.getByRole('link', { name: 'Edit' }).click();
  await page.getByRole('heading', { name: 'Edit “Supplier invoices”' }).waitFor();
  assert.equal(await page.getByLabel('Schedule on: run at the daily times above').isChecked(), false);
  await page.getByLabel('Name', { exact: true }).fill('Supplier invoices (EU)');
  await page.getByLabel('Daily run times').fill('');
  await page.getByRole('button', { name: 'Save changes' }).click();
  await page.getByText('Saved the watch folder “Supplier invoices (EU)”.').waitFor();
  const renamed = page.getByRole('region', { name: 'Supplier invoices (EU)' });
  assert.match(await renamed.innerText(), /Runs only when you click Run now/);
  const { body: after } = await service.json('GET', `/api/v1/watch-folders/${folders[0].id}`);
  assert.equal(after.schedule_times, null);
  assert.equal(after.move_processed, folders[0].move_processed);
  assert.deepEqual(browser.errors, []);
});

test('a run the service refuses is explained on its card, and a folder is deleted after asking', async (t) => {
  if (!await needRoutes(t, service, [...REGISTRY, ...RUNS])) return;
  const rs = await service.json('POST', '/api/v1/rulesets/', { name: 'Empty check', rules: {} });
  const input = path.join(service.base, 'empty-in');
  fs.mkdirSync(input);
  await service.json('POST', '/api/v1/watch-folders/', {
    name: 'Nothing here', input_path: input, output_path: path.join(service.base, 'empty-out'), ruleset_id: rs.body.id,
  });
  const page = await browser.page();
  await page.goto(`${service.url}/#/watch-folders`);
  const card = page.getByRole('region', { name: 'Nothing here' });
  await card.getByRole('button', { name: 'Run now' }).click();
  await card.getByRole('alert').getByText('No PDF files found in input folder').waitFor();
  // A refusal of the schedule's is kept too; both show in the history and on the card.
  const { body: all } = await service.json('GET', '/api/v1/watch-folders/');
  const folder = all.find((f) => f.name === 'Nothing here');
  const refusal = await fetch(`${service.url}/api/v1/watch-folders/${folder.id}/run`,
    { method: 'POST', headers: { 'X-Norvex-Trigger': 'schedule' } });
  assert.equal(refusal.status, 400);
  await card.getByRole('button', { name: 'Run history' }).click();
  const rows = card.getByRole('region', { name: 'Run history' }).locator('tbody tr');
  await rows.nth(1).waitFor();
  const cells = await Promise.all([0, 1].map((i) => rows.nth(i).locator('td').allTextContents()));
  assert.deepEqual(cells.map((c) => [c[1], c[3], c[9]]), [
    ['Schedule', 'Refused', 'No PDF files found in input folder'],
    ['By hand', 'Refused', 'No PDF files found in input folder']]);
  await card.locator('dt:text-is("Latest") + dd').getByText('Refused').waitFor();
  assert.match(await card.locator('dt:text-is("Input folder") + dd').innerText(), /holds no PDF files yet/);
  await screenshot(page, 'watch-folders-refused');

  page.once('dialog', (d) => d.accept());
  await card.getByRole('button', { name: 'Delete' }).click();
  await page.getByText('Deleted “Nothing here”.').waitFor();
  assert.equal(await page.getByRole('region', { name: 'Nothing here' }).count(), 0);
  assert.deepEqual(browser.errors, []);
});
