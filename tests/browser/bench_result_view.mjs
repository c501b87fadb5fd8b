// Benchmark (not a test): how long the result view of a 10,000-document
// batch takes to open, and how smoothly its table scrolls, in headless
// Chromium, read from the browser's performance timeline. The reference is
// the same view of a 100-document batch measured in the same run; a frame
// budget of 16.7 ms is 60 frames per second.
//   node bench_result_view.mjs [documents]    (from tests/browser)
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { startService, startBrowser, invoicePdf, runBatchByApi } from './support.mjs';

const LARGE = Number(process.argv[2] || 10000);
const SMALL = 100;
const RULES = { fields: [{ name: 'Invoice Number', lookFor: 'Invoice Number:' }, { name: 'Total', lookFor: 'Total Amount:' }] };

// A result folder of `n` documents made from one batch's folder: its rows
// copied under new file names (the folder has no record; the service reads
// it from its report.json).
function copyResult(resultsRoot, sourceId, n) {
  const source = path.join(resultsRoot, sourceId);
  const report = JSON.parse(fs.readFileSync(path.join(source, 'report.json'), 'utf8'));
  const row = report.results[0];
  const rows = [];
  for (let i = 0; i < n; i += 1) {
    rows.push({ ...row, Filename: `inv/${String(i).padStart(5, '0')}.pdf`, Status: i % 97 === 0 ? 'Error' : row.Status });
  }
  const id = crypto.randomUUID();
  const target = path.join(resultsRoot, id);
  fs.mkdirSync(target);
  for (const name of fs.readdirSync(source)) {
    if (name !== 'report.json') fs.copyFileSync(path.join(source, name), path.join(target, name));
  }
  fs.writeFileSync(path.join(target, 'report.json'), JSON.stringify({ ...report, results: rows }));
  return id;
}

async function measure(browser, service, id, n) {
  const page = await browser.page();
  await page.setViewportSize({ width: 1400, height: 900 });
  await page.goto(`${service.url}/#/support`);
  await page.getByRole('heading', { level: 1 }).waitFor();
  const started = await page.evaluate(() => performance.now());
  await page.evaluate((target) => { window.location.hash = target; }, `#/history/${id}`);
  await page.locator('.result-scroll').waitFor({ timeout: 60000 });
  await page.locator('.result-scroll tbody tr:not(.spacer)').first().waitFor();
  const openMs = (await page.evaluate(() => performance.now())) - started;
  // Scroll the table, one step per animation frame, and keep every frame's
  // length as the timeline gives it: 300 frames at `px` pixels a frame.
  const scroll = (px) => page.evaluate(async (stepPx) => {
    const scroller = document.querySelector('.result-scroll');
    scroller.scrollTop = 0;
    const times = [];
    await new Promise((resolve) => {
      let last = performance.now();
      let k = 0;
      const frame = (t) => {
        times.push(t - last);
        last = t;
        scroller.scrollTop += stepPx;
        k += 1;
        if (k < 300) requestAnimationFrame(frame); else resolve();
      };
      requestAnimationFrame(frame);
    });
    return times.slice(1).sort((a, b) => a - b);
  }, px);
  const stats = (frames) => ({
    mean: frames.reduce((a, b) => a + b, 0) / frames.length,
    p95: frames[Math.floor(frames.length * 0.95)],
  });
  // A fast wheel (120 px a frame) and a scroll-bar drag (1,200 px a frame).
  const wheel = stats(await scroll(120));
  const drag = stats(await scroll(1200));
  await page.close();
  return { openMs, wheel, drag };
}

const service = await startService();
const browser = await startBrowser();
try {
  const source = await runBatchByApi(service, [{ name: 'one.pdf', buffer: invoicePdf({ number: 'INV-1' }) }], { rules: RULES });
  const resultsRoot = path.join(service.base, 'results');
  const small = copyResult(resultsRoot, source, SMALL);
  const large = copyResult(resultsRoot, source, LARGE);
  await measure(browser, service, small, SMALL);  // warm up the page and the service
  const ref = await measure(browser, service, small, SMALL);
  const big = await measure(browser, service, large, LARGE);
  const f = (x) => x.toFixed(1);
  const line = (name, m) => `${name}: open ${f(m.openMs)} ms; wheel frames mean ${f(m.wheel.mean)} ms, p95 ${f(m.wheel.p95)} ms; ` +
    `drag frames mean ${f(m.drag.mean)} ms, p95 ${f(m.drag.p95)} ms`;
  console.log(line(`reference (${SMALL} documents)`, ref));
  console.log(line(`large (${LARGE} documents)`, big));
  console.log(`ratios: open ${f(big.openMs / ref.openMs)}x the reference (${big.openMs < 2000 ? 'under' : 'over'} 2 s); ` +
    `wheel frames ${f(big.wheel.mean / ref.wheel.mean)}x (${f(1000 / big.wheel.mean)} fps), ` +
    `drag frames ${f(big.drag.mean / ref.drag.mean)}x (${f(1000 / big.drag.mean)} fps); target 60 fps`);
} finally {
  await browser.close();
  await service.stop();
}
