// Validate one PDF: the single-file check of the text, or with a rule set a
// one-file batch whose report shows every check and field.
import { h, replace, field } from '../dom.js';
import { endpoints, post, get } from '../api.js';
import { dropZone, messageBox, showError, showMessages, hideMessages, pageHeader, progressView, sectionCard } from '../ui.js';
import { renderReport, renderEntry, checksSummary } from '../report.js';
import { submitBatch, pollBatch, progressLine, resultRows, entryRows } from '../tasks.js';
import { loadRulesets, rulesetOptions, activeRulesetId } from '../rulesets_store.js';
import { keepDocument, pageView, pagedText, laidOutPreview } from '../page_view.js';

export async function render(main) {
  const errors = messageBox();
  const result = h('div', { class: 'result', 'aria-live': 'polite' });
  const chosen = h('p', { class: 'chosen-file' }, 'No file chosen yet.');
  let file = null;
  let run = 0;

  const select = h('select', {}, h('option', { value: '' }, 'No rules: show the extracted text only'));
  const rulesRow = field('Rules to apply', select, {
    hint: 'With a rule set, the PDF is checked for its signature, dates, texts and fields.',
  });
  const again = h('button', { type: 'button', class: 'primary', disabled: true }, 'Validate');

  const zone = dropZone({
    title: 'Drop a PDF here',
    buttonLabel: 'Choose a PDF…',
    inputLabel: 'PDF file to validate',
    accept: '.pdf,application/pdf',
    hint: 'The file is checked as soon as you choose it.',
    onFiles: (files) => {
      const [picked] = files;
      if (!/\.pdf$/i.test(picked.name)) {
        // Refused before anything is sent: the earlier report goes too.
        run += 1;
        file = null;
        chosen.textContent = 'No file chosen yet.';
        again.disabled = true;
        replace(result);
        showMessages(errors, `“${picked.name}” is not a PDF file. Only PDF uploads are accepted (files ending in .pdf): ` +
          'save or print the document as a PDF first.', 'error');
        return;
      }
      file = picked;
      chosen.textContent = `Chosen: ${file.name}`;
      again.disabled = false;
      validate();
    },
  });

  async function validate() {
    if (!file) return;
    run += 1;
    const thisRun = run;
    hideMessages(errors);
    again.disabled = true;
    const rulesetId = select.value;
    const progress = progressView('Validation progress');
    const stages = stageList(rulesetId ? ['Sending the file', 'Waiting for its turn', 'Checking the document', 'Writing the report', 'Done']
      : ['Sending the file', 'Checking the document', 'Done']);
    replace(result, sectionCard('Progress', stages, progress));
    stages.set(0);
    progress.update(null, `Sending ${file.name}…`);
    try {
      if (!rulesetId) {
        const form = new FormData();
        form.append('file', file, file.name);
        const answer = await post(endpoints.upload, { form });
        if (thisRun !== run) return;
        stages.set(2);
        const report = answer.report || {};
        const cut = (report.summary?.length ?? 0) > (report.pdf_text_preview || '').length;
        replace(result, sectionCard('Report', renderReport(report, { filename: answer.filename, noRules: true }),
          cut ? fullTextButton(file) : null));
        showPages(null, thisRun, report);
      } else {
        const ruleset = await get(endpoints.ruleset(rulesetId));
        const taskId = await submitBatch([file], JSON.stringify(ruleset.rules ?? {}),
          { origin: 'single', rulesetName: ruleset.name });
        stages.set(1);
        const status = await pollBatch(taskId, (s) => {
          if (thisRun !== run) return;
          const info = s.info || {};
          const total = Number(info.total) || 0;
          const processed = Number(info.processed) || 0;
          stages.set(s.state !== 'PROGRESS' ? 4 : total === 0 ? 1 : processed >= total ? 3 : 2);
          progress.update(info.percent ?? null, progressLine(info));
        }, { isCancelled: () => thisRun !== run });
        if (!status || thisRun !== run) return;
        if (status.state !== 'SUCCESS') {
          throw new Error(status.info?.error ? `The check failed: ${status.info.error}`
            : `The check ended with the state ${status.state}.`);
        }
        const entries = status.info?.files || [];
        // The result table holds the checks the report does not (page count, digital signature).
        const rows = await resultRows(taskId, status.info);
        if (thisRun !== run) return;
        const rowOf = entryRows(entries, rows);
        const rules = ruleset.rules ?? {};
        replace(result, sectionCard('Report',
          h('p', { class: 'muted' }, `Checked with the rule set “${ruleset.name}”. `,
            h('a', { href: `#/history/${taskId}` }, 'Kept in the history'), ' with its result files.'),
          entries.length ? entries.map((entry, i) => [
            typeof rowOf[i]?.Verdict === 'string' && rowOf[i].Verdict ? null
              : checksSummary(entry.report ?? { error: entry.error }, { row: rowOf[i] }),
            renderEntry(entry, { row: rowOf[i], rules })])
            : h('p', {}, 'The batch held no document.')));
        showPages(rules, thisRun, entries.length === 1 ? entries[0].report : null);
      }
    } catch (error) {
      if (thisRun !== run) return;
      replace(result);
      showError(errors, error);
    } finally {
      if (thisRun === run) again.disabled = !file;
    }
  }

  // The document's pages with the boxes of its values, below the report;
  // the report's text preview then laid out by pages and tables.
  async function showPages(rules, thisRun, report) {
    const out = h('div', { 'aria-live': 'polite' }, h('p', { class: 'muted' }, 'Drawing the pages…'));
    const chosenFile = file;
    result.append(sectionCard('On the page', out));
    try {
      const answer = await keepDocument(chosenFile, rules);
      if (thisRun !== run) return;
      const { element } = pagedText(answer.text || '', answer.sources);
      const shown = result.querySelector('.report pre.text-preview');
      const laid = shown && laidOutPreview(report?.pdf_text_preview, answer);
      if (laid) shown.replaceWith(laid);
      replace(out, pageView(answer),
        h('details', { class: 'paged' }, h('summary', {}, 'The text, page by page'), element));
    } catch (error) {
      if (thisRun !== run) return;
      replace(out);
      showError(out.appendChild(messageBox()), error);
    }
  }

  again.addEventListener('click', validate);
  select.addEventListener('change', () => { if (file) validate(); });

  replace(main,
    pageHeader('Validate a PDF', 'Check one PDF at once and see what the service reads in it.'),
    sectionCard('Choose a PDF', rulesRow, zone, chosen, h('div', { class: 'actions' }, again), errors),
    result);

  const { rulesets } = await loadRulesets();
  const active = activeRulesetId(rulesets);
  select.append(...rulesetOptions(h, rulesets, active));
  if (active !== null) select.value = String(active);
}

// The steps of a check, the current one marked; set(i) marks step i, the
// ones before it done.
function stageList(names) {
  const items = names.map((n) => h('li', {}, n));
  const list = h('ol', { class: 'stage-list', 'aria-label': 'Steps' }, items);
  list.set = (at) => {
    items.forEach((item, i) => {
      item.classList.toggle('done', i < at || (i === at && i === items.length - 1));
      if (i === at) item.setAttribute('aria-current', 'step');
      else item.removeAttribute('aria-current');
    });
  };
  return list;
}

// The preview endpoint gives up to 10,000 characters of the text, more than
// the report's 1,000.
function fullTextButton(file) {
  const box = messageBox();
  const out = h('div', {});
  const button = h('button', { type: 'button', class: 'secondary' }, 'Show more of the text');
  button.addEventListener('click', async () => {
    button.disabled = true;
    hideMessages(box);
    try {
      const form = new FormData();
      form.append('file', file, file.name);
      const answer = await post(endpoints.preview, { form });
      if (!answer.success) {
        replace(out, h('p', { class: 'message message-warn' }, answer.message));
      } else {
        replace(out,
          h('p', { class: 'hint' }, answer.length >= 10000
            ? 'The first 10,000 characters of the text.' : `The whole text (${answer.length} characters).`),
          h('pre', { class: 'text-preview tall', tabindex: '0' }, answer.text));
      }
    } catch (error) {
      showError(box, error);
    } finally {
      button.disabled = false;
    }
  });
  return h('div', { class: 'more-text' }, button, box, out);
}
