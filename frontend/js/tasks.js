// Batches in the background: submission, polling of the task status, and
// the result table of a finished batch.
import { ApiError, endpoints, get, post, sleep } from './api.js';

export const MAX_BATCH_FILES = 500;
const POLL_MS = 500;

// Submits files with an optional rules text ("" means no rules) and answers
// the task id. `origin` ("batch", "single" or "sample") and `rulesetName`
// say what the history shows of it. Throws ApiError with the service's
// refusal.
export async function submitBatch(files, rulesText, { origin = 'batch', rulesetName = '' } = {}) {
  const form = new FormData();
  for (const file of files) form.append('files', file, file.name);
  if (rulesText) form.append('rules', rulesText);
  form.append('origin', origin);
  if (rulesetName) form.append('ruleset_name', rulesetName);
  const answer = await post(endpoints.submit, { form });
  if (!answer || !answer.task_id) throw new ApiError(500, ['The service answered without a task id.']);
  if (answer.error) throw new ApiError(500, [`${answer.error}. The batch did not start.`]);
  return answer.task_id;
}

const RUNNING = new Set(['PROGRESS', 'REVOKED', 'PENDING', 'STARTED']);

// Polls GET /api/v1/tasks/{id} until the task ends; calls onStatus with every
// status read and answers the last one. A few failed reads in a row (the
// service restarting) are retried before giving up.
export async function pollBatch(taskId, onStatus, { isCancelled = () => false } = {}) {
  let failures = 0;
  for (;;) {
    if (isCancelled()) return null;
    let status;
    try {
      status = await get(endpoints.task(taskId));
      failures = 0;
    } catch (e) {
      failures += 1;
      if (failures >= 5) throw e;
      await sleep(POLL_MS * 2);
      continue;
    }
    onStatus(status);
    if (!RUNNING.has(status.state)) return status;
    await sleep(POLL_MS);
  }
}

// The progress line of a running batch's status info.
export function progressLine(info) {
  if (!info) return 'Waiting for the batch to start…';
  const total = Number(info.total) || 0;
  const processed = Number(info.processed) || 0;
  if (total === 0) return 'Preparing the files…';
  if (processed >= total) {
    return `${total === 1 ? 'The document is' : `All ${total} documents are`} checked; writing the result files…`;
  }
  const current = info.current_file ? `: ${info.current_file}` : '';
  return `Checking document ${Math.min(processed + 1, total)} of ${total}${current}`;
}

// The rows of the result table: from report.json when it can be read, else
// built from the status's report entries. Each row is an ordered object of
// column -> value with the document's report under `validation_report`.
export async function resultRows(taskId, info) {
  try {
    const report = await get(endpoints.taskReport(taskId));
    if (report && Array.isArray(report.results)) return report.results;
  } catch {
    // Not written (yet): fall back on the status's entries.
  }
  const entries = Array.isArray(info?.files) ? info.files : [];
  return entries.map((entry) => {
    const row = { Filename: entry.filename };
    if (entry.error !== undefined) {
      row.Status = 'Error';
      row['Error Details'] = entry.error;
      row.validation_report = {};
    } else {
      const report = entry.report || {};
      row.Status = report.error ? 'Error' : 'Success';
      Object.assign(row, report.extractions || {});
      row.validation_report = report;
    }
    return row;
  });
}

// Columns of the result table: every key of every row, in first-seen order,
// without the report itself.
export function resultColumns(rows) {
  const columns = [];
  for (const row of rows) {
    for (const key of Object.keys(row)) {
      if (key !== 'validation_report' && !columns.includes(key)) columns.push(key);
    }
  }
  return columns.length ? columns : ['Filename', 'Status'];
}

function sameValue(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

// The result table splits a document's row into one row per line of its
// multi-line cells. Groups those rows again, one group per document: a row
// continues the group before it when it has the same file name and report
// and is not a copy of a row already in the group (two identical documents
// stay two). Answers [{rows, cells}] with each cell's parts joined by line
// feeds where they differ.
export function groupSplitRows(rows, columns) {
  const groups = [];
  for (const row of rows) {
    const last = groups[groups.length - 1];
    const continues = last && last.rows[0].Filename === row.Filename
      && sameValue(last.rows[0].validation_report, row.validation_report)
      && !last.rows.some((r) => columns.every((c) => sameValue(r[c], row[c])));
    if (continues) last.rows.push(row);
    else groups.push({ rows: [row] });
  }
  for (const group of groups) {
    group.cells = {};
    for (const c of columns) {
      const parts = group.rows.map((r) => cellText(r[c]));
      const same = parts.every((p) => p === parts[0]);
      group.cells[c] = same ? parts[0] : parts.join('\n').replace(/\n+$/, '');
    }
  }
  return groups;
}

export function cellText(value) {
  if (value === null || value === undefined) return '';
  if (typeof value === 'object') return JSON.stringify(value);
  return String(value);
}

// Each report entry's first row in the result table: the rows follow the
// entries in order, a document's rows one after another under its name.
export function entryRows(entries, rows) {
  let next = 0;
  return entries.map((entry) => {
    const at = rows.findIndex((row, i) => i >= next && row.Filename === entry.filename);
    if (at < 0) return null;
    next = at + 1;
    while (next < rows.length && rows[next].Filename === entry.filename
      && JSON.stringify(rows[next].validation_report) === JSON.stringify(rows[at].validation_report)) next += 1;
    return rows[at];
  });
}
