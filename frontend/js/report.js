// A document's validation report, shown readably: what was checked, every
// field's value and checks, the text preview, and the raw JSON.
import { h, resultBadge, badge, pluralize } from './dom.js';
import { highlightedText } from './highlight.js';

const SCANNED = '[SCANNED_PDF]';
const NO_TEXT = '[binary-pdf';

function ruleText(rule) {
  if (typeof rule === 'string') return { text: rule, caseSensitive: false };
  if (rule && typeof rule === 'object') {
    return { text: typeof rule.text === 'string' ? rule.text : JSON.stringify(rule.text ?? ''),
      caseSensitive: Boolean(rule.case_sensitive) };
  }
  return { text: JSON.stringify(rule), caseSensitive: false };
}

function snippet(text) {
  return text ? h('q', { class: 'snippet' }, text) : null;
}

const TABLE_CONTAINS = /^Contains "(.*)"( \(case-sensitive\))?$/s;
const TABLE_NOT_CONTAINS = /^Does NOT Contain "(.*)"( \(case-sensitive\))?$/s;
const TABLE_PAGE_COUNT = /^Page Count \((.*)\)$/s;

function checkRow(label, result, details) {
  return h('tr', {}, h('th', { scope: 'row' }, label), h('td', {}, resultBadge(result)), h('td', {}, details));
}

function sameTextRule(entry, text, caseSensitive) {
  const rule = ruleText(entry.rule);
  return rule.text === text && rule.caseSensitive === caseSensitive;
}

// The checks of the batch result table's row that the report does not show,
// by kind: the digital signature and the page count, and the signature, date
// and text rules of a row whose report holds none (a file that is no
// readable PDF, a report that could not be built).
function tableChecks(report, row, rules) {
  const out = { signed: [], dated: [], texts: [], pages: [] };
  if (!row || typeof row !== 'object') row = {};
  const v = report.validations || {};
  if (!v.signed && row.Signed !== undefined) {
    out.signed.push(checkRow('Signed', row.Signed,
      row['Signature Details'] ? snippet(row['Signature Details']) : 'No signature text found'));
  }
  if (row['Digital Signed'] !== undefined) {
    const detail = row['Digital Signature Details'];
    out.signed.push(checkRow('Digital signature', row['Digital Signed'],
      detail || (row['Digital Signed'] === 'No' ? 'No signature field found' : '')));
  }
  if (!v.dated && row.Dated !== undefined) {
    out.dated.push(checkRow('Dated', row.Dated, row['Date Found'] ? `First date: ${row['Date Found']}` : 'No date found'));
  }
  for (const [key, value] of Object.entries(row)) {
    if (key.endsWith(' - Found')) continue;
    const found = row[`${key} - Found`];
    const cs = TABLE_CONTAINS.exec(key);
    if (cs && !(report.contains || []).some((e) => sameTextRule(e, cs[1], Boolean(cs[2])))) {
      out.texts.push(checkRow(`Contains “${cs[1]}”${cs[2] || ''}`, value, found ? snippet(found) : 'Not found'));
    }
    const ncs = TABLE_NOT_CONTAINS.exec(key);
    if (ncs && !(report.not_contains || []).some((e) => sameTextRule(e, ncs[1], Boolean(ncs[2])))) {
      out.texts.push(checkRow(`Does not contain “${ncs[1]}”${ncs[2] || ''}`, value,
        found ? snippet(found) : 'Not present'));
    }
    const pc = TABLE_PAGE_COUNT.exec(key);
    if (pc) {
      const actual = String(row['Actual Page Count'] ?? '');
      const counted = (value === 'Pass' || value === 'Fail') && /^\d+$/.test(actual);
      out.pages.push(checkRow(`Page count (${pc[1]})`, value,
        counted ? `The document has ${pluralize(Number(actual), 'page')}.`
          : actual && actual !== '0' ? actual : 'The pages could not be counted.'));
    }
  }
  // A page count asked for with no result (the result table could not be read).
  const asked = rules && typeof rules === 'object' ? rules.validations : null;
  if (!out.pages.length && asked && typeof asked === 'object' && isSetValue(asked.page_count)) {
    out.pages.push(checkRow('Page count', 'Unknown', 'The result table holds no page count for this document.'));
  }
  return out;
}

function isSetValue(v) {
  if (v === true) return true;
  if (typeof v === 'number') return v !== 0;
  if (typeof v === 'string' || Array.isArray(v)) return v.length > 0;
  if (v && typeof v === 'object') return Object.keys(v).length > 0;
  return false;
}

// The report's document checks and, given the document's `row` of the
// result table and the `rules`, the checks only the table made.
function documentChecks(report, { row = null, rules = null } = {}) {
  const table = row || rules ? tableChecks(report, row, rules) : { signed: [], dated: [], texts: [], pages: [] };
  const rows = [];
  const v = report.validations || {};
  if (v.signed) {
    rows.push(checkRow('Signed', v.signed.result,
      v.signed.snippet ? snippet(v.signed.snippet) : 'No signature text found'));
  }
  rows.push(...table.signed);
  if (v.dated) {
    const all = Array.isArray(v.dated.all_dates) ? v.dated.all_dates : [];
    const readAsDate = v.dated.normalised_date ? ` (read as ${v.dated.normalised_date})`
      : (v.dated.unreadable_reason ? ` (unreadable: ${v.dated.unreadable_reason})` : '');
    rows.push(checkRow('Dated', v.dated.result, [v.dated.date ? `First date: ${v.dated.date}${readAsDate}` : 'No date found',
      all.length > 1 ? h('span', { class: 'muted' }, ` (all dates: ${all.join(', ')})`) : null]));
  }
  rows.push(...table.dated);
  for (const entry of report.contains || []) {
    const { text, caseSensitive } = ruleText(entry.rule);
    rows.push(checkRow(`Contains “${text}”${caseSensitive ? ' (case-sensitive)' : ''}`, entry.result,
      [entry.snippet ? snippet(entry.snippet) : 'Not found', entry.ocr_tolerant_match ? tolerantNote() : null]));
  }
  for (const entry of report.not_contains || []) {
    const { text, caseSensitive } = ruleText(entry.rule);
    rows.push(checkRow(`Does not contain “${text}”${caseSensitive ? ' (case-sensitive)' : ''}`, entry.result,
      entry.snippet ? snippet(entry.snippet) : 'Not present'));
  }
  rows.push(...table.texts, ...table.pages);
  if (!rows.length) return h('p', { class: 'muted' }, 'No document checks (signature, date, texts) were asked for.');
  return h('table', { class: 'data' },
    h('caption', { class: 'visually-hidden' }, 'Document checks'),
    h('thead', {}, h('tr', {}, h('th', { scope: 'col' }, 'Check'), h('th', { scope: 'col' }, 'Result'),
      h('th', { scope: 'col' }, 'Details'))),
    h('tbody', {}, rows));
}

// A date bound as written, with the day it stood for when it was relative.
function bound(c) {
  return c.expected_date ? `${c.expected} (${c.expected_date})` : `${c.expected}`;
}

function daysAfter(c) {
  const min = c.min ?? 0;
  const range = c.max === undefined ? `at least ${min} days` : `${min} to ${c.max} days`;
  if (c.error) return `${range} after ${c.field}: ${c.error}`;
  return `${range} after ${c.field} (is ${c.actual} ${Math.abs(c.actual) === 1 ? 'day' : 'days'})`;
}

const CHECK_WORDS = {
  minLength: (c) => `at least ${c.expected} characters (has ${c.actual})`,
  maxLength: (c) => `at most ${c.expected} characters (has ${c.actual})`,
  pattern: (c) => `matches the pattern ${c.pattern}`,
  min: (c) => (typeof c.actual === 'string' ? `on or after ${bound(c)} (is ${c.actual})`
    : `at least ${c.expected} (read ${c.actual})`),
  max: (c) => (typeof c.actual === 'string' ? `on or before ${bound(c)} (is ${c.actual})`
    : `at most ${c.expected} (read ${c.actual})`),
  equals: (c) => `equals ${c.expected} (read ${c.actual})`,
  days_after: daysAfter,
};

export function describeCheck(check) {
  if (check.type === 'days_after' && check.field !== undefined) return daysAfter(check);
  if (check.error) {
    return `${check.type ?? 'check'}: ${check.error.toLowerCase()}${check.reason ? ` (${check.reason})` : ''}`;
  }
  const words = CHECK_WORDS[check.type];
  return words ? words(check) : `${check.type}`;
}

// A field's normalised value beside its text: the number or date it reads
// as, or why it could not be read.
function normalisedCell(entry) {
  if (!Object.prototype.hasOwnProperty.call(entry, 'normalised_value')) return h('span', { class: 'muted' }, '—');
  const value = entry.normalised_value;
  if (Array.isArray(value)) {
    // A field of several values: each read on its own, one to a line.
    return h('span', {},
      h('ul', { class: 'normalised-list' }, value.map((v) => h('li', {},
        v === null ? h('span', { class: 'muted' }, 'unreadable') : h('span', { class: 'value normalised' }, String(v))))),
      entry.unreadable_reason ? h('span', { class: 'reason' }, entry.unreadable_reason) : null);
  }
  if (value !== null && value !== undefined) return h('span', { class: 'value normalised' }, String(value));
  if (entry.unreadable_reason) {
    return h('span', {}, badge('Unreadable', 'bad'), ' ', h('span', { class: 'reason' }, entry.unreadable_reason));
  }
  return h('span', { class: 'muted' }, '—');
}

// How sure OCR was of a value's words, as a badge: sure, fair or doubtful.
export function confidenceBadge(confidence) {
  const kind = confidence >= 85 ? 'good' : confidence >= 60 ? 'warn' : 'bad';
  return h('span', { class: `badge badge-${kind} ocr-confidence`, title: 'Mean confidence of the OCR words this value was read from' },
    `OCR ${Math.round(confidence)}%`);
}

function tolerantNote() {
  return h('span', { class: 'muted block' }, 'matched as OCR misread it');
}

function valueCell(e) {
  if (!e.found) return badge('Not found', 'bad');
  const hasConfidence = typeof e.ocr_confidence === 'number';
  return [h('span', { class: 'value' }, e.extracted_value),
    hasConfidence ? ' ' : null, hasConfidence ? confidenceBadge(e.ocr_confidence) : null,
    e.ocr_tolerant_match ? tolerantNote() : null];
}

// The pages read by OCR, each with how sure the engine was of its words.
function ocrPages(ocr) {
  const pages = Array.isArray(ocr?.pages) ? ocr.pages : [];
  if (!pages.length) return h('p', { class: 'muted ocr-pages' }, 'Read scanned pages was on: no page needed OCR.');
  return h('div', { class: 'ocr-pages' },
    h('p', {}, `Read by OCR: ${pluralize(pages.length, 'page')}.`),
    h('ul', {}, pages.map((p) => h('li', {},
      `Page ${p.page}: `,
      p.failure ? [badge('No text', 'bad'), ' ', h('span', { class: 'reason' }, p.failure)]
        : [confidenceBadge(p.mean_confidence), ` mean word confidence, ${pluralize(p.words, 'word')}`]))));
}

function checksCell(validation) {
  const checks = Array.isArray(validation?.checks) ? validation.checks : [];
  if (!checks.length) return h('span', { class: 'muted' }, 'No checks');
  return h('ul', { class: 'checks' }, checks.map((c) => h('li', {},
    c.passes ? badge('Pass', 'good') : badge('Fail', 'bad'), ' ', describeCheck(c))));
}

// A field's checks, after why it is not valid when that is not a check
// (a required field that was not found).
function validationCell(validation) {
  const reason = typeof validation?.reason === 'string' && validation.reason ? validation.reason : null;
  const hasChecks = Array.isArray(validation?.checks) && validation.checks.length > 0;
  return [reason ? [' ', h('span', { class: 'reason' }, reason)] : null,
    reason && !hasChecks ? null : checksCell(validation)];
}

function contextCell(entry) {
  const look = entry.look_for_text || '';
  if (entry.context === undefined) {
    return h('span', { class: 'muted' }, look.startsWith('Between: ') ? look : `Looked for “${look}”`);
  }
  if (entry.match_position === -1) {
    return h('span', { class: 'muted' }, `“${look}” does not occur in the text`);
  }
  const { pre } = highlightedText(entry.context, [{ term: look, kind: 'label', field: entry.field_name, role: 'label' }]);
  pre.className = 'context';
  return h('div', {},
    h('span', { class: 'muted' }, `“${look}” first found at character ${entry.match_position}:`), pre);
}

// The names of the rules' fields that are required.
function requiredNames(rules) {
  const fields = rules && typeof rules === 'object' && Array.isArray(rules.fields) ? rules.fields : [];
  return new Set(fields.filter((f) => f && typeof f === 'object' && isSetValue(f.required))
    .map((f) => (typeof f.name === 'string' && f.name ? f.name : f.field)));
}

function fieldsTable(report, rules = null) {
  const required = requiredNames(rules);
  const log = Array.isArray(report.extraction_log) ? report.extraction_log : [];
  const fields = log.filter((e) => e.type !== 'calculation');
  const calcs = log.filter((e) => e.type === 'calculation');
  const parts = [];
  // Values read in a locale, and dates, show what they were read as.
  const readAs = (list) => list.some((e) => Object.prototype.hasOwnProperty.call(e, 'normalised_value'));
  if (fields.length) {
    const normalised = readAs(fields);
    const heads = normalised ? ['Field', 'Value', 'Read as', 'Checks', 'Where it was looked for']
      : ['Field', 'Value', 'Checks', 'Where it was looked for'];
    parts.push(h('table', { class: 'data fields-table' },
      h('caption', { class: 'visually-hidden' }, 'Extracted fields'),
      h('thead', {}, h('tr', {}, heads.map((t) => h('th', { scope: 'col' }, t)))),
      h('tbody', {}, fields.map((e) => h('tr', { class: e.found ? null : 'not-found' },
        h('th', { scope: 'row' }, e.field_name,
          h('span', { class: 'muted block' }, `strategy: ${e.strategy}`),
          required.has(e.field_name) ? h('span', { class: 'muted block' }, 'required') : null,
          e.column_step ? h('span', { class: 'muted block' }, `column by: ${e.column_step}`) : null),
        h('td', {}, valueCell(e)),
        normalised ? h('td', {}, normalisedCell(e)) : null,
        h('td', {}, e.validation?.valid === false ? badge('Invalid', 'bad') : null, validationCell(e.validation)),
        h('td', {}, contextCell(e)))))));
  }
  if (calcs.length) {
    const normalised = readAs(calcs);
    const heads = normalised ? ['Calculation', 'Formula', 'Result', 'Read as'] : ['Calculation', 'Formula', 'Result'];
    parts.push(h('table', { class: 'data' },
      h('caption', { class: 'visually-hidden' }, 'Calculations'),
      h('thead', {}, h('tr', {}, heads.map((t) => h('th', { scope: 'col' }, t)))),
      h('tbody', {}, calcs.map((e) => h('tr', {},
        h('th', { scope: 'row' }, e.field_name),
        h('td', {}, h('code', {}, e.formula)),
        h('td', {}, e.found ? h('span', { class: 'value' }, e.computed_value)
          : badge('Could not be computed', 'bad')),
        normalised ? h('td', {}, normalisedCell(e)) : null)))));
  }
  if (!parts.length) {
    const keys = Object.keys(report.extractions || {});
    if (keys.length) {
      parts.push(h('table', { class: 'data' }, h('tbody', {}, keys.map((k) => h('tr', {},
        h('th', { scope: 'row' }, k), h('td', {}, String(report.extractions[k] ?? '—')))))));
    } else {
      parts.push(h('p', { class: 'muted' }, 'No fields were asked for.'));
    }
  }
  return parts;
}

// The items of a row's "Failed Rules" cell: its rules are joined by "; ",
// a warning's text ends in " (warning)", and an assertion that could not be
// evaluated says ": not evaluated: " (it makes a document Warn at most,
// whatever its severity).
export function failedRules(text) {
  if (typeof text !== 'string' || !text) return [];
  return text.split('; ').filter(Boolean).map((item) => {
    const warning = item.endsWith(' (warning)');
    return {
      text: warning ? item.slice(0, -' (warning)'.length) : item,
      warning,
      notEvaluated: item.includes(': not evaluated: '),
    };
  });
}

function reasonBadge(reason) {
  if (reason.notEvaluated) return badge('Not evaluated', 'warn');
  return reason.warning ? badge('Warning', 'warn') : badge('Error', 'bad');
}

// What the reasons come to: "2 rules did not hold and 1 assertion could not
// be evaluated:"; an assertion not evaluated is counted as such, not as failed.
function reasonsSummary(reasons) {
  if (!reasons.length) return ' every rule held.';
  const pending = reasons.filter((r) => r.notEvaluated).length;
  const failed = reasons.length - pending;
  const parts = [];
  if (failed) parts.push(`${pluralize(failed, 'rule')} did not hold`);
  if (pending) parts.push(`${pluralize(pending, 'assertion')} could not be evaluated`);
  return ` ${parts.join(' and ')}:`;
}

// The document's verdict, from its row of the result table: a badge and the
// rules that did not hold. Nothing when the rules asked for no verdict.
export function verdictBlock(row) {
  if (!row || typeof row !== 'object' || typeof row.Verdict !== 'string' || !row.Verdict) return null;
  const reasons = failedRules(row['Failed Rules']);
  const summary = reasonsSummary(reasons);
  return h('div', { class: ['verdict', `verdict-${row.Verdict.toLowerCase()}`] },
    h('p', { class: 'verdict-line' }, h('strong', {}, 'Verdict '), resultBadge(row.Verdict), summary),
    reasons.length ? h('ul', { class: 'verdict-reasons' }, reasons.map((r) => h('li', {},
      reasonBadge(r), ' ', r.text))) : null);
}

function numberList(values) {
  const entries = Object.entries(values || {});
  if (!entries.length) return null;
  return h('span', { class: 'muted block' }, entries.map(([name, v]) => `${name} = ${v === null ? 'no value' : v}`).join(', '));
}

// The report's assertions: each with its result and why.
function assertionsTable(report) {
  const list = Array.isArray(report.assertions) ? report.assertions : [];
  if (!list.length) return [];
  return [h('h4', {}, 'Assertions'), h('table', { class: 'data assertions-table' },
    h('caption', { class: 'visually-hidden' }, 'Assertions'),
    h('thead', {}, h('tr', {}, ['Assertion', 'Result', 'Details'].map((t) => h('th', { scope: 'col' }, t)))),
    h('tbody', {}, list.map((a) => h('tr', {},
      h('th', { scope: 'row' }, a.name,
        a.name !== a.expression ? h('code', { class: 'block' }, a.expression) : null,
        h('span', { class: 'muted block' }, `severity: ${a.severity}`)),
      h('td', {}, resultBadge(a.result)),
      h('td', {}, a.message ? h('span', {}, a.message) : h('span', { class: 'muted' }, 'Holds.'),
        numberList(a.values))))))];
}

export function textNotice(text) {
  if (typeof text !== 'string') return null;
  if (text.startsWith(SCANNED)) {
    return h('p', { class: 'message message-warn' },
      'This PDF looks like a scan or an image: it holds too little selectable text to check. ' +
      'Use a digitally generated PDF with selectable text, or turn on “Read scanned pages” in the rules to read it by OCR.');
  }
  if (text.startsWith(NO_TEXT)) {
    return h('p', { class: 'message message-warn' },
      'No text could be extracted from this file. It may not be a PDF, or it may be damaged.');
  }
  return null;
}

function rawJson(value, label = 'Show the raw JSON') {
  const pre = h('pre', { class: 'raw-json', tabindex: '0' }, JSON.stringify(value, null, 2));
  const copy = h('button', { type: 'button', class: 'link-button' }, 'Copy JSON');
  copy.addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(pre.textContent);
      copy.textContent = 'Copied';
    } catch {
      copy.textContent = 'Select the text and copy it';
    }
  });
  return h('details', { class: 'raw' }, h('summary', {}, label), copy, pre);
}

// Renders one report entry of a batch ({filename, report} or {filename, error})
// or a single upload's {filename, report}. With `row` (the document's row of
// the batch result table) and `rules`, the checks also show what only the
// result table holds: the digital signature and the page count.
export function renderReport(report, { filename = null, noRules = false, row = null, rules = null } = {}) {
  const wrap = h('div', { class: 'report' });
  if (filename) wrap.append(h('h3', { class: 'report-file' }, filename));
  const verdict = verdictBlock(row);
  if (verdict) wrap.append(verdict);
  if (!report || typeof report !== 'object') {
    wrap.append(h('p', { class: 'message message-error' }, 'The service answered no report for this document.'));
    return wrap;
  }
  if (report.error !== undefined && report.summary === undefined) {
    wrap.append(h('p', { class: 'message message-error' },
      `The report could not be built: ${report.error}. Check the rules (a field check pattern or a member of the wrong kind).`));
    if (row) wrap.append(h('h4', {}, 'Document checks'), documentChecks({}, { row, rules }));
    wrap.append(rawJson(report));
    return wrap;
  }
  const preview = report.pdf_text_preview || '';
  const notice = textNotice(preview);
  const length = report.summary?.length ?? 0;
  // The scan notice and the no-text placeholder are the service's words, not the document's.
  wrap.append(h('p', { class: 'summary-line' }, notice ? 'The document holds no selectable text.'
    : `The document's text has ${pluralize(length, 'character')}.`));
  if (notice) wrap.append(notice);
  if (report.ocr) wrap.append(ocrPages(report.ocr));
  if (noRules) {
    wrap.append(h('p', { class: 'muted' },
      'No rules were applied, so this report holds the extracted text only. ' +
      'Pick a rule set to check signature, dates, texts and fields.'));
  } else {
    wrap.append(h('h4', {}, 'Document checks'), documentChecks(report, { row, rules }));
    wrap.append(h('h4', {}, 'Fields'), ...fieldsTable(report, rules));
    wrap.append(...assertionsTable(report));
  }
  wrap.append(h('h4', {}, 'Text preview'),
    h('p', { class: 'hint' }, preview.length >= 1000 ? 'The first 1,000 characters of the text.' : 'The whole text.'),
    h('pre', { class: 'text-preview', tabindex: '0' }, preview || '(no text)'));
  wrap.append(rawJson(report));
  return wrap;
}

// `row` and `rules` as for renderReport: a file that failed still shows the
// checks the result table made of it.
export function renderEntry(entry, { row = null, rules = null } = {}) {
  if (entry && entry.error !== undefined && entry.report === undefined) {
    const wrap = h('div', { class: 'report' });
    if (entry.filename) wrap.append(h('h3', { class: 'report-file' }, entry.filename));
    const verdict = verdictBlock(row);
    if (verdict) wrap.append(verdict);
    wrap.append(h('p', { class: 'message message-error' }, entryErrorWords(entry.error)));
    if (row || rules) wrap.append(h('h4', {}, 'Document checks'), documentChecks({}, { row, rules }));
    return wrap;
  }
  return renderReport(entry?.report, { filename: entry?.filename, row, rules });
}

export function entryErrorWords(error) {
  if (error === 'invalid or corrupted pdf') {
    return 'This file is not a readable PDF (invalid or corrupted pdf).';
  }
  if (error === 'failed to extract zip') {
    return 'This ZIP archive could not be opened (failed to extract zip).';
  }
  return `This file could not be checked: ${error}`;
}

export { rawJson };

// What a document's checks came to, in one line above its report: how many
// of the checks asked for failed and which, and the fields not found. Made
// from the report and, given, the document's row of the result table (the
// page count). For rules that ask for a verdict, the verdict says it.
export function checksSummary(report, { row = null } = {}) {
  if (!report || typeof report !== 'object' || (report.error !== undefined && report.summary === undefined)) {
    return h('p', { class: 'overall overall-bad' }, badge('Not checked', 'bad'), ' The report could not be built.');
  }
  const failed = [];
  let checks = 0;
  const count = (ok, label) => {
    checks += 1;
    if (!ok) failed.push(label);
  };
  const v = report.validations || {};
  if (v.signed) count(v.signed.result === 'Yes', 'signed');
  if (v.dated) count(v.dated.result === 'Yes', 'dated');
  for (const e of report.contains || []) count(e.result === 'Yes', `contains “${ruleText(e.rule).text}”`);
  for (const e of report.not_contains || []) count(e.result === 'Pass', `does not contain “${ruleText(e.rule).text}”`);
  for (const [key, value] of Object.entries(row || {})) {
    const pc = TABLE_PAGE_COUNT.exec(key);
    if (pc) count(value === 'Pass', `page count (${pc[1]})`);
  }
  const missing = [];
  const log = Array.isArray(report.extraction_log) ? report.extraction_log : [];
  for (const e of log) {
    if (e.type === 'calculation') continue;
    if (!e.found) missing.push(e.field_name);
    for (const c of Array.isArray(e.validation?.checks) ? e.validation.checks : []) {
      count(Boolean(c.passes), `${e.field_name}: ${describeCheck(c)}`);
    }
  }
  if (!checks && !log.length) return null;
  const parts = [];
  if (!checks) parts.push('No checks were asked for.');
  else if (!failed.length) parts.push(checks === 1 ? 'The check passed.' : `All ${checks} checks passed.`);
  else parts.push(`${failed.length} of ${pluralize(checks, 'check')} failed: ${failed.join('; ')}.`);
  if (missing.length) parts.push(`Not found: ${missing.join(', ')}.`);
  const kind = failed.length ? 'bad' : missing.length ? 'warn' : 'good';
  const word = failed.length ? 'Checks failed' : missing.length ? 'Fields missing' : 'All passed';
  return h('p', { class: ['overall', `overall-${kind}`] }, badge(word, kind), ' ', parts.join(' '));
}
