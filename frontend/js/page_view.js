// The page beside the results: a document kept by POST /api/v1/documents,
// its pages drawn by the service, boxes over each label and value in a
// colour per field, the grid of each table found, and the list of fields
// and checks with the reason for each empty field or failed check. Click a
// result to see its page and box; click a box to find its field.
//
// Also the extracted text laid out as the pages give it: a heading per page
// and each table as a grid, not as TAB-separated lines.
import { h, replace } from './dom.js';
import { endpoints, post } from './api.js';
import { highlightedText } from './highlight.js';

// Colours of the fields, in turn: distinct hues, dark enough for a border.
const COLOURS = ['#1d4ed8', '#b45309', '#047857', '#be185d', '#6d28d9', '#0e7490', '#a16207', '#b91c1c'];
const THUMB_WIDTH = 120;

// Keeps `file` with `rules` (a rules document, or null) and answers the
// service's answer: {filename, document_id, text, report, sources, ...}.
export async function keepDocument(file, rules) {
  const form = new FormData();
  form.append('file', file, file.name);
  if (rules) form.append('rules', JSON.stringify(rules));
  return post(endpoints.documents, { form });
}

function pct(value, whole) {
  return `${(100 * value / whole).toFixed(3)}%`;
}

// An absolutely placed box over the page picture, in percent of the page.
function placeBox(el, box, page) {
  const [x0, y0, x1, y1] = box;
  el.style.left = pct(x0, page.width);
  el.style.top = pct(y0, page.height);
  el.style.width = pct(Math.max(x1 - x0, 0.5), page.width);
  el.style.height = pct(Math.max(y1 - y0, 0.5), page.height);
  return el;
}

const CHECK_NAMES = {
  signed: 'Signed', dated: 'Dated', contains: 'Must contain', not_contains: 'Must not contain', assertion: 'Assertion',
};

function checkTitle(check, report) {
  const base = CHECK_NAMES[check.check] || check.check;
  if (check.check === 'assertion') return `${base} “${check.name ?? ''}”`;
  if (check.check === 'contains' || check.check === 'not_contains') {
    const entry = report?.[check.check]?.[check.index];
    const text = entry?.rule?.text ?? '';
    return `${base} “${text}”`;
  }
  return base;
}

// The results of the document as a list and its pages with the boxes.
// `answer` is keepDocument's answer.
export function pageView(answer) {
  const sources = answer.sources || {};
  const pages = sources.pages || [];
  const report = answer.report || {};
  const root = h('section', { class: 'page-view', 'aria-label': 'Where the values come from' });
  if (!answer.document_id || !pages.length) {
    root.append(h('p', { class: 'message message-warn' },
      'This document has no page the service can show.'));
    return root;
  }

  // ---- the items: fields, then checks ----
  const items = [];
  (sources.fields || []).forEach((f, i) => {
    items.push({
      kind: 'field', index: i, colour: COLOURS[i % COLOURS.length],
      title: f.display_name || f.field_name, value: f.value, found: f.found, problem: f.problem,
      reason: f.reason, checks: f.checks || [],
      areas: [
        f.label_area && { ...f.label_area, role: 'label' },
        f.value_area && { ...f.value_area, role: 'value' },
        ...(f.places || []).filter((p) => !p.taken).flatMap((p) => [
          p.label && { ...p.label, role: 'other' }, p.value && { ...p.value, role: 'other' }]),
        f.nearest?.area && { ...f.nearest.area, role: 'nearest' },
      ].filter(Boolean),
    });
  });
  (sources.checks || []).forEach((c, i) => {
    items.push({
      kind: 'check', index: i, colour: '#334155', title: checkTitle(c, report), value: c.result,
      found: true, problem: c.problem, reason: c.reason, checks: [],
      areas: (c.areas || (c.area ? [c.area] : [])).map((a) => ({ ...a, role: c.problem ? 'nearest' : 'check' })),
    });
  });

  // ---- the page ----
  const image = h('img', { class: 'pv-image', alt: '' });
  const overlay = h('div', { class: 'pv-overlay' });
  const sheet = h('div', { class: 'pv-sheet' }, image, overlay);
  const caption = h('p', { class: 'pv-caption' });
  // Why the page is not shown: the document expired, or the page cannot be drawn.
  const missing = h('p', { class: 'message message-warn pv-missing', role: 'alert', hidden: true });
  const strip = h('div', { class: 'pv-strip', role: 'list', 'aria-label': 'Pages' });
  const stage = h('div', { class: 'pv-stage' }, caption, missing, sheet);
  let shown = 0;
  let selected = null;

  function pictureUrl(number, width) {
    return `${endpoints.documentPage(answer.document_id, number)}?width=${width}`;
  }

  // The picture did not come: the service's answer says why.
  image.addEventListener('error', async () => {
    const asked = image.src;
    const number = shown;
    let detail = null;
    try {
      const res = await fetch(asked);
      const body = res.ok ? null : await res.json();
      if (typeof body?.detail === 'string') detail = body.detail;
    } catch {
      detail = null;
    }
    if (image.src !== asked) return;
    missing.textContent = `Page ${number} cannot be shown. ${detail || 'The service did not answer.'}`;
    missing.hidden = false;
    sheet.classList.add('pv-failed');
  });
  image.addEventListener('load', () => {
    missing.hidden = true;
    sheet.classList.remove('pv-failed');
  });

  function showPage(number) {
    const page = pages[number - 1];
    if (!page) return;
    shown = number;
    missing.hidden = true;
    sheet.classList.remove('pv-failed');
    sheet.dataset.page = String(number);
    sheet.style.aspectRatio = `${page.width} / ${page.height}`;
    const width = Math.min(2400, Math.max(600, Math.round((stage.clientWidth || 1000) * (window.devicePixelRatio || 1))));
    image.src = pictureUrl(number, width);
    image.alt = `Page ${number} of ${answer.filename}`;
    caption.textContent = `Page ${number} of ${pages.length}`;
    for (const thumb of strip.children) thumb.classList.toggle('current', thumb.dataset.page === String(number));
    drawBoxes();
  }

  function drawBoxes() {
    const page = pages[shown - 1];
    const boxes = [];
    for (const t of sources.tables || []) {
      if (t.page !== shown) continue;
      boxes.push(placeBox(h('div', { class: 'pv-box pv-table', title: `Table ${t.number}` }), t.box, page));
      for (const c of t.cells || []) {
        boxes.push(placeBox(h('div', { class: 'pv-box pv-cell' }), c.box, page));
      }
    }
    items.forEach((item, n) => {
      for (const area of item.areas) {
        if (area.page !== shown) continue;
        for (const box of area.boxes) {
          const el = h('button', {
            type: 'button',
            class: ['pv-box', `pv-${area.role}`, selected === n && 'selected'],
            title: `${item.title}: ${area.role === 'nearest' ? 'the nearest text' : area.role}`,
            'aria-label': `${item.title}, ${area.role === 'nearest' ? 'the nearest text' : area.role}`,
            dataset: { item: String(n), role: area.role },
          });
          el.style.setProperty('--colour', item.colour);
          el.addEventListener('click', () => select(n, { fromBox: true }));
          boxes.push(placeBox(el, box, page));
        }
      }
    });
    replace(overlay, boxes);
  }

  function select(n, { fromBox = false } = {}) {
    selected = n;
    for (const row of list.children) row.classList.toggle('selected', row.dataset.item === String(n));
    const item = items[n];
    const first = item.areas.find((a) => a.role === 'value') || item.areas.find((a) => a.role === 'label')
      || item.areas[0];
    if (!fromBox && first && first.page !== shown) showPage(first.page);
    else drawBoxes();
    if (fromBox) {
      const row = list.querySelector(`[data-item="${n}"]`);
      row?.scrollIntoView({ block: 'nearest' });
      row?.querySelector('button')?.focus({ preventScroll: true });
    } else {
      overlay.querySelector(`.pv-box.selected.pv-${first?.role || 'value'}`)?.scrollIntoView({ block: 'center', inline: 'nearest' });
    }
  }

  pages.forEach((p) => {
    const thumb = h('button', { type: 'button', class: 'pv-thumb', role: 'listitem', dataset: { page: String(p.page) },
      'aria-label': `Show page ${p.page}` },
    h('img', { src: pictureUrl(p.page, THUMB_WIDTH), alt: '', loading: 'lazy', width: THUMB_WIDTH,
      height: Math.round(THUMB_WIDTH * p.height / p.width) }),
    h('span', {}, String(p.page)));
    thumb.addEventListener('click', () => showPage(p.page));
    strip.append(thumb);
  });

  // ---- the list ----
  const list = h('ol', { class: 'pv-results' });
  items.forEach((item, n) => {
    const status = item.kind === 'field'
      ? (item.found ? (item.problem ? h('span', { class: 'badge badge-bad' }, 'check failed') : null)
        : h('span', { class: 'badge badge-bad' }, 'empty'))
      : h('span', { class: ['badge', item.problem ? 'badge-bad' : 'badge-good'] }, item.value ?? '');
    const button = h('button', { type: 'button', class: 'pv-item' },
      h('span', { class: 'pv-swatch', 'aria-hidden': 'true' }),
      h('span', { class: 'pv-name' }, item.title),
      item.kind === 'field' && item.found ? h('span', { class: 'pv-shown-value' }, item.value) : null,
      status);
    button.querySelector('.pv-swatch').style.setProperty('--colour', item.colour);
    button.addEventListener('click', () => select(n));
    const li = h('li', { dataset: { item: String(n) }, class: item.problem ? 'problem' : null }, button,
      item.reason ? h('p', { class: 'pv-reason' }, item.reason) : null,
      item.checks.length ? h('ul', { class: 'pv-check-reasons' }, item.checks.map((c) => h('li', {}, c.reason))) : null);
    list.append(li);
  });
  if (!items.length) list.append(h('li', { class: 'muted' }, 'No fields or checks in these rules.'));

  const note = sources.positions_known ? null
    : h('p', { class: 'message message-warn' }, 'The service cannot tell where this document\'s text stands on its pages, so no boxes are drawn.');
  root.append(
    h('div', { class: 'pv-side' }, h('h3', {}, 'Fields and checks'), note, list),
    h('div', { class: 'pv-main' }, strip, stage),
  );
  showPage(1);
  return root;
}

// ---- the text by pages ----

function cpSlice(chars, begin, end) {
  return chars.slice(begin, end).join('');
}

// The rows of a "[TABLE_n]" block (without its marker line): cells split at
// TABs, a row whose cells run over lines joined up.
function blockRows(body) {
  const lines = body.split('\n').filter((l, i, all) => l !== '' || (i > 0 && i < all.length - 1));
  const width = Math.max(0, ...lines.map((l) => l.split('\t').length - 1));
  const rows = [];
  let i = 0;
  while (i < lines.length) {
    let row = lines[i];
    let count = row.split('\t').length - 1;
    let j = i + 1;
    while (count < width && j < lines.length) {
      row += `\n${lines[j]}`;
      count += lines[j].split('\t').length - 1;
      j += 1;
    }
    if (count !== width) { row = lines[i]; j = i + 1; }
    rows.push(row.split('\t'));
    i = j;
  }
  return rows;
}

function tableGrid(rows, number) {
  const [head, ...body] = rows;
  return h('div', { class: 'pt-table-wrap' },
    h('table', { class: 'pt-table' },
      h('caption', {}, `Table ${number}`),
      head ? h('thead', {}, h('tr', {}, head.map((c) => h('th', { scope: 'col' }, c)))) : null,
      h('tbody', {}, body.map((r) => h('tr', {}, r.map((c) => h('td', {}, c)))))));
}

// The text (at most the first 10,000 characters) as its pages give it: a
// heading for each page, running text as it reads (labels marked when
// `terms` are given), each table block as a grid. Counts per term in
// `counts` when asked.
export function pagedText(text, sources, terms = []) {
  const chars = Array.from(text);
  const counts = terms.map(() => 0);
  const out = h('div', { class: 'paged-text', tabindex: '0' });
  const pages = (sources?.pages || []).filter((p) => p.text_begin < chars.length && p.text_end > p.text_begin);
  const running = (s) => {
    const { pre, counts: c } = highlightedText(s, terms);
    c.forEach((n, i) => { counts[i] += n; });
    return pre;
  };
  if (!pages.length) {
    out.append(running(text));
    return { element: out, counts };
  }
  for (const p of pages) {
    const end = Math.min(p.text_end, chars.length);
    const section = h('section', { class: 'pt-page', 'aria-label': `Page ${p.page}` },
      h('h4', { class: 'pt-page-title' }, `Page ${p.page}`));
    const tables = (sources.tables || []).filter((t) => t.page === p.page && t.text_begin < end)
      .sort((a, b) => a.text_begin - b.text_begin);
    let at = p.text_begin;
    for (const t of tables) {
      const before = cpSlice(chars, at, t.text_begin).replace(/\n+$/, '');
      if (before.trim()) section.append(running(before));
      const block = cpSlice(chars, t.text_begin, Math.min(t.text_end, end));
      const body = block.slice(block.indexOf('\n') + 1);
      section.append(tableGrid(blockRows(body), t.number));
      at = Math.min(t.text_end, end);
    }
    const rest = cpSlice(chars, at, end).replace(/^\n+/, '');
    if (rest.trim()) section.append(running(rest));
    out.append(section);
  }
  if (chars.length >= 10000) out.append(h('p', { class: 'hint' }, 'The text goes on past its first 10,000 characters.'));
  return { element: out, counts };
}

// The report's text preview (the first characters of the document's text)
// laid out as pagedText lays out the whole text: a heading per page, each
// table as a grid. `answer` is the kept document's answer, whose text and
// sources the preview is placed by. Null when the preview is not the
// beginning of that text (the no-text notice) or the pages are not known:
// the preview then stays as the report gives it.
export function laidOutPreview(preview, answer) {
  const text = answer?.text || '';
  if (!preview || !answer?.sources?.pages?.length || !text.startsWith(preview)) return null;
  const { element } = pagedText(preview, answer.sources);
  element.removeAttribute('tabindex');
  for (const pre of element.querySelectorAll('pre')) {
    pre.className = 'pt-run';
    pre.removeAttribute('tabindex');
  }
  return h('div', { class: 'text-preview laid-out', tabindex: '0', role: 'region', 'aria-label': 'Text preview' },
    element);
}
