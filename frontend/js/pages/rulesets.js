// Rule sets: the list (activate, delete), and the editor of one rule set with
// its form, JSON view and "Try it on a sample".
import { h, replace, field, setFieldError, badge, pluralize, formatDateTime } from '../dom.js';
import { endpoints, get, post, put, del } from '../api.js';
import {
  messageBox, showError, showMessages, hideMessages, placeError, pageHeader, sectionCard, dropZone, progressView,
} from '../ui.js';
import { createRulesEditor, isPlainObject, isSet, searchTerms, jsonErrorPlace, ocrLanguages } from '../rules_form.js';
import { highlightedText } from '../highlight.js';
import { keepDocument, pageView, pagedText } from '../page_view.js';
import { submitBatch, pollBatch, progressLine, resultRows, entryRows } from '../tasks.js';
import { renderEntry, confidenceBadge } from '../report.js';
import { navigate, currentGeneration } from '../router.js';

// What a rule set checks, in a few words.
export function describeRules(rules) {
  if (!isPlainObject(rules)) return 'No checks';
  const v = isPlainObject(rules.validations) ? rules.validations : {};
  const parts = [];
  const signed = isSet(v.signed) || isSet(rules.validate_signed);
  const dated = isSet(v.dated) || isSet(rules.validate_dated);
  const both = isSet(v.signed_and_dated) || isSet(rules.validate_signed_and_dated);
  if (signed || both) parts.push('signed');
  if (dated || both) parts.push('dated');
  if (isSet(v.must_contain) || isSet(rules.must_contain)) parts.push('must contain a text');
  if (isSet(v.must_not_contain) || isSet(rules.must_not_contain)) parts.push('must not contain a text');
  if (isSet(v.page_count)) parts.push('page count');
  if (Array.isArray(rules.fields) && rules.fields.length) parts.push(pluralize(rules.fields.length, 'field'));
  if (Array.isArray(rules.calculations) && rules.calculations.length) parts.push(pluralize(rules.calculations.length, 'calculation'));
  const assertions = Array.isArray(rules.assertions) ? rules.assertions.filter((a) => isPlainObject(a) && isSet(a.expression)) : [];
  if (assertions.length) parts.push(pluralize(assertions.length, 'assertion'));
  return parts.length ? parts.join(', ') : 'No checks';
}

export async function render(main, params) {
  if (params[0] === 'new') return renderEditor(main, null);
  if (params[0]) return renderEditor(main, params[0]);
  return renderList(main);
}

// A name no rule set has yet: `base`, else `base (2)`, `base (3)`...
function freeName(base, rulesets) {
  const taken = new Set(rulesets.map((r) => r.name));
  if (!taken.has(base)) return base;
  for (let n = 2; ; n += 1) {
    if (!taken.has(`${base} (${n})`)) return `${base} (${n})`;
  }
}

// The file a rule set is exported as: {"name", "rules"}, read back by import.
function exportRuleset(r) {
  const text = `${JSON.stringify({ name: r.name, rules: r.rules ?? {} }, null, 2)}\n`;
  const url = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
  const a = h('a', { href: url, download: `${r.name.replace(/[\\/:*?"<>|\u0000-\u001f]+/g, '_').trim() || 'rules'}.json` });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

// A rule set from an imported file's text: {name, rules} as exported, or a
// rules document alone (named after the file). Throws Error in words.
export function importedRuleset(fileName, text) {
  const place = jsonErrorPlace(text);
  if (place) throw new Error(`${fileName} is not valid JSON. ${place}`);
  const value = JSON.parse(text);
  if (!isPlainObject(value)) throw new Error(`${fileName} holds no rule set: its JSON is not an object written between { and }.`);
  if (typeof value.name === 'string' && (isPlainObject(value.rules) || value.rules === null)) {
    return { name: value.name.trim() || fileName.replace(/\.json$/i, ''), rules: value.rules ?? {} };
  }
  return { name: fileName.replace(/\.json$/i, ''), rules: value };
}

async function renderList(main, notice = null, noticeKind = 'success') {
  const box = messageBox();
  const body = h('div', {}, h('p', { class: 'muted' }, 'Loading the rule sets…'));
  const create = h('a', { class: 'button primary', href: '#/rulesets/new' }, 'New rule set');
  let known = [];
  const importInput = h('input', { type: 'file', accept: '.json,application/json', multiple: true, class: 'visually-hidden',
    tabindex: '-1', 'aria-label': 'Rule set files to import' });
  const importButton = h('button', { type: 'button', class: 'secondary' }, 'Import from a file…');
  importButton.addEventListener('click', () => importInput.click());
  importInput.addEventListener('change', async () => {
    const files = [...importInput.files];
    importInput.value = '';
    const done = [];
    const problems = [];
    for (const file of files) {
      try {
        const r = importedRuleset(file.name, await file.text());
        const saved = await post(endpoints.rulesets, { json: { name: freeName(r.name, known), rules: r.rules } });
        known = [...known, saved];
        done.push(`“${saved.name}”`);
      } catch (error) {
        problems.push(error.messages ? `${file.name}: ${error.messages.join(' ')}` : error.message);
      }
    }
    if (problems.length) {
      renderList(main, [...(done.length ? [`Imported ${done.join(', ')}.`] : []), ...problems], 'error');
    } else if (done.length) {
      renderList(main, `Imported ${done.join(', ')}.`);
    }
  });
  replace(main,
    pageHeader('Rule sets', 'A rule set says what a valid document looks like: signed, dated, texts it must or must not hold, its page count, and the fields to pull out of it.',
      create, importButton),
    importInput, box, body);
  if (notice) showMessages(box, notice, noticeKind);

  let rulesets;
  // When each was changed: a help, the list stands without it.
  let changed = {};
  try {
    [rulesets, changed] = await Promise.all([get(endpoints.rulesets), get(endpoints.rulesetChanges).catch(() => ({}))]);
  } catch (error) {
    replace(body);
    showError(box, error);
    return;
  }
  known = rulesets;
  if (!rulesets.length) {
    replace(body, sectionCard('No rule sets yet',
      h('p', {}, 'Create your first rule set to check documents for more than their text.'),
      h('a', { class: 'button primary', href: '#/rulesets/new' }, 'Create a rule set')));
    return;
  }
  const rows = rulesets.map((r) => {
    const rowBox = messageBox();
    const activate = r.is_active ? null
      : h('button', { type: 'button', class: 'secondary small', 'aria-label': `Make ${r.name} the active rule set` }, 'Make active');
    activate?.addEventListener('click', async () => {
      try {
        await post(endpoints.activateRuleset(r.id));
        renderList(main, `“${r.name}” is now the active rule set.`);
      } catch (error) {
        showError(rowBox, error);
      }
    });
    const remove = h('button', { type: 'button', class: 'danger small', 'aria-label': `Delete ${r.name}` }, 'Delete');
    remove.addEventListener('click', async () => {
      if (!window.confirm(`Delete the rule set “${r.name}”? Watch folders that use it can no longer run.`)) return;
      try {
        await del(endpoints.ruleset(r.id));
        renderList(main, `Deleted “${r.name}”.`);
      } catch (error) {
        showError(rowBox, error);
      }
    });
    const duplicate = h('button', { type: 'button', class: 'secondary small', 'aria-label': `Duplicate ${r.name}` }, 'Duplicate');
    duplicate.addEventListener('click', async () => {
      try {
        const copy = await post(endpoints.rulesets, { json: { name: freeName(`${r.name} (copy)`, rulesets), rules: r.rules ?? {} } });
        renderList(main, `Made “${copy.name}”, a copy of “${r.name}”.`);
      } catch (error) {
        showError(rowBox, error);
      }
    });
    const exportButton = h('button', { type: 'button', class: 'secondary small', 'aria-label': `Export ${r.name}` }, 'Export');
    exportButton.addEventListener('click', () => exportRuleset(r));
    return h('tr', {},
      h('th', { scope: 'row' }, h('a', { href: `#/rulesets/${r.id}` }, r.name)),
      h('td', {}, describeRules(r.rules)),
      h('td', { class: 'nowrap' }, changed?.[r.id] ? formatDateTime(changed[r.id], { utc: true }) : h('span', { class: 'muted' }, '—')),
      h('td', {}, r.is_active ? badge('Active', 'good') : h('span', { class: 'muted' }, '—')),
      h('td', {}, h('div', { class: 'row-actions tight' },
        h('a', { class: 'button secondary small', href: `#/rulesets/${r.id}`, 'aria-label': `Edit ${r.name}` }, 'Edit'),
        duplicate, exportButton, activate, remove), rowBox));
  });
  replace(body, h('div', { class: 'card' },
    h('table', { class: 'data' },
      h('caption', { class: 'visually-hidden' }, 'Stored rule sets'),
      h('thead', {}, h('tr', {}, ['Name', 'Checks', 'Changed', 'Active', 'Actions'].map((t) => h('th', { scope: 'col' }, t)))),
      h('tbody', {}, rows)),
    h('p', { class: 'hint' }, 'The active rule set is chosen first when you validate a PDF or run a batch.')));
}

async function renderEditor(main, id) {
  const box = messageBox();
  let ruleset = { name: '', rules: {} };
  const generation = currentGeneration();
  if (id !== null) {
    replace(main, pageHeader('Edit rule set'), h('p', { class: 'muted' }, 'Loading…'));
    try {
      ruleset = await get(endpoints.ruleset(id));
    } catch (error) {
      if (generation !== currentGeneration()) return;
      replace(main, pageHeader('Edit rule set'), box, h('a', { href: '#/rulesets' }, 'Back to the rule sets'));
      showError(box, error);
      return;
    }
    if (generation !== currentGeneration()) return;
  }

  const name = h('input', { type: 'text', value: ruleset.name, required: true, autocomplete: 'off' });
  const nameRow = field('Name', name, { hint: 'Such as Invoices or Salary slips.' });
  const unsaved = h('span', { class: 'unsaved', 'aria-live': 'polite' });
  const saveBox = messageBox();
  const markUnsaved = () => {
    unsaved.textContent = 'Unsaved changes';
    if (saveBox.classList.contains('message-success') || saveBox.classList.contains('message-error')) hideMessages(saveBox);
  };
  let sample = null;
  const editor = createRulesEditor({
    doc: structuredClone(ruleset.rules ?? {}),
    onChange: (doc) => {
      markUnsaved();
      if (sample) sample.followRules(doc);
    },
  });
  name.addEventListener('input', markUnsaved);
  const save = h('button', { type: 'button', class: 'primary' }, id === null ? 'Create rule set' : 'Save changes');

  save.addEventListener('click', async () => {
    hideMessages(saveBox);
    setFieldError(nameRow, '');
    if (!name.value.trim()) {
      setFieldError(nameRow, 'Give the rule set a name.');
      name.focus();
      return;
    }
    const problems = editor.problems();
    if (problems.length) {
      showMessages(saveBox, problems, 'error');
      return;
    }
    save.disabled = true;
    try {
      const refused = await editor.patternProblems();
      if (refused.length) {
        showMessages(saveBox, ['Not saved: a pattern the service cannot compile would fail every report.', ...refused], 'error');
        return;
      }
      const payload = { name: name.value, rules: editor.getDoc() };
      const saved = id === null ? await post(endpoints.rulesets, { json: payload }) : await put(endpoints.ruleset(id), { json: payload });
      if (id === null) {
        navigate(`#/rulesets/${saved.id}`, { notice: `Created the rule set “${saved.name}”.` });
        return;
      }
      ruleset = saved;
      unsaved.textContent = '';
      heading.textContent = `Edit “${saved.name}”`;
      showMessages(saveBox, `Saved “${saved.name}”.`, 'success');
    } catch (error) {
      placeError(error, saveBox, { name: nameRow, rules: editor.jsonRow }, { 400: nameRow, 409: nameRow });
    } finally {
      save.disabled = false;
    }
  });

  sample = trySample(editor);
  const jump = h('button', { type: 'button', class: 'secondary' }, 'Try it on a sample');
  jump.addEventListener('click', () => {
    sample.scrollIntoView({ block: 'start' });
    sample.querySelector('.drop-zone button').focus({ preventScroll: true });
  });
  const actions = [jump, h('a', { class: 'button secondary', href: '#/rulesets' }, 'Back to the list')];
  const header = pageHeader(id === null ? 'New rule set' : `Edit “${ruleset.name}”`,
    'Describe what a valid document looks like. Beside the form: a sample to try the rules on, and the same rules as JSON.', ...actions);
  const heading = header.querySelector('h1');

  // The sample sits beside the fields (above the JSON view), below them on a narrow screen.
  editor.side.prepend(sample);
  replace(main, header, box,
    sectionCard('Rule set', nameRow, editor.element,
      h('div', { class: 'actions sticky-actions' }, save, unsaved, saveBox)));
  const notice = history.state && history.state.notice;
  if (notice) {
    showMessages(saveBox, notice, 'success');
    history.replaceState({}, '');
  }
}

// Try it on a sample: the sample's text with the labels and markers marked,
// and the rules run on it as a one-file batch.
function trySample(editor) {
  let file = null;
  let text = null;
  let kept = null;  // the kept document's answer: pages, tables and sources
  let run = 0;
  const box = messageBox();
  const chosen = h('p', { class: 'chosen-file' }, 'No sample chosen yet.');
  const textOut = h('div', {});
  const reportOut = h('div', { 'aria-live': 'polite' });
  const runButton = h('button', { type: 'button', class: 'primary', disabled: true }, 'Run these rules on the sample');
  const refresh = h('button', { type: 'button', class: 'secondary', disabled: true }, 'Mark the labels again');
  // Read scanned pages: on as the rules say, or as chosen here for the sample.
  const ocrInput = h('input', { type: 'checkbox', id: 'sample-ocr', checked: isSet(editor.getDoc().ocr) });
  const ocrRow = h('div', { class: 'check-row' }, ocrInput, h('label', { htmlFor: 'sample-ocr' }, 'Read scanned pages'),
    h('span', { class: 'hint inline' }, 'The sample’s scanned pages are read by OCR.'));
  let ocrPages = null;
  const ocrOf = () => ocrLanguages(editor.getDoc().ocr);

  const zone = dropZone({
    title: 'Drop a sample PDF here',
    buttonLabel: 'Choose a sample PDF…',
    inputLabel: 'Sample PDF',
    accept: '.pdf,application/pdf',
    hint: 'Its text is shown with the labels and markers of your fields marked. Nothing is saved.',
    onFiles: async (files) => {
      [file] = files;
      chosen.textContent = `Sample: ${file.name}`;
      await readSample();
    },
  });

  async function readSample() {
    if (!file) return;
    hideMessages(box);
    replace(reportOut);
    replace(textOut, h('p', { class: 'muted' }, ocrInput.checked ? 'Reading the text, scanned pages by OCR…' : 'Reading the text…'));
    text = null;
    kept = null;
    ocrPages = null;
    try {
      const answer = await sampleText();
      ocrPages = answer.ocr_pages || null;
      if (!answer.success) {
        replace(textOut, h('p', { class: 'message message-warn' }, answer.message,
          ocrInput.checked ? '' : ' Turn on “Read scanned pages” to read it by OCR.'), ocrLine());
      } else {
        text = answer.text;
        showText();
      }
      runButton.disabled = false;
      refresh.disabled = text === null;
    } catch (error) {
      replace(textOut);
      showError(box, error);
    }
  }

  // The sample's text: from the kept document, with its pages and tables,
  // or from the preview when the document cannot be kept or its scanned
  // pages are to be read by OCR.
  async function sampleText() {
    if (!ocrInput.checked) {
      try {
        const problems = editor.problems();
        kept = await keepDocument(file, problems.length ? null : editor.getDoc());
        const t = kept.text || '';
        if (!t || t.startsWith('[SCANNED_PDF]') || t.startsWith('[binary-pdf')) {
          return { success: false, message: 'PDF appears to be scanned or image-based. Preview not available.' };
        }
        return { success: true, text: t };
      } catch {
        kept = null;
      }
    }
    const form = new FormData();
    form.append('file', file, file.name);
    if (ocrInput.checked) form.append('ocr', ocrOf().join('+'));
    return post(endpoints.preview, { form });
  }

  // Which pages OCR read, and how sure it was of their words.
  function ocrLine() {
    if (!ocrPages) return null;
    if (!ocrPages.length) return h('p', { class: 'hint ocr-pages' }, 'No page of the sample needed OCR.');
    return h('p', { class: 'ocr-pages' }, 'Read by OCR: ', ocrPages.map((p, i) => h('span', {},
      i ? ', ' : '', `page ${p.page} `, p.failure ? badge('No text', 'bad') : confidenceBadge(p.mean_confidence))));
  }

  ocrInput.addEventListener('change', readSample);
  // Turning OCR on or off in the rules turns it so for the sample too.
  let rulesOcr = isSet(editor.getDoc().ocr);
  function followRules(doc) {
    const now = isSet(doc.ocr);
    if (now === rulesOcr) return;
    rulesOcr = now;
    ocrInput.checked = now;
    if (file) readSample();
  }

  function showText() {
    if (text === null) return;
    const terms = searchTerms(editor.getDoc());
    const { pre, counts } = kept ? (({ element, counts: c }) => ({ pre: element, counts: c }))(
      pagedText(text, kept.sources, terms)) : highlightedText(text, terms);
    const legend = terms.length
      ? h('ul', { class: 'term-list' }, terms.map((t, i) => h('li', {},
        h('mark', { class: t.kind === 'marker' ? 'hl-marker' : 'hl-label' }, t.term),
        ` ${t.role || t.kind} of “${t.field}”: `,
        counts[i] ? `found ${pluralize(counts[i], 'time')}` : badge('not in this text', 'bad'))))
      : h('p', { class: 'hint' }, 'Add fields to see their labels marked in the text.');
    replace(textOut,
      h('h3', {}, 'Extracted text'),
      h('p', { class: 'hint' }, text.length >= 10000 ? 'The first 10,000 characters of the text.' : `The whole text: ${pluralize(text.length, 'character')}.`),
      ocrLine(), legend, pre);
  }

  refresh.addEventListener('click', showText);
  runButton.addEventListener('click', async () => {
    if (!file) return;
    const problems = editor.problems();
    if (problems.length) {
      showMessages(box, problems, 'error');
      return;
    }
    run += 1;
    const thisRun = run;
    hideMessages(box);
    showText();
    runButton.disabled = true;
    const progress = progressView('Sample run progress');
    replace(reportOut, progress);
    progress.update(null, 'Starting…');
    try {
      const rules = { ...editor.getDoc() };
      if (ocrInput.checked && !isSet(rules.ocr)) rules.ocr = { languages: ocrOf() };
      if (!ocrInput.checked) delete rules.ocr;
      const taskId = await submitBatch([file], JSON.stringify(rules), { origin: 'sample' });
      const status = await pollBatch(taskId, (s) => progress.update(s.info?.percent ?? null, progressLine(s.info)),
        { isCancelled: () => thisRun !== run });
      if (!status || thisRun !== run) return;
      if (status.state !== 'SUCCESS') {
        throw new Error(status.info?.error ? `The run failed: ${status.info.error}` : `The run ended with the state ${status.state}.`);
      }
      const entries = status.info?.files || [];
      // The result table holds the verdict and the checks the report does not.
      const rows = await resultRows(taskId, status.info);
      if (thisRun !== run) return;
      const rowOf = entryRows(entries, rows);
      replace(reportOut, h('h3', {}, 'Report for the sample'),
        entries.map((entry, i) => renderEntry(entry, { row: rowOf[i], rules })));
      const pagesOut = h('div', {}, h('p', { class: 'muted' }, 'Drawing the pages…'));
      reportOut.append(h('h3', {}, 'On the sample\'s pages'), pagesOut);
      try {
        const answer = await keepDocument(file, rules);
        if (thisRun !== run) return;
        kept = answer;
        replace(pagesOut, pageView(answer));
      } catch (error) {
        replace(pagesOut);
        showError(box, error);
      }
    } catch (error) {
      replace(reportOut);
      showError(box, error);
    } finally {
      runButton.disabled = false;
    }
  });

  const card = sectionCard('Try it on a sample', zone, chosen, ocrRow,
    h('div', { class: 'actions' }, runButton, refresh), box, textOut, reportOut);
  card.followRules = followRules;
  return card;
}
