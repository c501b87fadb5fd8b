// Support page: health, addresses, diagnostics, the package download, the
// results folder and the agent builds.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { service, browser, useServiceAndBrowser, screenshot, needRoutes } from './support.mjs';

useServiceAndBrowser();

test('the support page shows health, counts, folders and downloads', async (t) => {
  if (!await needRoutes(t, service, ['GET /api/v1/healthz', 'GET /api/v1/diagnostics', 'GET /api/v1/diagnostics/export',
    'GET /api/v1/network-info', 'GET /api/v1/results-path', 'GET /api/v1/agent/info'])) return;
  await service.json('POST', '/api/v1/rulesets/', { name: 'Invoices', rules: {} });
  const page = await browser.page();
  await page.goto(`${service.url}/#/support`);
  await page.getByText('The service is running and answering.').waitFor();
  const diagnostics = page.getByRole('region', { name: 'Diagnostics' });
  await diagnostics.getByText('Processors').waitFor();
  assert.match(await diagnostics.innerText(), /Rule sets\s+1\s+Watch folders\s+0\s+Users\s+0/);
  const results = page.getByRole('region', { name: 'Results folder' });
  assert.match(await results.innerText(), new RegExp(`${path.join(service.base, 'results').replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\s+Exists\\s+Yes`));
  const agent = page.getByRole('region', { name: 'Companion agent' });
  assert.match(await agent.innerText(), /Windows:\s+Not built yet\s+macOS:\s+Not built yet/);
  await page.getByRole('region', { name: 'Addresses' }).getByText('http://localhost:8000').waitFor();
  await screenshot(page, 'support');

  const download = page.waitForEvent('download');
  await page.getByRole('link', { name: 'Download the diagnostic package' }).click();
  const file = await download;
  assert.match(file.suggestedFilename(), /^norvex_diagnostics_\d{8}_\d{6}\.zip$/);
  const bytes = fs.readFileSync(await file.path());
  assert.equal(bytes.subarray(0, 4).toString('latin1'), 'PK\x03\x04');
  assert.deepEqual(browser.errors, []);
});

test('an agent build that exists is offered for download', async (t) => {
  if (!await needRoutes(t, service, ['GET /api/v1/agent/info', 'GET /api/v1/agent/download/windows'])) return;
  // The builds are looked up under the service's working directory.
  fs.mkdirSync(path.join(service.base, 'agent', 'dist'), { recursive: true });
  fs.writeFileSync(path.join(service.base, 'agent', 'dist', 'norvex-agent.exe'), Buffer.alloc(2048, 1));
  const page = await browser.page();
  await page.goto(`${service.url}/#/support`);
  const agent = page.getByRole('region', { name: 'Companion agent' });
  await agent.getByRole('link', { name: 'Download for Windows' }).waitFor();
  assert.match(await agent.innerText(), /norvex-agent\.exe, 2\.0 KB/);
  assert.match(await agent.innerText(), /macOS:\s+Not built yet/);
  const download = page.waitForEvent('download');
  await agent.getByRole('link', { name: 'Download for Windows' }).click();
  const file = await download;
  assert.equal(file.suggestedFilename(), 'norvex-agent.exe');
  assert.equal(fs.statSync(await file.path()).size, 2048);
  assert.deepEqual(browser.errors, []);
});
