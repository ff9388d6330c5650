// The toast, the overlays, the password dialog and the update dialog.

import { invoke, errorText } from './bridge.js';
import { $, element, textOf } from './dom.js';

export function showToast(message, type) {
  const toast = $('toast');
  toast.textContent = message;
  toast.className = 'toast ' + type;
  setTimeout(function () { toast.className = 'toast'; }, 2500);
}

export function openOverlay(id) {
  $(id).classList.add('active');
}

export function closeOverlay(id) {
  $(id).classList.remove('active');
}

export function closeConfirm() {
  closeOverlay('confirmOverlay');
  // Other questions borrow the overlay; its button goes back to the delete of a record.
  $('confirmOkBtn').dataset.action = 'confirmCallback';
}

// ---------------------------------------------------------------- password dialog

export function changePassword() {
  $('oldPwd').value = '';
  $('newPwd').value = '';
  $('confirmPwd').value = '';
  openOverlay('pwdModal');
}

export function closePwdModal() {
  closeOverlay('pwdModal');
}

export async function doChangePassword() {
  const oldPwd = $('oldPwd').value;
  const newPwd = $('newPwd').value;
  const confirmPwd = $('confirmPwd').value;
  if (oldPwd === '' || newPwd === '' || confirmPwd === '') {
    showToast('请填写完整密码信息', 'error');
    return;
  }
  if (newPwd !== confirmPwd) {
    showToast('两次输入的新密码不一致', 'error');
    return;
  }
  if (newPwd.length < 4) {
    showToast('新密码长度不能少于4位', 'error');
    return;
  }
  let changed;
  try {
    changed = await invoke('update_password', { oldPwd: oldPwd, newPwd: newPwd });
  } catch (e) {
    // A locked or read-only database: say why, and leave the dialog open with what was typed.
    showToast('修改密码失败: ' + errorText(e), 'error');
    return;
  }
  if (changed === true) {
    showToast('密码修改成功', 'success');
    closePwdModal();
  } else {
    showToast('当前密码错误', 'error');
  }
}

// ---------------------------------------------------------------- update dialog

function compareVersionParts(a, b) {
  const numeric = /^\d+$/;
  if (numeric.test(a) && numeric.test(b)) {
    const x = a.replace(/^0+(?=\d)/, '');
    const y = b.replace(/^0+(?=\d)/, '');
    if (x.length !== y.length) return x.length < y.length ? -1 : 1;
    return x === y ? 0 : (x < y ? -1 : 1);
  }
  return a === b ? 0 : (a < b ? -1 : 1);
}

// True when remote is a later version than current, comparing dot-separated parts.
export function isNewerVersion(remote, current) {
  const r = textOf(remote);
  if (r === '') return false;
  const rp = r.split('.');
  const cp = textOf(current).split('.');
  const n = Math.max(rp.length, cp.length);
  for (let i = 0; i < n; i++) {
    const c = compareVersionParts(i < rp.length ? rp[i] : '0', i < cp.length ? cp[i] : '0');
    if (c !== 0) return c > 0;
  }
  return false;
}

function httpUrl(text) {
  const trimmedUrl = textOf(text).trim();
  if (trimmedUrl === '') return null;
  try {
    const url = new URL(trimmedUrl);
    return url.protocol === 'http:' || url.protocol === 'https:' ? trimmedUrl : null;
  } catch (e) {
    return null; // not an address at all: no link is offered
  }
}

function setUpdateView(view) {
  const body = $('updateBody');
  body.textContent = '';
  body.appendChild(view);
}

function checkingView() {
  return element('div', 'update-checking', '正在检查更新...');
}

function newVersionView(info, remote) {
  const view = element('div', 'update-view');
  view.appendChild(element('div', 'update-icon update-icon-new', '⚠'));
  view.appendChild(element('div', 'update-headline', '发现新版本 v' + remote));
  view.appendChild(element('div', 'update-description', textOf(info.description)));
  const url = httpUrl(info.download_url);
  if (url !== null) {
    const link = element('a', 'btn btn-primary', '前往下载');
    link.href = url;
    link.target = '_blank';
    link.rel = 'noopener noreferrer';
    link.dataset.action = 'closeUpdateModal';
    view.appendChild(link);
  }
  return view;
}

function upToDateView(current) {
  const view = element('div', 'update-view');
  view.appendChild(element('div', 'update-icon update-icon-ok', '✓'));
  view.appendChild(element('div', 'update-headline', '已是最新版本'));
  view.appendChild(element('div', 'update-current', '当前版本：v' + current));
  return view;
}

function failureView(message, current) {
  const view = element('div', 'update-view');
  view.appendChild(element('div', 'update-failed', '检查更新失败'));
  view.appendChild(element('div', 'update-error', message));
  view.appendChild(element('div', 'update-failed-version', '当前版本：v' + current));
  return view;
}

export async function checkUpdate() {
  let current;
  try {
    current = textOf(await invoke('get_app_version'));
  } catch (e) {
    return; // deliberately silent: without the current version the check ends with nothing opened
  }
  $('versionDisplay').textContent = 'v' + current;
  $('updateTitle').textContent = '检查更新';
  setUpdateView(checkingView());
  const footer = $('updateFooter');
  footer.textContent = '';
  const close = element('button', 'btn btn-default', '关闭');
  close.type = 'button';
  close.dataset.action = 'closeUpdateModal';
  footer.appendChild(close);
  openOverlay('updateModal');

  let info;
  try {
    info = await invoke('check_update');
  } catch (e) {
    setUpdateView(failureView(errorText(e), current));
    return;
  }
  info = info || {};
  const remote = textOf(info.version);
  setUpdateView(isNewerVersion(remote, current) ? newVersionView(info, remote) : upToDateView(current));
}

export function closeUpdateModal() {
  closeOverlay('updateModal');
}
