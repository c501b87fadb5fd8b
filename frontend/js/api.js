// Calls to the Norvex HTTP API, and turning its refusals into plain words.
//
// A refusal of the service is {"detail": text}; a missing or mistyped value
// is 422 {"detail": [{type, loc, msg, input}, ...]}; the diagnostics answer
// {"error": text}. ApiError carries the messages ready to show and, for 422
// lists, which parameter each message belongs to.

export class ApiError extends Error {
  constructor(status, messages, fieldMessages = new Map()) {
    super(messages.join(' '));
    this.status = status;
    this.messages = messages;
    this.fieldMessages = fieldMessages;  // parameter name -> message
  }
}

function capitalize(text) {
  const s = String(text);
  return s ? s[0].toUpperCase() + s.slice(1) : s;
}

const PARAMETER_NAMES = {
  file: 'the file',
  files: 'the files',
  name: 'the name',
  rules: 'the rules',
  input_path: 'the input folder',
  output_path: 'the output folder',
  ruleset_id: 'the rule set',
  schedule_times: 'the run times',
  enabled: 'the enabled setting',
  username: 'the user name',
};

function describeEntry(entry) {
  const loc = Array.isArray(entry?.loc) ? entry.loc : [];
  const name = loc.length > 1 ? String(loc[loc.length - 1]) : '';
  const what = PARAMETER_NAMES[name] || (name ? `"${name}"` : 'a value');
  if (entry?.type === 'missing') return `${capitalize(what)} is required but was not sent.`;
  const msg = entry?.msg ? String(entry.msg).replace(/\.$/, '') : 'is not valid';
  return `${capitalize(what)}: ${msg}.`;
}

export function errorFromAnswer(status, body) {
  if (body && Array.isArray(body.detail)) {
    const fields = new Map();
    const messages = body.detail.map((entry) => {
      const text = describeEntry(entry);
      const loc = Array.isArray(entry?.loc) ? entry.loc : [];
      if (loc.length > 1) fields.set(String(loc[loc.length - 1]), text);
      return text;
    });
    return new ApiError(status, messages.length ? messages : ['The request was refused.'], fields);
  }
  if (body && typeof body.detail === 'string') return new ApiError(status, [capitalize(body.detail)]);
  if (body && typeof body.error === 'string') return new ApiError(status, [capitalize(body.error)]);
  if (status === 404) return new ApiError(status, ['The service does not offer this yet (not found).']);
  if (status >= 500) {
    return new ApiError(status, ['The service failed while handling this request. ' +
      'Its log file errors.log (in the logs folder beside the service) says why.']);
  }
  return new ApiError(status, [`The service refused the request (status ${status}).`]);
}

// Sends a request and answers the parsed JSON body (null for an empty one).
// `json` is sent as a JSON body, `form` as multipart form data.
export async function api(method, path, { json, form, signal } = {}) {
  const init = { method, headers: { Accept: 'application/json' }, signal };
  if (json !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(json);
  } else if (form) {
    init.body = form;
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new ApiError(0, ['Could not reach the Norvex service. Check that it is still running, then try again.']);
  }
  const text = await response.text();
  let body = null;
  try {
    body = text ? JSON.parse(text) : null;
  } catch {
    body = null;
  }
  if (!response.ok) throw errorFromAnswer(response.status, body);
  return body;
}

export const get = (path, opts) => api('GET', path, opts);
export const post = (path, opts) => api('POST', path, opts);
export const put = (path, opts) => api('PUT', path, opts);
export const del = (path, opts) => api('DELETE', path, opts);

export function messagesOf(error) {
  if (error instanceof ApiError) return error.messages;
  return [error && error.message ? error.message : String(error)];
}

export const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

const enc = encodeURIComponent;

// The endpoints, by what they do.
export const endpoints = {
  upload: '/api/v1/upload',
  preview: '/api/preview-pdf-text',
  documents: '/api/v1/documents',
  documentPage: (id, page) => `/api/v1/documents/${enc(id)}/pages/${enc(page)}`,
  submit: '/api/v1/submit',
  task: (id) => `/api/v1/tasks/${enc(id)}`,
  taskCsv: (id) => `/api/v1/tasks/${enc(id)}/result.csv`,
  taskReport: (id) => `/api/v1/tasks/${enc(id)}/report.json`,
  taskZip: (id) => `/api/v1/tasks/${enc(id)}/results.zip`,
  rulesets: '/api/v1/rulesets/',
  locales: '/api/v1/locales',
  ruleset: (id) => `/api/v1/rulesets/${enc(id)}`,
  activeRuleset: '/api/v1/rulesets/active',
  rulesetChanges: '/api/v1/ruleset-changes',
  activateRuleset: (id) => `/api/v1/rulesets/${enc(id)}/activate`,
  watchFolders: '/api/v1/watch-folders/',
  watchFolder: (id) => `/api/v1/watch-folders/${enc(id)}`,
  toggleWatchFolder: (id) => `/api/v1/watch-folders/${enc(id)}/toggle`,
  runWatchFolder: (id) => `/api/v1/watch-folders/${enc(id)}/run`,
  watchFolderRuns: (id, limit = 20) => `/api/v1/watch-folders/${enc(id)}/runs?limit=${limit}`,
  watchTask: (id) => `/api/v1/watch-folders/tasks/${enc(id)}`,
  watchFolderHistory: (id, limit = 20) => `/api/v1/watch-folders/${enc(id)}/history?limit=${limit}`,
  watchFolderStatus: (id) => `/api/v1/watch-folders/${enc(id)}/status`,
  checkInputFolder: '/api/v1/watch-folders/check-input',
  watchFolderIntake: (id) => `/api/v1/watch-folders/${enc(id)}/intake`,
  watchFolderMemory: (id) => `/api/v1/watch-folders/${enc(id)}/memory`,
  checkExpression: '/api/v1/rules/check-expression',
  results: (params = {}) => {
    const query = new URLSearchParams(Object.entries(params).filter(([, v]) => v !== '' && v !== null && v !== undefined));
    return `/api/v1/results/${query.toString() ? `?${query}` : ''}`;
  },
  result: (id) => `/api/v1/results/${enc(id)}`,
  resultTable: (id) => `/api/v1/results/${enc(id)}/table`,
  resultDocument: (id, index) => `/api/v1/results/${enc(id)}/documents/${enc(index)}`,
  resultFile: (id, kind) => `/api/v1/results/${enc(id)}/files/${enc(kind)}`,
  checkPatterns: '/api/v1/rules/check-patterns',
  users: '/api/v1/users/',
  healthz: '/api/v1/healthz',
  diagnostics: '/api/v1/diagnostics',
  diagnosticsExport: '/api/v1/diagnostics/export',
  networkInfo: '/api/v1/network-info',
  resultsPath: '/api/v1/results-path',
  agentInfo: '/api/v1/agent/info',
  agentWindows: '/api/v1/agent/download/windows',
  agentMac: '/api/v1/agent/download/mac',
};
