// The locales a rules document may name (the service's own list), and a
// searchable picker for them with the browser's own locale first.
import { h, field, setFieldError, uid } from './dom.js';
import { get, endpoints } from './api.js';

const LIST_ID = 'norvex-locale-list';
let loading = null;
let known = null;  // [{tag, name}] once loaded, the browser's locales first

// The browser's locales, as tags ("de-CH"), most preferred first.
export function browserLocales() {
  const list = Array.isArray(navigator.languages) && navigator.languages.length
    ? navigator.languages : [navigator.language];
  return list.filter((t) => typeof t === 'string' && t);
}

// The service's locales with the browser's own first; loaded once.
export function loadLocales() {
  if (!loading) {
    loading = get(endpoints.locales).then((body) => {
      const all = Array.isArray(body?.locales) ? body.locales : [];
      const preferred = browserLocales().map((t) => t.toLowerCase());
      const rank = (l) => {
        const i = preferred.indexOf(l.tag.toLowerCase());
        return i === -1 ? preferred.length : i;
      };
      known = [...all].sort((a, b) => rank(a) - rank(b));
      fillList();
      return known;
    }).catch((error) => {
      loading = null;  // try again next time
      throw error;
    });
  }
  return loading;
}

function fillList() {
  let list = document.getElementById(LIST_ID);
  if (!list) {
    list = h('datalist', { id: LIST_ID });
    document.body.append(list);
  }
  if (!known || list.childElementCount === known.length) return;
  list.replaceChildren(...known.map((l) => h('option', { value: l.tag, label: l.name })));
}

// The locale a tag names, any case ("DE-ch" is de-CH); null when the list
// is not loaded yet or holds no such tag.
export function findLocale(tag) {
  if (!known || typeof tag !== 'string') return null;
  const lower = tag.trim().toLowerCase();
  return known.find((l) => l.tag.toLowerCase() === lower) || null;
}

// Words for a tag that the list does not hold, or '' when it does (or when
// the list could not be loaded: the service then judges).
export function localeProblem(tag) {
  if (!known || tag === undefined || tag === null || tag === '') return '';
  if (typeof tag !== 'string') return `${JSON.stringify(tag)} is not a locale tag such as de-DE.`;
  return findLocale(tag) ? '' : `“${tag}” is not a locale the service knows. Pick one from the list, such as de-DE.`;
}

// A labelled text input with the list of locales as its suggestions.
// `onChange(tag)` gets the canonical tag, or '' when the input is emptied.
export function localePicker({ label, value = '', hint = null, placeholder = '', id = null, onChange }) {
  const input = h('input', {
    type: 'text', value: typeof value === 'string' ? value : JSON.stringify(value),
    list: LIST_ID, id: id || uid('locale'), placeholder, autocomplete: 'off', spellcheck: 'false',
    class: 'locale-input',
  });
  const named = h('span', { class: 'hint locale-name', 'aria-live': 'polite' });
  const row = field(label, input, { hint });
  input.after(named);  // the locale's name right under the tag
  const show = () => {
    const found = findLocale(input.value);
    named.textContent = found ? found.name : '';
    setFieldError(row, localeProblem(input.value.trim()));
  };
  input.addEventListener('input', () => {
    const text = input.value.trim();
    const found = findLocale(text);
    show();
    onChange(found ? found.tag : text);
  });
  // Picking from the list or leaving the field writes the tag as the list has it.
  input.addEventListener('change', () => {
    const found = findLocale(input.value);
    if (found && input.value !== found.tag) input.value = found.tag;
    show();
  });
  loadLocales().then(show, () => {});
  fillList();
  show();
  return row;
}
