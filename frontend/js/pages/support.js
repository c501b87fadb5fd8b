// Support: health, the diagnostics summary and package, the addresses, the
// results folder and the companion agent's downloads.
import { h, replace, badge, formatBytes, formatDate } from '../dom.js';
import { endpoints, get, messagesOf } from '../api.js';
import { pageHeader, sectionCard, definitionList } from '../ui.js';

// Each part loads on its own, so one failing endpoint leaves the rest.
async function part(promise, draw) {
  try {
    return draw(await promise);
  } catch (error) {
    return h('p', { class: 'message message-error' }, messagesOf(error).join(' '));
  }
}

function bytes(v) {
  return typeof v === 'number' ? formatBytes(v) : String(v ?? '—');
}

export async function render(main) {
  const refresh = h('button', { type: 'button', class: 'secondary' }, 'Refresh');
  refresh.addEventListener('click', () => render(main));
  const slots = {
    health: h('div', {}, h('p', { class: 'muted' }, 'Asking the service…')),
    addresses: h('div', {}, h('p', { class: 'muted' }, 'Loading…')),
    results: h('div', {}, h('p', { class: 'muted' }, 'Loading…')),
    diagnostics: h('div', {}, h('p', { class: 'muted' }, 'Loading…')),
    agent: h('div', {}, h('p', { class: 'muted' }, 'Loading…')),
  };
  replace(main,
    pageHeader('Support', 'How the service is doing, and what to send to a support person.', refresh),
    h('div', { class: 'grid-2' },
      sectionCard('Health', slots.health),
      sectionCard('Addresses', slots.addresses)),
    sectionCard('Diagnostics', slots.diagnostics,
      h('p', {}, h('a', { class: 'button primary', href: endpoints.diagnosticsExport, download: '' }, 'Download the diagnostic package')),
      h('p', { class: 'hint' }, 'A ZIP file with this summary, the rule set and watch folder names, the latest log lines and the runtime details. A copy is kept in the results folder.')),
    h('div', { class: 'grid-2' },
      sectionCard('Results folder', slots.results),
      sectionCard('Companion agent', slots.agent)));

  const health = part(get(endpoints.healthz), (answer) => (answer && answer.status === 'ok'
    ? h('p', {}, badge('OK', 'good'), ' The service is running and answering.')
    : h('p', {}, badge('Unknown', 'warn'), ` The service answered ${JSON.stringify(answer)}.`)));

  const addresses = part(get(endpoints.networkInfo), (info) => h('div', {},
    definitionList([
      ['On this computer', h('a', { href: info.localhost }, info.localhost)],
      ['Network address', h('code', {}, info.network)],
    ]),
    h('p', { class: 'hint' }, 'The service listens on this computer only (127.0.0.1), so other computers cannot open the network address.')));

  const results = part(get(endpoints.resultsPath), (info) => definitionList([
    ['Folder', info.results_directory ? h('code', {}, info.results_directory) : 'Not set'],
    ['Exists', info.exists ? 'Yes' : 'No'],
  ]));

  const diagnostics = part(get(endpoints.diagnostics), (d) => {
    if (d && d.error) return h('p', { class: 'message message-error' }, `The diagnostics could not be gathered: ${d.error}`);
    const s = d.system || {};
    const db = d.database || {};
    const app = d.application || {};
    return h('div', { class: 'grid-3' },
      h('div', {}, h('h3', {}, 'Computer'), definitionList([
        ['System', s.platform], ['Runtime', s.runtime_version], ['Processors', String(s.cpu_count ?? '—')],
        ['Memory', `${bytes(s.memory_available)} free of ${bytes(s.memory_total)}`], ['Free disk space', bytes(s.disk_free)],
      ])),
      h('div', {}, h('h3', {}, 'Database'), definitionList([
        ['Rule sets', String(db.rulesets_count ?? '—')], ['Watch folders', String(db.watch_folders_count ?? '—')],
        ['Users', String(db.users_count ?? '—')],
      ])),
      h('div', {}, h('h3', {}, 'Service'), definitionList([
        ['Results folder exists', app.results_dir_exists ? 'Yes' : 'No'],
        ['Results entries', String(app.results_files_count ?? '—')],
        ['Checked at', typeof d.timestamp === 'number' ? formatDate(new Date(d.timestamp * 1000)) : '—'],
      ])));
  });

  const agent = part(get(endpoints.agentInfo), (info) => {
    const row = (label, build, href, fileName) => (build && build.available
      ? h('li', {}, h('a', { class: 'button secondary', href, download: '' }, `Download for ${label}`), ` ${fileName}, ${formatBytes(build.size)}`)
      : h('li', {}, `${label}: `, badge('Not built yet', 'neutral')));
    return h('div', {},
      h('p', {}, 'The agent is a separate program that reports the files it processes for a watch folder.'),
      h('ul', { class: 'downloads stacked' },
        row('Windows', info.windows, endpoints.agentWindows, 'norvex-agent.exe'),
        row('macOS', info.mac, endpoints.agentMac, 'norvex-agent')));
  });

  const [a, b, c, d, e] = await Promise.all([health, addresses, results, diagnostics, agent]);
  replace(slots.health, a);
  replace(slots.addresses, b);
  replace(slots.results, c);
  replace(slots.diagnostics, d);
  replace(slots.agent, e);
}
