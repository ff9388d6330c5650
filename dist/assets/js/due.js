// Calibration due tracking on the page: today's date, a record's due status, the due bar's counts and the window
// setting. The native side counts and filters; the page only labels.

import { invoke } from './bridge.js';
import { state } from './state.js';
import { $, localDateText, isIsoDate } from './dom.js';

export const DUE_WINDOWS = [7, 15, 30, 60, 90];
const WINDOW_KEY = 'due_window_days';

// The page's local calendar date, read anew at every load: a page left open past midnight moves on by itself.
export function todayText() {
  return localDateText(new Date());
}

// The day number of a calendar date YYYY-MM-DD, or null for any other text. setUTCFullYear keeps years 0-99 as
// they are (Date.UTC would read them as 1900-1999).
export function dayNumber(text) {
  if (typeof text !== 'string' || !isIsoDate(text)) return null;
  const d = new Date(0);
  d.setUTCFullYear(Number(text.slice(0, 4)), Number(text.slice(5, 7)) - 1, Number(text.slice(8, 10)));
  return Math.round(d.getTime() / 86400000);
}

// The status of a next-calibration date: { status: 'overdue' | 'soon' | 'ok' | 'nodate', days: date − today }.
export function dueStatus(next, today, withinDays) {
  const d = dayNumber(next);
  const t = dayNumber(today);
  if (d === null || t === null) return { status: 'nodate', days: null };
  const days = d - t;
  if (days < 0) return { status: 'overdue', days: days };
  return { status: days <= withinDays ? 'soon' : 'ok', days: days };
}

// The attributes of a 待校准 cell: a class and a tooltip for overdue and soon dates, nothing otherwise. Made of fixed
// text and numbers only.
export function dueCellAttributes(next, today) {
  const s = dueStatus(next, today, state.dueWindow);
  if (s.status === 'overdue') return ' class="due-overdue" title="已超期 ' + (-s.days) + ' 天"';
  if (s.status === 'soon') return ' class="due-soon" title="' + (s.days === 0 ? '今天到期' : s.days + ' 天后到期') + '"';
  return '';
}

// The due keys of a ledger query; none while no chip is chosen, so that the query is then exactly the plain one.
export function dueParams(today) {
  if (!state.dueFilter) return {};
  return { due: state.dueFilter, today: today, withinDays: state.dueWindow };
}

// ---------------------------------------------------------------- the due bar

let windowLoaded = null;

// The stored window, asked for once; 30 when it cannot be read.
export function loadDueWindow() {
  if (windowLoaded === null) {
    windowLoaded = invoke('get_setting', { key: WINDOW_KEY }).then(function (days) {
      if (DUE_WINDOWS.indexOf(days) >= 0) state.dueWindow = days;
    }, function () { /* deliberately silent: the default window applies */ }).then(showDueWindow);
  }
  return windowLoaded;
}

function showDueWindow() {
  $('dueWindow').value = String(state.dueWindow);
}

export function markDueChips() {
  $('dueOverdue').classList.toggle('active', state.dueFilter === 'overdue');
  $('dueSoon').classList.toggle('active', state.dueFilter === 'soon');
  $('dueNoDate').classList.toggle('active', state.dueFilter === 'nodate');
}

export function renderDueSummary() {
  const c = state.dueCounts;
  $('dueOverdue').textContent = '已超期 ' + c.overdue;
  $('dueSoon').textContent = state.dueWindow + ' 天内到期 ' + c.dueSoon;
  $('dueNoDate').textContent = '未设待校准日期 ' + c.noDate;
  markDueChips();
}

// Asks for the counts of the whole ledger; a failure leaves the bar as it was.
// The counts are read off the event loop and may answer out of order: only the latest request draws.
let lastSummary = 0;

export async function refreshDueSummary(today) {
  const request = ++lastSummary;
  let counts;
  try {
    counts = await invoke('get_due_summary', { today: today, withinDays: state.dueWindow });
  } catch (e) {
    return; // deliberately silent, as a failed load of the list is
  }
  if (request !== lastSummary) return;
  state.dueCounts = {
    overdue: Number(counts.overdue) || 0,
    dueSoon: Number(counts.dueSoon) || 0,
    noDate: Number(counts.noDate) || 0
  };
  renderDueSummary();
}

// Stores a window chosen in the drop-down; answers whether it changed.
export async function storeDueWindow(days) {
  if (DUE_WINDOWS.indexOf(days) < 0 || days === state.dueWindow) {
    showDueWindow();
    return false;
  }
  try {
    await invoke('set_setting', { key: WINDOW_KEY, value: days });
  } finally {
    showDueWindow(); // the stored window, whether or not this one was stored
  }
  state.dueWindow = days;
  showDueWindow();
  return true;
}
