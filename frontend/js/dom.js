// Small DOM helpers. Every text goes in as a text node, never as markup, so
// document text and names from the service cannot inject anything.

const PROPERTIES = new Set(['value', 'checked', 'disabled', 'hidden', 'selected', 'multiple',
  'required', 'readOnly', 'htmlFor', 'indeterminate']);

// h('button', {class: 'primary', onclick: fn}, 'Save') builds an element.
// Attributes with null, undefined or false are left out; children may be
// strings, numbers, elements, or (nested) arrays of these; null is skipped.
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') {
      el.className = Array.isArray(value) ? value.filter(Boolean).join(' ') : value;
    } else if (key.startsWith('on') && typeof value === 'function') {
      el.addEventListener(key.slice(2), value);
    } else if (key === 'dataset') {
      Object.assign(el.dataset, value);
    } else if (PROPERTIES.has(key)) {
      el[key] = value;
    } else {
      el.setAttribute(key, value === true ? '' : String(value));
    }
  }
  append(el, children);
  return el;
}

export function append(el, children) {
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

export function clear(el) {
  while (el.firstChild) el.firstChild.remove();
  return el;
}

export function replace(el, ...children) {
  clear(el);
  return append(el, children);
}

let counter = 0;
// A fresh id for pairing labels with inputs.
export function uid(prefix = 'id') {
  counter += 1;
  return `${prefix}-${counter}`;
}

// A labelled form control: {label, hint, control, error} laid out as one row.
// The hint and the error slot are tied to the control with aria-describedby.
export function field(label, control, { hint = null, id = null, wide = false } = {}) {
  const controlId = id || control.id || uid('f');
  control.id = controlId;
  const hintId = `${controlId}-hint`;
  const errorId = `${controlId}-error`;
  const describedBy = [hint ? hintId : null, errorId].filter(Boolean).join(' ');
  control.setAttribute('aria-describedby', describedBy);
  const errorSlot = h('p', { class: 'field-error', id: errorId, hidden: true });
  const wrap = h('div', { class: ['field', wide ? 'wide' : null] },
    h('label', { htmlFor: controlId }, label),
    control,
    hint ? h('p', { class: 'hint', id: hintId }, hint) : null,
    errorSlot);
  wrap.errorSlot = errorSlot;
  wrap.control = control;
  return wrap;
}

// Shows (or with an empty message hides) the error of a field() row.
export function setFieldError(row, message) {
  const slot = row.errorSlot;
  if (!slot) return;
  slot.textContent = message || '';
  slot.hidden = !message;
  row.control.setAttribute('aria-invalid', message ? 'true' : 'false');
  row.classList.toggle('invalid', Boolean(message));
}

export function badge(text, kind) {
  return h('span', { class: `badge badge-${kind}` }, text);
}

// "Yes"/"Pass" good, "No"/"Fail" bad, "Warn" and the states on the way
// amber, anything else neutral.
export function resultBadge(result) {
  const good = ['Yes', 'Pass', 'Success', 'success', 'SUCCESS'];
  const bad = ['No', 'Fail', 'Error', 'failed', 'FAILURE'];
  const warn = ['Warn', 'Not evaluated', 'Scanned PDF', 'partial', 'running', 'PROGRESS', 'REVOKED',
    'Unknown'];
  if (good.includes(result)) return badge(result, 'good');
  if (bad.includes(result)) return badge(result, 'bad');
  if (warn.includes(result)) return badge(result, 'warn');
  return badge(String(result), 'neutral');
}

export function formatBytes(n) {
  if (typeof n !== 'number' || !Number.isFinite(n)) return String(n);
  const units = ['bytes', 'KB', 'MB', 'GB', 'TB'];
  let value = n;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${n} bytes` : `${value.toFixed(value >= 10 ? 0 : 1)} ${units[unit]}`;
}

// One form for every date and time shown: the browser's language and time
// zone, the zone named ("12 Mar 2024, 08:00 CET").
const DATE_TIME = new Intl.DateTimeFormat(undefined, {
  year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', timeZoneName: 'short',
});

export function formatDate(date) {
  if (!(date instanceof Date) || Number.isNaN(date.getTime())) return '—';
  return DATE_TIME.format(date);
}

// A date-time text of the service ("2024-05-01T08:00:00.123456") in that
// form. `utc` says the text is UTC; otherwise it is the computer's local
// time (run records), which is the browser's when both run here.
export function formatDateTime(text, { utc = false } = {}) {
  if (!text) return '—';
  const iso = String(text).trim().replace(' ', 'T').replace(/(\.\d{3})\d+/, '$1');
  const d = new Date(utc ? `${iso}Z` : iso);
  if (Number.isNaN(d.getTime())) return String(text);
  return formatDate(d);
}

export function pluralize(n, one, many = `${one}s`) {
  return `${n} ${n === 1 ? one : many}`;
}
