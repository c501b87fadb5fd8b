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

function documentChecks(report) {
  const rows = [];
  const v = report.validations || {};
  if (v.signed) {
    rows.push(h('tr', {}, h('th', { scope: 'row' }, 'Signed'), h('td', {}, resultBadge(v.signed.result)),
      h('td', {}, v.signed.snippet ? snippet(v.signed.snippet) : 'No signature text found')));
  }
  if (v.dated) {
    const all = Array.isArray(v.dated.all_dates) ? v.dated.all_dates : [];
    rows.push(h('tr', {}, h('th', { scope: 'row' }, 'Dated'), h('td', {}, resultBadge(v.dated.result)),
      h('td', {}, v.dated.date ? `First date: ${v.dated.date}` : 'No date found',
        all.length > 1 ? h('span', { class: 'muted' }, ` (all dates: ${all.join(', ')})`) : null)));
  }
  for (const entry of report.contains || []) {
    const { text, caseSensitive } = ruleText(entry.rule);
    rows.push(h('tr', {},
      h('th', { scope: 'row' }, `Contains “${text}”${caseSensitive ? ' (case-sensitive)' : ''}`),
      h('td', {}, resultBadge(entry.result)),
      h('td', {}, entry.snippet ? snippet(entry.snippet) : 'Not found')));
  }
  for (const entry of report.not_contains || []) {
    const { text, caseSensitive } = ruleText(entry.rule);
    rows.push(h('tr', {},
      h('th', { scope: 'row' }, `Does not contain “${text}”${caseSensitive ? ' (case-sensitive)' : ''}`),
      h('td', {}, resultBadge(entry.result)),
      h('td', {}, entry.snippet ? snippet(entry.snippet) : 'Not present')));
  }
  if (!rows.length) return h('p', { class: 'muted' }, 'No document checks (signature, date, texts) were asked for.');
  return h('table', { class: 'data' },
    h('caption', { class: 'visually-hidden' }, 'Document checks'),
    h('thead', {}, h('tr', {}, h('th', { scope: 'col' }, 'Check'), h('th', { scope: 'col' }, 'Result'),
      h('th', { scope: 'col' }, 'Details'))),
    h('tbody', {}, rows));
}

const CHECK_WORDS = {
  minLength: (c) => `at least ${c.expected} characters (has ${c.actual})`,
  maxLength: (c) => `at most ${c.expected} characters (has ${c.actual})`,
  pattern: (c) => `matches the pattern ${c.pattern}`,
  min: (c) => `at least ${c.expected} (read ${c.actual})`,
  max: (c) => `at most ${c.expected} (read ${c.actual})`,
  equals: (c) => `equals ${c.expected} (read ${c.actual})`,
};

export function describeCheck(check) {
  if (check.error) return `${check.type ?? 'check'}: ${check.error.toLowerCase()}`;
  const words = CHECK_WORDS[check.type];
  return words ? words(check) : `${check.type}`;
}

function checksCell(validation) {
  const checks = Array.isArray(validation?.checks) ? validation.checks : [];
  if (!checks.length) return h('span', { class: 'muted' }, 'No checks');
  return h('ul', { class: 'checks' }, checks.map((c) => h('li', {},
    c.passes ? badge('Pass', 'good') : badge('Fail', 'bad'), ' ', describeCheck(c))));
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

function fieldsTable(report) {
  const log = Array.isArray(report.extraction_log) ? report.extraction_log : [];
  const fields = log.filter((e) => e.type !== 'calculation');
  const calcs = log.filter((e) => e.type === 'calculation');
  const parts = [];
  if (fields.length) {
    parts.push(h('table', { class: 'data fields-table' },
      h('caption', { class: 'visually-hidden' }, 'Extracted fields'),
      h('thead', {}, h('tr', {}, ['Field', 'Value', 'Checks', 'Where it was looked for']
        .map((t) => h('th', { scope: 'col' }, t)))),
      h('tbody', {}, fields.map((e) => h('tr', { class: e.found ? null : 'not-found' },
        h('th', { scope: 'row' }, e.field_name,
          h('span', { class: 'muted block' }, `strategy: ${e.strategy}`)),
        h('td', {}, e.found ? h('span', { class: 'value' }, e.extracted_value) : badge('Not found', 'bad')),
        h('td', {}, e.validation?.valid === false ? badge('Invalid', 'bad') : null, checksCell(e.validation)),
        h('td', {}, contextCell(e)))))));
  }
  if (calcs.length) {
    parts.push(h('table', { class: 'data' },
      h('caption', { class: 'visually-hidden' }, 'Calculations'),
      h('thead', {}, h('tr', {}, ['Calculation', 'Formula', 'Result'].map((t) => h('th', { scope: 'col' }, t)))),
      h('tbody', {}, calcs.map((e) => h('tr', {},
        h('th', { scope: 'row' }, e.field_name),
        h('td', {}, h('code', {}, e.formula)),
        h('td', {}, e.found ? h('span', { class: 'value' }, e.computed_value)
          : badge('Could not be computed', 'bad')))))));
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

export function textNotice(text) {
  if (typeof text !== 'string') return null;
  if (text.startsWith(SCANNED)) {
    return h('p', { class: 'message message-warn' },
      'This PDF looks like a scan or an image: it holds too little selectable text to check. ' +
      'Use a digitally generated PDF with selectable text.');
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
// or a single upload's {filename, report}.
export function renderReport(report, { filename = null, noRules = false } = {}) {
  const wrap = h('div', { class: 'report' });
  if (filename) wrap.append(h('h3', { class: 'report-file' }, filename));
  if (!report || typeof report !== 'object') {
    wrap.append(h('p', { class: 'message message-error' }, 'The service answered no report for this document.'));
    return wrap;
  }
  if (report.error !== undefined && report.summary === undefined) {
    wrap.append(h('p', { class: 'message message-error' },
      `The report could not be built: ${report.error}. Check the rules (a field check pattern or a member of the wrong kind).`));
    wrap.append(rawJson(report));
    return wrap;
  }
  const preview = report.pdf_text_preview || '';
  const notice = textNotice(preview);
  const length = report.summary?.length ?? 0;
  wrap.append(h('p', { class: 'summary-line' },
    `The document's text has ${pluralize(length, 'character')}.`));
  if (notice) wrap.append(notice);
  if (noRules) {
    wrap.append(h('p', { class: 'muted' },
      'No rules were applied, so this report holds the extracted text only. ' +
      'Pick a rule set to check signature, dates, texts and fields.'));
  } else {
    wrap.append(h('h4', {}, 'Document checks'), documentChecks(report));
    wrap.append(h('h4', {}, 'Fields'), ...fieldsTable(report));
  }
  wrap.append(h('h4', {}, 'Text preview'),
    h('p', { class: 'hint' }, preview.length >= 1000 ? 'The first 1,000 characters of the text.' : 'The whole text.'),
    h('pre', { class: 'text-preview', tabindex: '0' }, preview || '(no text)'));
  wrap.append(rawJson(report));
  return wrap;
}

export function renderEntry(entry) {
  if (entry && entry.error !== undefined && entry.report === undefined) {
    const wrap = h('div', { class: 'report' });
    if (entry.filename) wrap.append(h('h3', { class: 'report-file' }, entry.filename));
    wrap.append(h('p', { class: 'message message-error' }, entryErrorWords(entry.error)));
    return wrap;
  }
  return renderReport(entry?.report, { filename: entry?.filename });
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
