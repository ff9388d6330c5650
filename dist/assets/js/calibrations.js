// The calibration records of one instrument: its history, the entry form, certificates and the interval
// suggestion.

import { invoke, errorText } from './bridge.js';
import { $, element, textOf, trimmed, isIsoDate } from './dom.js';
import { todayText } from './due.js';
import { showToast, openOverlay, closeOverlay, closeConfirm } from './dialogs.js';
import { loadData, CONCLUSION_CLASSES } from './list.js';
import { sizeText } from './backup.js';
import { addDays } from './form.js';

// The native side keeps the records and their files and updates the instrument's dates and conclusion from them;
// the page refreshes the list after every change.

const CERTIFICATE_FILTERS = [
  { name: '证书文件', extensions: ['pdf', 'jpg', 'jpeg', 'png', 'ofd'] },
  { name: '所有文件', extensions: ['*'] }
];

// The keys update_meter reads; get_meter answers them and the id.
const METER_KEYS = ['name', 'type', 'model', 'code', 'precision_val', 'specification', 'department', 'location',
  'cycle_days', 'last_calibration_date', 'next_calibration_date', 'result', 'conclusion'];

const cal = {
  meterId: null,       // the instrument whose dialog is open; null while closed
  cycle: 0,            // its cycle in days, for the next date the form proposes
  files: new Map(),    // certificate id → { id, name, size } of the history last rendered
  records: [],         // the history last rendered, newest first
  editingId: null,     // the record loaded into the form; null while entering a new one
  pending: [],         // paths picked in the open dialog, attached when the form is next saved
  computedNext: null,  // the next date the form filled in last; null when the field holds none of its own
  suggestedDays: null, // the interval suggestion shown, or null
  busy: false          // a save and its attachments are under way
};

// Answers that arrive after the dialog moved on to another instrument (or closed) are dropped.
let openings = 0;

// What the confirmation overlay's button runs while one of this dialog's questions is open.
let pendingConfirm = null;

// The native messages of failures name what failed already ("保存失败: …", "打开文件失败: …"); refusals such as
// "校准日期无效" get the page's prefix.
function calFailure(prefix, e) {
  const text = errorText(e);
  return text.indexOf('失败') >= 0 ? text : prefix + text;
}

function baseName(path) {
  const parts = String(path).split(/[\\/]/);
  return parts[parts.length - 1] || String(path);
}

// ---------------------------------------------------------------- opening and closing

export async function calibrations(id) {
  const opening = ++openings;
  let meter;
  try {
    meter = await invoke('get_meter', { id: id });
  } catch (e) {
    showToast(errorText(e), 'error');
    return;
  }
  if (opening !== openings) return;
  cal.meterId = id;
  showCalMeter(meter);
  renderCalHistory([]);
  showCalInterval(null);
  resetCalForm();
  openOverlay('calibrationDialog');
  loadCalHistory();
  loadIntervalReview();
}

function showCalMeter(meter) {
  const cycle = Number(meter.cycle_days);
  cal.cycle = Number.isSafeInteger(cycle) && cycle > 0 ? cycle : 0;
  $('calMeterName').textContent = textOf(meter.name);
  $('calMeterCode').textContent = textOf(meter.code);
}

export function closeCalibrationDialog() {
  if (!$('calibrationDialog').classList.contains('active')) return;
  closeOverlay('calibrationDialog');
  cal.meterId = null;
  openings++;
}

// ---------------------------------------------------------------- history

async function loadCalHistory() {
  const meterId = cal.meterId;
  let records;
  try {
    records = await invoke('list_calibrations', { meterId: meterId });
  } catch (e) {
    if (meterId === cal.meterId) showToast(calFailure('读取校准记录失败: ', e), 'error');
    return;
  }
  if (meterId === cal.meterId) renderCalHistory(records);
}

function calCell(text, className) {
  return element('td', className || '', textOf(text));
}

function calButton(label, className, action, id) {
  const b = element('button', className, label);
  b.type = 'button';
  b.dataset.action = action;
  b.dataset.id = String(id);
  return b;
}

function calConclusionCell(value) {
  const td = element('td', 'cal-nowrap');
  const text = textOf(value);
  const cls = CONCLUSION_CLASSES[text];
  td.appendChild(cls ? element('span', cls, text) : document.createTextNode(text));
  return td;
}

function certificatesCell(files) {
  const td = element('td');
  const list = element('div', 'cal-certs');
  (Array.isArray(files) ? files : []).forEach(function (f) {
    const id = Number(f.id);
    cal.files.set(id, f);
    const line = element('div', 'cal-cert');
    const link = calButton(textOf(f.name), 'cert-link', 'openCertificate', id);
    link.title = textOf(f.name) + '（' + sizeText(Number(f.size)) + '）';
    line.appendChild(link);
    line.appendChild(calButton('另存', 'cert-action', 'saveCertificate', id));
    line.appendChild(calButton('移除', 'cert-action cert-remove', 'confirmRemoveCertificate', id));
    list.appendChild(line);
  });
  td.appendChild(list);
  return td;
}

function renderCalHistory(records) {
  cal.records = Array.isArray(records) ? records : [];
  cal.files = new Map();
  const body = $('calHistoryBody');
  body.textContent = '';
  if (cal.records.length === 0) {
    const row = element('tr', 'empty-row');
    const empty = element('td', '', '暂无校准记录');
    empty.colSpan = 9;
    row.appendChild(empty);
    body.appendChild(row);
    return;
  }
  cal.records.forEach(function (r) {
    const id = Number(r.id);
    const row = element('tr', id === cal.editingId ? 'cal-editing' : '');
    row.appendChild(calCell(r.date, 'cal-nowrap'));
    row.appendChild(calCell(r.kind, 'cal-nowrap'));
    row.appendChild(calCell(r.body));
    row.appendChild(calCell(r.certificateNo));
    row.appendChild(calCell(r.result));
    row.appendChild(calConclusionCell(r.conclusion));
    row.appendChild(calCell(r.nextDate, 'cal-nowrap'));
    row.appendChild(certificatesCell(r.files));
    const actions = element('div', 'col-actions');
    actions.appendChild(calButton('编辑', 'btn btn-primary btn-sm', 'editCalibration', id));
    actions.appendChild(calButton('删除', 'btn btn-danger btn-sm', 'confirmDeleteCalibration', id));
    const last = element('td');
    last.appendChild(actions);
    row.appendChild(last);
    body.appendChild(row);
  });
}

function markEditedCalRow() {
  const rows = $('calHistoryBody').rows;
  for (let i = 0; i < rows.length && i < cal.records.length; i++) {
    rows[i].classList.toggle('cal-editing', Number(cal.records[i].id) === cal.editingId);
  }
}

// ---------------------------------------------------------------- the entry form

const CAL_TEXT_FIELDS = [
  ['calBody', 'body'], ['calCertNo', 'certificateNo'], ['calResult', 'result'], ['calNote', 'note']
];

function setCalComputedNext(value) {
  cal.computedNext = value;
  const hint = $('calNextDateAuto');
  hint.textContent = value === null ? '' : '按周期 ' + cal.cycle + ' 天自动计算';
  hint.classList.toggle('active', value !== null);
}

// 下次校准 = 校准日期 + the instrument's cycle, while the field is empty or still holds what the form filled in; a
// date the user typed stays. Empty when the instrument has no cycle (the native side then decides).
function computeCalNextDate() {
  const field = $('calNextDate');
  const holdsComputed = cal.computedNext !== null && field.value === cal.computedNext;
  if (field.value !== '' && !holdsComputed) return;
  const next = cal.cycle > 0 ? addDays($('calDate').value, cal.cycle) : null;
  field.value = next === null ? '' : next;
  setCalComputedNext(next);
}

function showCalFormMode() {
  const editing = cal.editingId !== null;
  $('calFormTitle').textContent = editing ? '编辑校准记录' : '新增校准记录';
  $('calCancelEdit').hidden = !editing;
  markEditedCalRow();
}

function resetCalForm() {
  cal.editingId = null;
  $('calDate').value = todayText();
  $('calKind').value = '校准';
  $('calConclusion').value = '合格';
  CAL_TEXT_FIELDS.forEach(function (f) { $(f[0]).value = ''; });
  $('calNextDate').value = '';
  setCalComputedNext(null);
  computeCalNextDate();
  setCalPending([]);
  showCalFormMode();
}

// The native side stores only the choices the selects offer; an empty one shows the form's default.
function selectCalValue(id, value, fallback) {
  const text = textOf(value);
  $(id).value = text === '' ? fallback : text;
}

export function editCalibration(id) {
  const r = cal.records.find(function (x) { return Number(x.id) === id; });
  if (r === undefined || cal.busy) return;
  cal.editingId = id;
  $('calDate').value = isIsoDate(textOf(r.date)) ? r.date : '';
  selectCalValue('calKind', r.kind, '校准');
  selectCalValue('calConclusion', r.conclusion, '合格');
  CAL_TEXT_FIELDS.forEach(function (f) { $(f[0]).value = textOf(r[f[1]]); });
  $('calNextDate').value = isIsoDate(textOf(r.nextDate)) ? r.nextDate : '';
  setCalComputedNext(null);
  setCalPending([]);
  showCalFormMode();
  $('calFormTitle').scrollIntoView({ block: 'nearest' });
  $('calDate').focus();
}

export function cancelCalibrationEdit() {
  if (!cal.busy) resetCalForm();
}

function calFormRecord() {
  const record = {
    date: $('calDate').value,
    kind: $('calKind').value,
    conclusion: $('calConclusion').value,
    nextDate: $('calNextDate').value
  };
  CAL_TEXT_FIELDS.forEach(function (f) { record[f[1]] = trimmed(f[0]); });
  return record;
}

export function watchCalibrationForm() {
  ['input', 'change'].forEach(function (type) {
    $('calDate').addEventListener(type, computeCalNextDate);
    // A next date the user sets is theirs: the form fills in no other over it.
    $('calNextDate').addEventListener(type, function () { setCalComputedNext(null); });
  });
}

function setCalBusy(busy, text) {
  cal.busy = busy;
  $('calSaveBtn').disabled = busy;
  $('calAttachBtn').disabled = busy;
  $('calStatus').textContent = busy ? text : '';
}

export async function saveCalibration() {
  if (cal.meterId === null || cal.busy) return;
  const meterId = cal.meterId;
  const editing = cal.editingId;
  const paths = cal.pending.slice();
  const record = calFormRecord();
  setCalBusy(true, '正在保存…');
  let id;
  try {
    if (editing !== null) {
      await invoke('update_calibration', { id: editing, record: record });
      id = editing;
    } else {
      id = await invoke('add_calibration', { meterId: meterId, record: record });
    }
  } catch (e) {
    setCalBusy(false);
    showToast(calFailure('保存失败: ', e), 'error');
    return;
  }
  const failure = await attachCertificates(id, paths);
  setCalBusy(false);
  if (meterId === cal.meterId) resetCalForm();
  if (failure !== null) showToast('记录已保存，' + failure, 'error');
  else showToast(editing !== null ? '修改成功' : '保存成功', 'success');
  afterCalChange(meterId);
}

// One call per file, one after another; the native side copies each in the background. Answers the first failure
// as text, or null.
async function attachCertificates(calibrationId, paths) {
  let failure = null;
  let failed = 0;
  for (let i = 0; i < paths.length; i++) {
    $('calStatus').textContent = '正在附加证书 ' + (i + 1) + ' / ' + paths.length + '…';
    try {
      await invoke('attach_certificate', { calibrationId: calibrationId, path: paths[i] });
    } catch (e) {
      failed++;
      if (failure === null) failure = baseName(paths[i]) + ' ' + calFailure('附加证书失败: ', e);
    }
  }
  if (failed > 1) failure += '（共 ' + failed + ' 个文件未附加）';
  return failure;
}

// The history, the instrument's row and the due bar: a record changes the instrument's dates and conclusion.
function afterCalChange(meterId) {
  if (meterId === cal.meterId) {
    loadCalHistory();
    loadIntervalReview();
  }
  loadData();
}

// ---------------------------------------------------------------- certificates to attach

function setCalPending(paths) {
  cal.pending = paths;
  const list = $('calFiles');
  list.textContent = '';
  paths.forEach(function (path, i) {
    const item = element('li');
    const name = element('span', '', baseName(path));
    name.title = path;
    item.appendChild(name);
    const drop = calButton('×', 'cert-action cert-remove', 'dropPendingCertificate', i);
    drop.title = '不附加此文件';
    item.appendChild(drop);
    list.appendChild(item);
  });
}

export async function pickCertificates() {
  if (cal.meterId === null || cal.busy) return;
  let paths;
  try {
    paths = await invoke('shell.open_dialog', { filters: CERTIFICATE_FILTERS, multiple: true });
  } catch (e) {
    showToast(calFailure('选择文件失败: ', e), 'error');
    return;
  }
  if (!paths) return; // deliberately silent: the user cancelled the dialog
  if (!Array.isArray(paths)) paths = [paths];
  const added = cal.pending.slice();
  paths.forEach(function (p) { if (added.indexOf(p) < 0) added.push(p); });
  setCalPending(added);
}

export function dropPendingCertificate(index) {
  if (cal.busy) return;
  setCalPending(cal.pending.filter(function (_, i) { return i !== index; }));
}

// ---------------------------------------------------------------- stored certificates

export async function openCertificate(fileId) {
  try {
    await invoke('open_certificate', { fileId: fileId });
  } catch (e) {
    showToast(calFailure('打开证书失败: ', e), 'error');
  }
}

export async function saveCertificate(fileId) {
  const file = cal.files.get(fileId);
  if (file === undefined) return;
  const name = textOf(file.name);
  const dot = name.lastIndexOf('.');
  const options = { defaultPath: name };
  if (dot > 0 && dot < name.length - 1) options.filters = [{ name: '证书文件', extensions: [name.slice(dot + 1)] }];
  try {
    const path = await invoke('shell.save_dialog', options);
    if (!path) return; // deliberately silent: the user cancelled the dialog, nothing is written
    await invoke('save_certificate', { fileId: fileId, path: path });
  } catch (e) {
    showToast(calFailure('保存证书失败: ', e), 'error');
    return;
  }
  showToast('证书已保存', 'success');
}

// ---------------------------------------------------------------- deleting, with the shared confirmation

function askCalConfirm(title, message, action) {
  pendingConfirm = action;
  $('confirmTitle').textContent = title;
  $('confirmMessage').textContent = message;
  const ok = $('confirmOkBtn');
  ok.textContent = '确定删除';
  ok.className = 'btn btn-danger';
  // closeConfirm gives the button back to the delete of a ledger record.
  ok.dataset.action = 'calibrationConfirmOk';
  openOverlay('confirmOverlay');
}

export function calibrationConfirmOk() {
  const action = pendingConfirm;
  if (action) action();
}

export function confirmDeleteCalibration(id) {
  const r = cal.records.find(function (x) { return Number(x.id) === id; });
  if (r === undefined) return;
  const meterId = cal.meterId;
  const message = '确定要删除 ' + textOf(r.date) + ' 的' + textOf(r.kind) + '记录吗？其证书一并删除，此操作不可恢复。';
  askCalConfirm('确认删除', message, async function () {
    try {
      await invoke('delete_calibration', { id: id });
    } catch (e) {
      showToast(calFailure('删除失败: ', e), 'error');
      return;
    }
    closeConfirm();
    showToast('删除成功', 'success');
    if (meterId === cal.meterId && cal.editingId === id) resetCalForm();
    afterCalChange(meterId);
  });
}

export function confirmRemoveCertificate(fileId) {
  const file = cal.files.get(fileId);
  if (file === undefined) return;
  const meterId = cal.meterId;
  askCalConfirm('确认删除证书', '确定要删除证书 "' + textOf(file.name) + '" 吗？此操作不可恢复。', async function () {
    try {
      await invoke('remove_certificate', { fileId: fileId });
    } catch (e) {
      showToast(calFailure('删除证书失败: ', e), 'error');
      return;
    }
    closeConfirm();
    showToast('证书已删除', 'success');
    if (meterId === cal.meterId) loadCalHistory();
  });
}

// ---------------------------------------------------------------- the interval suggestion

function showCalInterval(review) {
  const hint = $('calIntervalHint');
  const days = review ? review.suggestedDays : null;
  cal.suggestedDays = Number.isSafeInteger(days) && days > 0 ? days : null;
  if (cal.suggestedDays === null) {
    hint.hidden = true;
    $('calIntervalText').textContent = '';
    return;
  }
  const reason = textOf(review.reason);
  $('calIntervalText').textContent = '建议周期 ' + cal.suggestedDays + ' 天（当前 ' + textOf(review.cycleDays) + ' 天）' +
    (reason === '' ? '' : '：' + reason);
  hint.hidden = false;
}

async function loadIntervalReview() {
  const meterId = cal.meterId;
  let review;
  try {
    review = await invoke('get_interval_review', { meterId: meterId });
  } catch (e) {
    // deliberately silent: the suggestion is advice; without it the dialog works as ever
    if (meterId === cal.meterId) showCalInterval(null);
    return;
  }
  if (meterId === cal.meterId) showCalInterval(review);
}

// Applied as an ordinary edit of the instrument: every other field is sent back as stored.
export async function applyIntervalSuggestion() {
  const meterId = cal.meterId;
  const days = cal.suggestedDays;
  if (meterId === null || days === null) return;
  try {
    const meter = await invoke('get_meter', { id: meterId });
    const data = {};
    METER_KEYS.forEach(function (key) { data[key] = meter[key]; });
    data.cycle_days = days;
    await invoke('update_meter', { id: meterId, data: data });
  } catch (e) {
    showToast(calFailure('操作失败: ', e), 'error');
    return;
  }
  showToast('校准周期已改为 ' + days + ' 天', 'success');
  if (meterId === cal.meterId) {
    cal.cycle = days;
    computeCalNextDate();
  }
  afterCalChange(meterId);
}
