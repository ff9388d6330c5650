// The backup view (snapshots of the ledger kept beside it) and the bar that takes the last import back.

import { invoke, errorText } from './bridge.js';
import { state } from './state.js';
import { $, element } from './dom.js';
import { showToast, openOverlay, closeConfirm } from './dialogs.js';
import { loadData } from './list.js';

// The snapshots of the table last rendered; a row's buttons carry only its position in this list.
let snapshots = [];
// What the confirmation overlay's button runs while one of this view's questions is open.
let pendingConfirm = null;

// The native messages carry their prefix already; only other failures (arguments, the bridge) get one here.
function failureText(prefix, e) {
  const text = errorText(e);
  return text.startsWith(prefix) || text.startsWith('无法撤销') ? text : prefix + text;
}

function askConfirm(title, message, okLabel, action) {
  pendingConfirm = action;
  $('confirmTitle').textContent = title;
  $('confirmMessage').textContent = message;
  const ok = $('confirmOkBtn');
  ok.textContent = okLabel;
  ok.className = 'btn btn-danger';
  // closeConfirm gives the button back to the delete of a record.
  ok.dataset.action = 'backupConfirmOk';
  openOverlay('confirmOverlay');
}

export function backupConfirmOk() {
  const action = pendingConfirm;
  if (action) action();
}

// ---------------------------------------------------------------- backup view

export function sizeText(bytes) {
  if (!(bytes >= 1024)) return (bytes || 0) + ' B';
  if (bytes < 1024 * 1024) return (bytes / 1024).toFixed(1) + ' KB';
  return (bytes / 1024 / 1024).toFixed(1) + ' MB';
}

function recordsText(s) {
  return s.records === null || s.records === undefined ? '无法读取' : s.records + ' 条';
}

function rowButton(label, className, action, index, disabled) {
  const b = element('button', 'btn btn-sm ' + className, label);
  b.type = 'button';
  b.dataset.action = action;
  b.dataset.id = String(index);
  b.disabled = !!disabled;
  return b;
}

export function renderBackups(list) {
  snapshots = Array.isArray(list) ? list : [];
  const body = $('backupTableBody');
  body.textContent = '';
  if (snapshots.length === 0) {
    const row = element('tr', 'empty-row');
    const cell = element('td', '', '暂无备份');
    cell.colSpan = 4;
    row.appendChild(cell);
    body.appendChild(row);
    return;
  }
  snapshots.forEach(function (s, i) {
    const row = element('tr');
    row.appendChild(element('td', '', s.time));
    const records = element('td', '', recordsText(s));
    if (s.problem) records.title = s.problem;
    row.appendChild(records);
    row.appendChild(element('td', '', sizeText(s.size)));
    const actions = element('div', 'col-actions');
    actions.appendChild(rowButton('恢复', 'btn-primary', 'confirmRestoreBackup', i, s.records === null));
    actions.appendChild(rowButton('删除', 'btn-danger', 'confirmDeleteBackup', i, false));
    const cell = element('td');
    cell.appendChild(actions);
    row.appendChild(cell);
    body.appendChild(row);
  });
}

export async function loadBackups() {
  let list;
  try {
    list = await invoke('list_backups');
  } catch (e) {
    showToast(failureText('读取备份列表失败: ', e), 'error');
    return;
  }
  renderBackups(list);
}

export async function backupNow() {
  const button = $('backupNowBtn');
  button.disabled = true;
  try {
    await invoke('take_backup');
    showToast('备份成功', 'success');
  } catch (e) {
    showToast(failureText('备份失败: ', e), 'error');
  } finally {
    button.disabled = false;
  }
  loadBackups();
}

export function confirmRestoreBackup(index) {
  const s = snapshots[index];
  if (!s) return;
  askConfirm('确认恢复', '确定要恢复 ' + s.time + ' 的备份（' + recordsText(s) + '记录）吗？当前台账将被替换，' +
    '恢复前会先自动备份当前台账。', '确定恢复', async function () {
    let result;
    try {
      result = await invoke('restore_backup', { name: s.name });
    } catch (e) {
      showToast(failureText('恢复失败: ', e), 'error');
      return;
    }
    closeConfirm();
    showToast('恢复成功：台账现有 ' + result.records + ' 条记录', 'success');
    loadBackups();
    state.currentPage = 1;
    loadData();
  });
}

export function confirmDeleteBackup(index) {
  const s = snapshots[index];
  if (!s) return;
  askConfirm('确认删除备份', '确定要删除 ' + s.time + ' 的备份吗？此操作不可恢复。', '确定删除', async function () {
    try {
      await invoke('delete_backup', { name: s.name });
    } catch (e) {
      showToast(failureText('删除备份失败: ', e), 'error');
      return;
    }
    closeConfirm();
    showToast('备份已删除', 'success');
    loadBackups();
  });
}

// Automatic snapshots that failed (at start-up, before an import) are told once, after `delay` ms so that they do
// not hide the toast of the operation itself.
export async function showBackupWarnings(delay) {
  let warnings;
  try {
    warnings = await invoke('take_backup_warnings');
  } catch (e) {
    return; // deliberately silent: nothing to tell is the likely reason
  }
  if (!Array.isArray(warnings) || warnings.length === 0) return;
  const text = warnings[warnings.length - 1] + (warnings.length > 1 ? '（共 ' + warnings.length + ' 次）' : '');
  if (delay > 0) setTimeout(function () { showToast(text, 'error'); }, delay);
  else showToast(text, 'error');
}

// ---------------------------------------------------------------- undo of the last import

const TOAST_TIME = 2600; // a little longer than a toast shows

// Called where the import's own toast is shown, with the number of records it wrote.
export function showImportUndo(count) {
  $('importUndoText').textContent = '已导入 ' + count + ' 条记录';
  $('importUndoBar').classList.remove('hidden');
  showBackupWarnings(TOAST_TIME);
}

export function hideImportUndo() {
  $('importUndoBar').classList.add('hidden');
}

export function undoImport() {
  askConfirm('确认撤销导入', '确定要撤销本次导入吗？导入新增的记录将被删除，被更新的记录恢复为导入前的内容。',
    '确定撤销', async function () {
      let count;
      try {
        count = await invoke('undo_import');
      } catch (e) {
        const text = failureText('撤销失败: ', e);
        closeConfirm();
        if (text.startsWith('无法撤销')) hideImportUndo();
        showToast(text, 'error');
        return;
      }
      closeConfirm();
      hideImportUndo();
      showToast('已撤销本次导入，恢复 ' + count + ' 条记录', 'success');
      state.currentPage = 1;
      loadData();
    });
}

// The native side ends the undo at any other change of the ledger, and every change ends with the table drawn
// again: while the bar shows, each new drawing asks whether the undo still stands.
async function checkImportUndo() {
  if ($('importUndoBar').classList.contains('hidden')) return;
  let available;
  try {
    available = await invoke('import_undo_available');
  } catch (e) {
    return; // deliberately silent: the undo itself says why when it is tried
  }
  if (available === false) hideImportUndo();
}

new MutationObserver(checkImportUndo).observe($('tableBody'), { childList: true });
