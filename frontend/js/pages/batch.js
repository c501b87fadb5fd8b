// Batch: many PDF files and ZIP archives with a stored rule set or pasted
// rules, run in the background; live progress; the result table and the
// CSV, JSON and ZIP downloads.
import { h, replace, field, setFieldError, formatBytes, pluralize, resultBadge, uid } from '../dom.js';
import { endpoints, get, ApiError } from '../api.js';
import { messageBox, showError, showMessages, hideMessages, pageHeader, sectionCard, dropZone, progressView } from '../ui.js';
import { MAX_BATCH_FILES, submitBatch, pollBatch, progressLine, resultRows, resultColumns, groupSplitRows } from '../tasks.js';
import { loadRulesets, rulesetOptions, activeRulesetId } from '../rulesets_store.js';
import { renderReport } from '../report.js';

const ACCEPTED = /\.(pdf|zip)$/i;

// Kept while the user visits other pages, so a running batch is still shown
// on coming back.
const state = {
  files: [],
  task: null,  // {id, status, rows, error, started}
  rulesMode: null,
  rulesetId: null,
  pasted: '',
  verdictFilter: 'all',  // which verdicts the result table shows
};

const VERDICT_FILTERS = [
  ['all', 'Every document'],
  ['attention', 'Warn and Fail: the documents that need a person'],
  ['Fail', 'Fail'],
  ['Warn', 'Warn'],
  ['Pass', 'Pass'],
];

function verdictShown(filter, verdict) {
  if (filter === 'all') return true;
  if (filter === 'attention') return verdict === 'Warn' || verdict === 'Fail';
  return verdict === filter;
}

export async function render(main) {
  const view = {};
  const filesBox = messageBox();
  const startBox = messageBox();
  const fileList = h('div', { class: 'file-list' });
  const countLine = h('p', { class: 'count-line', 'aria-live': 'polite' });

  const zone = dropZone({
    multiple: true,
    accept: '.pdf,.zip,application/pdf,application/zip',
    title: 'Drop PDF files and ZIP archives here',
    buttonLabel: 'Add files…',
    inputLabel: 'PDF files and ZIP archives for the batch',
    hint: `Up to ${MAX_BATCH_FILES} files per batch; a ZIP archive counts as one file, and every PDF inside it is checked.`,
    onFiles: (files) => {
      const accepted = files.filter((f) => ACCEPTED.test(f.name));
      const refused = files.filter((f) => !ACCEPTED.test(f.name));
      state.files.push(...accepted);
      if (refused.length) {
        showMessages(filesBox, `Left out ${pluralize(refused.length, 'file')} that ${refused.length === 1 ? 'is' : 'are'} neither PDF nor ZIP: ${refused.map((f) => f.name).join(', ')}.`, 'warn');
      } else {
        hideMessages(filesBox);
      }
      drawFiles();
    },
  });

  function drawFiles() {
    const n = state.files.length;
    const size = state.files.reduce((sum, f) => sum + f.size, 0);
    const over = n - MAX_BATCH_FILES;
    countLine.className = over > 0 ? 'count-line over' : 'count-line';
    countLine.textContent = n === 0
      ? `No files added yet. At most ${MAX_BATCH_FILES} files per batch.`
      : `${pluralize(n, 'file')} (${formatBytes(size)}) of at most ${MAX_BATCH_FILES}.` +
        (over > 0 ? ` Remove ${pluralize(over, 'file')} or split the batch: the service takes at most ${MAX_BATCH_FILES}.` : '');
    if (!n) {
      replace(fileList);
    } else {
      const clearAll = h('button', { type: 'button', class: 'link-button danger' }, 'Remove all files');
      clearAll.addEventListener('click', () => { state.files = []; drawFiles(); zone.querySelector('button').focus(); });
      replace(fileList, h('div', { class: 'table-scroll short', tabindex: '0', role: 'region', 'aria-label': 'Files in the batch' },
        h('table', { class: 'data compact' },
          h('thead', {}, h('tr', {}, ['File', 'Kind', 'Size', ''].map((t) => h('th', { scope: 'col' }, t)))),
          h('tbody', {}, state.files.map((f, i) => {
            const remove = h('button', { type: 'button', class: 'link-button', 'aria-label': `Remove ${f.name}` }, 'Remove');
            remove.addEventListener('click', () => { state.files.splice(i, 1); drawFiles(); });
            return h('tr', {}, h('td', {}, f.name), h('td', {}, /\.zip$/i.test(f.name) ? 'ZIP archive' : 'PDF'),
              h('td', {}, formatBytes(f.size)), h('td', {}, remove));
          })))), clearAll);
    }
    updateStart();
  }

  // ---- rules ----
  const radioName = uid('rules-mode');
  const modeNone = h('input', { type: 'radio', name: radioName, value: 'none', id: `${radioName}-none` });
  const modeStored = h('input', { type: 'radio', name: radioName, value: 'stored', id: `${radioName}-stored` });
  const modePaste = h('input', { type: 'radio', name: radioName, value: 'paste', id: `${radioName}-paste` });
  const rulesetSelect = h('select', {});
  const rulesetRow = field('Rule set', rulesetSelect);
  const pasteArea = h('textarea', { class: 'code', rows: '10', spellcheck: 'false', value: state.pasted,
    placeholder: '{"validations": {"signed": true}, "fields": [{"name": "Invoice Number"}]}' });
  const pasteRow = field('Rules text', pasteArea, {
    hint: 'JSON; or keys without quotes with JSON values; or single quotes throughout, with True, False and None.',
  });
  pasteArea.addEventListener('input', () => { state.pasted = pasteArea.value; setFieldError(pasteRow, ''); });
  rulesetSelect.addEventListener('change', () => { state.rulesetId = rulesetSelect.value; });
  const rulesFieldset = h('fieldset', { class: 'rules-choice' }, h('legend', {}, 'Rules for every document'),
    h('div', { class: 'check-row' }, modeNone, h('label', { htmlFor: modeNone.id }, 'No rules: extract the text only')),
    h('div', { class: 'check-row' }, modeStored, h('label', { htmlFor: modeStored.id }, 'A stored rule set')),
    rulesetRow,
    h('div', { class: 'check-row' }, modePaste, h('label', { htmlFor: modePaste.id }, 'Paste rules')),
    pasteRow);
  for (const radio of [modeNone, modeStored, modePaste]) {
    radio.addEventListener('change', () => { state.rulesMode = radio.value; drawRulesMode(); });
  }
  function drawRulesMode() {
    modeNone.checked = state.rulesMode === 'none';
    modeStored.checked = state.rulesMode === 'stored';
    modePaste.checked = state.rulesMode === 'paste';
    rulesetRow.hidden = state.rulesMode !== 'stored';
    pasteRow.hidden = state.rulesMode !== 'paste';
  }

  const start = h('button', { type: 'button', class: 'primary' }, 'Start the batch');
  const why = h('span', { class: 'hint', id: uid('start-why') });
  start.setAttribute('aria-describedby', why.id);
  function updateStart() {
    const running = state.task && !state.task.done;
    start.disabled = running || state.files.length === 0 || state.files.length > MAX_BATCH_FILES;
    start.textContent = running ? 'A batch is running…' : 'Start the batch';
    why.textContent = running ? 'Wait for the running batch to finish.'
      : state.files.length === 0 ? 'Add files to start.'
        : state.files.length > MAX_BATCH_FILES ? `Too many files: at most ${MAX_BATCH_FILES}.` : '';
  }

  async function rulesText() {
    if (state.rulesMode === 'stored') {
      if (!rulesetSelect.value) throw new ApiError(400, ['Choose a rule set, or pick “No rules”.']);
      const ruleset = await get(endpoints.ruleset(rulesetSelect.value));
      return { text: JSON.stringify(ruleset.rules ?? {}), label: `the rule set “${ruleset.name}”` };
    }
    if (state.rulesMode === 'paste') {
      if (!pasteArea.value.trim()) throw new ApiError(400, ['Paste the rules, or pick “No rules”.']);
      return { text: pasteArea.value, label: 'the pasted rules' };
    }
    return { text: '', label: 'no rules' };
  }

  start.addEventListener('click', async () => {
    hideMessages(startBox);
    setFieldError(pasteRow, '');
    start.disabled = true;
    let rules;
    try {
      rules = await rulesText();
      const files = [...state.files];
      const id = await submitBatch(files, rules.text);
      state.verdictFilter = 'all';
      state.task = { id, status: null, rows: null, error: null, done: false,
        fileCount: files.length, rulesLabel: rules.label };
      drawTask();
      updateStart();
      followTask(state.task);
    } catch (error) {
      if (error instanceof ApiError && error.messages.some((m) => /rules/i.test(m)) && state.rulesMode === 'paste') {
        setFieldError(pasteRow, `The service could not read these rules (${error.messages.join(' ')}). Check the quotes, commas and brackets.`);
        pasteArea.focus();
      } else if (error instanceof ApiError && error.messages.some((m) => /file/i.test(m))) {
        showError(filesBox, error);
      } else {
        showError(startBox, error);
      }
      updateStart();
    }
  });

  // ---- progress and results ----
  const taskArea = h('div', {});
  view.draw = drawTask;
  view.updateStart = () => updateStart();
  function drawTask() {
    const task = state.task;
    if (!task) {
      replace(taskArea);
      return;
    }
    const progress = progressView('Batch progress');
    const status = task.status;
    const children = [h('p', { class: 'muted' }, `${pluralize(task.fileCount, 'file')} with ${task.rulesLabel}.`), progress];
    if (task.error) {
      progress.update(0, 'The batch status could not be read.');
      children.push(h('p', { class: 'message message-error' }, task.error));
    } else if (!status || status.state === 'PROGRESS' || status.state === 'REVOKED') {
      progress.update(status?.info?.percent ?? 0, progressLine(status?.info));
    } else if (status.state === 'SUCCESS') {
      progress.update(100, 'Done.');
      children.push(resultsView(task));
    } else if (status.state === 'FAILURE') {
      progress.update(status.info?.percent ?? 0, 'The batch stopped.');
      children.push(h('p', { class: 'message message-error' }, `The batch failed: ${status.info?.error || 'no reason given'}.`));
    } else {
      progress.update(0, 'The service does not know this batch.');
      children.push(h('p', { class: 'message message-error' },
        'The service no longer knows this batch; it may have been restarted. Result files already written stay in its results folder.'));
    }
    const another = h('button', { type: 'button', class: 'secondary' }, 'Start another batch');
    another.addEventListener('click', () => {
      state.task = null;
      state.files = [];
      drawTask();
      drawFiles();
      zone.querySelector('button').focus();
    });
    if (task.done) children.push(h('div', { class: 'actions' }, another));
    replace(taskArea, sectionCard('Batch progress', children));
  }

  replace(main,
    pageHeader('Run a batch', 'Check many PDF files at once, in the background, and download the results as CSV, JSON and a ZIP package.'),
    sectionCard('Files', zone, countLine, filesBox, fileList),
    sectionCard('Rules', rulesFieldset),
    h('div', { class: 'actions' }, start, why, startBox),
    taskArea);
  currentView = view;
  drawFiles();
  drawTask();

  const { rulesets } = await loadRulesets();
  const active = activeRulesetId(rulesets);
  const preferred = state.rulesetId ?? active;
  if (rulesets.length) {
    rulesetSelect.append(...rulesetOptions(h, rulesets, preferred));
    if (preferred !== null) rulesetSelect.value = String(preferred);
  } else {
    rulesetSelect.append(h('option', { value: '' }, 'No rule sets stored yet'));
    rulesetSelect.disabled = true;
  }
  if (state.rulesMode === null) state.rulesMode = rulesets.length ? 'stored' : 'none';
  drawRulesMode();
}

let currentView = null;

async function followTask(task) {
  try {
    const status = await pollBatch(task.id, (s) => {
      task.status = s;
      if (state.task === task && currentView) currentView.draw();
    });
    task.status = status;
    if (status?.state === 'SUCCESS') task.rows = await resultRows(task.id, status.info);
  } catch (error) {
    task.error = error.messages ? error.messages.join(' ') : String(error);
  }
  task.done = true;
  if (state.task === task && currentView) {
    currentView.draw();
    currentView.updateStart();
  }
}

function resultsView(task) {
  const info = task.status.info || {};
  const entries = Array.isArray(info.files) ? info.files : [];
  const withReport = entries.filter((e) => e.report !== undefined).length;
  const failed = entries.length - withReport;
  const links = h('ul', { class: 'downloads' },
    h('li', {}, h('a', { class: 'button primary', href: endpoints.taskCsv(task.id), download: '' }, 'Download the CSV table')),
    h('li', {}, h('a', { class: 'button secondary', href: endpoints.taskReport(task.id), download: '' }, 'Download the JSON report')),
    h('li', {}, h('a', { class: 'button secondary', href: endpoints.taskZip(task.id), download: '' }, 'Download everything (ZIP)')));
  const rows = task.rows || [];
  const parts = [
    h('h3', {}, 'Results'),
    h('p', { class: 'summary-line' },
      `${pluralize(Number(info.total) || 0, 'document')} checked: ${withReport} with a report` +
      (failed ? `, ${failed} could not be read.` : '.')),
    links,
    info.results_path ? h('p', { class: 'hint' }, 'The result files are kept in ', h('code', {}, info.results_path), '.') : null,
  ];
  if (task.rows === null) parts.push(h('p', { class: 'muted' }, 'Loading the result table…'));
  else parts.push(resultTable(rows));
  return h('div', { class: 'results' }, parts);
}

// The filter of a result table whose rules ask for verdicts: the counts of
// each verdict and a choice of which documents to show.
function verdictFilter(groups, onChange) {
  const counts = { Pass: 0, Warn: 0, Fail: 0 };
  for (const g of groups) if (counts[g.cells.Verdict] !== undefined) counts[g.cells.Verdict] += 1;
  const count = (value) => (value === 'all' ? groups.length
    : value === 'attention' ? counts.Warn + counts.Fail : counts[value]);
  const select = h('select', {}, VERDICT_FILTERS.map(([value, label]) => h('option', {
    value, selected: value === state.verdictFilter,
  }, `${label} (${count(value)})`)));
  select.addEventListener('change', () => {
    state.verdictFilter = select.value;
    onChange();
  });
  const shown = h('p', { class: 'hint', 'aria-live': 'polite' });
  return {
    element: h('div', { class: 'verdict-filter' },
      h('p', { class: 'verdict-counts' }, 'Verdicts:',
        ['Pass', 'Warn', 'Fail'].map((v) => h('span', {}, resultBadge(v), ` ${counts[v]}`))),
      h('div', { class: 'inline-fields' }, field('Show', select)), shown),
    shown,
  };
}

function resultTable(rows) {
  if (!rows.length) return h('p', { class: 'muted' }, 'The batch held no documents.');
  const columns = resultColumns(rows);
  const groups = groupSplitRows(rows, columns);
  // A table with verdicts has them right after Status.
  const verdicts = columns[2] === 'Verdict' && columns[3] === 'Failed Rules';
  const body = h('tbody', {});
  const rowsOf = [];  // per group: its row and its details row
  groups.forEach((group, i) => {
    const row = group.rows[0];
    const detailsId = uid('row-details');
    const toggle = h('button', { type: 'button', class: 'link-button', 'aria-expanded': 'false', 'aria-controls': detailsId,
      'aria-label': `Report of ${row.Filename ?? `row ${i + 1}`}` }, 'Report');
    const detailRow = h('tr', { class: 'details-row', id: detailsId, hidden: true },
      h('td', { colspan: String(columns.length + 1) }));
    toggle.addEventListener('click', () => {
      const open = detailRow.hidden;
      detailRow.hidden = !open;
      toggle.setAttribute('aria-expanded', String(open));
      if (open && !detailRow.firstChild.firstChild) {
        detailRow.firstChild.append(renderReport(row.validation_report, { row: verdicts ? row : null }));
      }
    });
    const hasReport = row.validation_report && Object.keys(row.validation_report).length > 0;
    const mainRow = h('tr', {},
      columns.map((c) => {
        const value = group.cells[c];
        if (c === 'Status' || (verdicts && c === 'Verdict')) return h('td', {}, value ? resultBadge(value) : null);
        if (c === 'Filename') return h('th', { scope: 'row' }, value);
        if (verdicts && c === 'Failed Rules') {
          return h('td', { class: 'failed-rules' }, value ? h('ul', { class: 'verdict-reasons' },
            value.split('; ').map((item) => h('li', {}, item))) : null);
        }
        return h('td', { class: value === 'No' || value === 'Fail' || value === 'Error' ? 'bad-cell' : null }, value);
      }),
      h('td', {}, hasReport ? toggle : null));
    body.append(mainRow, detailRow);
    rowsOf.push({ verdict: group.cells.Verdict, mainRow, detailRow, toggle });
  });
  let filter = null;
  if (verdicts) {
    const apply = () => {
      let n = 0;
      for (const r of rowsOf) {
        const show = verdictShown(state.verdictFilter, r.verdict);
        r.mainRow.hidden = !show;
        if (!show) r.detailRow.hidden = true;
        else r.detailRow.hidden = r.toggle.getAttribute('aria-expanded') !== 'true';
        n += show ? 1 : 0;
      }
      filter.shown.textContent = `Showing ${pluralize(n, 'document')} of ${rowsOf.length}.`;
    };
    filter = verdictFilter(groups, apply);
    apply();
  }
  const split = groups.length < rows.length;
  return h('div', {},
    filter ? filter.element : null,
    h('div', { class: 'table-scroll', tabindex: '0', role: 'region', 'aria-label': 'Result table' },
      h('table', { class: 'data results-table' },
        h('caption', { class: 'visually-hidden' }, 'Result table, one row per document'),
        h('thead', {}, h('tr', {}, columns.map((c) => h('th', { scope: 'col' }, c)), h('th', { scope: 'col' }, 'Details'))),
        body)),
    split ? h('p', { class: 'hint' }, 'A cell that holds several lines is shown here in one row; the CSV gives each of its lines a row of its own.') : null);
}
