// The ledger list: filters, the table, the page buttons and the delete with its confirmation.

import { invoke, errorText } from './bridge.js';
import { state } from './state.js';
import { $, h, trimmed } from './dom.js';
import { showToast, openOverlay, closeConfirm } from './dialogs.js';
import {
  todayText, dueParams, dueCellAttributes, loadDueWindow, refreshDueSummary, markDueChips, storeDueWindow
} from './due.js';
import {
  SEALED, SCRAPPED, stateParams, stateCount, markStateChips, refreshStateCounts, rowStates, stateBadge
} from './states.js';

// What the list shows and the export writes: the filter fields and the chosen due or state chip.
export function filterParams(page, size, today) {
  const params = {
    page: page,
    pageSize: size,
    name: trimmed('filterName'),
    department: trimmed('filterDepartment'),
    code: trimmed('filterCode'),
    nextDateStart: $('filterDateStart').value,
    nextDateEnd: $('filterDateEnd').value
  };
  return Object.assign(params, dueParams(today === undefined ? todayText() : today), stateParams());
}

// The reads run off the event loop and may answer out of order: only the latest load draws.
let lastLoad = 0;

export async function loadData() {
  const load = ++lastLoad;
  await loadDueWindow();
  const today = todayText();
  // The due and state counts follow every load: adds, edits, deletes and imports all end in one.
  const summary = refreshDueSummary(today);
  const stateCounts = refreshStateCounts();
  let result;
  try {
    result = await invoke('get_meters', { params: filterParams(state.currentPage, state.pageSize, today) });
  } catch (e) {
    await Promise.all([summary, stateCounts]);
    if (load !== lastLoad) return;
    // The table and page buttons keep what they showed; the user learns why nothing new appears.
    showToast('读取台账失败: ' + errorText(e), 'error');
    return;
  }
  const counts = await stateCounts;
  if (load !== lastLoad) return;
  if (counts !== null && state.stateFilter && stateCount(state.stateFilter, counts) === 0) {
    // The last instrument of the chosen state changed or went: its chip is gone, so the list is the default again.
    state.stateFilter = '';
    markStateChips();
    state.currentPage = 1;
    await summary;
    return loadData();
  }
  const states = await rowStates(result.data || [], counts);
  if (load !== lastLoad) return;
  state.totalCount = result.total;
  state.totalPages = result.total_pages;
  renderTable(result.data, states);
  renderPagination();
  await summary;
}

const EMPTY_ROW = '<tr class="empty-row"><td colspan="15">暂无数据，请点击「新增」添加计量器具，或通过「导入 Excel」批量导入</td></tr>';

// The record fields shown as text, in the order of the table's columns 2 to 13.
const CELL_KEYS = ['name', 'type', 'model', 'code', 'precision_val', 'specification', 'department', 'location',
  'cycle_days', 'last_calibration_date', 'next_calibration_date', 'result'];

// The conclusion as stored: a withdrawn (停用) or restricted (准用) instrument must never read 合格.
export const CONCLUSION_CLASSES = { '不合格': 'conclusion-fail', '停用': 'conclusion-fail', '准用': 'conclusion-restricted' };

export function conclusionCell(value) {
  const text = value === undefined || value === null || value === '' ? '合格' : String(value);
  const cls = CONCLUSION_CLASSES[text];
  return cls ? '<span class="' + cls + '">' + text + '</span>' : h(text);
}

// Row buttons carry only the record's id; the page's one click listener runs their action. states: { id: state }
// of the rows that are not in use; their name gets a badge and their next date no due mark, as they are never due.
export function renderTable(rows, states) {
  state.currentRows = rows || [];
  const currentRows = state.currentRows;
  const body = $('tableBody');
  if (currentRows.length === 0) {
    body.innerHTML = EMPTY_ROW;
    return;
  }
  const first = (state.currentPage - 1) * state.pageSize;
  const today = todayText();
  const html = new Array(currentRows.length);
  for (let i = 0; i < currentRows.length; i++) {
    const r = currentRows[i];
    const id = Number(r.id);
    const conclusion = conclusionCell(r.conclusion);
    const rowState = states ? states[id] : undefined;
    let row = '<tr><td>' + (first + i + 1);
    for (let k = 0; k < CELL_KEYS.length; k++) {
      const key = CELL_KEYS[k];
      if (key === 'next_calibration_date') {
        row += '</td><td' + (rowState ? '' : dueCellAttributes(r[key], today)) + '>' + h(r[key]);
      } else if (key === 'name' && rowState) {
        row += '</td><td>' + h(r[key]) + stateBadge(rowState);
      } else {
        row += '</td><td>' + h(r[key]);
      }
    }
    html[i] = row + '</td><td>' + conclusion +
      '</td><td><div class="col-actions">' +
      '<button type="button" class="btn btn-success btn-sm" data-action="calibrations" data-id="' + id + '">校准</button>' +
      '<button type="button" class="btn btn-primary btn-sm" data-action="openEditModal" data-id="' + id + '">编辑</button>' +
      '<button type="button" class="btn btn-danger btn-sm" data-action="confirmDelete" data-id="' + id + '">删除</button>' +
      '</div></td></tr>';
  }
  body.innerHTML = html.join('');
}

// The page numbers shown around the current page: at most seven, centred where the ends allow.
export function pageWindow(current, total) {
  let s = Math.max(1, current - 3);
  let e = Math.min(total, current + 3);
  if (e - s < 6) {
    if (s === 1) e = Math.min(total, s + 6);
    else s = Math.max(1, e - 6);
  }
  return [s, e];
}

function pageButton(label, page, disabled, active) {
  return '<button type="button"' + (active ? ' class="active"' : '') + (disabled ? ' disabled' : '') +
    ' data-action="goPage" data-page="' + page + '">' + label + '</button>';
}

export function renderPagination() {
  const { currentPage, totalPages } = state;
  $('pageInfo').textContent = '共 ' + state.totalCount + ' 条，第 ' + currentPage + ' / ' + totalPages + ' 页';
  const btns = $('pageBtns');
  if (!(totalPages > 1)) {
    btns.innerHTML = '';
    return;
  }
  const win = pageWindow(currentPage, totalPages);
  const html = [pageButton('上一页', currentPage - 1, currentPage <= 1, false)];
  for (let p = win[0]; p <= win[1]; p++) html.push(pageButton(String(p), p, false, p === currentPage));
  html.push(pageButton('下一页', currentPage + 1, currentPage >= totalPages, false));
  btns.innerHTML = html.join('');
}

export function goPage(p) {
  if (p < 1 || p > state.totalPages) return;
  state.currentPage = p;
  loadData();
}

export function search() {
  state.currentPage = 1;
  loadData();
}

// A hand-held scanner types the code from a label and Enter: the list is queried, and a single match is marked.
export async function searchScannedCode() {
  state.currentPage = 1;
  await loadData();
  const rows = $('tableBody').rows;
  if (state.totalCount === 1 && rows.length === 1 && !rows[0].classList.contains('empty-row')) {
    rows[0].classList.add('row-found');
    rows[0].scrollIntoView({ block: 'nearest' });
  }
  $('filterCode').select(); // the next scan replaces this code
}

// The reminder's click: the list of the overdue instruments, whatever was chosen before.
export function showDueOverdue() {
  state.dueFilter = 'overdue';
  state.stateFilter = '';
  markDueChips();
  markStateChips();
  state.currentPage = 1;
}

export function resetFilter() {
  ['filterName', 'filterDepartment', 'filterCode', 'filterDateStart', 'filterDateEnd'].forEach(function (id) {
    $(id).value = '';
  });
  state.dueFilter = '';
  state.stateFilter = '';
  markDueChips();
  markStateChips();
  state.currentPage = 1;
  loadData();
}

// A due chip narrows the list to its status; pressing the chosen one again lifts the due filter. Only in-use
// instruments are ever due, so a due chip and a state chip are never chosen together: choosing one lifts the other.
function chooseDue(which) {
  state.dueFilter = state.dueFilter === which ? '' : which;
  if (state.dueFilter) state.stateFilter = '';
  markDueChips();
  markStateChips();
  state.currentPage = 1;
  loadData();
}

// A state chip shows only the instruments in its state; pressing the chosen one again returns to the default list.
function chooseState(which) {
  state.stateFilter = state.stateFilter === which ? '' : which;
  if (state.stateFilter) state.dueFilter = '';
  markDueChips();
  markStateChips();
  state.currentPage = 1;
  loadData();
}

export function toggleDueOverdue() {
  chooseDue('overdue');
}

export function toggleDueSoon() {
  chooseDue('soon');
}

export function toggleDueNoDate() {
  chooseDue('nodate');
}

export function toggleStateSealed() {
  chooseState(SEALED);
}

export function toggleStateScrapped() {
  chooseState(SCRAPPED);
}

// The drop-down of the window: stored first, then the counts (and a chosen 即将到期 list) follow it.
export async function changeDueWindow() {
  let changed;
  try {
    changed = await storeDueWindow(Number($('dueWindow').value));
  } catch (e) {
    showToast('保存设置失败: ' + errorText(e), 'error');
    return;
  }
  if (!changed) return;
  if (state.dueFilter === 'soon') state.currentPage = 1;
  loadData();
}

export function confirmDelete(id) {
  state.deleteTargetId = id;
  const currentRows = state.currentRows;
  let name = '';
  for (let i = 0; i < currentRows.length; i++) {
    if (currentRows[i].id === id) {
      name = currentRows[i].name === undefined || currentRows[i].name === null ? '' : String(currentRows[i].name);
      break;
    }
  }
  $('confirmTitle').textContent = '确认删除';
  $('confirmMessage').textContent = '确定要删除 "' + name + '" 吗？此操作不可恢复。';
  const ok = $('confirmOkBtn');
  ok.textContent = '确定删除';
  ok.className = 'btn btn-danger';
  openOverlay('confirmOverlay');
}

export async function confirmCallback() {
  try {
    await invoke('delete_meter', { id: state.deleteTargetId });
  } catch (e) {
    showToast('删除失败: ' + errorText(e), 'error');
    return;
  }
  showToast('删除成功', 'success');
  closeConfirm();
  // totalCount is still the count before the delete: step back when this page would be left empty.
  if (state.totalCount > 0 && (state.currentPage - 1) * state.pageSize >= state.totalCount - 1) {
    state.currentPage = Math.max(1, state.currentPage - 1);
  }
  loadData();
}
