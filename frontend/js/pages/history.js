// History: every result the service has kept, newest first, read from the
// result folders on disk (batches, single validations, watch-folder runs),
// with search, paging and removal; and one result with its files and its
// result table (#/history/{id}).
import { h, replace, badge, formatDateTime, pluralize, uid } from '../dom.js';
import { endpoints, get, del, sleep } from '../api.js';
import { messageBox, showError, showMessages, pageHeader, sectionCard, definitionList, progressView } from '../ui.js';
import { resultView, downloadLinks } from '../result_view.js';
import { navigate, currentGeneration } from '../router.js';

const PAGE_SIZE = 25;
const ORIGINS = [
  ['', 'Everything but rule samples'],
  ['batch', 'Batches'],
  ['single', 'Single validations'],
  ['watch_folder', 'Watch-folder runs'],
  ['sample', 'Rule samples'],
  ['all', 'Everything'],
];

// The list's search, kept while the user visits a result and comes back.
const listState = { q: '', origin: '', offset: 0 };

export async function render(main, params) {
  if (params[0]) return renderResult(main, params[0]);
  return renderList(main);
}

export function originWords(origin) {
  const kind = origin?.kind;
  if (kind === 'watch_folder') {
    const name = origin.watch_folder_name ? `“${origin.watch_folder_name}”` : `#${origin.watch_folder_id ?? '?'}`;
    const how = origin.trigger === 'schedule' ? ', scheduled' : origin.trigger === 'manual' ? ', started by hand' : '';
    return `Watch folder ${name}${how}`;
  }
  if (kind === 'single') return 'Single validation';
  if (kind === 'sample') return 'Rule sample';
  return 'Batch';
}

const STATES = {
  running: ['Running', 'warn'],
  finished: ['Finished', 'good'],
  failed: ['Failed', 'bad'],
  interrupted: ['Interrupted', 'bad'],
  incomplete: ['No results', 'neutral'],
};

export function stateBadge(state) {
  const [words, kind] = STATES[state] || [String(state), 'neutral'];
  return badge(words, kind);
}

function countBadges(counts) {
  if (!counts || typeof counts !== 'object') return null;
  const entries = Object.entries(counts);
  if (!entries.length) return null;
  return h('span', { class: 'count-badges' }, entries.map(([value, n]) => {
    const kind = ['Success', 'Pass'].includes(value) ? 'good' : ['Error', 'Fail'].includes(value) ? 'bad'
      : ['Warn', 'Scanned PDF'].includes(value) ? 'warn' : 'neutral';
    return h('span', { class: 'count-badge' }, badge(value, kind), ` ${n}`);
  }));
}

function inputWords(files) {
  if (!Array.isArray(files) || !files.length) return null;
  const shown = files.slice(0, 3).join(', ');
  return files.length > 3 ? `${shown} and ${files.length - 3} more` : shown;
}

function documentsWords(item) {
  if (item.state === 'running' && item.progress?.total) {
    return `${item.progress.processed ?? 0} of ${pluralize(item.progress.total, 'document')} checked`;
  }
  return typeof item.documents === 'number' ? pluralize(item.documents, 'document') : null;
}

async function renderList(main, notice = null) {
  const generation = currentGeneration();
  const box = messageBox();
  const searchId = uid('history-search');
  const search = h('input', { type: 'search', id: searchId, value: listState.q, placeholder: 'A file name, watch folder or rule set' });
  const originId = uid('history-origin');
  const origin = h('select', { id: originId }, ORIGINS.map(([value, label]) => h('option', { value, selected: value === listState.origin }, label)));
  const body = h('div', { 'aria-live': 'polite' }, h('p', { class: 'muted' }, 'Reading the result folders…'));
  const form = h('form', { class: 'history-search', role: 'search' },
    h('div', { class: 'toolbar-field grow' }, h('label', { htmlFor: searchId }, 'Search'), search),
    h('div', { class: 'toolbar-field' }, h('label', { htmlFor: originId }, 'Show'), origin),
    h('button', { type: 'submit', class: 'secondary' }, 'Search'));
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    listState.q = search.value.trim();
    listState.offset = 0;
    load();
  });
  origin.addEventListener('change', () => {
    listState.origin = origin.value;
    listState.offset = 0;
    load();
  });
  replace(main,
    pageHeader('History', 'Every batch, single validation and watch-folder run whose results are kept on this computer, newest first.'),
    box, sectionCard('Find a result', form), body);
  const note = notice || (history.state && history.state.notice);
  if (note) {
    showMessages(box, note, 'success');
    history.replaceState({}, '');
  }

  async function load() {
    let answer;
    try {
      answer = await get(endpoints.results({ q: listState.q, origin: listState.origin, offset: listState.offset, limit: PAGE_SIZE }));
    } catch (error) {
      if (generation !== currentGeneration()) return;
      replace(body);
      showError(box, error);
      return;
    }
    if (generation !== currentGeneration()) return;
    drawList(answer);
  }

  function drawList(answer) {
    const items = Array.isArray(answer.results) ? answer.results : [];
    if (!items.length) {
      replace(body, sectionCard(listState.q ? 'Nothing found' : 'No results yet',
        h('p', {}, listState.q
          ? `No kept result matches “${listState.q}”.`
          : 'Results appear here once a batch, a validation with a rule set or a watch-folder run has ended.'),
        h('p', {}, h('a', { href: '#/batch' }, 'Run a batch'))));
      return;
    }
    const first = answer.offset + 1;
    const last = answer.offset + items.length;
    const pager = h('div', { class: 'pager' },
      h('p', { class: 'result-count' }, answer.total === 1 ? 'One result.' : `${first}–${last} of ${answer.total} results.`),
      answer.total > items.length ? [
        pageButton('Newer', answer.offset > 0, Math.max(0, answer.offset - PAGE_SIZE)),
        pageButton('Older', last < answer.total, answer.offset + PAGE_SIZE)] : null);
    replace(body, h('ul', { class: 'history-list' }, items.map((item) => historyItem(item))), pager);
  }

  function pageButton(label, enabled, offset) {
    const b = h('button', { type: 'button', class: 'secondary small', disabled: !enabled }, label);
    b.addEventListener('click', () => {
      listState.offset = offset;
      load();
      main.querySelector('h1')?.scrollIntoView({ block: 'start' });
    });
    return b;
  }

  function historyItem(item) {
    const titleId = uid('history-item');
    const itemBox = messageBox();
    const when = formatDateTime(item.time, { utc: true });
    const remove = h('button', { type: 'button', class: 'danger small', 'aria-describedby': titleId,
      disabled: item.state === 'running' }, 'Delete');
    remove.addEventListener('click', async () => {
      if (!window.confirm(`Delete the results of ${originWords(item.origin).toLowerCase()} of ${when}? ` +
        'Its folder and every result file in it are removed from this computer.')) return;
      try {
        await del(endpoints.result(item.id));
        showMessages(box, `Deleted the results of ${when}.`, 'success');
        load();
      } catch (error) {
        showError(itemBox, error);
      }
    });
    return h('li', { class: 'history-item' },
      h('div', { class: 'history-main' },
        h('h2', { id: titleId }, h('a', { href: `#/history/${item.id}` }, `${originWords(item.origin)} · ${when}`)),
        h('p', { class: 'muted' }, [item.rules ? `Rules: ${item.rules}` : null, inputWords(item.input_files)].filter(Boolean).join(' · ') || '\u00a0')),
      h('div', { class: 'history-counts' },
        stateBadge(item.state), ' ', documentsWords(item) ? h('span', {}, documentsWords(item)) : null,
        countBadges(item.outcomes), countBadges(item.verdicts)),
      h('div', { class: 'row-actions tight' },
        h('a', { class: 'button secondary small', href: `#/history/${item.id}`, 'aria-describedby': titleId }, 'Open'),
        remove),
      itemBox);
  }

  load();
}

// One result: what it was, its files, its table.
async function renderResult(main, id) {
  const generation = currentGeneration();
  const box = messageBox();
  const back = h('a', { class: 'button secondary', href: '#/history' }, 'Back to the history');
  replace(main, pageHeader('Result', null, back), box, h('p', { class: 'muted' }, 'Loading…'));
  let item;
  try {
    item = await get(endpoints.result(id));
  } catch (error) {
    if (generation !== currentGeneration()) return;
    replace(main, pageHeader('Result', null, back), box);
    showError(box, error.status === 404
      ? new Error('There is no such result: it may have been deleted, or its folder moved.') : error);
    return;
  }
  if (generation !== currentGeneration()) return;
  // A batch still running here: its progress until it ends.
  if (item.state === 'running') {
    const progress = progressView('Batch progress');
    replace(main, pageHeader(`${originWords(item.origin)} · ${formatDateTime(item.time, { utc: true })}`, null, back),
      sectionCard('Still running', progress));
    while (item.state === 'running' && generation === currentGeneration()) {
      progress.update(item.progress?.percent ?? null, documentsWords(item) || 'Starting…');
      await sleep(1000);
      try {
        item = await get(endpoints.result(id));
      } catch {
        break;
      }
    }
    if (generation !== currentGeneration()) return;
  }
  drawResult(main, item, back, box);
}

function drawResult(main, item, back, box) {
  const when = formatDateTime(item.time, { utc: true });
  const remove = h('button', { type: 'button', class: 'danger' }, 'Delete these results');
  remove.addEventListener('click', async () => {
    if (!window.confirm(`Delete the results of ${when}? Its folder and every result file in it are removed from this computer.`)) return;
    try {
      await del(endpoints.result(item.id));
      navigate('#/history', { notice: `Deleted the results of ${when}.` });
    } catch (error) {
      showError(box, error);
    }
  });
  const problems = [];
  if (item.state === 'interrupted') problems.push('The service stopped before this batch ended; the files it had written are kept.');
  if (item.state === 'failed') problems.push(`The batch failed: ${item.error || 'no reason given'}.`);
  const facts = definitionList([
    ['Started by', originWords(item.origin)],
    ['Rules', item.rules],
    ['When', when],
    item.finished_at ? ['Finished', formatDateTime(item.finished_at, { utc: true })] : null,
    ['State', stateBadge(item.state)],
    ['Documents', typeof item.documents === 'number' ? String(item.documents) : null],
    ['Outcomes', countBadges(item.outcomes)],
    item.verdicts ? ['Verdicts', countBadges(item.verdicts)] : null,
    ['Input files', inputWords(item.input_files)],
    ['Folder', item.path ? h('code', {}, item.path) : null],
  ]);
  replace(main,
    pageHeader(`${originWords(item.origin)} · ${when}`, null, back, remove),
    box,
    problems.length ? h('p', { class: 'message message-error' }, problems.join(' ')) : null,
    sectionCard('About this result', facts),
    sectionCard('Result files', downloadLinks(item.id, item.files)),
    sectionCard('Documents', item.files?.some((f) => f.kind === 'json') ? resultView(item.id)
      : h('p', { class: 'muted' }, 'This result has no report, so there is no table to show.')));
}
