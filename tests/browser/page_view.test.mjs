// The page beside the results: the boxes drawn over each label and value
// land on the right words (the centre of each box lies over ink of the
// rendered page, read back by pixels, in the part of the page where that word
// stands) on an upright page with a table, a page turned by /Rotate and a
// page of two columns; clicking a result shows its box and clicking a box
// finds its field; every empty field says why; the text shows its pages and
// its tables as grids; a page the service no longer has says why.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { service, browser, useServiceAndBrowser, screenshot, screenshotOf, pdfFile, needRoutes, ROOT, makePdf } from './support.mjs';

const FIXTURES = path.join(ROOT, 'tests', 'fixtures', 'pdf');
const fixture = (name) => pdfFile(name, fs.readFileSync(path.join(FIXTURES, name)));
const ROUTES = ['POST /api/v1/documents', 'GET /api/v1/documents/{document_id}/pages/{page}',
  'POST /api/v1/submit', 'GET /api/v1/tasks/{task_id}', 'GET /api/v1/rulesets/'];

useServiceAndBrowser();

// Every box of the page view that is drawn over a label or a value: its
// field, role, centre as a share of the page, and whether the rendered page
// has ink within a few pixels of that centre.
async function boxesOverInk(page) {
  const sheet = page.locator('.pv-sheet');
  await sheet.locator('img.pv-image').evaluate((img) => (img.complete && img.naturalWidth > 0
    ? null : new Promise((resolve, reject) => { img.onload = resolve; img.onerror = reject; })));
  return sheet.evaluate((el) => {
    const img = el.querySelector('img.pv-image');
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const g = canvas.getContext('2d');
    g.drawImage(img, 0, 0);
    const shown = img.getBoundingClientRect();
    const scale = img.naturalWidth / shown.width;
    const out = [];
    for (const box of el.querySelectorAll('.pv-box.pv-label, .pv-box.pv-value')) {
      const r = box.getBoundingClientRect();
      const cx = (r.left + r.width / 2 - shown.left) * scale;
      const cy = (r.top + r.height / 2 - shown.top) * scale;
      // A window around the centre, a quarter of the box high, at most 4 px wide each way.
      const dx = Math.max(1, Math.min(4, (r.width * scale) / 4));
      const dy = Math.max(1, (r.height * scale) / 4);
      const data = g.getImageData(Math.round(cx - dx), Math.round(cy - dy),
        Math.max(1, Math.round(2 * dx)), Math.max(1, Math.round(2 * dy))).data;
      let ink = 0;
      for (let i = 0; i < data.length; i += 4) {
        if (0.3 * data[i] + 0.59 * data[i + 1] + 0.11 * data[i + 2] < 140) ink += 1;
      }
      const field = el.closest('.page-view').querySelectorAll('.pv-results > li')[Number(box.dataset.item)];
      out.push({
        field: field.querySelector('.pv-name').textContent,
        role: box.dataset.role,
        x: cx / img.naturalWidth,
        y: cy / img.naturalHeight,
        ink,
      });
    }
    return out;
  });
}

async function validateWith(page, rulesetName, file) {
  await page.goto(`${service.url}/#/validate`);
  await page.getByRole('heading', { name: 'Validate a PDF' }).waitFor();
  await page.getByLabel('Rules to apply').selectOption({ label: rulesetName });
  await page.getByLabel('PDF file to validate').setInputFiles(file);
  await page.locator('.page-view .pv-sheet img.pv-image').waitFor({ timeout: 30000 });
  await page.locator('.pv-box').first().waitFor();
}

// The boxes of one field and role.
const of = (boxes, field, role) => boxes.filter((b) => b.field === field && b.role === role);

const cases = [
  {
    why: 'an upright page with a ruled table',
    file: 'invoice_table.pdf',
    rules: { fields: [{ name: 'invoice', lookFor: 'Invoice' }, { name: 'quantity', lookFor: 'Pen', column: 'Qty' }] },
    // Page 612 x 792: "Invoice 42" at x 72, baseline 72, 14 pt; the table's
    // row "Pen | 3" between y 120 and 140, its columns split at x 200.
    expect: [
      ['Invoice', 'label', (b) => b.x < 150 / 612 && Math.abs(b.y - 67 / 792) < 0.015],
      ['Invoice', 'value', (b) => b.x > 120 / 612 && b.x < 170 / 612 && Math.abs(b.y - 67 / 792) < 0.015],
      ['Quantity', 'label', (b) => b.x < 200 / 612 && b.y > 120 / 792 && b.y < 140 / 792],
      ['Quantity', 'value', (b) => b.x > 200 / 612 && b.x < 300 / 612 && b.y > 120 / 792 && b.y < 140 / 792],
    ],
    tables: 1,
  },
  {
    why: 'a page turned by /Rotate 90',
    file: 'rotated_page.pdf',
    rules: { fields: [{ name: 'title', lookFor: 'Quarterly figures on a' }, { name: 'sales', lookFor: 'Q1', column: 'Sales' }] },
    // Shown 792 x 612: the title at x 72, baseline 60; the row "Q1 | 100 | 80"
    // between y 100 and 120, "Sales" between x 200 and 300.
    expect: [
      ['Title', 'label', (b) => b.x < 250 / 792 && Math.abs(b.y - 56 / 612) < 0.02],
      ['Title', 'value', (b) => b.x > 170 / 792 && b.x < 320 / 792 && Math.abs(b.y - 56 / 612) < 0.02],
      ['Sales', 'value', (b) => b.x > 200 / 792 && b.x < 300 / 792 && b.y > 100 / 612 && b.y < 120 / 612],
    ],
    tables: 1,
  },
  {
    why: 'a table set sideways on an upright page',
    file: 'sideways_table.pdf',
    rules: { fields: [{ name: 'sales', lookFor: 'Q2', column: 'Sales' }] },
    // Drawn turned a quarter: the row "Q2 | 120 | 90" runs up the page
    // between x 100 and 120, "Sales" between y 492 and 592.
    expect: [
      ['Sales', 'label', (b) => b.x > 100 / 612 && b.x < 120 / 612 && b.y > 592 / 792 && b.y < 720 / 792],
      ['Sales', 'value', (b) => b.x > 100 / 612 && b.x < 120 / 612 && b.y > 492 / 792 && b.y < 592 / 792],
    ],
    tables: 1,
  },
  {
    why: 'a page of two columns',
    file: 'two_columns.pdf',
    rules: { fields: [{ name: 'right', lookFor: 'Meanwhile the' }, { name: 'left', lookFor: 'carries on' }] },
    // "Meanwhile the right" at x 330, baseline 72; "and carries on here" at
    // x 72, baseline 86.
    expect: [
      ['Right', 'label', (b) => b.x > 330 / 612 && b.x < 420 / 612 && Math.abs(b.y - 68 / 792) < 0.012],
      ['Right', 'value', (b) => b.x > 390 / 612 && Math.abs(b.y - 68 / 792) < 0.012],
      ['Left', 'value', (b) => b.x > 120 / 612 && b.x < 330 / 612 && Math.abs(b.y - 82 / 792) < 0.012],
    ],
    tables: 0,
  },
];

for (const c of cases) {
  test(`the boxes land on their words: ${c.why}`, async (t) => {
    if (!await needRoutes(t, service, ROUTES)) return;
    const name = `Where: ${c.file}`;
    await service.json('POST', '/api/v1/rulesets/', { name, rules: c.rules });
    const page = await browser.page();
    await validateWith(page, name, fixture(c.file));
    const boxes = await boxesOverInk(page);
    for (const [field, role, where] of c.expect) {
      const found = of(boxes, field, role);
      assert.ok(found.length > 0, `${field} ${role}: no box (${JSON.stringify(boxes)})`);
      for (const b of found) {
        assert.ok(b.ink > 0, `${field} ${role}: no ink under the centre ${JSON.stringify(b)}`);
        assert.ok(where(b), `${field} ${role}: not over its word ${JSON.stringify(b)}`);
      }
    }
    assert.equal(await page.locator('.pv-box.pv-table').count(), c.tables);
    await screenshotOf(page.locator('.page-view'), `page-view-${path.basename(c.file, '.pdf')}`);
    assert.deepEqual(browser.errors, []);
  });
}

test('a result shows its box, a box finds its result', async (t) => {
  if (!await needRoutes(t, service, ROUTES)) return;
  const twoPages = makePdf([
    ['Statement of account', 'Reference: ST-1', 'Opening balance: 100.00'],
    ['Statement, page two', 'Closing balance: 250.00', 'Signed by: Ann Lee'],
  ]);
  await service.json('POST', '/api/v1/rulesets/', {
    name: 'Statements',
    rules: { fields: [{ name: 'reference', lookFor: 'Reference:' }, { name: 'closing', lookFor: 'Closing balance:' }] },
  });
  const page = await browser.page();
  await validateWith(page, 'Statements', pdfFile('statement.pdf', twoPages));
  assert.equal(await page.locator('.pv-thumb').count(), 2);
  await page.locator('.pv-results button', { hasText: 'Closing' }).click();
  await page.locator('.pv-sheet[data-page="2"]').waitFor();
  await page.locator('.pv-box.pv-value.selected').waitFor();
  assert.equal(await page.locator('.pv-caption').innerText(), 'Page 2 of 2');
  await page.locator('.pv-thumb[data-page="1"]').click();
  await page.locator('.pv-sheet[data-page="1"]').waitFor();
  await page.locator('.pv-box.pv-value').click();
  const chosen = page.locator('.pv-results > li.selected');
  assert.match(await chosen.innerText(), /Reference/);
  assert.match(await chosen.innerText(), /Found after the label “Reference:” on page 1\./);
  await screenshotOf(page.locator('.page-view'), 'page-view-selected');
  assert.deepEqual(browser.errors, []);
});

test('every empty field of the sample view says why; its text shows pages and tables', async (t) => {
  if (!await needRoutes(t, service, ROUTES)) return;
  const page = await browser.page();
  await page.goto(`${service.url}/#/rulesets/new`);
  const rules = {
    validations: { must_contain: ['Invoice 43'] },
    fields: [
      { name: 'invoice', lookFor: 'Invoice' },
      { name: 'po_number', lookFor: 'PO Numbr' },
      { name: 'quantity', lookFor: 'Pen', column: 'Qty' },
      { name: 'price', lookFor: 'Pen', column: 'Price' },
      { name: 'note', startMarker: 'Note:', endMarker: '[newline]' },
    ],
  };
  await page.getByLabel('Rules document (JSON)').fill(JSON.stringify(rules));
  await page.getByLabel('Sample PDF').setInputFiles(fixture('invoice_table.pdf'));
  const paged = page.locator('.paged-text');
  await paged.waitFor({ timeout: 30000 });
  assert.equal(await paged.locator('.pt-page-title').first().innerText(), 'PAGE 1');
  const grid = paged.locator('table.pt-table');
  assert.equal(await grid.count(), 1);
  assert.deepEqual(await grid.locator('th').allInnerTexts(), ['Item', 'Qty']);
  assert.deepEqual(await grid.locator('td').allInnerTexts(), ['Pen', '3']);
  assert.doesNotMatch(await paged.innerText(), /\[TABLE_1\]/);

  await page.getByRole('button', { name: 'Run these rules on the sample' }).click();
  await page.locator('.page-view .pv-results').waitFor({ timeout: 30000 });
  const items = page.locator('.pv-results > li');
  const texts = await items.allInnerTexts();
  const empty = texts.filter((s) => /\bempty\b/.test(s));
  assert.ok(empty.length >= 2, texts.join('\n---\n'));
  for (const s of empty) assert.match(s, /does not occur|no value follows|is empty|does not follow|Nothing but white space/);
  const po = texts.find((s) => s.startsWith('Po Number'));
  assert.match(po, /The label “PO Numbr” does not occur in the text\./);
  const mustContain = texts.find((s) => s.includes('Must contain'));
  assert.match(mustContain, /“Invoice 43” does not occur in the text\. The nearest text is “Invoice 42”/);
  await screenshotOf(page.getByRole('region', { name: 'Try it on a sample' }), 'page-view-sample');
  assert.deepEqual(browser.errors, []);
});

test('a document without text still shows its page', async (t) => {
  if (!await needRoutes(t, service, ROUTES)) return;
  await service.json('POST', '/api/v1/rulesets/', { name: 'Any', rules: { fields: ['Total'] } });
  const page = await browser.page();
  await page.goto(`${service.url}/#/validate`);
  await page.getByLabel('Rules to apply').selectOption({ label: 'Any' });
  await page.getByLabel('PDF file to validate').setInputFiles(fixture('total_9_chars.pdf'));
  await page.locator('.page-view .pv-sheet img.pv-image').waitFor({ timeout: 30000 });
  await page.getByText('cannot tell where this document\'s text stands').waitFor();
  await page.locator('.pv-results > li', { hasText: 'it holds no text to search' }).waitFor();
  await screenshot(page, 'page-view-scanned');
  assert.deepEqual(browser.errors, []);
});

test('a page of a document that expired says so in words', async (t) => {
  if (!await needRoutes(t, service, ROUTES)) return;
  const twoPages = makePdf([
    ['Statement of account', 'Reference: ST-2', 'Opening balance: 100.00'],
    ['Statement, page two', 'Closing balance: 250.00'],
  ]);
  await service.json('POST', '/api/v1/rulesets/', { name: 'Expiring', rules: { fields: [{ name: 'reference', lookFor: 'Reference:' }] } });
  const page = await browser.page();
  await validateWith(page, 'Expiring', pdfFile('expiring.pdf', twoPages));
  // The service keeps documents for an hour: here the hour is over.
  const kept = path.join(service.base, 'results', '.documents');
  for (const name of fs.readdirSync(kept)) fs.rmSync(path.join(kept, name));
  await page.locator('.pv-thumb[data-page="2"]').click();
  const missing = page.locator('.page-view .pv-missing');
  await missing.waitFor();
  assert.equal(await missing.innerText(),
    'Page 2 cannot be shown. No such document: it may have expired; upload it again');
  await screenshotOf(page.locator('.page-view'), 'page-view-expired');
  assert.deepEqual(browser.errors, []);
});
