// Watch folders that run unattended: the settings on the folder form, a run
// with nothing new, the skipped / not ready / duplicate counts in the run
// history, and "check everything again".
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { service, browser, useServiceAndBrowser, screenshot, invoicePdf, needRoutes } from './support.mjs';

useServiceAndBrowser();

const ROUTES = ['POST /api/v1/watch-folders/', 'POST /api/v1/watch-folders/{watch_folder_id}/run',
  'GET /api/v1/watch-folders/{watch_folder_id}/intake', 'PUT /api/v1/watch-folders/{watch_folder_id}/intake',
  'DELETE /api/v1/watch-folders/{watch_folder_id}/memory'];

// A file as a scanner leaves it once finished: written an hour ago.
function scanned(file, bytes) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, bytes);
  const hourAgo = new Date(Date.now() - 3600 * 1000);
  fs.utimesSync(file, hourAgo, hourAgo);
}

test('a folder set to run unattended skips what it checked and reports duplicates', async (t) => {
  if (!await needRoutes(t, service, ROUTES)) return;
  await service.json('POST', '/api/v1/rulesets/', { name: 'Invoices', rules: { fields: [{ name: 'invoice_number', lookFor: 'Invoice Number:' }] } });
  const input = path.join(service.base, 'scans');
  const output = path.join(service.base, 'scans-checked');
  scanned(path.join(input, 'one.pdf'), invoicePdf({ number: 'INV-1' }));
  scanned(path.join(input, '2025', 'two.pdf'), invoicePdf({ number: 'INV-2' }));
  scanned(path.join(input, 'arriving.pdf'), invoicePdf({ number: 'INV-3' }));
  const now = new Date();
  fs.utimesSync(path.join(input, 'arriving.pdf'), now, now);  // still being written

  const page = await browser.page();
  await page.goto(`${service.url}/#/watch-folders/new`);
  await page.getByRole('heading', { name: 'Unattended runs' }).waitFor();
  assert.equal(await page.getByLabel('Levels of subfolders').isVisible(), false, 'shown with subfolders only');
  await page.getByText('A file changed in the last 10 seconds, or held open by another program').waitFor();
  await page.getByLabel('Name', { exact: true }).fill('Scanner inbox');
  await page.getByLabel('Input folder').fill(input);
  await page.getByLabel('Output folder').fill(output);
  await page.getByLabel('Rule set').selectOption({ label: 'Invoices' });
  await page.getByText('Found: 2 PDF files to check.').waitFor();
  await page.getByLabel('Check only new or changed files').check();
  await page.getByLabel('Leave files that are still being written for the next run').check();
  await page.getByLabel('Include subfolders').check();
  await page.getByLabel('Levels of subfolders').fill('0');
  await page.getByLabel('Report duplicates').check();
  await page.getByRole('button', { name: 'Create watch folder' }).click();
  await page.getByText('Enter a whole number from 1 to 20.').waitFor();
  await page.getByLabel('Levels of subfolders').fill('2');
  await page.getByText('Found: 3 PDF files to check.').waitFor();  // with the one in 2025
  await screenshot(page, 'watch-intake-form');
  await page.getByRole('button', { name: 'Create watch folder' }).click();
  await page.getByText('Saved the watch folder “Scanner inbox”.').waitFor();

  const { body: folders } = await service.json('GET', '/api/v1/watch-folders/');
  const folder = folders.find((f) => f.name === 'Scanner inbox');
  const { body: settings } = await service.json('GET', `/api/v1/watch-folders/${folder.id}/intake`);
  assert.deepEqual([settings.only_new_files, settings.wait_for_writes, settings.include_subfolders, settings.subfolder_depth,
    settings.report_duplicates], [true, true, true, 2, true]);

  const card = page.getByRole('region', { name: 'Scanner inbox' });
  await card.getByRole('button', { name: 'Run now' }).click();
  await card.getByText('Finished: 2 documents checked; 1 file not ready (left for the next run).').waitFor({ timeout: 60000 });
  const history = card.getByRole('region', { name: 'Run history' });
  const first = history.locator('tbody tr').first();
  await first.getByText('Success', { exact: true }).waitFor({ timeout: 30000 });
  const heads = await history.locator('thead th').allTextContents();
  assert.deepEqual(heads.slice(4, 11), ['Found', 'Processed', 'Succeeded', 'Failed', 'Skipped', 'Not ready', 'Duplicates']);
  assert.deepEqual((await first.locator('td').allTextContents()).slice(4, 11), ['3', '2', '2', '0', '0', '1', '0']);

  // The next day: one file sent again, nothing else new.
  scanned(path.join(input, 'one (again).pdf'), fs.readFileSync(path.join(input, 'one.pdf')));
  const hourAgo = new Date(Date.now() - 3600 * 1000);
  fs.utimesSync(path.join(input, 'arriving.pdf'), hourAgo, hourAgo);
  await card.getByRole('button', { name: 'Run now' }).click();
  await card.getByText('Finished: 2 documents checked; 2 files already checked.').waitFor({ timeout: 60000 });
  await history.locator('tbody tr').nth(1).waitFor();
  await history.locator('tbody tr').first().getByText('Success', { exact: true }).waitFor({ timeout: 30000 });
  assert.deepEqual((await history.locator('tbody tr').first().locator('td').allTextContents()).slice(4, 11),
    ['4', '2', '2', '0', '2', '0', '1']);
  const resultFolders = fs.readdirSync(output).map((name) => path.join(output, name));
  const csvs = resultFolders.flatMap((d) => fs.readdirSync(d).filter((n) => n.endsWith('.csv')).map((n) => path.join(d, n)));
  assert.ok(csvs.some((f) => /one \(again\)\.pdf,.*one\.pdf \(run \d+\)/.test(fs.readFileSync(f, 'utf8'))), 'a Duplicate Of cell');

  await card.getByRole('button', { name: 'Run now' }).click();
  await card.getByText('Nothing new to check; 4 files already checked.').waitFor({ timeout: 30000 });
  await screenshot(page, 'watch-intake-history');

  await card.getByRole('link', { name: 'Edit' }).click();
  await page.getByText('This folder remembers 3 checked files.').waitFor();
  page.once('dialog', (d) => d.accept());
  await page.getByRole('button', { name: 'Check everything again' }).click();
  await page.getByText('Forgot 3 checked files: the next run checks every file again.').waitFor();
  await screenshot(page, 'watch-intake-forgot');
  const { body: forgotten } = await service.json('GET', `/api/v1/watch-folders/${folder.id}/intake`);
  assert.equal(forgotten.remembered_contents, 0);

  // The run that met the file sent again: its result view counts and filters duplicates.
  const { body: entries } = await service.json('GET', `/api/v1/watch-folders/${folder.id}/history`);
  const withDuplicate = entries.find((e) => e.run?.files_duplicate === 1);
  await page.goto(`${service.url}/#/history/${withDuplicate.result_id}`);
  await page.getByText('1 duplicate: the same content or business key as an earlier file, which “Duplicate Of” names.').waitFor();
  await page.getByLabel('Filter by duplicates').selectOption({ label: 'Duplicates (1)' });
  await page.getByText('Showing 1 document of 2.').waitFor();
  const grid = page.getByRole('region', { name: 'Result table' });
  assert.deepEqual(await grid.locator('tbody th.fixed').allTextContents(), ['one (again).pdf']);
  await grid.getByText(/^one\.pdf \(run \d+\)$/).waitFor();
  await screenshot(page, 'watch-intake-duplicates');
  await page.getByLabel('Filter by duplicates').selectOption({ label: 'Not duplicates (1)' });
  assert.deepEqual(await grid.locator('tbody th.fixed').allTextContents(), ['arriving.pdf']);
  assert.deepEqual(browser.errors, []);
});

test('a folder saved without touching its unattended settings stores none', async (t) => {
  if (!await needRoutes(t, service, ROUTES)) return;
  await service.json('POST', '/api/v1/rulesets/', { name: 'Plain', rules: {} });
  const page = await browser.page();
  await page.goto(`${service.url}/#/watch-folders/new`);
  await page.getByLabel('Name', { exact: true }).fill('As always');
  await page.getByLabel('Input folder').fill(path.join(service.base, 'plain-in'));
  await page.getByLabel('Output folder').fill(path.join(service.base, 'plain-out'));
  await page.getByLabel('Rule set').selectOption({ label: 'Plain' });
  const sent = [];
  page.on('request', (r) => { if (r.url().includes('/intake') && r.method() === 'PUT') sent.push(r.url()); });
  await page.getByRole('button', { name: 'Create watch folder' }).click();
  await page.getByText('Saved the watch folder “As always”.').waitFor();
  assert.deepEqual(sent, []);
  assert.deepEqual(browser.errors, []);
});
