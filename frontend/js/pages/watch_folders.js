// Watch folders: the list with status (the next scheduled time, the latest
// run or refusal), create and edit (the input folder checked as it is typed),
// switch on and off, run now with the task's progress, the run history with
// refused runs and a link to each run's results, delete.
import { h, replace, field, setFieldError, badge, resultBadge, formatDateTime, pluralize } from '../dom.js';
import { endpoints, get, post, put, del, sleep } from '../api.js';
import { messageBox, showError, showMessages, hideMessages, placeError, pageHeader, sectionCard, progressView } from '../ui.js';
import { loadRulesets, rulesetOptions } from '../rulesets_store.js';
import { navigate, currentGeneration } from '../router.js';

// A path the service takes as absolute: "/..." on Linux and macOS; "C:\...",
// "\\server\share" or "\..." on Windows.
export function looksAbsolute(path) {
  return /^[/\\]/.test(path) || /^[A-Za-z]:[/\\]/.test(path);
}

// Checks a run-times text ("08:00, 17:30"). Answers {times, error}: the
// entries written as HH:MM, or the first problem in words.
export function parseScheduleTimes(text) {
  const entries = text.split(',').map((s) => s.trim()).filter(Boolean);
  const times = [];
  for (const entry of entries) {
    const m = /^(\d{1,2}):(\d{2})$/.exec(entry);
    if (!m) return { times: [], error: `“${entry}” is not a time: write hours and minutes as HH:MM, such as 08:30.` };
    const hour = Number(m[1]);
    const minute = Number(m[2]);
    if (hour > 23) return { times: [], error: `“${entry}”: the hour must be from 00 to 23.` };
    if (minute > 59) return { times: [], error: `“${entry}”: the minutes must be from 00 to 59.` };
    const time = `${String(hour).padStart(2, '0')}:${m[2]}`;
    if (!times.includes(time)) times.push(time);
  }
  return { times, error: null };
}

// Runs in progress, by watch folder id, kept across page visits.
const runs = new Map();

export async function render(main, params) {
  if (params[0] === 'new') return renderForm(main, null);
  if (params[0]) return renderForm(main, params[0]);
  return renderList(main);
}

async function renderList(main, notice = null) {
  const box = messageBox();
  const body = h('div', {}, h('p', { class: 'muted' }, 'Loading the watch folders…'));
  replace(main,
    pageHeader('Watch folders',
      'A watch folder checks every PDF file in an input folder with a stored rule set, when you ask or at daily times, and writes each run’s results into a new folder under its output folder.',
      h('a', { class: 'button primary', href: '#/watch-folders/new' }, 'New watch folder')),
    box, body);
  const note = notice || (history.state && history.state.notice);
  if (note) {
    showMessages(box, note, 'success');
    history.replaceState({}, '');
  }
  let folders;
  let loaded;
  try {
    [folders, loaded] = await Promise.all([get(endpoints.watchFolders), loadRulesets()]);
  } catch (error) {
    replace(body);
    showError(box, error);
    return;
  }
  if (!folders.length) {
    replace(body, sectionCard('No watch folders yet',
      h('p', {}, 'Add a watch folder to check the PDF files of a folder with one click or every day at set times.'),
      h('a', { class: 'button primary', href: '#/watch-folders/new' }, 'Add a watch folder')));
    return;
  }
  const names = loaded.error ? null : new Map(loaded.rulesets.map((r) => [r.id, r.name]));
  replace(body, folders.map((wf) => folderCard(main, wf, names)));
}

// "; 3 files already checked, 1 file not ready (left for the next run)", or "".
function leftWords(left) {
  if (!left) return '';
  const parts = [];
  if (left.skipped) parts.push(`${pluralize(left.skipped, 'file')} already checked`);
  if (left.notReady) parts.push(`${pluralize(left.notReady, 'file')} not ready (left for the next run)`);
  if (left.failed) parts.push(`${pluralize(left.failed, 'file')} could not be read (see the log)`);
  return parts.length ? `; ${parts.join(', ')}` : '';
}

function scheduleWords(wf) {
  if (!wf.schedule_times || !wf.schedule_times.trim()) return 'Runs only when you click Run now';
  return wf.enabled ? `Runs daily at ${wf.schedule_times}` : `Daily at ${wf.schedule_times}, switched off`;
}

function folderCard(main, wf, rulesetNames) {
  const headingId = `wf-${wf.id}-title`;
  const box = messageBox();
  const runArea = h('div', { class: 'run-area', 'aria-live': 'polite' });
  const historyArea = h('div', {});
  const rulesetName = rulesetNames ? rulesetNames.get(wf.ruleset_id) : `Rule set #${wf.ruleset_id}`;

  const runButton = h('button', { type: 'button', class: 'primary small' }, 'Run now');
  runButton.setAttribute('aria-describedby', headingId);
  runButton.addEventListener('click', async () => {
    hideMessages(box);
    runButton.disabled = true;
    try {
      const answer = await post(endpoints.runWatchFolder(wf.id));
      const run = {
        taskId: answer.task_id, message: answer.message, filesCount: answer.files_count, status: null, error: null,
        // A folder with file settings says what it left out; with nothing new it starts no task.
        left: 'files_skipped' in answer
          ? { skipped: answer.files_skipped, notReady: answer.files_not_ready, failed: answer.files_failed ?? 0 }
          : null,
        done: answer.task_id === null,
      };
      runs.set(wf.id, run);
      run.jobRunId = answer.job_run_id;
      drawRun();
      if (!run.done) await followRun(run, drawRun);
      drawHistory(true);
      refreshFacts();
    } catch (error) {
      showError(box, error);
      // A refused run is in the history now: show it there and in the facts.
      if (historyOpen) drawHistory(true);
      refreshFacts();
    } finally {
      runButton.disabled = false;
    }
  });

  function drawRun() {
    const run = runs.get(wf.id);
    if (!run) return;
    const progress = progressView(`Run of ${wf.name}`);
    const result = run.status?.result || {};
    const items = [progress];
    if (run.taskId === null) {
      progress.update(100, `Nothing new to check${leftWords(run.left)}.`);
    } else if (run.error) {
      progress.update(0, run.error);
    } else if (!run.status || run.status.status === 'PROGRESS' || run.status.status === 'REVOKED') {
      const total = Number(result.total) || 0;
      const processed = Number(result.processed) || 0;
      progress.update(result.percent ?? 0, total
        ? `${run.message}: document ${Math.min(processed + 1, total)} of ${total}${result.current_file ? `: ${result.current_file}` : ''}`
        : `${run.message}…`);
    } else if (run.status.status === 'SUCCESS') {
      progress.update(100, `Finished: ${pluralize(Number(result.processed) || 0, 'document')} checked${leftWords(run.left)}.`);
      items.push(h('p', { class: 'hint' }, 'The results are in a new folder under ', h('code', {}, wf.output_path), '.',
        run.resultId ? [' ', h('a', { href: `#/history/${run.resultId}` }, 'Open the results')] : null));
    } else {
      progress.update(0, `The run failed${run.status.error ? `: ${run.status.error}` : '.'}`);
    }
    replace(runArea, items);
  }

  const editLink = h('a', { class: 'button secondary small', href: `#/watch-folders/${wf.id}`, 'aria-describedby': headingId }, 'Edit');
  const toggle = h('button', { type: 'button', class: 'secondary small', 'aria-describedby': headingId }, wf.enabled ? 'Switch schedule off' : 'Switch schedule on');
  toggle.addEventListener('click', async () => {
    try {
      const updated = await post(endpoints.toggleWatchFolder(wf.id));
      renderList(main, `The daily runs of “${updated.name}” are now switched ${updated.enabled ? 'on' : 'off'}.`);
    } catch (error) {
      showError(box, error);
    }
  });
  const historyButton = h('button', { type: 'button', class: 'secondary small', 'aria-expanded': 'false', 'aria-describedby': headingId }, 'Run history');
  let historyOpen = false;
  historyButton.addEventListener('click', () => {
    historyOpen = !historyOpen;
    historyButton.setAttribute('aria-expanded', String(historyOpen));
    drawHistory(historyOpen);
  });
  async function drawHistory(open) {
    if (!open) {
      replace(historyArea);
      return;
    }
    historyOpen = true;
    historyButton.setAttribute('aria-expanded', 'true');
    if (!historyArea.firstChild) replace(historyArea, h('p', { class: 'muted' }, 'Loading the run history…'));
    try {
      const list = await get(endpoints.watchFolderHistory(wf.id, 20));
      const run = runs.get(wf.id);
      const entry = run && list.find((e) => e.kind === 'run' && e.run.id === run.jobRunId);
      if (entry && entry.result_available && !run.resultId) {
        run.resultId = entry.result_id;
        drawRun();
      }
      replace(historyArea, historyTable(list));
    } catch (error) {
      replace(historyArea);
      showError(box, error);
    }
  }
  const remove = h('button', { type: 'button', class: 'danger small', 'aria-describedby': headingId }, 'Delete');
  remove.addEventListener('click', async () => {
    if (!window.confirm(`Delete the watch folder “${wf.name}”? Its files and results stay on disk; its daily runs stop.`)) return;
    try {
      await del(endpoints.watchFolder(wf.id));
      renderList(main, `Deleted “${wf.name}”.`);
    } catch (error) {
      showError(box, error);
    }
  });

  let facts = folderFacts(wf, rulesetName, null);
  // A run sets the folder's last run: show it once the run is done. The
  // status adds the next scheduled time and the latest run or refusal.
  const refreshFacts = async () => {
    try {
      const [fresh, status] = await Promise.all([get(endpoints.watchFolder(wf.id)), get(endpoints.watchFolderStatus(wf.id))]);
      const next = folderFacts(fresh, rulesetName, status);
      facts.replaceWith(next);
      facts = next;
    } catch {
      // The card keeps what it showed.
    }
  };
  refreshFacts();
  const card = h('section', { class: 'card watch-folder', 'aria-labelledby': headingId },
    h('div', { class: 'card-head' },
      h('h2', { id: headingId }, wf.name),
      wf.enabled ? badge('Schedule on', 'good') : badge('Schedule off', 'neutral')),
    facts,
    h('div', { class: 'row-actions' }, runButton, editLink, toggle, historyButton, remove),
    box, runArea, historyArea);
  if (runs.has(wf.id)) {
    drawRun();
    const run = runs.get(wf.id);
    if (!run.done) {
      followRun(run, drawRun).then(() => {
        if (card.isConnected) {
          drawHistory(true);
          refreshFacts();
        }
      });
    }
  }
  return card;
}

const TRIGGER_WORDS = { schedule: 'scheduled', manual: 'started by hand' };

// The latest history entry in words: a run's outcome or a refusal's reason.
function latestWords(entry) {
  if (!entry) return 'No runs yet';
  const when = formatDateTime(entry.at, { utc: true });
  const who = TRIGGER_WORDS[entry.trigger] ? `, ${TRIGGER_WORDS[entry.trigger]}` : '';
  if (entry.kind === 'refused') {
    return h('span', {}, badge('Refused', 'bad'), ` ${entry.reason} (${when}${who})`);
  }
  return h('span', {}, runBadge(entry.run.status), ` ${when}${who}`,
    entry.result_available ? [' · ', h('a', { href: `#/history/${entry.result_id}` }, 'Open the results')] : null);
}

function folderFacts(wf, rulesetName, status) {
  const input = status?.input_folder;
  const inputProblem = input && (input.problem || input.warning);
  return h('dl', { class: 'facts' },
    h('dt', {}, 'Input folder'), h('dd', {}, h('code', {}, wf.input_path),
      inputProblem ? h('span', { class: input.problem ? 'bad-text' : 'warn-text' }, ` ${inputProblem}.`) : null),
    h('dt', {}, 'Output folder'), h('dd', {}, h('code', {}, wf.output_path)),
    h('dt', {}, 'Rule set'), h('dd', {}, rulesetName ?? h('span', { class: 'bad-text' }, `Rule set #${wf.ruleset_id} no longer exists: edit the folder to pick another`)),
    h('dt', {}, 'Schedule'), h('dd', {}, scheduleWords(wf)),
    status ? [h('dt', {}, 'Next run'), h('dd', {}, status.next_run ? formatDateTime(status.next_run, { utc: true }) : 'None scheduled')] : null,
    h('dt', {}, 'Last run'), h('dd', {}, wf.last_run ? formatDateTime(wf.last_run, { utc: true }) : 'Never'),
    status ? [h('dt', {}, 'Latest'), h('dd', { class: 'latest-run' }, latestWords(status.latest))] : null,
    h('dt', {}, 'Files reported by the agent'), h('dd', {}, String(wf.files_processed_total ?? 0)));
}

// Polls the task status view until the run's batch ends.
async function followRun(run, draw) {
  if (run.following) return run.following;
  run.following = (async () => {
    let failures = 0;
    while (!run.done) {
      try {
        run.status = await get(endpoints.watchTask(run.taskId));
        failures = 0;
        if (run.status.status === 'SUCCESS' || run.status.status === 'FAILURE') run.done = true;
      } catch (error) {
        failures += 1;
        if (failures >= 5 || error.status === 404) {
          run.error = error.messages ? error.messages.join(' ') : String(error);
          run.done = true;
        }
      }
      draw();
      if (!run.done) await sleep(500);
    }
  })();
  return run.following;
}

const RUN_STATUS = {
  running: ['Running', 'warn'], success: ['Success', 'good'], partial: ['Some files failed', 'warn'], failed: ['Failed', 'bad'],
};

function runBadge(status) {
  const [words, kind] = RUN_STATUS[status] || [String(status), 'neutral'];
  return badge(words, kind);
}

// A run's verdict counts (runs whose rules ask for verdicts have them).
function verdictCounts(v) {
  if (!v || typeof v !== 'object') return h('span', { class: 'muted' }, '—');
  return h('span', { class: 'verdict-counts' },
    [['Pass', v.pass], ['Warn', v.warn], ['Fail', v.fail]].map(([name, n]) => h('span', {
      'aria-label': `${n} ${name}`,
    }, resultBadge(name), ` ${n ?? 0}`)));
}

// The counts of runs of a folder with settings for unattended runs, after
// the run's own: [heading, member, what it counts].
const LEFT_COLUMNS = [['Skipped', 'files_skipped', 'Already checked'],
  ['Not ready', 'files_not_ready', 'Still being written: left for the next run'],
  ['Duplicates', 'files_duplicate', 'Checked and reported as duplicates']];

// The runs and refused runs of a folder, newest first.
function historyTable(list) {
  if (!list.length) return h('p', { class: 'muted' }, 'No runs yet.');
  const withVerdicts = list.some((e) => e.run?.verdicts);
  const left = list.some((e) => e.run && 'files_skipped' in e.run) ? LEFT_COLUMNS : [];
  const headings = ['Started', 'By', 'Finished', 'Status', 'Found', 'Processed', 'Succeeded', 'Failed',
    ...left.map(([t]) => t), ...(withVerdicts ? ['Verdicts'] : []), 'Computer', 'Problem', 'Results'];
  const titles = new Map(left.map(([t, , title]) => [t, title]));
  const count = (n) => h('td', {}, n === undefined ? '—' : String(n));
  return h('div', { class: 'table-scroll', tabindex: '0', role: 'region', 'aria-label': 'Run history' },
    h('table', { class: 'data compact run-history' },
      h('caption', {}, 'The 20 latest runs, newest first, with the runs that were refused'),
      h('thead', {}, h('tr', {}, headings.map((t) => h('th', { scope: 'col', title: titles.get(t) || null }, t)))),
      h('tbody', {}, list.map((e) => {
        const by = h('td', {}, e.trigger === 'schedule' ? 'Schedule' : e.trigger === 'manual' ? 'By hand' : '—');
        if (e.kind === 'refused') {
          return h('tr', { class: 'refused' },
            h('td', {}, formatDateTime(e.at, { utc: true })), by, h('td', {}, '—'),
            h('td', {}, badge('Refused', 'bad')),
            count(), count(), count(), count(), left.map(() => count()), withVerdicts ? h('td', {}, '—') : null,
            h('td', {}, '—'), h('td', {}, e.reason || ''), h('td', {}, '—'));
        }
        const r = e.run;
        const results = e.result_available
          ? h('td', {}, h('div', { class: 'row-actions tight' },
            h('a', { href: `#/history/${e.result_id}` }, 'Open'),
            h('a', { href: endpoints.resultFile(e.result_id, 'zip'), download: '' }, 'ZIP')))
          : h('td', {}, h('span', { class: 'muted' }, r.status === 'running' ? 'Not yet' : '—'));
        return h('tr', {},
          h('td', {}, formatDateTime(e.at, { utc: true })), by,
          h('td', {}, formatDateTime(r.completed_at)),
          h('td', {}, runBadge(r.status)),
          count(r.files_found), count(r.files_processed), count(r.files_succeeded), count(r.files_failed),
          left.map(([, key]) => count(r[key])),
          withVerdicts ? h('td', {}, verdictCounts(r.verdicts)) : null,
          h('td', {}, r.pc_name || '—'),
          h('td', {}, r.error_message || ''),
          results);
      }))));
}

// The file settings of a folder that has none: a run reads every PDF file
// directly in the input folder, every time.
const NO_SETTINGS = {
  only_new_files: false, wait_for_writes: false, include_subfolders: false, subfolder_depth: 1,
  report_duplicates: false, quiet_seconds: 10, max_subfolder_depth: 20, remembered_contents: 0,
};
const SETTING_KEYS = ['only_new_files', 'wait_for_writes', 'include_subfolders', 'subfolder_depth', 'report_duplicates'];

// The "Unattended runs" part of the folder form: its card, the depth's row,
// the values chosen and the depth's problem in words ('' when none).
function settingsSection(id, settings) {
  const check = (key, label, hint) => {
    const input = h('input', { type: 'checkbox', checked: Boolean(settings[key]), id: `wf-${key}` });
    const hintId = `wf-${key}-hint`;
    input.setAttribute('aria-describedby', hintId);
    return { input, row: h('div', { class: 'setting' },
      h('div', { class: 'check-row' }, input, h('label', { htmlFor: input.id }, label)),
      h('p', { class: 'hint', id: hintId }, hint)) };
  };
  const onlyNew = check('only_new_files', 'Check only new or changed files',
    'Every file is checked once: a file already checked, also after it was renamed or moved, is skipped and counted as skipped in the run history.');
  const wait = check('wait_for_writes', 'Leave files that are still being written for the next run',
    `A file changed in the last ${settings.quiet_seconds} seconds, or held open by another program (a scanner still writing it), waits for the next run and is counted as not ready.`);
  const sub = check('include_subfolders', 'Include subfolders',
    'Links that lead out of the input folder are never followed.');
  const depth = h('input', { type: 'number', min: '1', max: String(settings.max_subfolder_depth), step: '1', value: String(settings.subfolder_depth), class: 'narrow', id: 'wf-subfolder_depth' });
  const depthRow = field('Levels of subfolders', depth, { hint: `1 takes the folders directly inside the input folder; at most ${settings.max_subfolder_depth}.` });
  depthRow.classList.add('setting-detail');
  depth.addEventListener('input', () => setFieldError(depthRow, ''));
  const syncDepth = () => { depthRow.hidden = !sub.input.checked; };
  sub.input.addEventListener('change', syncDepth);
  syncDepth();
  const dup = check('report_duplicates', 'Report duplicates',
    'A document with the same content as another, in the same run or checked before, gets a “Duplicate Of” column naming the first file and its run. To compare fields as well, name them in the rule set’s duplicate_key, such as ["invoice_number", "supplier"].');

  const parts = [onlyNew.row, wait.row, sub.row, depthRow, dup.row];
  if (id !== null) {
    const memoryBox = messageBox();
    const memoryWords = h('p', { class: 'hint' }, `This folder remembers ${pluralize(settings.remembered_contents, 'checked file')}.`);
    const forget = h('button', { type: 'button', class: 'secondary small', disabled: !settings.remembered_contents }, 'Check everything again');
    forget.addEventListener('click', async () => {
      if (!window.confirm('Forget every file this folder has checked? Its next run checks every file again, and duplicates are looked for only among the files checked from then on.')) return;
      hideMessages(memoryBox);
      forget.disabled = true;
      try {
        const answer = await del(endpoints.watchFolderMemory(id));
        memoryWords.textContent = `Forgot ${pluralize(answer.forgotten_contents, 'checked file')}: the next run checks every file again.`;
      } catch (error) {
        showError(memoryBox, error);
        forget.disabled = false;
      }
    });
    parts.push(h('div', { class: 'check-row' }, forget, memoryWords), memoryBox);
  }
  const card = sectionCard('Unattended runs',
    h('p', { class: 'hint' }, 'For a folder that runs every day on its own. Without these settings every run checks every PDF file directly in the input folder.'),
    ...parts);
  return {
    card,
    depthRow,
    values: () => ({
      only_new_files: onlyNew.input.checked,
      wait_for_writes: wait.input.checked,
      include_subfolders: sub.input.checked,
      subfolder_depth: Number(depth.value),
      report_duplicates: dup.input.checked,
    }),
    // The levels of subfolders a run would take, as chosen now: 0 without.
    levels: () => {
      const n = Number(depth.value);
      return sub.input.checked && Number.isInteger(n) && n >= 1 && n <= settings.max_subfolder_depth ? n : 0;
    },
    onLevelsChange: (listener) => {
      sub.input.addEventListener('change', listener);
      depth.addEventListener('input', listener);
    },
    depthError: () => {
      if (!sub.input.checked) return '';
      const n = Number(depth.value);
      return Number.isInteger(n) && n >= 1 && n <= settings.max_subfolder_depth ? '' : `Enter a whole number from 1 to ${settings.max_subfolder_depth}.`;
    },
  };
}

async function renderForm(main, id) {
  const generation = currentGeneration();
  const box = messageBox();
  let wf = { name: '', input_path: '', output_path: '', ruleset_id: null, schedule_times: '', enabled: true };
  replace(main, pageHeader(id === null ? 'New watch folder' : 'Edit watch folder'), h('p', { class: 'muted' }, 'Loading…'));
  let rulesets;
  let settings = NO_SETTINGS;
  try {
    const [loaded, found, stored] = await Promise.all([loadRulesets(), id === null ? null : get(endpoints.watchFolder(id)),
      id === null ? null : get(endpoints.watchFolderIntake(id))]);
    if (loaded.error) throw loaded.error;
    rulesets = loaded.rulesets;
    if (found) wf = found;
    if (stored) settings = stored;
  } catch (error) {
    if (generation !== currentGeneration()) return;
    replace(main, pageHeader(id === null ? 'New watch folder' : 'Edit watch folder'), box,
      h('a', { href: '#/watch-folders' }, 'Back to the watch folders'));
    showError(box, error);
    return;
  }
  if (generation !== currentGeneration()) return;

  const name = h('input', { type: 'text', value: wf.name, required: true });
  const input = h('input', { type: 'text', value: wf.input_path, required: true, class: 'code', placeholder: '/home/me/incoming' });
  const output = h('input', { type: 'text', value: wf.output_path, required: true, class: 'code', placeholder: '/home/me/checked' });
  const ruleset = h('select', { required: true });
  const times = h('input', { type: 'text', value: wf.schedule_times ?? '', placeholder: '08:00, 17:30', inputmode: 'numeric' });
  const enabled = h('input', { type: 'checkbox', checked: Boolean(wf.enabled), id: 'wf-enabled' });

  const rows = {
    name: field('Name', name),
    input_path: field('Input folder', input, { hint: 'The full path of the folder whose PDF files are checked, such as /home/me/incoming or C:\\Incoming.' }),
    output_path: field('Output folder', output, { hint: 'The full path under which every run makes a new folder for its results.' }),
    ruleset_id: field('Rule set', ruleset),
    schedule_times: field('Daily run times', times, { hint: '24-hour times separated by commas, such as 08:00, 17:30. Leave empty to run only when you click Run now.' }),
  };
  if (!rulesets.length) {
    ruleset.append(h('option', { value: '' }, 'No rule sets stored yet'));
    ruleset.disabled = true;
    setFieldError(rows.ruleset_id, 'A watch folder needs a rule set.');
    rows.ruleset_id.append(h('a', { href: '#/rulesets/new' }, 'Create a rule set first'));
  } else {
    if (wf.ruleset_id === null) ruleset.append(h('option', { value: '' }, 'Choose a rule set'));
    ruleset.append(...rulesetOptions(h, rulesets, wf.ruleset_id));
    if (wf.ruleset_id !== null && !rulesets.some((r) => r.id === wf.ruleset_id)) {
      ruleset.append(h('option', { value: String(wf.ruleset_id), selected: true }, `Rule set #${wf.ruleset_id} (deleted)`));
    }
  }
  times.addEventListener('input', () => setFieldError(rows.schedule_times, parseScheduleTimes(times.value).error || ''));
  const unattended = settingsSection(id, settings);

  // The input folder is checked as it is typed: a folder that a run would not
  // find (missing, a file, unreadable) or that holds no PDF file yet is named
  // at once. It does not stop the save: the folder may be made later.
  const inputNote = h('p', { class: 'hint warn', role: 'status', hidden: true });
  rows.input_path.append(inputNote);
  let inputCheck = 0;
  let inputTimer = null;
  const checkInput = async () => {
    const path = input.value.trim();
    const mine = ++inputCheck;
    if (!path || !looksAbsolute(path)) {
      inputNote.hidden = true;
      return;
    }
    try {
      const levels = unattended.levels();
      const found = await post(endpoints.checkInputFolder, { json: levels ? { path, subfolder_depth: levels } : { path } });
      if (mine !== inputCheck || !inputNote.isConnected) return;
      const words = found.problem || found.warning
        || `Found: ${found.pdf_files === 1 ? 'one PDF file' : `${found.pdf_files} PDF files`} to check.`;
      inputNote.textContent = `${words}${/[.:]$/.test(words) ? '' : '.'}`;
      inputNote.classList.toggle('warn', Boolean(found.problem || found.warning));
      inputNote.classList.toggle('good-text', !found.problem && !found.warning);
      inputNote.hidden = false;
    } catch {
      inputNote.hidden = true;  // the check is a help; saving says what is wrong
    }
  };
  input.addEventListener('input', () => {
    clearTimeout(inputTimer);
    inputTimer = setTimeout(checkInput, 300);
  });
  input.addEventListener('change', checkInput);
  // With subfolders, the files a run would find there count too.
  unattended.onLevelsChange(() => {
    clearTimeout(inputTimer);
    inputTimer = setTimeout(checkInput, 300);
  });
  if (wf.input_path) checkInput();

  const save = h('button', { type: 'button', class: 'primary', disabled: !rulesets.length }, id === null ? 'Create watch folder' : 'Save changes');
  let folderId = id;
  const saveBox = messageBox();
  save.addEventListener('click', async () => {
    hideMessages(saveBox);
    let firstBad = null;
    const check = (row, message) => {
      setFieldError(row, message || '');
      if (message && !firstBad) firstBad = row;
    };
    check(rows.name, name.value.trim() ? '' : 'Give the watch folder a name.');
    check(rows.input_path, !input.value.trim() ? 'Enter the input folder.' : (looksAbsolute(input.value.trim()) ? '' : 'Enter the full path, starting with / (or a drive letter such as C:\\ on Windows).'));
    check(rows.output_path, !output.value.trim() ? 'Enter the output folder.' : (looksAbsolute(output.value.trim()) ? '' : 'Enter the full path, starting with / (or a drive letter such as C:\\ on Windows).'));
    check(rows.ruleset_id, ruleset.value ? '' : 'Choose the rule set to apply.');
    const schedule = parseScheduleTimes(times.value);
    check(rows.schedule_times, schedule.error);
    check(unattended.depthRow, unattended.depthError());
    if (firstBad) {
      firstBad.control.focus();
      return;
    }
    const payload = {
      name: name.value.trim(),
      input_path: input.value.trim(),
      output_path: output.value.trim(),
      ruleset_id: Number(ruleset.value),
      schedule_times: schedule.times.length ? schedule.times.join(', ') : null,
      enabled: enabled.checked,
    };
    // Settings kept for the companion agent: sent back unchanged.
    for (const key of ['move_processed', 'processed_path', 'delete_after']) {
      if (wf[key] !== undefined) payload[key] = wf[key];
    }
    const chosen = unattended.values();
    // Stored only when they differ from what the folder has: a folder never
    // given settings keeps running as it always did.
    const settingsChanged = SETTING_KEYS.some((k) => chosen[k] !== settings[k]);
    save.disabled = true;
    let saved = null;
    try {
      saved = folderId === null ? await post(endpoints.watchFolders, { json: payload }) : await put(endpoints.watchFolder(folderId), { json: payload });
      // Saving again changes this folder, never makes a second one.
      folderId = saved.id;
      if (settingsChanged) await put(endpoints.watchFolderIntake(saved.id), { json: chosen });
      navigate('#/watch-folders', { notice: `Saved the watch folder “${saved.name}”.` });
    } catch (error) {
      if (saved) {
        showMessages(saveBox, [`Saved the watch folder “${saved.name}”, but not its settings for unattended runs:`, ...error.messages]);
        return;
      }
      const byDetail = { 'Input path must be absolute': rows.input_path, 'Output path must be absolute': rows.output_path, 'Ruleset not found': rows.ruleset_id };
      const row = error.messages && byDetail[error.messages[0]];
      if (row) {
        setFieldError(row, error.messages[0] + '.');
        row.control.focus();
      } else {
        placeError(error, saveBox, rows);
      }
    } finally {
      save.disabled = !rulesets.length;
    }
  });

  replace(main,
    pageHeader(id === null ? 'New watch folder' : `Edit “${wf.name}”`, null,
      h('a', { class: 'button secondary', href: '#/watch-folders' }, 'Back to the list')),
    box,
    sectionCard('Watch folder', rows.name, rows.input_path, rows.output_path, rows.ruleset_id, rows.schedule_times,
      h('div', { class: 'check-row' }, enabled, h('label', { htmlFor: 'wf-enabled' }, 'Schedule on: run at the daily times above'))),
    unattended.card,
    h('div', { class: 'actions' }, save, saveBox));
}
