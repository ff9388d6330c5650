// Excel import and export; SheetJS (the global XLSX) reads and writes the workbooks in the page.

import { invoke, errorText } from './bridge.js';
import { state, ALL_ROWS } from './state.js';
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

function toBytes(content) {
  if (content instanceof Uint8Array) return content;
  if (content instanceof ArrayBuffer) return new Uint8Array(content);
  if (ArrayBuffer.isView(content)) return new Uint8Array(content.buffer, content.byteOffset, content.byteLength);
  if (Array.isArray(content)) return Uint8Array.from(content);
  throw new Error('无法读取文件内容');
}

export async function importExcel() {
  try {
    let path = await invoke('shell.open_dialog', {
      filters: [{ name: EXCEL_FILTER_NAME, extensions: ['xlsx', 'xls'] }],
      multiple: false
    });
    if (Array.isArray(path)) path = path[0];
    if (!path) return; // deliberately silent: the user cancelled the dialog
    const bytes = toBytes(await invoke('shell.read_file', { path: path }));
    // Dense sheets make reading the rows several times faster for large workbooks.
    const workbook = XLSX.read(bytes, { type: 'array', dense: true });
    const first = workbook.SheetNames[0];
    const rows = first === undefined ? [] : XLSX.utils.sheet_to_json(workbook.Sheets[first], { defval: '' });
    const list = new Array(rows.length);
    for (let i = 0; i < rows.length; i++) list[i] = rowToItem(rows[i]);
    if (list.length === 0) {
      showToast('Excel 中没有有效数据', 'error');
      return;
    }
    const counts = await invoke('import_meters', { dataList: list });
    let message = '导入完成：新增 ' + counts[0] + ' 条';
    if (counts[1] > 0) message += '，更新 ' + counts[1] + ' 条';
    showToast(message, 'success');
    showImportUndo(counts[0] + counts[1]);
  } catch (e) {
    showToast('导入失败: ' + errorText(e), 'error');
    return;
  }
  state.currentPage = 1;
  loadData();
}

// ---------------------------------------------------------------- export

const EXPORT_HEADERS = ['序号', '名称', '类型', '型号', '编号', '精度', '规格', '部门', '位置', '周期(天)',
  '上次校准日期', '待校准日期', '结果', '结论'];
const EXPORT_WIDTHS = [6, 20, 10, 12, 14, 10, 12, 12, 12, 10, 14, 14, 10, 8];
const EXPORT_SHEET = '计量器具台账';

export async function exportExcel() {
  try {
    const result = await invoke('get_meters', { params: filterParams(1, ALL_ROWS) });
    const records = (result && result.data) || [];
    const rows = new Array(records.length + 1);
    rows[0] = EXPORT_HEADERS;
    for (let i = 0; i < records.length; i++) {
      const r = records[i];
      rows[i + 1] = [i + 1, r.name, r.type, r.model, r.code, r.precision_val, r.specification, r.department,
        r.location, r.cycle_days, r.last_calibration_date, r.next_calibration_date, r.result, r.conclusion];
    }
    const sheet = XLSX.utils.aoa_to_sheet(rows, { dense: true });
    sheet['!cols'] = EXPORT_WIDTHS.map(function (w) { return { wch: w }; });
    const book = XLSX.utils.book_new();
    XLSX.utils.book_append_sheet(book, sheet, EXPORT_SHEET);
    const fileName = records.length > 0 ? '计量器具台账_' + localDateText(new Date()) + '.xlsx' : '计量器具导入模板.xlsx';
    const path = await invoke('shell.save_dialog', {
      defaultPath: fileName,
      filters: [{ name: EXCEL_FILTER_NAME, extensions: ['xlsx'] }]
    });
    if (!path) return; // deliberately silent: the user cancelled the dialog, nothing is written
    // Compressed, the file is about a quarter of the size and, base64 included, quicker to produce.
    const contents = XLSX.write(book, { bookType: 'xlsx', type: 'base64', compression: true });
    await invoke('save_export_file', { path: path, contents: contents });
    if (records.length > 0) showToast('导出成功', 'success');
    else showToast('已导出导入模板，请填写数据后导入', 'info');
  } catch (e) {
    showToast('导出失败: ' + errorText(e), 'error');
  }
}
