// A sample's text with the look-for labels and markers of a rule set marked.
import { h } from './dom.js';

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// Every place each term occurs, ignoring case: [{start, end, term}], plus a
// count per term (same order as `terms`).
export function findTerms(text, terms) {
  const hits = [];
  const counts = terms.map(() => 0);
  terms.forEach((t, i) => {
    if (!t.term) return;
    const re = new RegExp(escapeRegExp(t.term), 'giu');
    for (const m of text.matchAll(re)) {
      hits.push({ start: m.index, end: m.index + m[0].length, term: t });
      counts[i] += 1;
    }
  });
  hits.sort((a, b) => a.start - b.start || b.end - a.end);
  const kept = [];
  let reach = 0;
  for (const hit of hits) {
    if (hit.start >= reach) {
      kept.push(hit);
      reach = hit.end;
    }
  }
  return { hits: kept, counts };
}

// A <pre> holding the text, each hit wrapped in <mark>.
export function highlightedText(text, terms) {
  const { hits, counts } = findTerms(text, terms);
  const pre = h('pre', { class: 'text-preview tall sample-text', tabindex: '0' });
  let at = 0;
  for (const hit of hits) {
    if (hit.start > at) pre.append(document.createTextNode(text.slice(at, hit.start)));
    pre.append(h('mark', {
      class: hit.term.kind === 'marker' ? 'hl-marker' : 'hl-label',
      title: `${hit.term.role || hit.term.kind} of the field “${hit.term.field}”`,
    }, text.slice(hit.start, hit.end)));
    at = hit.end;
  }
  if (at < text.length) pre.append(document.createTextNode(text.slice(at)));
  return { pre, counts };
}
