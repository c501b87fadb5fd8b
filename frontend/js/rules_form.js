// The form editor of a rules document, with a JSON view kept in sync.
//
// The document itself is the state: the form reads every member from it and
// writes each change straight back, keeping members it does not show (and
// their order) untouched. Editing the JSON view replaces the document and
// redraws the form; editing the form rewrites the JSON view.
import { h, clear, replace, field, setFieldError, uid } from './dom.js';
import { browserLocales, localePicker, localeProblem } from './locales.js';
import { endpoints, post } from './api.js';

// Where JSON text stops being JSON, in words: "Line 3, column 14: ..." (both
// counted from 1), or null when the text reads as JSON.
export function jsonErrorPlace(text) {
  try {
    JSON.parse(text);
    return null;
  } catch (e) {
    const message = String(e.message || e);
    let line = null;
    let column = null;
    const lc = /line (\d+) column (\d+)/.exec(message);
    const pos = /position (\d+)/.exec(message);
    if (lc) {
      line = Number(lc[1]);
      column = Number(lc[2]);
    } else {
      const at = pos ? Number(pos[1]) : (/end of JSON input/.test(message) ? text.length : null);
      if (at !== null) {
        const before = text.slice(0, at).split('\n');
        line = before.length;
        column = before[before.length - 1].length + 1;
      }
    }
    const what = message.replace(/^JSON\.parse: /, '').replace(/\s*\(line \d+ column \d+\)/, '')
      .replace(/ in JSON at position \d+/, '').replace(/\.$/, '');
    return line === null ? `${what}.` : `Line ${line}, column ${column}: ${what}.`;
  }
}

export function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// A member counts as set when it holds true, a non-zero number, a non-empty
// text, array or object.
export function isSet(v) {
  if (v === true) return true;
  if (typeof v === 'number') return v !== 0;
  if (typeof v === 'string' || Array.isArray(v)) return v.length > 0;
  if (isPlainObject(v)) return Object.keys(v).length > 0;
  return false;
}

const FLAGS = [
  { key: 'signed', alias: 'validate_signed', label: 'Must be signed',
    hint: 'Looks for a signature line, a “signed by” text or similar.' },
  { key: 'dated', alias: 'validate_dated', label: 'Must be dated', hint: 'Looks for a date in the text.' },
  { key: 'signed_and_dated', alias: 'validate_signed_and_dated', label: 'Must be signed and dated',
    hint: 'Turns on both checks above.' },
];

const FIELD_TYPES = [['text', 'Text'], ['number', 'Number'], ['date', 'Date'], ['computed', 'Computed (from a calculation)']];
const STRATEGIES = [
  ['first', 'First place the label occurs'],
  ['last', 'Last place the label occurs'],
  ['all', 'Every place the label occurs'],
  ['between', 'Between a start and an end marker'],
];
const OCCURRENCES = [['first', 'First match'], ['last', 'Last match'], ['all', 'Every match']];
const CHECKS = {
  text: [['minLength', 'At least this many characters'], ['maxLength', 'At most this many characters'],
    ['pattern', 'Matches a regular expression']],
  number: [['min', 'At least this number'], ['max', 'At most this number'],
    ['equals', 'Equals this number (within 0.01)']],
  date: [['min', 'On or after this date'], ['max', 'On or before this date'],
    ['days_after', 'Within some days after another date field']],
};
// The field types each check applies to.
const CHECK_KINDS = {
  minLength: ['text'], maxLength: ['text'], pattern: ['text'], min: ['number', 'date'],
  max: ['number', 'date'], equals: ['number'], days_after: ['date'],
};
// A date check's bound: an ISO date or today with an offset in days.
const DATE_BOUND = /^\s*(\d{4}-\d{2}-\d{2}|today\s*(?:[+-]\s*\d{1,5})?)\s*$/i;
const OPERATORS = [['==', 'exactly'], ['>=', 'at least'], ['<=', 'at most']];
const SEVERITIES = [['error', 'An error: the document fails'], ['warning', 'A warning: the document needs a look']];
const CHECK_SEVERITIES = [['', 'As the field says'], ['error', 'An error'], ['warning', 'A warning']];

// How much a failed rule counts: "warning" or "error" from `entry[key]`
// ("error" when unset; "" where the entry may leave it to its field).
function severityValue(entry, { key = 'severity', inherit = false } = {}) {
  if (!isPlainObject(entry) || typeof entry[key] !== 'string') return inherit ? '' : 'error';
  return entry[key].trim().toLowerCase() === 'warning' ? 'warning' : 'error';
}

// Writes a severity: "error", the default, by leaving the member out, unless
// the entry could otherwise take its field's.
function writeSeverity(entry, value, { key = 'severity', inherit = false } = {}) {
  if (value === 'warning' || (inherit && value === 'error')) entry[key] = value;
  else delete entry[key];
}

// A labelled choice of severity; `onChoose(value)` gets the new choice.
function severityField(label, value, onChoose, { id, inherit = false, hint = null } = {}) {
  const options = inherit ? CHECK_SEVERITIES : SEVERITIES;
  const sel = h('select', { id, class: 'severity' },
    options.map(([v, l]) => h('option', { value: v, selected: v === value }, l)));
  sel.addEventListener('change', () => onChoose(sel.value));
  const wrap = field(label, sel, { hint });
  wrap.classList.add('severity-field');
  return wrap;
}

function select(options, current, attrs = {}) {
  const known = options.some(([v]) => v === current);
  const list = known || current === undefined ? options : [...options, [current, `${JSON.stringify(current)} (not a known choice)`]];
  return h('select', attrs, list.map(([value, label]) => h('option', {
    value: typeof value === 'string' ? value : JSON.stringify(value),
    selected: value === current,
  }, label)));
}

// The OCR languages of a rules document's member `ocr` (true, a text such as
// "eng+deu", or {languages}); English when it names none.
export function ocrLanguages(ocr) {
  let names = [];
  if (typeof ocr === 'string') names = splitLanguages(ocr);
  if (isPlainObject(ocr)) {
    const l = ocr.languages;
    if (typeof l === 'string') names = splitLanguages(l);
    if (Array.isArray(l)) names = l.filter((x) => typeof x === 'string').flatMap(splitLanguages);
  }
  return names.length ? names : ['eng'];
}

export function splitLanguages(text) {
  const names = String(text).split(/[+,;\s]+/).filter(Boolean);
  return names.length ? [...new Set(names)] : ['eng'];
}

function checkbox(label, checked, attrs = {}, hint = null) {
  const input = h('input', { type: 'checkbox', checked, ...attrs });
  const id = attrs.id || uid('cb');
  input.id = id;
  return h('div', { class: 'check-row' }, input, h('label', { htmlFor: id }, label),
    hint ? h('span', { class: 'hint inline' }, hint) : null);
}

// Builds the editor. `onChange(doc)` is called after every change.
export function createRulesEditor({ doc = {}, onChange = () => {} } = {}) {
  const prefix = uid('rules');
  let state = isPlainObject(doc) ? doc : {};
  let jsonValid = true;
  const pendingCase = { must_contain: false, must_not_contain: false };
  const pendingSeverity = { must_contain: 'error', must_not_contain: 'error' };

  const formBox = h('div', { class: 'rules-form' });
  const jsonArea = h('textarea', { class: 'code', rows: '28', spellcheck: 'false', autocomplete: 'off' });
  const jsonRow = field('Rules document (JSON)', jsonArea, {
    id: `${prefix}-json`,
    hint: 'The same rules as the form. Edit either one; the other follows.',
  });
  // Beside the form: what the page puts there (a sample), then the JSON view.
  const side = h('div', { class: 'rules-side' }, h('div', { class: 'rules-json' }, jsonRow));
  const element = h('div', { class: 'rules-editor' }, formBox, side);

  const validations = () => (isPlainObject(state.validations) ? state.validations : null);
  function ensureValidations() {
    if (!isPlainObject(state.validations)) state.validations = {};
    return state.validations;
  }
  function dropEmptyValidations() {
    if (isPlainObject(state.validations) && Object.keys(state.validations).length === 0) delete state.validations;
  }

  function changed({ redraw = false } = {}) {
    jsonArea.value = JSON.stringify(state, null, 2);
    jsonValid = true;
    setFieldError(jsonRow, '');
    if (redraw) renderForm();
    onChange(state);
  }

  jsonArea.addEventListener('input', () => {
    let parsed;
    try {
      parsed = JSON.parse(jsonArea.value);
    } catch {
      jsonValid = false;
      setFieldError(jsonRow, `This is not valid JSON yet. ${jsonErrorPlace(jsonArea.value)} The form shows the last valid rules.`);
      return;
    }
    if (!isPlainObject(parsed)) {
      jsonValid = false;
      setFieldError(jsonRow, 'The rules must be one JSON object, written between { and }.');
      return;
    }
    jsonValid = true;
    setFieldError(jsonRow, '');
    state = parsed;
    renderForm();
    onChange(state);
  });
  // Leaving the JSON view tidies valid JSON into the form's layout.
  jsonArea.addEventListener('change', () => {
    if (jsonValid) jsonArea.value = JSON.stringify(state, null, 2);
  });

  // ---- scanned pages ----
  function ocrSection() {
    const on = isSet(state.ocr);
    const row = checkbox('Read scanned pages', on, { id: `${prefix}-ocr` },
      'Scanned pages are read by OCR; values read from them show how sure the reading was.');
    const languages = h('input', { type: 'text', id: `${prefix}-ocr-languages`, value: ocrLanguages(state.ocr).join('+'),
      disabled: !on, spellcheck: false, autocomplete: 'off' });
    row.querySelector('input').addEventListener('change', (e) => {
      if (e.target.checked) {
        state.ocr = { languages: splitLanguages(languages.value) };
      } else {
        delete state.ocr;
      }
      changed({ redraw: true });
    });
    languages.addEventListener('change', () => {
      if (!isSet(state.ocr)) return;
      const ocr = isPlainObject(state.ocr) ? state.ocr : {};
      state.ocr = { ...ocr, languages: splitLanguages(languages.value) };
      changed();
    });
    return h('fieldset', {}, h('legend', {}, 'Scanned pages'), row,
      field('OCR languages', languages, { hint: 'Tesseract\'s names joined by +, such as eng or eng+deu.' }));
  }

  // ---- document checks ----
  function flagOn(key) {
    const v = validations() || {};
    const flag = FLAGS.find((f) => f.key === key);
    return isSet(v[key]) || isSet(state[flag.alias]);
  }
  const signatureOn = () => flagOn('signed') || flagOn('signed_and_dated');
  const dateOn = () => flagOn('dated') || flagOn('signed_and_dated');

  function flagsSection() {
    const v = validations() || {};
    const severities = [];
    const checkSeverity = (key, label) => severityField(label, severityValue(v, { key }), (value) => {
      writeSeverity(ensureValidations(), value, { key });
      dropEmptyValidations();
      changed();
    }, { id: `${prefix}-${key}` });
    if (signatureOn()) severities.push(checkSeverity('signed_severity', 'A missing signature counts as'));
    if (dateOn()) severities.push(checkSeverity('dated_severity', 'A missing date counts as'));
    return h('fieldset', {}, h('legend', {}, 'Document checks'),
      FLAGS.map((flag) => {
        const on = isSet(v[flag.key]) || isSet(state[flag.alias]);
        const row = checkbox(flag.label, on, { id: `${prefix}-${flag.key}` }, flag.hint);
        row.querySelector('input').addEventListener('change', (e) => {
          if (e.target.checked) {
            ensureValidations()[flag.key] = true;
          } else {
            if (validations()) delete state.validations[flag.key];
            delete state[flag.alias];
            if (validations() && !signatureOn()) delete state.validations.signed_severity;
            if (validations() && !dateOn()) delete state.validations.dated_severity;
            dropEmptyValidations();
          }
          changed({ redraw: true });
        });
        return row;
      }),
      severities.length ? h('div', { class: 'inline-fields' }, severities) : null);
  }

  function textRuleOf(key) {
    const v = validations();
    let value = v && isSet(v[key]) ? v[key] : state[key];
    if (!isSet(value)) return { kind: 'none', text: '', caseSensitive: pendingCase[key] };
    if (Array.isArray(value) && value.length === 1) [value] = value;
    if (typeof value === 'string') return { kind: 'simple', text: value, caseSensitive: false };
    if (isPlainObject(value) && (value.text === undefined || typeof value.text === 'string')) {
      return { kind: 'simple', text: value.text || '', caseSensitive: isSet(value.case_sensitive) };
    }
    return { kind: 'complex', value };
  }

  function writeTextRule(key, text, caseSensitive) {
    pendingCase[key] = caseSensitive;
    delete state[key];  // the form keeps the rule under validations
    const v = validations();
    if (!text) {
      if (v) delete v[key];
      dropEmptyValidations();
      return;
    }
    const target = ensureValidations();
    const old = target[key];
    if (isPlainObject(old)) {
      old.text = text;
      old.case_sensitive = caseSensitive;
    } else {
      target[key] = { text, case_sensitive: caseSensitive };
      writeSeverity(target[key], pendingSeverity[key]);
    }
  }

  function textRuleRow(key, label, hint) {
    const rule = textRuleOf(key);
    if (rule.kind === 'complex') {
      return h('div', { class: 'field wide' }, h('p', { class: 'label-like' }, label),
        h('p', { class: 'message message-warn' },
          'This rule set lists several texts here. Edit them in the JSON view; ' +
          'the batch result table reads a single text only.'));
    }
    const input = h('input', { type: 'text', value: rule.text, id: `${prefix}-${key}` });
    const row = field(label, input, { hint });
    const cs = checkbox('Case-sensitive', rule.caseSensitive, { id: `${prefix}-${key}-case` });
    const csInput = cs.querySelector('input');
    input.addEventListener('input', () => { writeTextRule(key, input.value, csInput.checked); changed(); });
    csInput.addEventListener('change', () => { writeTextRule(key, input.value, csInput.checked); changed(); });
    const stored = validations()?.[key];
    const severity = severityField(key === 'must_contain' ? 'When the text is missing, that counts as'
      : 'When the text is there, that counts as',
    isPlainObject(stored) ? severityValue(stored) : pendingSeverity[key], (value) => {
      pendingSeverity[key] = value;
      const target = validations()?.[key];
      if (isPlainObject(target)) {
        writeSeverity(target, value);
        changed();
      }
    }, { id: `${prefix}-${key}-severity` });
    row.append(cs, severity);
    return row;
  }

  function textSection() {
    return h('fieldset', {}, h('legend', {}, 'Texts'),
      textRuleRow('must_contain', 'The document must contain', 'Leave empty for no such check.'),
      textRuleRow('must_not_contain', 'The document must not contain', 'Leave empty for no such check.'));
  }

  // ---- locale ----
  function localeSection() {
    const mine = browserLocales()[0];
    const picker = localePicker({
      label: 'Numbers and dates are written as in',
      value: state.locale ?? '',
      id: `${prefix}-locale`,
      placeholder: mine ? `for example ${mine}` : 'for example de-DE',
      hint: 'A locale such as de-DE, fr-CH or en-IN: number and date fields are read the way it writes them ' +
        '(1.234,56 € in de-DE), and calculations are written in its currency format. ' +
        'Empty: numbers are read with commas as thousands separators, and dates only where the day is clear.',
      onChange: (tag) => {
        if (tag) state.locale = tag;
        else delete state.locale;
        changed();
      },
    });
    return h('fieldset', {}, h('legend', {}, 'Locale'), picker);
  }

  // ---- page count ----
  function pageCountSection() {
    const v = validations() || {};
    const pc = isPlainObject(v.page_count) && isSet(v.page_count) ? v.page_count : null;
    const on = checkbox('Check the number of pages', Boolean(pc), { id: `${prefix}-page-count` });
    on.querySelector('input').addEventListener('change', (e) => {
      if (e.target.checked) {
        ensureValidations().page_count = { operator: '==', value: 1 };
      } else if (validations()) {
        delete state.validations.page_count;
        dropEmptyValidations();
      }
      changed({ redraw: true });
    });
    const parts = [on];
    if (pc) {
      const op = select(OPERATORS, pc.operator ?? '==', { id: `${prefix}-page-op` });
      op.addEventListener('change', () => { pc.operator = op.value; changed(); });
      const value = h('input', { type: 'number', min: '0', step: '1', value: String(pc.value ?? 0), id: `${prefix}-page-value` });
      const valueRow = field('Number of pages', value);
      value.addEventListener('input', () => {
        const n = Number.parseInt(value.value, 10);
        if (Number.isNaN(n) || n < 0 || String(n) !== value.value.trim()) {
          setFieldError(valueRow, 'Enter a whole number of pages, such as 2.');
          return;
        }
        setFieldError(valueRow, '');
        pc.value = n;
        changed();
      });
      const severity = severityField('Another page count counts as', severityValue(pc), (v) => {
        writeSeverity(pc, v);
        changed();
      }, { id: `${prefix}-page-severity` });
      parts.push(h('div', { class: 'inline-fields' }, field('The page count must be', op), valueRow, severity),
        h('p', { class: 'hint' }, 'The page count appears in the batch result table.'));
    }
    return h('fieldset', {}, h('legend', {}, 'Page count'), parts);
  }

  // ---- fields ----
  function fieldsList() {
    if (state.fields === undefined || state.fields === null) return [];
    return Array.isArray(state.fields) ? state.fields : null;
  }

  function ensureFieldObject(index) {
    const f = state.fields[index];
    if (typeof f === 'string') state.fields[index] = { name: f };
    return state.fields[index];
  }

  function fieldCard(f, index, count) {
    const base = `${prefix}-field-${index}`;
    const title = `Field ${index + 1}`;
    const headingId = `${base}-title`;
    const remove = h('button', { type: 'button', class: 'link-button danger', id: `${base}-remove` }, 'Remove field');
    remove.setAttribute('aria-describedby', headingId);
    remove.addEventListener('click', () => { state.fields.splice(index, 1); changed({ redraw: true }); focusLater(`${prefix}-add-field`); });
    const up = h('button', { type: 'button', class: 'link-button', disabled: index === 0, id: `${base}-up` }, 'Move up');
    const down = h('button', { type: 'button', class: 'link-button', disabled: index === count - 1, id: `${base}-down` }, 'Move down');
    up.setAttribute('aria-describedby', headingId);
    down.setAttribute('aria-describedby', headingId);
    up.addEventListener('click', () => { swap(state.fields, index, index - 1); changed({ redraw: true }); focusLater(`${prefix}-field-${index - 1}-up`); });
    down.addEventListener('click', () => { swap(state.fields, index, index + 1); changed({ redraw: true }); focusLater(`${prefix}-field-${index + 1}-down`); });
    const header = h('div', { class: 'card-head' }, h('h4', { id: headingId }, title,
      isSet(f?.name) && typeof f.name === 'string' ? h('span', { class: 'muted' }, ` · ${f.name}`) : null),
    h('div', { class: 'card-tools' }, up, down, remove));

    if (typeof f !== 'string' && !isPlainObject(f)) {
      return h('div', { class: 'subcard', role: 'group', 'aria-labelledby': headingId }, header,
        h('p', { class: 'message message-warn' }, `This entry is not a field description: ${JSON.stringify(f)}. Remove it or fix it in the JSON view.`));
    }
    const obj = typeof f === 'string' ? { name: f } : f;
    const nameValue = typeof obj.name === 'string' ? obj.name : (isSet(obj.name) ? JSON.stringify(obj.name) : (typeof obj.field === 'string' ? obj.field : ''));
    const name = h('input', { type: 'text', value: nameValue, id: `${base}-name`, required: true });
    const nameRow = field('Name', name, { hint: 'Shown as the column name in results; also the label searched for when no label is given.' });
    name.addEventListener('input', () => {
      const o = ensureFieldObject(index);
      o.name = name.value;
      delete o.field;
      setFieldError(nameRow, name.value.trim() ? '' : 'Give the field a name.');
      changed();
    });

    const type = obj.type === undefined ? 'text' : obj.type;
    const typeSelect = select(FIELD_TYPES, type, { id: `${base}-type` });
    typeSelect.addEventListener('change', () => {
      const o = ensureFieldObject(index);
      o.type = typeSelect.value;
      changed({ redraw: true });
    });
    const parts = [h('div', { class: 'inline-fields' }, nameRow, field('Type', typeSelect))];

    if (type !== 'computed') {
      const required = checkbox('Required: a document without this value fails', isSet(obj.required),
        { id: `${base}-required` });
      required.querySelector('input').addEventListener('change', (e) => {
        const o = ensureFieldObject(index);
        if (e.target.checked) o.required = true;
        else delete o.required;
        changed();
      });
      const severity = severityField('A missing value or a failed check counts as', severityValue(obj), (v) => {
        writeSeverity(ensureFieldObject(index), v);
        changed();
      }, { id: `${base}-severity`, hint: 'Each check below may say otherwise.' });
      parts.push(h('div', { class: 'inline-fields align-end' }, required, severity));
    }

    if (type === 'computed') {
      parts.push(h('p', { class: 'hint' }, 'A computed field is not searched for in the text: add a calculation with the same name below.'));
      return h('div', { class: 'subcard', role: 'group', 'aria-labelledby': headingId }, header, parts);
    }

    const strategy = obj.strategy === undefined ? 'first' : obj.strategy;
    const strategySelect = select(STRATEGIES, strategy, { id: `${base}-strategy` });
    strategySelect.addEventListener('change', () => {
      const o = ensureFieldObject(index);
      o.strategy = strategySelect.value;
      changed({ redraw: true });
    });
    parts.push(field('How to find the value', strategySelect));

    const hasMarkers = isSet(obj.startMarker) || isSet(obj.endMarker);
    const bothMarkers = isSet(obj.startMarker) && isSet(obj.endMarker);
    const textInput = (key, label, hint, extra = {}) => {
      const current = obj[key];
      const input = h('input', { type: 'text', value: typeof current === 'string' ? current : (current === undefined || current === null ? '' : JSON.stringify(current)), id: `${base}-${key}`, ...extra });
      const row = field(label, input, { hint });
      input.addEventListener('input', () => {
        const o = ensureFieldObject(index);
        if (input.value === '') delete o[key];
        else o[key] = input.value;
        if (key === 'lookFor') delete o.look_for;
        changed();
      });
      return row;
    };

    if (strategy === 'between' || hasMarkers) {
      const markers = h('div', { class: 'inline-fields' },
        textInput('startMarker', 'Start marker', 'The value starts after this text.'),
        textInput('endMarker', 'End marker', 'The value ends before this text. Write [newline] for the end of the line.'));
      parts.push(markers);
      if (strategy === 'between') {
        const occ = select(OCCURRENCES, obj.occurrence === undefined ? 'first' : obj.occurrence, { id: `${base}-occurrence` });
        occ.addEventListener('change', () => { ensureFieldObject(index).occurrence = occ.value; changed(); });
        parts.push(field('Which match to keep', occ));
        if (!bothMarkers) parts.push(h('p', { class: 'hint' }, 'Until both markers are given, the value is found by its label (or name), like the other ways.'));
      } else {
        parts.push(h('p', { class: 'hint' }, 'Both markers are given, so the value is taken between them whatever the choice above.'));
      }
    }
    if (!bothMarkers) {
      const lookRow = textInput('lookFor', 'Label to look for', 'The text just before the value, such as “Invoice Number:”. Empty: the field name.', { placeholder: nameValue });
      if (!isSet(obj.lookFor) && typeof obj.look_for === 'string') lookRow.control.value = obj.look_for;
      parts.push(h('div', { class: 'inline-fields' }, lookRow,
        textInput('column', 'Table column (optional)', 'first, last, all, a column number (1, 2…) or a table header such as Amount.')));
    }

    if (type === 'number' || type === 'date') {
      parts.push(localePicker({
        label: 'Locale of this field (optional)',
        value: obj.locale ?? '',
        id: `${base}-locale`,
        placeholder: isSet(state.locale) && typeof state.locale === 'string' ? `the rules' locale, ${state.locale}` : 'none',
        hint: type === 'date'
          ? 'Read the date as this locale writes it, when it differs from the rules\' locale.'
          : 'Read the number as this locale writes it, when it differs from the rules\' locale.',
        onChange: (tag) => {
          const o = ensureFieldObject(index);
          if (tag) o.locale = tag;
          else delete o.locale;
          changed();
        },
      }));
    }
    parts.push(checksEditor(obj, index, type, base));
    return h('div', { class: 'subcard', role: 'group', 'aria-labelledby': headingId }, header, parts);
  }

  // The names of the date fields other than field `index`.
  function otherDateFields(index) {
    const list = fieldsList() || [];
    return list.filter((f, i) => i !== index && isPlainObject(f) && f.type === 'date')
      .map((f) => (typeof f.name === 'string' ? f.name : (typeof f.field === 'string' ? f.field : '')))
      .filter(Boolean);
  }

  // The inputs of a date check: a bound, or another field and a number of days.
  function dateCheckInputs(check, index, ci, cbase) {
    if (check.type === 'days_after') {
      const others = otherDateFields(index);
      const current = typeof check.field === 'string' ? check.field : '';
      const options = [['', 'Choose a date field'], ...others.map((n) => [n, n])];
      const other = select(options, current, { id: `${cbase}-field` });
      const otherRow = field('After the date of', other);
      other.addEventListener('change', () => {
        const c = ensureFieldObject(index).validations[ci];
        if (other.value) c.field = other.value;
        else delete c.field;
        setFieldError(otherRow, other.value ? '' : 'Choose the field whose date this one follows.');
        changed();
      });
      const days = (key, label) => {
        const input = h('input', { type: 'number', step: '1', id: `${cbase}-${key}`,
          value: check[key] === undefined || check[key] === null ? '' : String(check[key]) });
        const row = field(label, input);
        input.addEventListener('input', () => {
          const c = ensureFieldObject(index).validations[ci];
          if (input.value.trim() === '') {
            delete c[key];
            setFieldError(row, '');
          } else {
            const n = Number.parseInt(input.value, 10);
            if (Number.isNaN(n) || String(n) !== input.value.trim()) {
              setFieldError(row, 'Enter a whole number of days.');
              return;
            }
            setFieldError(row, '');
            c[key] = n;
          }
          changed();
        });
        return row;
      };
      return [otherRow, days('min', 'At least (days, 0 if empty)'), days('max', 'At most (days)')];
    }
    const value = h('input', { type: 'text', value: typeof check.value === 'string' ? check.value : '',
      id: `${cbase}-value`, placeholder: '2024-01-31 or today-30', class: 'code' });
    const valueRow = field('Date', value);
    value.addEventListener('input', () => {
      const c = ensureFieldObject(index).validations[ci];
      c.value = value.value.trim();
      setFieldError(valueRow, DATE_BOUND.test(value.value) ? ''
        : 'Write a date as 2024-01-31, or today, today-30, today+7.');
      changed();
    });
    return [valueRow];
  }

  function checksEditor(obj, index, type, base) {
    const checks = Array.isArray(obj.validations) ? obj.validations : [];
    const kind = type === 'number' || type === 'date' ? type : 'text';
    const rows = checks.map((check, ci) => {
      const cbase = `${base}-check-${ci}`;
      if (!isPlainObject(check)) {
        return h('div', { class: 'check-line' }, h('p', { class: 'message message-warn' }, `Not a check: ${JSON.stringify(check)}`));
      }
      const options = kind === 'date' ? CHECKS.date : [...CHECKS.text, ...CHECKS.number];
      const typeSel = select(options, check.type, { id: `${cbase}-type` });
      typeSel.addEventListener('change', () => {
        const o = ensureFieldObject(index);
        const c = o.validations[ci];
        const wasText = c.type === 'pattern';
        c.type = typeSel.value;
        if ((c.type === 'pattern') !== wasText || kind === 'date') {
          for (const key of ['value', 'field', 'min', 'max']) delete c[key];
          if (kind === 'date' && c.type !== 'days_after') c.value = 'today';
          if (c.type === 'days_after') c.max = 30;
        }
        changed({ redraw: true });
      });
      const remove = h('button', { type: 'button', class: 'link-button danger', id: `${cbase}-remove` }, 'Remove check');
      remove.addEventListener('click', () => {
        ensureFieldObject(index).validations.splice(ci, 1);
        changed({ redraw: true });
        focusLater(`${base}-add-check`);
      });
      const checkSeverity = () => severityField('A failure counts as', severityValue(check, { inherit: true }), (v) => {
        writeSeverity(ensureFieldObject(index).validations[ci], v, { inherit: true });
        changed();
      }, { id: `${cbase}-severity`, inherit: true });
      const fits = (CHECK_KINDS[check.type] || [kind]).includes(kind);
      if (kind === 'date' && fits) {
        return h('div', { class: 'check-line' },
          h('div', { class: 'inline-fields' }, field('Check', typeSel), ...dateCheckInputs(check, index, ci, cbase),
            checkSeverity()), remove);
      }
      const isPattern = check.type === 'pattern';
      const isLength = check.type === 'minLength' || check.type === 'maxLength';
      const value = h('input', {
        type: isPattern ? 'text' : 'number',
        step: isLength ? '1' : 'any',
        min: isLength ? '0' : null,
        value: check.value === undefined || check.value === null ? '' : String(check.value),
        id: `${cbase}-value`,
        class: isPattern ? 'code' : null,
      });
      const valueRow = field(isPattern ? 'Pattern' : (isLength ? 'Characters' : 'Amount'), value);
      value.addEventListener('input', () => {
        const c = ensureFieldObject(index).validations[ci];
        if (isPattern) {
          c.value = value.value;
          setFieldError(valueRow, patternProblem(value.value));
          checkPatternSoon(value.value, valueRow);
        } else {
          const n = isLength ? Number.parseInt(value.value, 10) : Number(value.value);
          if (value.value.trim() === '' || Number.isNaN(n)) {
            setFieldError(valueRow, isLength ? 'Enter a whole number.' : 'Enter a number.');
            return;
          }
          setFieldError(valueRow, '');
          c.value = n;
        }
        changed();
      });
      const mismatch = !fits
        ? h('p', { class: 'hint warn' }, `This check applies to ${CHECK_KINDS[check.type].join(' and ')} fields; it is ignored for a ${kind} field.`) : null;
      return h('div', { class: 'check-line' }, h('div', { class: 'inline-fields' }, field('Check', typeSel), valueRow,
        checkSeverity()), remove, mismatch);
    });
    const add = h('button', { type: 'button', class: 'secondary small', id: `${base}-add-check` }, 'Add a check');
    add.addEventListener('click', () => {
      const o = ensureFieldObject(index);
      if (!Array.isArray(o.validations)) o.validations = [];
      o.validations.push(kind === 'date' ? { type: 'max', value: 'today' }
        : { type: CHECKS[kind][0][0], value: kind === 'text' ? 1 : 0 });
      changed({ redraw: true });
      focusLater(`${base}-check-${o.validations.length - 1}-type`);
    });
    return h('div', { class: 'checks-editor' }, h('h5', {}, 'Checks on the value'),
      rows.length ? rows : h('p', { class: 'hint' }, 'No checks: the value is only extracted.'), add);
  }

  function fieldsSection() {
    const list = fieldsList();
    const add = h('button', { type: 'button', class: 'secondary', id: `${prefix}-add-field` }, 'Add a field');
    add.addEventListener('click', () => {
      if (!Array.isArray(state.fields)) state.fields = [];
      state.fields.push({ name: '', type: 'text', strategy: 'first' });
      changed({ redraw: true });
      focusLater(`${prefix}-field-${state.fields.length - 1}-name`);
    });
    if (list === null) {
      return h('fieldset', {}, h('legend', {}, 'Fields'),
        h('p', { class: 'message message-warn' }, 'The member “fields” is not a list. Fix it in the JSON view.'));
    }
    return h('fieldset', {}, h('legend', {}, 'Fields to extract'),
      h('p', { class: 'hint' }, 'Each field pulls one value out of the text, found by a label or between two markers.'),
      list.map((f, i) => fieldCard(f, i, list.length)), add);
  }

  // ---- calculations ----
  function calculationsSection() {
    const list = state.calculations === undefined || state.calculations === null ? [] : state.calculations;
    const add = h('button', { type: 'button', class: 'secondary', id: `${prefix}-add-calc` }, 'Add a calculation');
    add.addEventListener('click', () => {
      if (!Array.isArray(state.calculations)) state.calculations = [];
      state.calculations.push({ name: '', formula: '' });
      changed({ redraw: true });
      focusLater(`${prefix}-calc-${state.calculations.length - 1}-name`);
    });
    if (!Array.isArray(list)) {
      return h('fieldset', {}, h('legend', {}, 'Calculations'),
        h('p', { class: 'message message-warn' }, 'The member “calculations” is not a list. Fix it in the JSON view.'));
    }
    const rows = list.map((c, i) => {
      const base = `${prefix}-calc-${i}`;
      if (!isPlainObject(c)) {
        return h('div', { class: 'subcard' }, h('p', { class: 'message message-warn' }, `Not a calculation: ${JSON.stringify(c)}`));
      }
      const name = h('input', { type: 'text', value: typeof c.name === 'string' ? c.name : '', id: `${base}-name` });
      const formula = h('input', { type: 'text', class: 'code', value: typeof c.formula === 'string' ? c.formula : '', id: `${base}-formula` });
      name.addEventListener('input', () => { c.name = name.value; changed(); });
      formula.addEventListener('input', () => { c.formula = formula.value; changed(); });
      const remove = h('button', { type: 'button', class: 'link-button danger', id: `${base}-remove` }, 'Remove calculation');
      remove.addEventListener('click', () => { state.calculations.splice(i, 1); changed({ redraw: true }); focusLater(`${prefix}-add-calc`); });
      return h('div', { class: 'subcard', role: 'group', 'aria-label': `Calculation ${i + 1}` },
        h('div', { class: 'inline-fields' }, field('Name', name), field('Formula', formula, { wide: true })), remove);
    });
    return h('fieldset', {}, h('legend', {}, 'Calculations'),
      h('p', { class: 'hint' }, 'Computed values from the fields, such as Gross Pay - Deductions or round(Total * 18%). ' +
        'Use field names, numbers, + - * / // % **, percentages and round, floor, ceil, min, max, abs, sqrt, pow, log.'),
      rows, add);
  }

  // ---- assertions ----
  // The service's word on each assertion's expression, as last checked.
  const checks = new WeakMap();
  let checkTimer = null;

  function markedExpression(expression, position, length) {
    const chars = Array.from(expression);
    const at = Math.min(position, chars.length);
    const end = Math.min(at + Math.max(length, 1), chars.length);
    if (at >= chars.length) {
      return h('pre', { class: 'expression-check', 'aria-hidden': 'true' }, expression, h('mark', {}, ' '));
    }
    return h('pre', { class: 'expression-check', 'aria-hidden': 'true' }, chars.slice(0, at).join(''),
      h('mark', {}, chars.slice(at, end).join('')), chars.slice(end).join(''));
  }

  // Asks the service about the assertion's expression and shows its answer
  // under the expression: the problem at its place, or the names it uses.
  async function checkAssertion(a, row, out) {
    const expression = typeof a.expression === 'string' ? a.expression : '';
    if (!expression.trim()) {
      checks.set(a, { valid: false, message: 'Write the condition, such as Subtotal + VAT == Total Due.' });
      setFieldError(row, '');
      replace(out);
      return;
    }
    let answer;
    try {
      answer = await post(endpoints.checkExpression, { json: { expression, tolerance: a.tolerance ?? null, rules: state } });
    } catch {
      replace(out, h('p', { class: 'hint' }, 'The expression could not be checked now; it is checked again when the rules run.'));
      return;
    }
    if (a.expression !== expression) return;  // typed on meanwhile
    checks.set(a, answer);
    if (answer.valid) {
      setFieldError(row, '');
      replace(out, h('p', { class: 'hint expression-ok' },
        answer.names.length ? `Reads ${answer.names.join(', ')}.` : 'Uses no field: it always gives the same answer.'));
    } else {
      setFieldError(row, answer.message);
      replace(out, answer.position === null ? null : markedExpression(expression, answer.position, answer.length));
    }
  }

  function assertionsSection() {
    const list = state.assertions === undefined || state.assertions === null ? [] : state.assertions;
    const add = h('button', { type: 'button', class: 'secondary', id: `${prefix}-add-assertion` }, 'Add an assertion');
    add.addEventListener('click', () => {
      if (!Array.isArray(state.assertions)) state.assertions = [];
      state.assertions.push({ name: '', expression: '' });
      changed({ redraw: true });
      focusLater(`${prefix}-assertion-${state.assertions.length - 1}-name`);
    });
    if (!Array.isArray(list)) {
      return h('fieldset', {}, h('legend', {}, 'Assertions'),
        h('p', { class: 'message message-warn' }, 'The member “assertions” is not a list. Fix it in the JSON view.'));
    }
    const cards = list.map((a, i) => {
      const base = `${prefix}-assertion-${i}`;
      const headingId = `${base}-title`;
      if (!isPlainObject(a)) {
        return h('div', { class: 'subcard' }, h('p', { class: 'message message-warn' }, `Not an assertion: ${JSON.stringify(a)}`));
      }
      const text = (key) => (typeof a[key] === 'string' ? a[key] : (a[key] === undefined || a[key] === null ? '' : JSON.stringify(a[key])));
      const name = h('input', { type: 'text', value: text('name'), id: `${base}-name`, placeholder: 'Totals add up' });
      const expression = h('input', { type: 'text', class: 'code', value: text('expression'), id: `${base}-expression`,
        placeholder: 'Subtotal + VAT == Total Due', spellcheck: 'false', autocomplete: 'off' });
      const expressionRow = field('Condition', expression, { wide: true,
        hint: 'Field and calculation names, numbers, + - * / and the functions of formulas, compared with == != < <= > >= and joined with and, or, not.' });
      const out = h('div', { 'aria-live': 'polite' });
      expressionRow.append(out);
      const tolerance = h('input', { type: 'text', value: a.tolerance === undefined || a.tolerance === null ? '' : String(a.tolerance),
        id: `${base}-tolerance`, placeholder: '0.01 or 1%' });
      const toleranceRow = field('Tolerance for ==', tolerance, { hint: 'How far apart the two sides may be: an amount, or a percentage of the larger side.' });
      const message = h('input', { type: 'text', value: text('message'), id: `${base}-message`, placeholder: 'The total does not match' });
      const severity = severityField('When it does not hold, that counts as', severityValue(a), (v) => {
        writeSeverity(a, v);
        changed();
      }, { id: `${base}-severity` });
      const schedule = () => {
        clearTimeout(checkTimer);
        checkTimer = setTimeout(() => checkAssertion(a, expressionRow, out), 250);
      };
      const write = (key, value) => {
        if (value === '') delete a[key];
        else a[key] = value;
      };
      name.addEventListener('input', () => { write('name', name.value); changed(); });
      expression.addEventListener('input', () => { a.expression = expression.value; changed(); schedule(); });
      tolerance.addEventListener('input', () => {
        const t = tolerance.value.trim();
        // A plain number is stored as a number, a percentage as its text.
        write('tolerance', t !== '' && !t.endsWith('%') && !Number.isNaN(Number(t)) ? Number(t) : t);
        changed();
        schedule();
      });
      message.addEventListener('input', () => { write('message', message.value); changed(); });
      const remove = h('button', { type: 'button', class: 'link-button danger', id: `${base}-remove` }, 'Remove assertion');
      remove.setAttribute('aria-describedby', headingId);
      remove.addEventListener('click', () => { state.assertions.splice(i, 1); changed({ redraw: true }); focusLater(`${prefix}-add-assertion`); });
      checkAssertion(a, expressionRow, out);
      return h('div', { class: 'subcard', role: 'group', 'aria-labelledby': headingId },
        h('div', { class: 'card-head' }, h('h4', { id: headingId }, `Assertion ${i + 1}`), h('div', { class: 'card-tools' }, remove)),
        h('div', { class: 'inline-fields' }, field('Name', name, { hint: 'Shown with the reasons of a failed document.' }), severity),
        expressionRow,
        h('div', { class: 'inline-fields' }, toleranceRow, field('Message (optional)', message, { hint: 'Said when it does not hold, in place of the values.' })));
    });
    return h('fieldset', {}, h('legend', {}, 'Assertions'),
      h('p', { class: 'hint' }, 'Conditions each document must meet, such as Subtotal + VAT == Total Due. ' +
        'With assertions, required fields or severities, every document gets a verdict: Pass, Warn or Fail. ' +
        'An assertion whose fields have no value is “not evaluated”, which is never a pass.'),
      cards, add);
  }

  function renderForm() {
    const focusedId = document.activeElement && formBox.contains(document.activeElement) ? document.activeElement.id : null;
    clear(formBox);
    formBox.append(localeSection(), ocrSection(), flagsSection(), textSection(), pageCountSection(), fieldsSection(),
      calculationsSection(), assertionsSection());
    if (focusedId) {
      const again = document.getElementById(focusedId);
      if (again) again.focus();
    }
  }

  function focusLater(id) {
    const el = document.getElementById(id);
    if (el) el.focus();
  }

  // Problems that stop the rules from being saved or run, in words.
  function problems() {
    const out = [];
    if (!jsonValid) out.push('The JSON view holds an error; fix it or undo the change.');
    const docLocale = localeProblem(state.locale);
    if (docLocale) out.push(`The rules' locale: ${docLocale}`);
    const list = fieldsList();
    if (Array.isArray(list)) {
      list.forEach((f, i) => {
        if (isPlainObject(f)) {
          if (!isSet(f.name) && !isSet(f.field)) out.push(`Field ${i + 1} has no name.`);
          const own = localeProblem(f.locale);
          if (own) out.push(`The locale of field ${i + 1}: ${own}`);
          (Array.isArray(f.validations) ? f.validations : []).forEach((c, ci) => {
            if (!isPlainObject(c)) return;
            if (c.type === 'days_after') {
              if (!isSet(c.field)) out.push(`Check ${ci + 1} of field ${i + 1} names no date field to follow.`);
            } else if (c.value === undefined || c.value === '' || c.value === null) {
              out.push(`Check ${ci + 1} of field ${i + 1} has no value.`);
            } else if (f.type === 'date' && (c.type === 'min' || c.type === 'max') && !DATE_BOUND.test(String(c.value))) {
              out.push(`Check ${ci + 1} of field ${i + 1}: write its date as 2024-01-31 or today-30.`);
            }
          });
        }
      });
    }
    if (Array.isArray(state.calculations)) {
      state.calculations.forEach((c, i) => {
        if (isPlainObject(c) && (!isSet(c.name) || !isSet(c.formula))) out.push(`Calculation ${i + 1} needs both a name and a formula.`);
      });
    }
    if (Array.isArray(state.assertions)) {
      state.assertions.forEach((a, i) => {
        if (!isPlainObject(a)) return;
        const check = checks.get(a);
        if (!isSet(a.expression)) out.push(`Assertion ${i + 1} has no condition.`);
        else if (check && !check.valid) out.push(`Assertion ${i + 1}: ${check.message}`);
      });
    }
    return out;
  }

  // The service's own reading of the patterns: one that it cannot compile
  // would fail the report of every document, so it is marked at its field.
  let patternTimer = null;
  function checkPatternSoon(pattern, row) {
    clearTimeout(patternTimer);
    patternTimer = setTimeout(async () => {
      try {
        const answer = await post(endpoints.checkPatterns, { json: { rules: { fields: [{ validations: [{ type: 'pattern', value: pattern }] }] } } });
        const problem = answer?.problems?.[0];
        if (row.isConnected) setFieldError(row, problem ? patternWords(problem.message) : '');
      } catch {
        // The check at save time tells.
      }
    }, 250);
  }

  // Asks the service about every pattern, marks each one it cannot use at
  // its field, and answers the problems in words (none: every pattern is fine).
  async function patternProblems() {
    const answer = await post(endpoints.checkPatterns, { json: { rules: state } });
    const problems = Array.isArray(answer?.problems) ? answer.problems : [];
    let first = null;
    for (const p of problems) {
      const control = document.getElementById(`${prefix}-field-${p.field}-check-${p.check}-value`);
      const row = control?.closest('.field');
      if (row) setFieldError(row, patternWords(p.message));
      if (!first && control) first = control;
    }
    if (first) first.focus();
    return problems.map((p) => `Field ${p.field + 1}, check ${p.check + 1}: the pattern ${JSON.stringify(p.pattern)} cannot be used (${p.message}).`);
  }

  function setDoc(next) {
    state = isPlainObject(next) ? next : {};
    jsonArea.value = JSON.stringify(state, null, 2);
    jsonValid = true;
    setFieldError(jsonRow, '');
    renderForm();
  }

  setDoc(state);
  return { element, side, getDoc: () => state, setDoc, problems, patternProblems, jsonRow };
}

function swap(list, a, b) {
  [list[a], list[b]] = [list[b], list[a]];
}

function patternWords(message) {
  return `The service cannot use this pattern: ${message}. A report with it would fail; fix it before saving.`;
}

// The browser's own reading of a pattern; the service's dialect is close to
// it, so a pattern the browser cannot read is worth a warning.
function patternProblem(pattern) {
  try {
    // eslint-disable-next-line no-new
    new RegExp(pattern);
    return '';
  } catch (e) {
    return `This pattern may not be valid: ${e.message}`;
  }
}

// Look-for labels and markers of a rules document, for highlighting them in
// a sample's text: [{term, kind: 'label'|'marker', field}].
export function searchTerms(doc) {
  const terms = [];
  const fields = isPlainObject(doc) && Array.isArray(doc.fields) ? doc.fields : [];
  for (const f of fields) {
    if (typeof f === 'string') {
      if (f) terms.push({ term: f, kind: 'label', field: f });
      continue;
    }
    if (!isPlainObject(f)) continue;
    const name = typeof f.name === 'string' && f.name ? f.name : (typeof f.field === 'string' ? f.field : '');
    if (!name || f.type === 'computed') continue;
    const both = isSet(f.startMarker) && isSet(f.endMarker);
    if (both) {
      if (typeof f.startMarker === 'string') terms.push({ term: f.startMarker, kind: 'marker', field: name, role: 'start marker' });
      if (typeof f.endMarker === 'string' && f.endMarker !== '[newline]') terms.push({ term: f.endMarker, kind: 'marker', field: name, role: 'end marker' });
    } else {
      const look = isSet(f.lookFor) ? f.lookFor : (isSet(f.look_for) ? f.look_for : name);
      if (typeof look === 'string') terms.push({ term: look, kind: 'label', field: name, role: 'label' });
    }
  }
  return terms;
}
