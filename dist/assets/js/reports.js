// Labels, the 送检计划 and the calendar file: the native side draws and writes them off the event loop while the page
// polls how far it got; the page picks the file and reports.

import { invoke, errorText, pollWhile } from './bridge.js';
import { $, localDateText, pad2 } from './dom.js';
import { showToast, openOverlay, closeOverlay } from './dialogs.js';
import { filterParams } from './list.js';

const PDF_FILTER = [{ name: 'PDF 文件', extensions: ['pdf'] }];

// The native messages carry their prefix already; only other failures (arguments, the bridge) get one here.
function failureText(prefix, e) {
  const text = errorText(e);
  return text.indexOf(': ') > 0 || text.startsWith('没有符合') || text.startsWith('正在生成') ||
    text.startsWith('本平台') ? text : prefix + text;
}

// One file at a time: the native side refuses a second, and the page does not start one.
let running = false;

// Shows "正在生成… N / M" in `lineId` until the job's promise settles.
async function withReportProgress(lineId, job) {
  running = true;
  const line = $(lineId);
  line.textContent = '正在生成…';
  line.hidden = false;
  try {
    return await pollWhile('report_progress', line, function (p) {
      if (p && p.kind && p.total > 0) line.textContent = '正在生成… ' + p.done + ' / ' + p.total;
    }, job);
  } finally {
    running = false;
  }
}

function refuseWhileRunning() {
  if (!running) return false;
  showToast('正在生成文件，请稍候', 'info');
  return true;
}

async function chooseFile(name, filters) {
  return invoke('shell.save_dialog', { defaultPath: name, filters: filters });
}

// ---------------------------------------------------------------- labels

// The list's filter when the dialog opened: the labels are those of the list the user was looking at.
let labelParams = null;
let labelCount = 0;
let previewCall = 0;

function setLabelButtons(enabled) {
  $('labelSaveBtn').disabled = !enabled;
  $('labelPrintBtn').disabled = !enabled;
}

export function openLabelDialog() {
  labelParams = filterParams(1, 1);
  openOverlay('labelDialog');
  refreshLabelPreview();
}

export function closeLabelDialog() {
  closeOverlay('labelDialog');
}

// The first page of the chosen layout; a later choice wins over an answer still on its way.
export async function refreshLabelPreview() {
  if (labelParams === null) return;
  const call = ++previewCall;
  const image = $('labelPreview');
  setLabelButtons(false);
  $('labelCount').textContent = '正在生成预览…';
  let preview;
  try {
    preview = await invoke('preview_labels', { params: labelParams, layout: $('labelLayout').value });
  } catch (e) {
    if (call !== previewCall) return;
    $('labelCount').textContent = '';
    image.hidden = true;
    showToast(failureText('生成预览失败: ', e), 'error');
    return;
  }
  if (call !== previewCall) return;
  labelCount = Number(preview.labels) || 0;
  image.src = preview.image;
  image.hidden = false;
  $('labelCount').textContent = labelCount === 0 ? '没有符合条件的计量器具'
    : '共 ' + labelCount + ' 个标签，' + preview.pages + ' 页';
  setLabelButtons(labelCount > 0);
}

export async function saveLabelsPdf() {
  if (refuseWhileRunning() || labelParams === null) return;
  const layout = $('labelLayout').value;
  try {
    const path = await chooseFile('计量器具标签_' + localDateText(new Date()) + '.pdf', PDF_FILTER);
    if (!path) return; // deliberately silent: the user cancelled the dialog
    if (refuseWhileRunning()) return;
    const count = await withReportProgress('labelProgress', function () {
      return invoke('print_labels', { params: labelParams, layout: layout, path: path });
    });
    closeLabelDialog();
    showToast('已保存 ' + count + ' 个标签', 'success');
  } catch (e) {
    showToast(failureText('生成标签失败: ', e), 'error');
  }
}

// The system's print dialog, printing the pages the PDF would hold.
export async function printLabelsNow() {
  if (labelParams === null) return;
  let printed;
  try {
    printed = await invoke('shell.print', { params: labelParams, layout: $('labelLayout').value });
  } catch (e) {
    showToast(failureText('打印失败: ', e), 'error');
    return;
  }
  if (printed !== true) return; // deliberately silent: the user cancelled the print dialog
  closeLabelDialog();
  showToast('标签已发送到打印机', 'success');
}

// ---------------------------------------------------------------- the 送检计划

function monthText(year, month) {
  return year + '-' + pad2(month);
}

// The months offered: from last month to a year ahead, next month chosen.
function fillMonths() {
  const select = $('dueReportMonth');
  const now = new Date();
  select.textContent = '';
  for (let k = -1; k <= 12; k++) {
    const d = new Date(now.getFullYear(), now.getMonth() + k, 1);
    const option = document.createElement('option');
    option.value = monthText(d.getFullYear(), d.getMonth() + 1);
    option.textContent = d.getFullYear() + ' 年 ' + (d.getMonth() + 1) + ' 月';
    if (k === 1) option.selected = true;
    select.appendChild(option);
  }
}

function byMonth() {
  return $('dueReportByMonth').checked;
}

export function showPeriodChoice() {
  const month = byMonth();
  $('dueReportMonth').disabled = !month;
  $('dueReportFrom').disabled = month;
  $('dueReportTo').disabled = month;
}

export function openDueReportDialog() {
  fillMonths();
  $('dueReportByMonth').checked = true;
  showPeriodChoice();
  openOverlay('dueReportDialog');
}

export function closeDueReportDialog() {
  closeOverlay('dueReportDialog');
}

// { from, to, name } of the chosen period, or null (with the reason shown) when the range is incomplete.
export function reportPeriod() {
  if (byMonth()) {
    const value = $('dueReportMonth').value;
    const year = Number(value.slice(0, 4));
    const month = Number(value.slice(5, 7));
    const last = new Date(year, month, 0).getDate();
    return { from: value + '-01', to: value + '-' + pad2(last), name: value };
  }
  const from = $('dueReportFrom').value;
  const to = $('dueReportTo').value;
  if (from === '' || to === '') {
    showToast('请选择开始日期和结束日期', 'error');
    return null;
  }
  if (from > to) {
    showToast('开始日期不能晚于结束日期', 'error');
    return null;
  }
  return { from: from, to: to, name: from + '_' + to };
}

async function writeDueReport(command, extension, filterName) {
  if (refuseWhileRunning()) return;
  const period = reportPeriod();
  if (period === null) return;
  try {
    const path = await chooseFile('送检计划_' + period.name + '.' + extension,
      [{ name: filterName, extensions: [extension] }]);
    if (!path) return; // deliberately silent: the user cancelled the dialog
    if (refuseWhileRunning()) return;
    const count = await withReportProgress('dueReportProgress', function () {
      return invoke(command, { from: period.from, to: period.to, path: path });
    });
    showToast('送检计划已保存，共 ' + count + ' 台', 'success');
  } catch (e) {
    showToast(failureText('生成送检计划失败: ', e), 'error');
  }
}

export function saveDueReportPdf() {
  return writeDueReport('print_due_report', 'pdf', 'PDF 文件');
}

export function exportDueReportXlsx() {
  return writeDueReport('export_due_report', 'xlsx', 'Excel 文件');
}

// The calendar of the list's current filter: one all-day event per instrument with a next date.
export async function exportDueCalendar() {
  if (refuseWhileRunning()) return;
  const params = filterParams(1, 1);
  try {
    const path = await chooseFile('计量器具送检日历_' + localDateText(new Date()) + '.ics',
      [{ name: '日历文件', extensions: ['ics'] }]);
    if (!path) return; // deliberately silent: the user cancelled the dialog
    if (refuseWhileRunning()) return;
    const count = await withReportProgress('dueReportProgress', function () {
      return invoke('export_calendar', { params: params, path: path });
    });
    showToast('日历已导出，共 ' + count + ' 个事件', 'success');
  } catch (e) {
    showToast(failureText('导出日历失败: ', e), 'error');
  }
}

// ---------------------------------------------------------------- settings

const ORGANISATION_KEY = 'organisation_name';
const REMIND_KEY = 'remind_on_login';

// Read afresh each time the backup view opens; a failure leaves the fields as they were.
export async function loadReportSettings() {
  try {
    $('orgName').value = await invoke('get_setting', { key: ORGANISATION_KEY });
    $('remindOnLogin').checked = (await invoke('get_setting', { key: REMIND_KEY })) === true;
  } catch (e) {
    showToast(failureText('读取设置失败: ', e), 'error');
  }
}

export async function saveOrganisationName() {
  const name = $('orgName').value.trim();
  try {
    await invoke('set_setting', { key: ORGANISATION_KEY, value: name });
  } catch (e) {
    showToast(failureText('保存设置失败: ', e), 'error');
    return;
  }
  $('orgName').value = name;
  showToast('单位名称已保存', 'success');
}

export async function changeRemindOnLogin() {
  const box = $('remindOnLogin');
  const on = box.checked;
  box.disabled = true;
  try {
    await invoke('set_setting', { key: REMIND_KEY, value: on });
    showToast(on ? '已开启登录时启动提醒' : '已关闭登录时启动提醒', 'success');
  } catch (e) {
    box.checked = !on;
    showToast(failureText('保存设置失败: ', e), 'error');
  } finally {
    box.disabled = false;
  }
}
