// What the browser tests share: the real service on a free port with a fresh
// base folder holding a copy of frontend/, headless Chromium driven by
// playwright-core, small generated PDF and ZIP files, and screenshots.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, '..', '..');
const SERVER = process.env.NORVEX_TEST_SERVER || path.join(ROOT, 'build', 'norvex_test_server');
const CHROMIUM = process.env.NORVEX_CHROMIUM || '/usr/bin/chromium';
export const SCREENSHOTS = path.join(here, 'screenshots');

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => { setTimeout(r, ms); });

function logText(base) {
  try {
    return fs.readFileSync(path.join(base, 'logs', 'norvex.log'), 'utf8');
  } catch {
    return '';
  }
}

function startsIn(text) {
  return (text.match(/Startup complete|Startup error/g) || []).length;
}

// Runs norvex_test_server BASE PORT and waits until it answers and has
// finished its start hook (one more start in the log than `startsBefore`).
async function runServer(base, port, consoleLog, startsBefore) {
  const proc = spawn(SERVER, [base, String(port)], { cwd: base, stdio: ['ignore', consoleLog, consoleLog] });
  const run = { proc, exited: false };
  proc.on('exit', () => { run.exited = true; });
  const deadline = Date.now() + 30000;
  for (;;) {
    if (run.exited) throw new Error(`the service exited: ${fs.readFileSync(path.join(base, 'console.txt'), 'utf8')}`);
    if (Date.now() > deadline) throw new Error('the service did not start');
    const up = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => { socket.end(); resolve(true); });
      socket.on('error', () => resolve(false));
    });
    if (up) break;
    await sleep(50);
  }
  while (Date.now() < deadline && startsIn(logText(base)) <= startsBefore) await sleep(50);
  return run;
}

async function stopServer(run) {
  if (!run.exited) {
    run.proc.kill('SIGTERM');
    for (let i = 0; i < 200 && !run.exited; i += 1) await sleep(50);
    if (!run.exited) run.proc.kill('SIGKILL');
    for (let i = 0; i < 100 && !run.exited; i += 1) await sleep(50);
  }
}

// Starts norvex_test_server BASE PORT on a temporary base folder that holds a
// copy of the frontend, and waits until it has finished its start hook.
export async function startService() {
  if (!fs.existsSync(SERVER)) throw new Error(`${SERVER} is missing: build the target norvex_test_server first`);
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'norvex-browser-'));
  fs.cpSync(path.join(ROOT, 'frontend'), path.join(base, 'frontend'), { recursive: true });
  const port = await freePort();
  const consoleLog = fs.openSync(path.join(base, 'console.txt'), 'w');
  let run = await runServer(base, port, consoleLog, 0);
  const url = `http://127.0.0.1:${port}`;
  const service = {
    base,
    port,
    url,
    async stop() {
      await stopServer(run);
      fs.closeSync(consoleLog);
      fs.rmSync(base, { recursive: true, force: true });
    },
    // Stops the service and starts it again on the same folder and port, as
    // a user's restart does: what lived in memory is gone, the files stay.
    async restart() {
      await stopServer(run);
      run = await runServer(base, port, consoleLog, startsIn(logText(base)));
    },
    async json(method, route, body) {
      const res = await fetch(url + route, {
        method,
        headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const text = await res.text();
      return { status: res.status, body: text ? JSON.parse(text) : null };
    },
    // The paths of the registered routes, to tell which pages can be tested.
    async routes() {
      const { body } = await this.json('GET', '/debug/routes');
      return new Set(body.routes.map((r) => `${r.methods.join(',')} ${r.path}`));
    },
  };
  return service;
}

// The service and the browser of the test file that calls
// useServiceAndBrowser(), set once its before hook has run (imported
// bindings follow: `import { service, browser } from './support.mjs'`).
export let service;
export let browser;

// A service and a browser of the file's own for its tests: started before
// the first test, closed after the last.
export function useServiceAndBrowser() {
  before(async () => {
    service = await startService();
    browser = await startBrowser();
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
  });
}

// Skips the test unless every route ("POST /api/v1/upload") is registered.
export async function needRoutes(t, service, wanted) {
  const have = await service.routes();
  const missing = wanted.filter((w) => !have.has(w));
  if (missing.length) {
    t.skip(`not served yet: ${missing.join(', ')}`);
    return false;
  }
  return true;
}

// Headless Chromium (Debian's) with a fresh profile folder.
export async function startBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'norvex-chromium-'));
  const isRoot = typeof process.getuid === 'function' && process.getuid() === 0;
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    chromiumSandbox: !isRoot,  // --no-sandbox only as root
    acceptDownloads: true,
    viewport: { width: 1280, height: 900 },
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const errors = [];
  context.on('page', (page) => watchPage(page, errors));
  for (const page of context.pages()) watchPage(page, errors);
  return {
    context,
    errors,
    async page() {
      const existing = context.pages().find((p) => p.url() === 'about:blank');
      return existing || context.newPage();
    },
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Console errors and uncaught exceptions of the page (a CSP violation shows up
// here): the tests assert there are none.
function watchPage(page, errors) {
  page.on('pageerror', (e) => errors.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' && !/status of (4\d\d|500)/.test(m.text())) errors.push(`console: ${m.text()}`);
  });
}

export async function screenshot(page, name) {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOTS, `${name}.png`), fullPage: true });
}

// One part of a page, for pages too long to read in one picture.
export async function screenshotOf(locator, name) {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  await locator.screenshot({ path: path.join(SCREENSHOTS, `${name}.png`) });
}

// ---- test documents ----

function pdfString(text) {
  return `(${text.replace(/\\/g, '\\\\').replace(/\(/g, '\\(').replace(/\)/g, '\\)')})`;
}

// A PDF of one page per entry of `pages`, each a list of text lines in
// Helvetica, with a correct cross-reference table.
export function makePdf(pages) {
  const objects = [];
  const add = (body) => { objects.push(body); return objects.length; };
  const catalog = add(null);
  const pagesObj = add(null);
  const font = add('<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>');
  const kids = [];
  for (const lines of pages) {
    const ops = ['BT', '/F1 12 Tf', '16 TL', '72 740 Td'];
    lines.forEach((line, i) => { ops.push(`${i ? "T* " : ''}${pdfString(line)} Tj`); });
    ops.push('ET');
    const stream = ops.join('\n');
    const contents = add(`<< /Length ${Buffer.byteLength(stream, 'latin1')} >>\nstream\n${stream}\nendstream`);
    kids.push(add(`<< /Type /Page /Parent ${pagesObj} 0 R /MediaBox [0 0 612 792] ` +
      `/Resources << /Font << /F1 ${font} 0 R >> >> /Contents ${contents} 0 R >>`));
  }
  objects[catalog - 1] = `<< /Type /Catalog /Pages ${pagesObj} 0 R >>`;
  objects[pagesObj - 1] = `<< /Type /Pages /Kids [${kids.map((k) => `${k} 0 R`).join(' ')}] /Count ${kids.length} >>`;
  let out = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(Buffer.byteLength(out, 'latin1'));
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = Buffer.byteLength(out, 'latin1');
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const off of offsets) out += `${String(off).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root ${catalog} 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

// An invoice-like one-page document.
export function invoicePdf({ number = 'INV-2024-001', total = '1500.00', signed = true } = {}) {
  return makePdf([[
    'ACME Supplies Ltd - Tax Invoice',
    `Invoice Number: ${number}`,
    'Invoice Date: 12/01/2024',
    `Total Amount: ${total}`,
    'Payment is due within 30 days of the invoice date.',
    signed ? 'Signed by: John Smith' : 'Thank you for your business.',
  ]]);
}

function crc32(buf) {
  let c;
  let crc = 0xffffffff;
  for (let n = 0; n < buf.length; n += 1) {
    c = (crc ^ buf[n]) & 0xff;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crc = (crc >>> 8) ^ c;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

// A ZIP archive (deflate) of [{name, data}].
export function makeZip(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const { name, data } of entries) {
    const nameBuf = Buffer.from(name, 'utf8');
    const packed = zlib.deflateRawSync(data);
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x0800, 6);
    local.writeUInt16LE(8, 8);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(packed.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBuf.length, 26);
    locals.push(local, nameBuf, packed);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8);
    central.writeUInt16LE(8, 10);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(packed.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBuf.length, 28);
    central.writeUInt32LE(offset, 42);
    centrals.push(central, nameBuf);
    offset += local.length + nameBuf.length + packed.length;
  }
  const centralBuf = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(centralBuf.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, centralBuf, end]);
}

export const pdfFile = (name, buffer) => ({ name, mimeType: 'application/pdf', buffer });

// The page at 1400 and at 800 pixels wide ("{name}-1400.png", "{name}-800.png"),
// whole; the view is 1280 wide again afterwards.
export async function screenshotWidths(page, name, ready = async () => {}) {
  for (const width of [1400, 800]) {
    await page.setViewportSize({ width, height: 900 });
    await ready();
    await screenshot(page, `${name}-${width}`);
  }
  await page.setViewportSize({ width: 1280, height: 900 });
}

// Submits `files` ([{name, buffer}]) as a batch through the API with optional
// rules, and waits for its end; answers the task id.
export async function runBatchByApi(service, files, { rules = null, rulesetName = '' } = {}) {
  const form = new FormData();
  for (const f of files) form.append('files', new Blob([f.buffer]), f.name);
  if (rules) form.append('rules', JSON.stringify(rules));
  if (rulesetName) form.append('ruleset_name', rulesetName);
  const answer = await (await fetch(`${service.url}/api/v1/submit`, { method: 'POST', body: form })).json();
  for (let i = 0; i < 1200; i += 1) {
    const status = await (await fetch(`${service.url}/api/v1/tasks/${answer.task_id}`)).json();
    if (status.state === 'SUCCESS') return answer.task_id;
    if (status.state !== 'PROGRESS') throw new Error(`the batch ended ${status.state}`);
    await sleep(100);
  }
  throw new Error('the batch did not end');
}
