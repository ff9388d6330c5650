// Excel import and export: the native side reads and writes the workbooks; the page picks the file and reports.

import { invoke, errorText, pollWhile } from './bridge.js';
import { state } from './state.js';
import { textOf, pad2, localDateText, parseLeadingInt } from './dom.js';
import { showToast } from './dialogs.js';
import { filterParams, loadData } from './list.js';
import { showImportUndo } from './backup.js';

const EXCEL_FILTER_NAME = 'Excel 文件';

// ---------------------------------------------------------------- import

const METER_KEYS = ['name', 'type', 'model', 'code', 'precision_val', 'specification', 'department', 'location',
  'cycle_days', 'last_calibration_date', 'next_calibration_date', 'result', 'conclusion'];

export const fieldMap = {
  '名称': 'name',
  '类型': 'type',
  '型号': 'model',
  '编号': 'code',
  '精度': 'precision_val',
  '规格': 'specification',
  '部门': 'department',
  '位置': 'location',
  '周期': 'cycle_days',
  '周期(天)': 'cycle_days',
  '上次校准日期': 'last_calibration_date',
  '待校准日期': 'next_calibration_date',
  '结果': 'result',
  '结论': 'conclusion'
};

const SERIAL_EPOCH_MS = Date.UTC(1899, 11, 30);

export function normalizeDate(value) {
  if (value === undefined || value === null || value === '' || value === 0 || value === false) return '';
  if (typeof value === 'number' && value > 59) {
    // A serial day number: the date the spreadsheet shows, whatever the machine's time zone.
    const day = Math.floor(value);
    // The spreadsheet counts a 29 February 1900 that never was: day 60 is that day, and the days before it
    // sit one place further from the epoch than the calendar would put them.
    if (day === 60) return '1900-02-29';
    const d = new Date(SERIAL_EPOCH_MS + (day < 60 ? day + 1 : day) * 86400000);
    if (!isNaN(d.getTime())) {
      return d.getUTCFullYear() + '-' + pad2(d.getUTCMonth() + 1) + '-' + pad2(d.getUTCDate());
    }
    return String(value);
  }
  if (value instanceof Date) {
    return isNaN(value.getTime()) ? '' : localDateText(value);
  }
  const text = String(value).trim();
  const m = /^(\d{4})[\/\-年](\d{1,2})[\/\-月](\d{1,2})日?$/.exec(text);
  if (m) return m[1] + '-' + (m[2].length < 2 ? '0' : '') + m[2] + '-' + (m[3].length < 2 ? '0' : '') + m[3];
  return text;
}

export function rowToItem(row) {
  const item = {
    name: '', type: '', model: '', code: '', precision_val: '', specification: '', department: '', location: '',
    cycle_days: 0, last_calibration_date: '', next_calibration_date: '', result: '', conclusion: '合格'
  };
  const keys = Object.keys(row);
  for (let k = 0; k < keys.length; k++) {
    const header = keys[k];
    const key = Object.prototype.hasOwnProperty.call(fieldMap, header) ? fieldMap[header] : header;
    if (METER_KEYS.indexOf(key) < 0) continue;
    const value = row[header];
    if (key === 'last_calibration_date' || key === 'next_calibration_date') item[key] = normalizeDate(value);
    else if (key === 'cycle_days') item[key] = parseLeadingInt(value);
    else item[key] = textOf(value);
  }
  return item;
}

// One workbook job at a time: the native side reads or writes the file while the page polls how far it got.
let running = null; // 'import' | 'export' | null

function refuseWhileRunning() {
  if (running === null) return false;
  showToast(running === 'import' ? '正在导入，请稍候' : '正在导出，请稍候', 'info');
  return true;
}

// Shows "正在导入… N 行" / "正在导出… N / M" under the buttons until the job's promise settles.
async function withProgress(kind, job) {
  running = kind;
  const line = document.getElementById('excelProgress');
  const show = function (p) {
    if (!p || p.kind !== kind) return;
    line.textContent = kind === 'import' ? '正在导入… ' + p.done + ' 行' : '正在导出… ' + p.done + ' / ' + p.total;
    line.hidden = false;
  };
  try {
    return await pollWhile('excel_progress', line, show, job);
  } finally {
    running = null;
  }
}

export async function importExcel() {
  if (refuseWhileRunning()) return;
  try {
    let path = await invoke('shell.open_dialog', {
      filters: [{ name: EXCEL_FILTER_NAME, extensions: ['xlsx', 'xls', 'csv'] }],
      multiple: false
    });
    if (Array.isArray(path)) path = path[0];
    if (!path) return; // deliberately silent: the user cancelled the dialog
    if (refuseWhileRunning()) return;
    const counts = await withProgress('import', function () {
      return invoke('import_meters_file', { path: path });
    });
    // A fourth element tells of the calibration records, when the workbook held any.
    const records = counts[3];
    if (counts[0] + counts[1] === 0 && !records) {
      showToast('Excel 中没有有效数据', 'error');
      return;
    }
    let message = '导入完成：新增 ' + counts[0] + ' 条';
    if (counts[1] > 0) message += '，更新 ' + counts[1] + ' 条';
    if (counts[2] > 0) message += '，跳过空行 ' + counts[2] + ' 条';
    if (records) message += calibrationImportText(records);
    showToast(message, 'success');
    showImportUndo(counts[0] + counts[1] + (records ? records.added : 0));
  } catch (e) {
    showToast('导入失败: ' + errorText(e), 'error');
    return;
  }
  state.currentPage = 1;
  loadData();
}

// "，未知编号 2 条（第 5、9 行）": the first rows of a kind the native side names, and "…" when there are more.
function namedRows(label, count, rows) {
  if (!count) return '';
  return '，' + label + ' ' + count + ' 条（第 ' + rows.join('、') + ' 行' + (count > rows.length ? '…' : '') + '）';
}

function calibrationImportText(r) {
  let text = '，校准记录导入 ' + r.added + ' 条';
  if (r.duplicates > 0) text += '，跳过重复 ' + r.duplicates + ' 条';
  text += namedRows('未知编号', r.unknownCodes, r.unknownCodeRowNumbers);
  text += namedRows('无效行', r.badRows, r.badRowNumbers);
  return text;
}

// ---------------------------------------------------------------- export

export async function exportExcel() {
  if (refuseWhileRunning()) return;
  try {
    const params = filterParams(1, 1);
    const first = await invoke('get_meters', { params: params });
    const hasRecords = !!(first && first.total > 0);
    const fileName = hasRecords ? '计量器具台账_' + localDateText(new Date()) + '.xlsx' : '计量器具导入模板.xlsx';
    const path = await invoke('shell.save_dialog', {
      defaultPath: fileName,
      filters: [{ name: EXCEL_FILTER_NAME, extensions: ['xlsx'] }]
    });
    if (!path) return; // deliberately silent: the user cancelled the dialog, nothing is written
    if (refuseWhileRunning()) return;
    await withProgress('export', function () {
      return invoke('export_meters_file', { params: params, path: path, template: !hasRecords });
    });
    if (hasRecords) showToast('导出成功', 'success');
    else showToast('已导出导入模板，请填写数据后导入', 'info');
  } catch (e) {
    showToast('导出失败: ' + errorText(e), 'error');
  }
}
