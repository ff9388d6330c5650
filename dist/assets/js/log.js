// The change log view: its filters, one page of the log at a time, the export and the check of the log's chain.

import { invoke, errorText } from './bridge.js';
import { $, element, localDateText } from './dom.js';
import { showToast } from './dialogs.js';
import { pageWindow } from './list.js';

// Every action the native side logs, in the order the select offers them.
export const LOG_ACTIONS = ['新增', '修改', '删除', '导入', '撤销导入', '恢复备份', '状态变更', '修改密码', '设置变更',
  '新增校准记录', '修改校准记录', '删除校准记录', '附加证书', '移除证书'];

const LOG_PAGE_SIZE = 50;
const LOG_COLUMNS = 7;

const log = {
  page: 1,
  totalPages: 0,
  total: 0,
  // The code the form's link put into the filter: sent exactly as stored, where a typed one is trimmed.
  linkedCode: null,
  // Answers of earlier requests that arrive after a later one are dropped.
  loadRequest: 0,
  verifyRequest: 0,
  exporting: false
};

export function fillLogActions() {
  const select = $('logAction');
  LOG_ACTIONS.forEach(function (action) {
    const option = element('option', '', action);
    option.value = action;
    select.appendChild(option);
  });
}

function logFilters() {
  const code = $('logCode').value;
  return {
    from: $('logFrom').value,
    to: $('logTo').value,
    code: code === log.linkedCode ? code : code.trim(),
    action: $('logAction').value
  };
}

function failureText(prefix, e) {
  const text = errorText(e);
  return text.startsWith(prefix) ? text : prefix + text;
}

function cell(value, className) {
  return element('td', className, value === undefined || value === null ? '' : String(value));
}

// Values are put in as text: a value holding markup shows the markup; line breaks show as breaks (CSS).
export function renderLog(rows) {
  const body = $('logTableBody');
  body.textContent = '';
  const list = Array.isArray(rows) ? rows : [];
  if (list.length === 0) {
    const row = element('tr', 'empty-row');
    const empty = element('td', '', '暂无操作记录');
    empty.colSpan = LOG_COLUMNS;
    row.appendChild(empty);
    body.appendChild(row);
    return;
  }
  list.forEach(function (r) {
    const row = element('tr');
    row.appendChild(cell(r.time, 'log-time'));
    row.appendChild(cell(r.action, 'log-action'));
    row.appendChild(cell(r.code, 'log-code'));
    row.appendChild(cell(r.field, 'log-field'));
    row.appendChild(cell(r.old, 'log-value'));
    row.appendChild(cell(r.new, 'log-value'));
    row.appendChild(cell(r.detail, 'log-value'));
    body.appendChild(row);
  });
}

function pageButton(label, page, disabled, active) {
  const b = element('button', active ? 'active' : '', label);
  b.type = 'button';
  b.disabled = disabled;
  b.dataset.action = 'goLogPage';
  b.dataset.page = String(page);
  return b;
}

// The list's page buttons: previous, at most seven numbers around the current page, next.
export function renderLogPagination() {
  const current = log.page;
  const total = log.totalPages;
  $('logPageInfo').textContent = '共 ' + log.total + ' 条，第 ' + current + ' / ' + total + ' 页';
  const btns = $('logPageBtns');
  btns.textContent = '';
  if (!(total > 1)) return;
  const win = pageWindow(current, total);
  btns.appendChild(pageButton('上一页', current - 1, current <= 1, false));
  for (let p = win[0]; p <= win[1]; p++) btns.appendChild(pageButton(String(p), p, false, p === current));
  btns.appendChild(pageButton('下一页', current + 1, current >= total, false));
}

// One page per request: the native side counts and reads only that page.
export async function loadLog() {
  const request = ++log.loadRequest;
  const params = Object.assign({ page: log.page, pageSize: LOG_PAGE_SIZE }, logFilters());
  let result;
  try {
    result = await invoke('get_change_log', { params: params });
  } catch (e) {
    if (request === log.loadRequest) showToast(failureText('查询日志失败: ', e), 'error');
    return;
  }
  if (request !== log.loadRequest) return;
  log.total = Number(result.total) || 0;
  log.totalPages = Math.ceil(log.total / LOG_PAGE_SIZE);
  renderLog(result.data);
  renderLogPagination();
}

export function goLogPage(p) {
  if (p < 1 || p > log.totalPages) return;
  log.page = p;
  loadLog();
}

export function searchLog() {
  log.page = 1;
  loadLog();
}

export function resetLogFilter() {
  ['logFrom', 'logTo', 'logCode', 'logAction'].forEach(function (id) { $(id).value = ''; });
  log.linkedCode = null;
  log.page = 1;
  loadLog();
}

// The form's link: the log of one record, by its code as stored, every other filter lifted.
export function filterLogByCode(code) {
  ['logFrom', 'logTo', 'logAction'].forEach(function (id) { $(id).value = ''; });
  $('logCode').value = code;
  log.linkedCode = code;
  log.page = 1;
}

// The check reads the whole log on a thread of its own; the line says what it found and never repairs anything.
export async function verifyLog() {
  const request = ++log.verifyRequest;
  const line = $('logVerify');
  line.className = 'log-verify';
  line.textContent = '正在校验日志…';
  let result;
  try {
    result = await invoke('verify_change_log');
  } catch (e) {
    if (request !== log.verifyRequest) return;
    line.className = 'log-verify log-verify-broken';
    line.textContent = failureText('校验日志失败: ', e);
    return;
  }
  if (request !== log.verifyRequest) return;
  if (result && result.ok === true) {
    line.className = 'log-verify log-verify-ok';
    line.textContent = '日志校验通过（' + result.rows + ' 条）';
  } else {
    line.className = 'log-verify log-verify-broken';
    line.textContent = '日志链在第 ' + result.brokenAt + ' 条处断开: ' + result.reason;
  }
}

// Opening the view reads the current page again and checks the chain afresh.
export function openLog() {
  loadLog();
  verifyLog();
}

export async function exportLog() {
  if (log.exporting) {
    showToast('正在导出，请稍候', 'info');
    return;
  }
  log.exporting = true;
  const button = $('logExportBtn');
  const filters = logFilters();
  try {
    const path = await invoke('shell.save_dialog', {
      defaultPath: '操作日志_' + localDateText(new Date()) + '.xlsx',
      filters: [{ name: 'Excel 文件', extensions: ['xlsx'] }]
    });
    if (!path) return; // deliberately silent: the user cancelled the dialog, nothing is written
    button.disabled = true;
    const count = await invoke('export_change_log', { params: filters, path: path });
    showToast('导出成功（' + count + ' 条）', 'success');
  } catch (e) {
    showToast('导出失败: ' + errorText(e), 'error');
  } finally {
    button.disabled = false;
    log.exporting = false;
  }
}
