// The record form: add and edit a ledger record.

import { invoke, errorText } from './bridge.js';
import { state } from './state.js';
import { $, textOf, trimmed, parseLeadingInt, isIsoDate, pad2 } from './dom.js';
import { dayNumber } from './due.js';
import { showToast, openOverlay, closeOverlay } from './dialogs.js';
import { loadData } from './list.js';
import { IN_USE } from './states.js';

const TEXT_FIELDS = [
  ['fieldName', 'name'],
  ['fieldType', 'type'],
  ['fieldModel', 'model'],
  ['fieldCode', 'code'],
  ['fieldPrecision', 'precision_val'],
  ['fieldSpec', 'specification'],
  ['fieldDepartment', 'department'],
  ['fieldLocation', 'location'],
  ['fieldResult', 'result']
];

// Every field of the form with its record key.
const ALL_FIELDS = TEXT_FIELDS.concat([
  ['fieldCycle', 'cycle_days'],
  ['fieldLastDate', 'last_calibration_date'],
  ['fieldNextDate', 'next_calibration_date'],
  ['fieldConclusion', 'conclusion']
]);

// The largest magnitude a page number can carry that the native side still reads as a 64-bit integer.
const MAX_CYCLE = 9223372036854774784;

function setKeptDate(which, value) {
  const note = $(which === 'last' ? 'fieldLastDateKept' : 'fieldNextDateKept');
  if (which === 'last') state.keptLastDate = value;
  else state.keptNextDate = value;
  note.textContent = value === null ? '' : '原值：' + value + '（不修改则保留）';
  note.classList.toggle('active', value !== null);
}

// A stored date the date field cannot show is kept and shown beside the field.
function fillDate(fieldId, which, value) {
  const text = textOf(value);
  if (text === '' || isIsoDate(text)) {
    $(fieldId).value = text;
    setKeptDate(which, null);
  } else {
    $(fieldId).value = '';
    setKeptDate(which, text);
  }
}

// The list's own choices: 合格, 不合格, 准用, 停用; anything after them was added for one record.
const STANDARD_CONCLUSIONS = 4;

function removeExtraConclusions() {
  const select = $('fieldConclusion');
  for (let i = select.options.length - 1; i >= STANDARD_CONCLUSIONS; i--) select.remove(i);
}

export function clearForm() {
  state.storedRecord = null;
  state.touchedFields = new Set();
  TEXT_FIELDS.forEach(function (f) { $(f[0]).value = ''; });
  $('fieldCycle').value = '';
  $('fieldLastDate').value = '';
  $('fieldNextDate').value = '';
  setKeptDate('last', null);
  setKeptDate('next', null);
  setComputedNextDate(null);
  removeExtraConclusions();
  $('fieldConclusion').value = '合格';
  fillState({ state: IN_USE, since: '', reason: '' });
  state.storedState = null;
}

// ---------------------------------------------------------------- the instrument's state

// The state and reason as get_meter_state answers them. A state the list does not offer is not expected: the native
// side refuses to store one.
function fillState(s) {
  $('fieldState').value = textOf(s.state) || IN_USE;
  $('fieldStateReason').value = textOf(s.reason);
  $('fieldStateSince').dataset.state = textOf(s.state);
  $('fieldStateSince').dataset.since = textOf(s.since);
  showStateFields();
}

// The reason belongs to a sealed or scrapped instrument: an instrument in use has none, so the field rests while
// 在用 is chosen (and keeps its text, should the user choose again). The date shows while the stored state does.
function showStateFields() {
  const chosen = $('fieldState').value;
  $('fieldStateReason').disabled = chosen === IN_USE;
  const since = $('fieldStateSince');
  const shown = chosen !== IN_USE && since.dataset.state === chosen && since.dataset.since !== '';
  since.textContent = shown ? '自 ' + since.dataset.since + ' 起' + chosen : '';
  since.classList.toggle('active', shown);
}

export function watchStateFields() {
  $('fieldState').addEventListener('change', showStateFields);
}

// What the state fields ask for: { state, reason }; no reason for an instrument in use. A reason left as the field
// showed it is the stored one, exactly: the field drops line breaks when filled, trimming is for what the user typed.
function formState() {
  const chosen = $('fieldState').value;
  if (chosen === IN_USE) return { state: chosen, reason: '' };
  const stored = state.storedState;
  const typed = $('fieldStateReason').value;
  return { state: chosen, reason: stored !== null && typed === stored.shownReason ? stored.reason : typed.trim() };
}

function stateChanged(wanted) {
  const stored = state.storedState || { state: IN_USE, reason: '' };
  return wanted.state !== stored.state || wanted.reason !== stored.reason;
}

// ---------------------------------------------------------------- filling and reading

function fillForm(r, s) {
  clearForm();
  fillState(s);
  TEXT_FIELDS.forEach(function (f) { $(f[0]).value = textOf(r[f[1]]); });
  $('fieldCycle').value = r.cycle_days ? String(r.cycle_days) : '';
  fillDate('fieldLastDate', 'last', r.last_calibration_date);
  fillDate('fieldNextDate', 'next', r.next_calibration_date);
  const conclusion = textOf(r.conclusion);
  const select = $('fieldConclusion');
  if (conclusion !== '' && !Array.from(select.options).some(function (o) { return o.value === conclusion; })) {
    // Offered as an extra choice so that saving without touching the list keeps it.
    const option = document.createElement('option');
    option.value = conclusion;
    option.textContent = conclusion;
    select.appendChild(option);
  }
  select.value = conclusion === '' ? '合格' : conclusion;
  // Set last: clearForm above forgets the record of a previous opening.
  state.storedRecord = r;
  state.storedState = {
    state: textOf(s.state) || IN_USE, reason: textOf(s.reason), shownReason: $('fieldStateReason').value
  };
}

// A field the user did not change while editing is sent back exactly as stored: input fields drop line breaks and
// cut very long values when filled, and trimming is for what the user typed.
function untouchedValue(fieldId, key) {
  const r = state.storedRecord;
  if (state.editingId === null || r === null || state.touchedFields.has(fieldId)) return undefined;
  if (key === 'cycle_days') {
    const n = Number(r.cycle_days);
    return Number.isFinite(n) ? Math.max(-MAX_CYCLE, Math.min(MAX_CYCLE, Math.trunc(n))) : 0;
  }
  return textOf(r[key]);
}

export function getFormData() {
  const data = {};
  TEXT_FIELDS.forEach(function (f) { data[f[1]] = trimmed(f[0]); });
  const typed = {
    name: data.name,
    type: data.type,
    model: data.model,
    code: data.code,
    precision_val: data.precision_val,
    specification: data.specification,
    department: data.department,
    location: data.location,
    cycle_days: parseLeadingInt($('fieldCycle').value),
    last_calibration_date: state.keptLastDate !== null ? state.keptLastDate : $('fieldLastDate').value,
    next_calibration_date: state.keptNextDate !== null ? state.keptNextDate : $('fieldNextDate').value,
    result: data.result,
    conclusion: $('fieldConclusion').value
  };
  ALL_FIELDS.forEach(function (f) {
    const kept = untouchedValue(f[0], f[1]);
    if (kept !== undefined) typed[f[1]] = kept;
  });
  return typed;
}

// A kept date is dropped as soon as the user touches its field. A next date the user touches is the user's: the
// form computes no other over it.
export function watchDateFields() {
  ['input', 'change'].forEach(function (type) {
    $('fieldLastDate').addEventListener(type, function () { setKeptDate('last', null); });
    $('fieldNextDate').addEventListener(type, function () {
      setKeptDate('next', null);
      setComputedNextDate(null);
    });
    $('fieldLastDate').addEventListener(type, computeNextDate);
    $('fieldCycle').addEventListener(type, computeNextDate);
    ALL_FIELDS.forEach(function (f) {
      $(f[0]).addEventListener(type, function () { state.touchedFields.add(f[0]); });
    });
  });
}

function setComputedNextDate(value) {
  state.computedNextDate = value;
  $('fieldNextDateAuto').classList.toggle('active', value !== null);
}

// A calendar date plus a number of days, or null when the result is no date the field can show.
export function addDays(text, days) {
  const start = dayNumber(text);
  if (start === null || !Number.isSafeInteger(days)) return null;
  const d = new Date((start + days) * 86400000);
  if (isNaN(d.getTime())) return null;
  const y = d.getUTCFullYear();
  if (y < 0 || y > 9999) return null;
  return String(y).padStart(4, '0') + '-' + pad2(d.getUTCMonth() + 1) + '-' + pad2(d.getUTCDate());
}

// 待校准日期 = 上次校准日期 + 校准周期, while the field is empty or still holds what the form computed last. A date
// the user typed, a stored date and a kept non-standard stored value are never replaced. Runs when the user
// changes the last date or the cycle, so opening and saving a record unchanged stores what it held.
export function computeNextDate() {
  if (state.keptNextDate !== null) return;
  const field = $('fieldNextDate');
  const holdsComputed = state.computedNextDate !== null && field.value === state.computedNextDate;
  if (field.value !== '' && !holdsComputed) return;
  const cycle = parseLeadingInt($('fieldCycle').value);
  const next = cycle > 0 ? addDays($('fieldLastDate').value, cycle) : null;
  // What the form computes is sent as the field shows it, like a value the user typed.
  if (next === null) {
    if (holdsComputed) {
      field.value = '';
      state.touchedFields.add('fieldNextDate');
    }
    setComputedNextDate(null);
    return;
  }
  field.value = next;
  state.touchedFields.add('fieldNextDate');
  setComputedNextDate(next);
}

// The link to a record's log: its rows are found by code, so a record without one has none to show.
function showLogLink(record) {
  $('formLogLink').hidden = record === null || textOf(record.code) === '';
}

export function openAddModal() {
  state.editingId = null;
  $('formTitle').textContent = '新增计量器具';
  clearForm();
  showLogLink(null);
  openOverlay('formModal');
}

export async function openEditModal(id) {
  state.editingId = id;
  $('formTitle').textContent = '编辑计量器具';
  let record, meterState;
  try {
    [record, meterState] = await Promise.all([invoke('get_meter', { id: id }), invoke('get_meter_state', { id: id })]);
  } catch (e) {
    // "未找到该记录" when no record has the id; otherwise the reason the record could not be read.
    showToast(errorText(e), 'error');
    return;
  }
  fillForm(record, meterState);
  showLogLink(record);
  openOverlay('formModal');
}

export function closeFormModal() {
  closeOverlay('formModal');
}

export async function saveForm() {
  const data = getFormData();
  if (data.name === '') {
    showToast('请填写器具名称', 'error');
    $('fieldName').focus();
    return;
  }
  const wanted = formState();
  const adding = state.editingId === null;
  let id = state.editingId;
  try {
    if (adding) id = await invoke('add_meter', { data: data });
    else await invoke('update_meter', { id: id, data: data });
  } catch (e) {
    showToast('操作失败: ' + errorText(e), 'error');
    return;
  }
  // A new record starts in use, so only another state is sent for it.
  if (stateChanged(wanted)) {
    try {
      await invoke('set_meter_state', { id: id, state: wanted.state, reason: wanted.reason });
    } catch (e) {
      // The record is saved: the form stays open with what was typed and now edits it, so that saving again sets
      // the state instead of adding the record twice.
      if (adding) {
        state.editingId = id;
        state.storedState = { state: IN_USE, reason: '', shownReason: null };
        $('formTitle').textContent = '编辑计量器具';
      }
      showToast('操作失败: ' + errorText(e), 'error');
      loadData();
      return;
    }
  }
  showToast(adding ? '新增成功' : '修改成功', 'success');
  closeFormModal();
  state.currentPage = 1;
  loadData();
}
