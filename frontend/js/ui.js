// Widgets shared by the pages: message boxes, the file drop zone, progress.
import { h, clear, setFieldError } from './dom.js';
import { messagesOf, ApiError } from './api.js';

// A message box that screen readers announce. Hidden while empty.
export function messageBox() {
  return h('div', { class: 'message', role: 'alert', hidden: true });
}

export function showMessages(box, messages, kind = 'error') {
  clear(box);
  const list = (Array.isArray(messages) ? messages : [messages]).filter(Boolean);
  box.hidden = list.length === 0;
  box.className = `message message-${kind}`;
  if (list.length === 1) box.append(h('p', {}, list[0]));
  else if (list.length > 1) box.append(h('ul', {}, list.map((m) => h('li', {}, m))));
}

export function showError(box, error) {
  showMessages(box, messagesOf(error), 'error');
}

export function hideMessages(box) {
  showMessages(box, []);
}

// Places an API error next to what caused it: a 422 entry naming one of
// `rows` (field() rows by parameter name) goes to that row; the rest, and
// every other refusal, go to `box`. `statusRows` maps an HTTP status to the
// row a refusal with that status concerns (409 name clash -> the name).
export function placeError(error, box, rows = {}, statusRows = {}) {
  for (const row of Object.values(rows)) setFieldError(row, '');
  const rest = [];
  if (error instanceof ApiError && error.fieldMessages.size) {
    for (const message of error.messages) {
      const entry = [...error.fieldMessages.entries()].find(([, m]) => m === message);
      const row = entry ? rows[entry[0]] : null;
      if (row) setFieldError(row, message);
      else rest.push(message);
    }
  } else if (error instanceof ApiError && statusRows[error.status]) {
    setFieldError(statusRows[error.status], error.messages.join(' '));
    statusRows[error.status].control.focus();
  } else {
    rest.push(...messagesOf(error));
  }
  showMessages(box, rest, 'error');
}

// A drop zone with a button that opens the file picker. `onFiles` gets an
// array of File objects, from the picker or from a drop.
export function dropZone({ multiple = false, accept = '', title, hint, buttonLabel, onFiles, inputLabel }) {
  const input = h('input', {
    type: 'file', class: 'visually-hidden', accept, multiple, tabindex: '-1',
    'aria-label': inputLabel || buttonLabel,
  });
  const button = h('button', { type: 'button', class: 'secondary' }, buttonLabel);
  button.addEventListener('click', () => input.click());
  input.addEventListener('change', () => {
    const files = [...input.files];
    input.value = '';
    if (files.length) onFiles(files);
  });
  const zone = h('div', { class: 'drop-zone' },
    h('p', { class: 'drop-title' }, title),
    button,
    hint ? h('p', { class: 'hint' }, hint) : null,
    input);
  let depth = 0;
  zone.addEventListener('dragenter', (e) => {
    e.preventDefault();
    depth += 1;
    zone.classList.add('dragover');
  });
  zone.addEventListener('dragover', (e) => {
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy';
  });
  zone.addEventListener('dragleave', () => {
    depth = Math.max(0, depth - 1);
    if (depth === 0) zone.classList.remove('dragover');
  });
  zone.addEventListener('drop', (e) => {
    e.preventDefault();
    e.stopPropagation();
    depth = 0;
    zone.classList.remove('dragover');
    const files = [...(e.dataTransfer?.files || [])];
    if (files.length) onFiles(multiple ? files : files.slice(0, 1));
  });
  zone.input = input;
  return zone;
}

// A progress bar with a line of text under it, announced politely.
export function progressView(label) {
  const bar = h('progress', { max: '100', value: '0', 'aria-label': label });
  const text = h('p', { class: 'progress-text' });
  const view = h('div', { class: 'progress', role: 'status', 'aria-live': 'polite' }, bar, text);
  view.update = (percent, line) => {
    if (percent === null) bar.removeAttribute('value');
    else bar.value = Math.max(0, Math.min(100, Number(percent) || 0));
    text.textContent = line;
  };
  return view;
}

export function sectionCard(title, ...children) {
  const headingId = `card-${title.toLowerCase().replace(/[^a-z0-9]+/g, '-')}`;
  return h('section', { class: 'card', 'aria-labelledby': headingId },
    h('h2', { id: headingId }, title), children);
}

// Page heading, focused after navigation so that screen readers start there.
export function pageHeader(title, intro, ...actions) {
  return h('div', { class: 'page-header' },
    h('div', {},
      h('h1', { tabindex: '-1' }, title),
      intro ? h('p', { class: 'intro' }, intro) : null),
    actions.length ? h('div', { class: 'page-actions' }, actions) : null);
}

export function definitionList(pairs) {
  return h('dl', { class: 'facts' }, pairs.filter(Boolean).map(([k, v]) => [
    h('dt', {}, k), h('dd', {}, v === null || v === undefined || v === '' ? '—' : v)]));
}
