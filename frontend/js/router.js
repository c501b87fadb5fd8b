// The pages of the single-page frontend, chosen by the location's hash:
// #/validate, #/rulesets, #/rulesets/new, #/rulesets/{id}, #/batch,
// #/history, #/history/{id}, #/watch-folders, #/watch-folders/new,
// #/watch-folders/{id}, #/users, #/support.
import { h, replace } from './dom.js';

const pages = new Map();
const titles = new Map();
let main = null;
let generation = 0;

export function addPage(name, title, module) {
  pages.set(name, module);
  titles.set(name, title);
}

function parse(hash) {
  const parts = hash.replace(/^#\/?/, '').split('/').filter(Boolean).map(decodeURIComponent);
  return { name: parts[0] || 'validate', params: parts.slice(1) };
}

// Goes to `hash`, carrying `state` (such as a notice to show) in the history.
export function navigate(hash, state = {}) {
  history.pushState(state, '', hash);
  show();
}

export function currentGeneration() {
  return generation;
}

async function show() {
  const hash = window.location.hash;
  // Links inside the page (the skip link) are not pages.
  if (hash && !hash.startsWith('#/')) return;
  const { name, params } = parse(hash);
  generation += 1;
  for (const link of document.querySelectorAll('nav a[data-page]')) {
    if (link.dataset.page === name) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
  const page = pages.get(name);
  if (!page) {
    document.title = 'Page not found · Norvex';
    replace(main, h('h1', { tabindex: '-1' }, 'Page not found'),
      h('p', {}, 'There is no such page. ', h('a', { href: '#/validate' }, 'Validate a PDF'), ' instead.'));
    main.querySelector('h1').focus();
    return;
  }
  document.title = `${titles.get(name)} · Norvex PDF Validator`;
  const rendering = page.render(main, params);
  // After a move between pages, start reading at the new heading; on the
  // first load keep the browser's own start (the skip link comes first).
  const heading = main.querySelector('h1');
  if (generation > 1 && heading && !main.contains(document.activeElement)) heading.focus({ preventScroll: true });
  window.scrollTo(0, 0);
  await rendering;
}

export function start(mainElement) {
  main = mainElement;
  // A link to another hash fires both events; draw the page once.
  let pending = false;
  const queueShow = () => {
    if (pending) return;
    pending = true;
    setTimeout(() => { pending = false; show(); }, 0);
  };
  window.addEventListener('hashchange', queueShow);
  window.addEventListener('popstate', queueShow);
  // A file dropped outside a drop zone would make the browser leave the page.
  window.addEventListener('dragover', (e) => e.preventDefault());
  window.addEventListener('drop', (e) => e.preventDefault());
  show();
}
