// Batch: many PDF files and ZIP archives with a stored rule set or pasted
// rules, run in the background; live progress; the result view with every
// result file. The running batch is remembered across reloads, and found
// again in the history after a restart of the service.
import { h, replace, field, setFieldError, formatBytes, pluralize, uid } from '../dom.js';
import { endpoints, get, ApiError } from '../api.js';
import { messageBox, showError, showMessages, hideMessages, pageHeader, sectionCard, dropZone, progressView } from '../ui.js';
import { MAX_BATCH_FILES, submitBatch, pollBatch, progressLine } from '../tasks.js';
import { loadRulesets, rulesetOptions, activeRulesetId } from '../rulesets_store.js';
import { resultView, downloadLinks } from '../result_view.js';
import { jsonErrorPlace } from '../rules_form.js';

const ACCEPTED = /\.(pdf|zip)$/i;
const CURRENT_KEY = 'norvex.batch.current';

// The batch on show, kept in the browser so a reload finds it again.
function rememberTask(task) {
  try {
    if (task) {
      localStorage.setItem(CURRENT_KEY, JSON.stringify({
        id: task.id, fileCount: task.fileCount, rulesLabel: task.rulesLabel,
      }));
    } else {
      localStorage.removeItem(CURRENT_KEY);
    }
  } catch {
    // A browser that keeps nothing forgets the batch on reload.
  }
}

function rememberedTask() {
  try {
    const kept = JSON.parse(localStorage.getItem(CURRENT_KEY) || 'null');
    if (kept && typeof kept.id === 'string') {
      return { id: kept.id, status: null, summary: null, error: null, done: false,
        fileCount: Number(kept.fileCount) || 0, rulesLabel: String(kept.rulesLabel || 'its rules') };
    }
  } catch {
    // Nothing kept.
  }
  return null;
}

// What a file list is, to tell whether it changed since a batch started.
function filesSignature(files) {
  return files.map((f) => `${f.name}\u0000${f.size}\u0000${f.lastModified}`).join('\u0001');
}

// Kept while the user visits other pages, so a running batch is still shown
// on coming back.
const state = {
  files: [],
  task: null,  // {id, status, rows, error, started}
  rulesMode: null,
  rulesetId: null,
  pasted: '',
  startedWith: null,  // the file list of the last batch started
};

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
        showMessages(filesBox, `Left out ${pluralize(refused.length, 'file')}: ${refused.map((f) => f.name).join(', ')}. ` +
          'A batch takes PDF files (.pdf) and ZIP archives of PDF files (.zip) only.', 'warn');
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
    const unchanged = state.startedWith !== null && state.files.length > 0
      && filesSignature(state.files) === state.startedWith;
    start.disabled = running || unchanged || state.files.length === 0 || state.files.length > MAX_BATCH_FILES;
    start.textContent = running ? 'A batch is running…' : 'Start the batch';
    why.textContent = running ? 'Wait for the running batch to finish.'
      : state.files.length === 0 ? 'Add files to start.'
        : state.files.length > MAX_BATCH_FILES ? `Too many files: at most ${MAX_BATCH_FILES}.`
          : unchanged ? 'These files were just checked: add or remove files to start another batch.' : '';
  }

  async function rulesText() {
    if (state.rulesMode === 'stored') {
      if (!rulesetSelect.value) throw new ApiError(400, ['Choose a rule set, or pick “No rules”.']);
      const ruleset = await get(endpoints.ruleset(rulesetSelect.value));
      return { text: JSON.stringify(ruleset.rules ?? {}), label: `the rule set “${ruleset.name}”`, name: ruleset.name };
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
      const id = await submitBatch(files, rules.text, { origin: 'batch', rulesetName: rules.name || '' });
      state.startedWith = filesSignature(files);
      state.task = { id, status: null, summary: null, error: null, done: false,
        fileCount: files.length, rulesLabel: rules.label };
      rememberTask(state.task);
      drawTask();
      updateStart();
      taskArea.scrollIntoView({ block: 'start', behavior: 'smooth' });
      taskArea.querySelector('h2')?.focus({ preventScroll: true });
      followTask(state.task);
    } catch (error) {
      if (error instanceof ApiError && error.messages.some((m) => /rules/i.test(m)) && state.rulesMode === 'paste') {
        const place = jsonErrorPlace(pasteArea.value);
        setFieldError(pasteRow, `The service could not read these rules (${error.messages.join(' ')}).` +
          (place ? ` ${place}` : ' Check the quotes, commas and brackets.'));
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
    } else if (status.state === 'SUCCESS' || task.summary?.state === 'finished') {
      progress.update(100, 'Done.');
      if (status.state !== 'SUCCESS') {
        children.push(h('p', { class: 'message message-success' },
          'The service was restarted since this batch ran; its results were found again in the history.'));
      }
      children.push(resultsView(task));
    } else if (status.state === 'FAILURE') {
      progress.update(status.info?.percent ?? 0, 'The batch stopped.');
      children.push(h('p', { class: 'message message-error' }, `The batch failed: ${status.info?.error || 'no reason given'}.`));
    } else {
      progress.update(0, 'The service does not know this batch.');
      children.push(h('p', { class: 'message message-error' },
        task.summary?.state === 'interrupted'
          ? 'The service stopped before this batch ended. The files it had written are kept: '
          : 'The service no longer knows this batch; it may have been restarted. Result files already written stay in its results folder: ',
        h('a', { href: `#/history/${task.id}` }, 'see it in the history'), '.'));
    }
    const another = h('button', { type: 'button', class: 'secondary' }, 'Start another batch');
    another.addEventListener('click', () => {
      state.task = null;
      rememberTask(null);
      state.startedWith = null;
      state.files = [];
      drawTask();
      drawFiles();
      zone.querySelector('button').focus();
    });
    if (task.done) children.push(h('div', { class: 'actions' }, another));
    const card = sectionCard('Batch progress', children);
    card.querySelector('h2').setAttribute('tabindex', '-1');
    replace(taskArea, card);
  }

  replace(main,
    pageHeader('Run a batch', 'Check many PDF files at once, in the background, and download every result file: the CSV table, the workbook, the PDF summary, the JSON report, the log and a ZIP of them all.'),
    sectionCard('Files', zone, countLine, filesBox, fileList),
    sectionCard('Rules', rulesFieldset),
    h('div', { class: 'actions' }, start, why, startBox),
    taskArea);
  currentView = view;
  if (!state.task) {
    // After a reload: the batch the page showed, followed again.
    state.task = rememberedTask();
    if (state.task) followTask(state.task);
  }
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
    // Finished, or unknown to a service restarted since: the history has it.
    if (status?.state === 'SUCCESS' || status?.state === 'UNKNOWN') {
      try {
        task.summary = await get(endpoints.result(task.id));
      } catch {
        task.summary = null;
      }
    }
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
  const summary = task.summary || {};
  const info = task.status?.info || {};
  const total = typeof summary.documents === 'number' ? summary.documents : Number(info.total) || 0;
  const outcomes = summary.outcomes || {};
  const failed = Number(outcomes.Error) || 0;
  const parts = [
    h('h3', {}, 'Results'),
    h('p', { class: 'summary-line' },
      `${pluralize(total, 'document')} checked: ${total - failed} with a report` +
      (failed ? `, ${failed} could not be read.` : '.')),
    downloadLinks(task.id, summary.files),
    summary.path ? h('p', { class: 'hint' }, 'The result files are kept in ', h('code', {}, summary.path),
      ' and in the ', h('a', { href: `#/history/${task.id}` }, 'history'), '.') : null,
    resultView(task.id),
  ];
  return h('div', { class: 'results' }, parts);
}
