// The stored rule sets, read fresh for each page that offers a choice.
import { endpoints, get } from './api.js';

// Answers the rule sets (ascending id), or [] with `error` set when the
// service cannot list them.
export async function loadRulesets() {
  try {
    const list = await get(endpoints.rulesets);
    return { rulesets: Array.isArray(list) ? list : [], error: null };
  } catch (error) {
    return { rulesets: [], error };
  }
}

// <option>s for a rule set select: the active one first and marked.
export function rulesetOptions(h, rulesets, selectedId) {
  const sorted = [...rulesets].sort((a, b) => Number(b.is_active) - Number(a.is_active));
  return sorted.map((r) => h('option', { value: String(r.id), selected: String(r.id) === String(selectedId) },
    r.is_active ? `${r.name} (active)` : r.name));
}

export function activeRulesetId(rulesets) {
  const active = rulesets.find((r) => r.is_active);
  return active ? active.id : null;
}
