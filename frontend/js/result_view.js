// The result view of a batch, live or from the history: the downloads of
// every result file, and the table of its documents, one line each (the
// rows a multi-line cell was split into folded back), with the Filename
// column fixed, sort by any column, filters on the status-like columns (and
// on duplicates, for a watch-folder run that reports them),
// search in names and values, a column chooser, and each document's report
// in a side panel.
//
// The table draws only the lines in sight (and a few around them), each of
// one fixed height, so 10,000 documents scroll as smoothly as 10.
import { h, replace, clear, resultBadge, formatBytes, pluralize, uid } from './dom.js';
import { endpoints, get, messagesOf } from './api.js';
import { renderReport, entryErrorWords } from './report.js';

const ROW_HEIGHT = 36;  // px; also in app.css (.result-grid tbody tr)
const OVERSCAN = 24;    // lines drawn beyond each edge of the view
const JUMP_OVERSCAN = 4;  // the same after a jump past what is drawn
const BADGE_VALUES = new Set(['Yes', 'No', 'Pass', 'Fail', 'Warn', 'Error', 'Success', 'Scanned PDF',
  'Unknown', 'Not evaluated']);
// Columns whose values a filter offers, in this order, when the table has them.
const FILTER_COLUMNS = ['Status', 'Verdict'];
const HIDDEN_KEY = 'norvex.resultView.hiddenColumns';
// The verdict filter's choice of the documents that need a person (Warn and Fail).
const ATTENTION = 'attention';
// The column a watch-folder run that reports duplicates adds, and its filter's choices.
const DUPLICATE_COLUMN = 'Duplicate Of';
const DUPLICATES_ONLY = 'duplicates';
const NO_DUPLICATES = 'no-duplicates';

const FILE_LABELS = {
  csv: 'Download the CSV table',
  xlsx: 'Download the workbook (XLSX)',
  pdf: 'Download the PDF summary',
  json: 'Download the JSON report',
  log: 'Download the extraction log',
  zip: 'Download everything (ZIP)',
};

// The links to every result file of a result, each under its own name.
export function downloadLinks(resultId, files) {
  if (!Array.isArray(files) || !files.length) {
    return h('p', { class: 'muted' }, 'No result files have been written yet.');
  }
  return h('ul', { class: 'downloads file-downloads' }, files.map((f, i) => h('li', {},
    h('a', {
      class: ['button', 'small', i === 0 ? 'primary' : 'secondary'],
      href: endpoints.resultFile(resultId, f.kind),
      download: f.download_name,
    }, FILE_LABELS[f.kind] || f.kind),
    h('span', { class: 'file-name' }, f.download_name, typeof f.size === 'number' ? ` · ${formatBytes(f.size)}` : ''))));
}

function hiddenColumns() {
  try {
    const list = JSON.parse(localStorage.getItem(HIDDEN_KEY) || '[]');
    return new Set(Array.isArray(list) ? list : []);
  } catch {
    return new Set();
  }
}

function saveHiddenColumns(set) {
  try {
    localStorage.setItem(HIDDEN_KEY, JSON.stringify([...set]));
  } catch {
    // A browser that keeps nothing shows every column next time.
  }
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
const NUMBER = /^\s*[-+]?(\d{1,3}(,\d{3})+|\d+)(\.\d+)?\s*$/;

// A sort key: a number for cells that read as one, else the text.
function sortKey(text) {
  if (NUMBER.test(text)) return Number(text.replace(/,/g, ''));
  return text;
}

// Ascending order of two sort keys: numbers by value before texts; empty
// cells are left to the caller.
function compareKeys(a, b) {
  const an = typeof a === 'number';
  const bn = typeof b === 'number';
  if (an && bn) return a - b;
  if (an !== bn) return an ? -1 : 1;
  return collator.compare(a, b);
}

function widthOf(name, values) {
  let longest = name.length + 2;
  for (const v of values) {
    const line = v.length > 60 ? 60 : v.length;
    if (line > longest) longest = line;
  }
  return Math.max(6.5, Math.min(22, longest * 0.55 + 1.6));  // rem
}

function oneLine(text) {
  return text.includes('\n') ? text.split('\n').filter(Boolean).join(' · ') : text;
}

// Builds the view of result `resultId` and loads its table. `onLoaded`
// gets the table once it is drawn.
export function resultView(resultId, { onLoaded = () => {} } = {}) {
  const wrap = h('div', { class: 'result-view' }, h('p', { class: 'muted' }, 'Loading the result table…'));
  get(endpoints.resultTable(resultId)).then((table) => {
    replace(wrap, ...tableView(resultId, table));
    onLoaded(table);
  }).catch((error) => {
    replace(wrap, h('p', { class: 'message message-error' },
      `The result table could not be loaded: ${messagesOf(error).join(' ')}`));
  });
  return wrap;
}

function tableView(resultId, table) {
  const columns = Array.isArray(table.columns) ? table.columns : [];
  const docs = Array.isArray(table.documents) ? table.documents : [];
  const rowCounts = Array.isArray(table.row_counts) ? table.row_counts : [];
  if (!docs.length) return [h('p', { class: 'muted' }, 'The batch held no documents.')];
  const fileCol = Math.max(0, columns.indexOf('Filename'));
  const hidden = hiddenColumns();
  const state = {
    sort: null,  // {col, dir: 1 | -1}
    query: '',
    filters: new Map(),  // column index -> chosen value ('' for every value)
    order: docs.map((_, i) => i),
    visible: [],  // column indexes shown, the file name first
  };
  let lowered = null;  // per document, its cells in lower case, made on the first search
  const sampleRows = docs.slice(0, 300);
  const widths = columns.map((c, i) => (i === fileCol ? 17 : widthOf(c, sampleRows.map((d) => d[i] || ''))));

  function computeVisible() {
    state.visible = [fileCol, ...columns.map((_, i) => i).filter((i) => i !== fileCol && !hidden.has(columns[i]))];
  }
  computeVisible();

  // ---- toolbar ----
  const searchId = uid('result-search');
  const search = h('input', { type: 'search', id: searchId, placeholder: 'File name or any value', autocomplete: 'off' });
  const shown = h('p', { class: 'result-count', 'aria-live': 'polite' });
  let searchTimer = null;
  search.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => { state.query = search.value.trim().toLowerCase(); apply(); }, 120);
  });
  const filterControls = FILTER_COLUMNS.map((name) => {
    const col = columns.indexOf(name);
    if (col < 0) return null;
    const counts = new Map();
    for (const d of docs) {
      const v = d[col] || '';
      if (v) counts.set(v, (counts.get(v) || 0) + 1);
    }
    const options = [['', `Every ${name.toLowerCase()} (${docs.length})`]];
    if (name === 'Verdict' && (counts.get('Warn') || counts.get('Fail'))) {
      options.push([ATTENTION, `Warn and Fail: the documents that need a person (${(counts.get('Warn') || 0) + (counts.get('Fail') || 0)})`]);
    }
    for (const [v, n] of counts) options.push([v, `${v} (${n})`]);
    const id = uid('result-filter');
    const select = h('select', { id }, options.map(([value, label]) => h('option', { value }, label)));
    select.addEventListener('change', () => {
      state.filters.set(col, select.value);
      apply();
    });
    return h('div', { class: 'toolbar-field' }, h('label', { htmlFor: id }, `Filter by ${name.toLowerCase()}`), select);
  });

  const chooser = h('details', { class: 'column-chooser' },
    h('summary', { class: 'button secondary small' }, 'Columns'),
    h('div', { class: 'column-list', role: 'group', 'aria-label': 'Columns to show' },
      h('p', { class: 'hint' }, 'Filename always shows.'),
      columns.map((c, i) => {
        if (i === fileCol) return null;
        const id = uid('col');
        const box = h('input', { type: 'checkbox', id, checked: !hidden.has(c) });
        box.addEventListener('change', () => {
          if (box.checked) hidden.delete(c);
          else hidden.add(c);
          saveHiddenColumns(hidden);
          computeVisible();
          drawHead();
          draw(true);
        });
        return h('div', { class: 'check-row' }, box, h('label', { htmlFor: id }, c));
      }),
      h('div', { class: 'row-actions tight' },
        columnsButton('Show all', () => { hidden.clear(); }),
        columnsButton('Only the file name and status', () => {
          for (const c of columns) if (c !== 'Filename' && c !== 'Status' && c !== 'Verdict') hidden.add(c);
        }))));
  function columnsButton(label, change) {
    const b = h('button', { type: 'button', class: 'link-button' }, label);
    b.addEventListener('click', () => {
      change();
      saveHiddenColumns(hidden);
      for (const box of chooser.querySelectorAll('input[type=checkbox]')) {
        box.checked = !hidden.has(box.nextSibling.textContent);
      }
      computeVisible();
      drawHead();
      draw(true);
    });
    return b;
  }

  // A table with verdicts says how many of each it holds.
  const verdictCol = columns.indexOf('Verdict');
  let verdictLine = null;
  if (verdictCol >= 0) {
    const n = (v) => docs.reduce((sum, d) => sum + (d[verdictCol] === v ? 1 : 0), 0);
    verdictLine = h('p', { class: 'verdict-counts' }, 'Verdicts:',
      ['Pass', 'Warn', 'Fail'].map((v) => h('span', {}, resultBadge(v), ` ${n(v)}`)));
  }

  // A watch-folder run that reports duplicates names, for each duplicate, the
  // first file with its content (or business key) and its run.
  const duplicateCol = columns.indexOf(DUPLICATE_COLUMN);
  let duplicateLine = null;
  let duplicateFilter = null;
  if (duplicateCol >= 0) {
    const duplicates = docs.reduce((sum, d) => sum + (d[duplicateCol] ? 1 : 0), 0);
    duplicateLine = h('p', { class: 'duplicate-counts' },
      duplicates
        ? `${pluralize(duplicates, 'duplicate')}: the same content or business key as an earlier file, which “${DUPLICATE_COLUMN}” names.`
        : 'No duplicates: no document has the content or the business key of another.');
    const id = uid('result-filter');
    const select = h('select', { id },
      [['', `Every document (${docs.length})`], [DUPLICATES_ONLY, `Duplicates (${duplicates})`],
        [NO_DUPLICATES, `Not duplicates (${docs.length - duplicates})`]].map(([value, label]) => h('option', { value }, label)));
    select.addEventListener('change', () => {
      state.filters.set(duplicateCol, select.value);
      apply();
    });
    duplicateFilter = h('div', { class: 'toolbar-field' }, h('label', { htmlFor: id }, 'Filter by duplicates'), select);
  }

  const toolbar = h('div', { class: 'result-toolbar' },
    h('div', { class: 'toolbar-field grow' }, h('label', { htmlFor: searchId }, 'Search'), search),
    filterControls, duplicateFilter, chooser);

  // ---- the grid ----
  const colgroup = h('colgroup', {});
  const thead = h('thead', {});
  const tbody = h('tbody', {});
  const grid = h('table', { class: 'result-grid', 'aria-rowcount': String(docs.length + 1) },
    h('caption', { class: 'visually-hidden' }, 'Documents of the batch, one line each'), colgroup, thead, tbody);
  const scroller = h('div', { class: 'result-scroll', tabindex: '0', role: 'region', 'aria-label': 'Result table' }, grid);

  function drawHead() {
    clear(colgroup);
    let total = 0;
    for (const c of state.visible) {
      // Styles go through the CSSOM: the page's policy refuses style attributes.
      const col = h('col', {});
      col.style.width = `${widths[c]}rem`;
      colgroup.append(col);
      total += widths[c];
    }
    grid.style.width = `${total}rem`;
    const cells = state.visible.map((c, k) => {
      const dir = state.sort && state.sort.col === c ? state.sort.dir : 0;
      const button = h('button', { type: 'button', class: 'sort-button' }, columns[c],
        h('span', { class: 'sort-mark', 'aria-hidden': 'true' }, dir === 1 ? '▲' : dir === -1 ? '▼' : ''));
      button.addEventListener('click', () => {
        if (!state.sort || state.sort.col !== c) state.sort = { col: c, dir: 1 };
        else if (state.sort.dir === 1) state.sort = { col: c, dir: -1 };
        else state.sort = null;
        apply();
        drawHead();
        thead.querySelectorAll('.sort-button')[k].focus();
      });
      return h('th', {
        scope: 'col',
        class: c === fileCol ? 'fixed' : null,
        'aria-sort': dir === 1 ? 'ascending' : dir === -1 ? 'descending' : 'none',
        'aria-colindex': String(k + 1),
      }, button);
    });
    replace(thead, h('tr', { 'aria-rowindex': '1' }, cells));
  }

  let rendered = { start: -1, end: -1 };
  let selected = -1;  // the document whose report the panel shows

  function cell(c, text, doc) {
    if (c === fileCol) {
      const open = h('button', { type: 'button', class: 'cell-open', dataset: { doc: String(doc) } }, text || '(no name)');
      return h('th', { scope: 'row', class: 'fixed', title: text }, open);
    }
    if (BADGE_VALUES.has(text)) return h('td', {}, resultBadge(text));
    const line = oneLine(text);
    return h('td', { title: line.length > 24 || text.includes('\n') ? text : null }, line);
  }

  function draw(force = false) {
    const total = state.order.length;
    const view = scroller.clientHeight || 600;
    const top = scroller.scrollTop;
    const first = Math.floor(top / ROW_HEIGHT);
    const count = Math.ceil(view / ROW_HEIGHT);
    // Drawn again only when the view nears the edge of what is drawn.
    if (!force && rendered.start >= 0 && first >= rendered.start + 4
      && first + count <= rendered.end - 4) return;
    // A jump past what is drawn (a scroll-bar drag) draws little beyond the
    // view: the next frame jumps again.
    const jumped = rendered.start >= 0 && (first + count < rendered.start || first > rendered.end);
    const overscan = !force && jumped ? JUMP_OVERSCAN : OVERSCAN;
    const start = Math.max(0, first - overscan);
    const end = Math.min(total, first + count + overscan);
    rendered = { start, end };
    const spacer = (lines) => {
      const td = h('td', { colspan: String(state.visible.length) });
      td.style.height = `${lines * ROW_HEIGHT}px`;
      return h('tr', { class: 'spacer', 'aria-hidden': 'true' }, td);
    };
    const rows = [spacer(start)];
    for (let i = start; i < end; i += 1) {
      const doc = state.order[i];
      const cells = docs[doc];
      const split = rowCounts[doc] > 1;
      rows.push(h('tr', {
        'aria-rowindex': String(i + 2),
        class: [doc === selected ? 'selected' : null, split ? 'split' : null],
        dataset: { doc: String(doc) },
      }, state.visible.map((c) => cell(c, cells[c] || '', doc))));
    }
    rows.push(spacer(total - end));
    replace(tbody, rows);
  }

  let frame = 0;
  scroller.addEventListener('scroll', () => {
    if (frame) return;
    frame = requestAnimationFrame(() => { frame = 0; draw(); });
  }, { passive: true });

  function apply() {
    let order = docs.map((_, i) => i);
    for (const [col, value] of state.filters) {
      if (!value) continue;
      if (value === ATTENTION) order = order.filter((i) => docs[i][col] === 'Warn' || docs[i][col] === 'Fail');
      else if (value === DUPLICATES_ONLY) order = order.filter((i) => Boolean(docs[i][col]));
      else if (value === NO_DUPLICATES) order = order.filter((i) => !docs[i][col]);
      else order = order.filter((i) => docs[i][col] === value);
    }
    if (state.query) {
      if (!lowered) lowered = docs.map((d) => d.join('\u0001').toLowerCase());
      const words = state.query.split(/\s+/).filter(Boolean);
      order = order.filter((i) => words.every((w) => lowered[i].includes(w)));
    }
    if (state.sort) {
      const { col, dir } = state.sort;
      // A value read in a locale ("1.234,56 €", "2. Mai 2024") sorts by what
      // it was read as, from the normalised column beside it; an unreadable
      // one by its text, after the values read.
      const read = columns.indexOf(`${columns[col]} - Normalised`);
      const keyOf = (d) => (read >= 0 && d[read] ? sortKey(d[read]) : sortKey(d[col] || ''));
      const keys = new Map(order.map((i) => [i, keyOf(docs[i])]));
      order.sort((a, b) => {
        const ka = keys.get(a);
        const kb = keys.get(b);
        // Empty cells last in either direction: they hold nothing to compare.
        if (ka === '' || kb === '') return (ka === '') - (kb === '') || a - b;
        return compareKeys(ka, kb) * dir || a - b;
      });
    }
    state.order = order;
    shown.textContent = order.length === docs.length
      ? `${pluralize(docs.length, 'document')}.`
      : `Showing ${pluralize(order.length, 'document')} of ${docs.length}.`;
    grid.setAttribute('aria-rowcount', String(order.length + 1));
    scroller.scrollTop = 0;
    draw(true);
  }

  // ---- the side panel ----
  const panelTitle = h('h3', { id: uid('doc-title'), tabindex: '-1' });
  const panelBody = h('div', { class: 'doc-panel-body' });
  const prev = h('button', { type: 'button', class: 'secondary small' }, 'Previous');
  const next = h('button', { type: 'button', class: 'secondary small' }, 'Next');
  const close = h('button', { type: 'button', class: 'secondary small' }, 'Close');
  const panel = h('aside', { class: 'doc-panel', hidden: true, 'aria-labelledby': panelTitle.id },
    h('div', { class: 'doc-panel-head' }, panelTitle, h('div', { class: 'row-actions tight' }, prev, next, close)),
    panelBody);
  const loadedRows = new Map();
  let opener = null;

  async function openDocument(doc, { focus = true } = {}) {
    selected = doc;
    for (const tr of tbody.querySelectorAll('tr.selected')) tr.classList.remove('selected');
    tbody.querySelector(`tr[data-doc="${doc}"]`)?.classList.add('selected');
    panel.hidden = false;
    layout.classList.add('with-panel');
    const cells = docs[doc];
    panelTitle.textContent = cells[fileCol] || '(no name)';
    const at = state.order.indexOf(doc);
    prev.disabled = at <= 0;
    next.disabled = at < 0 || at >= state.order.length - 1;
    replace(panelBody, h('p', { class: 'muted' }, 'Loading the report…'));
    if (focus) panelTitle.focus();
    let row = loadedRows.get(doc);
    try {
      if (!row) {
        row = await get(endpoints.resultDocument(resultId, doc));
        loadedRows.set(doc, row);
      }
    } catch (error) {
      if (selected === doc) replace(panelBody, h('p', { class: 'message message-error' }, messagesOf(error).join(' ')));
      return;
    }
    if (selected !== doc) return;
    replace(panelBody, documentDetails(columns, cells, row, rowCounts[doc] || 1));
  }

  function closePanel() {
    panel.hidden = true;
    layout.classList.remove('with-panel');
    selected = -1;
    for (const tr of tbody.querySelectorAll('tr.selected')) tr.classList.remove('selected');
    if (opener && opener.isConnected) opener.focus();
  }

  tbody.addEventListener('click', (e) => {
    const tr = e.target.closest('tr[data-doc]');
    if (!tr) return;
    const button = e.target.closest('.cell-open');
    opener = button || tr.querySelector('.cell-open');
    openDocument(Number(tr.dataset.doc));
  });
  close.addEventListener('click', closePanel);
  prev.addEventListener('click', () => {
    const at = state.order.indexOf(selected);
    if (at > 0) openDocument(state.order[at - 1], { focus: false });
  });
  next.addEventListener('click', () => {
    const at = state.order.indexOf(selected);
    if (at >= 0 && at < state.order.length - 1) openDocument(state.order[at + 1], { focus: false });
  });
  panel.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') closePanel();
  });

  const layout = h('div', { class: 'result-layout' }, scroller, panel);
  drawHead();
  apply();
  // The first draw knows the view's height only once it is on the page.
  requestAnimationFrame(() => draw(true));
  const split = rowCounts.some((n) => n > 1);
  return [
    verdictLine,
    duplicateLine,
    toolbar,
    shown,
    layout,
    split ? h('p', { class: 'hint' },
      'A document whose cells hold several values is one line here; the CSV and the workbook give each value a row of its own.') : null,
  ];
}

// A document's values and its report.
function documentDetails(columns, cells, row, rows) {
  const report = row && typeof row.validation_report === 'object' ? row.validation_report : null;
  const hasReport = report && Object.keys(report).length > 0;
  const values = h('dl', { class: 'facts doc-values' }, columns.map((c, i) => {
    if (c === 'Filename') return null;
    const v = cells[i] || '';
    return [h('dt', {}, c), h('dd', {}, BADGE_VALUES.has(v) ? resultBadge(v) : (v || '—'))];
  }));
  const parts = [
    rows > 1 ? h('p', { class: 'hint' }, `The result files give this document ${rows} rows, one per value.`) : null,
  ];
  if (hasReport) {
    parts.push(renderReport(report, { row }));
  } else if (row && row['Error Details']) {
    parts.push(h('p', { class: 'message message-error' }, entryErrorWords(row['Error Details'])));
  }
  parts.push(h('details', { class: 'raw', open: !hasReport },
    h('summary', {}, 'Every value in the result table'), values));
  return parts;
}
