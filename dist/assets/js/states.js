// Instrument states on the page: 在用 (the default), 封存 and 报废. The native side keeps them, leaves scrapped
// instruments out of the default list and counts only in-use ones as due; the page shows the chips, the row badges
// and the form's fields.

import { invoke } from './bridge.js';
import { state } from './state.js';
import { $ } from './dom.js';

export const IN_USE = '在用';
export const SEALED = '封存';
export const SCRAPPED = '报废';

// The state key of a ledger query; none while no chip is chosen, so that the query is then exactly the default one.
export function stateParams() {
  return state.stateFilter ? { state: state.stateFilter } : {};
}

// How many instruments the counts give for a state chip.
export function stateCount(which, counts) {
  return which === SEALED ? counts.sealed : which === SCRAPPED ? counts.scrapped : 0;
}

export function markStateChips() {
  $('stateSealed').classList.toggle('active', state.stateFilter === SEALED);
  $('stateScrapped').classList.toggle('active', state.stateFilter === SCRAPPED);
}

function showStateChip(id, label, count) {
  const chip = $(id);
  chip.textContent = label + ' ' + count;
  chip.hidden = !(count > 0);
}

export function renderStateChips() {
  showStateChip('stateSealed', '已封存', state.stateCounts.sealed);
  showStateChip('stateScrapped', '已报废', state.stateCounts.scrapped);
  markStateChips();
}

// Asks for the counts of the whole ledger: the counts, or null when they cannot be read (the chips stay as they were).
// The counts are read off the event loop and may answer out of order: only the latest request draws.
let lastCounts = 0;

export async function refreshStateCounts() {
  const request = ++lastCounts;
  let counts;
  try {
    counts = await invoke('get_state_counts');
  } catch (e) {
    return null; // deliberately silent, as a failed due count is
  }
  if (request !== lastCounts) return null;
  state.stateCounts = { sealed: Number(counts.sealed) || 0, scrapped: Number(counts.scrapped) || 0 };
  renderStateChips();
  return state.stateCounts;
}

// The states of the rows that are not in use, as { id: state }. Asked for only when the counts say the ledger has
// any, so that a ledger without states costs the one count per load.
export async function rowStates(rows, counts) {
  if (rows.length === 0 || (counts !== null && counts.sealed + counts.scrapped === 0)) return {};
  try {
    const answer = await invoke('get_meter_states', { ids: rows.map(function (r) { return Number(r.id); }) });
    return answer !== null && typeof answer === 'object' ? answer : {};
  } catch (e) {
    return {}; // deliberately silent: the rows show without badges
  }
}

// The badge after an instrument's name: fixed text only.
export function stateBadge(value) {
  return value === SEALED || value === SCRAPPED ? '<span class="state-badge">' + value + '</span>' : '';
}
