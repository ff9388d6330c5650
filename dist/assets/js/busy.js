// Long writes and the start-up's check of the ledger file. While a restore, an undo, a snapshot or an import runs,
// a line says so and the buttons that write are disabled (a click on one says why); a file the check found damaged
// replaces the whole page with the start-up's message.

import { invoke, watchCalls } from './bridge.js';
import { $, element } from './dom.js';
import { showToast } from './dialogs.js';

// The writes that run for seconds on a large ledger. An import shows its own progress line.
const LONG_WRITES = {
  restore_backup: { text: '正在恢复备份，请稍候', line: true },
  undo_import: { text: '正在撤销导入，请稍候', line: true },
  take_backup: { text: '正在备份，请稍候', line: true },
  import_meters_file: { text: '正在导入，请稍候', line: false }
};
const CHECKING = '正在检查台账文件，修改将在检查完成后保存';

// The page's actions that change the ledger or its snapshots, or open a question that leads to such a change.
export const WRITE_ACTIONS = [
  'saveForm', 'confirmDelete', 'confirmCallback', 'importExcel', 'backupNow', 'confirmRestoreBackup',
  'confirmDeleteBackup', 'backupConfirmOk', 'undoImport', 'saveCalibration', 'pickCertificates',
  'confirmDeleteCalibration', 'confirmRemoveCertificate', 'calibrationConfirmOk', 'doChangePassword'
];

const LINE_DELAY_MS = 1000; // shorter jobs end before a line could be read

let running = [];      // the long writes in flight, oldest first: { text, line, started }
let checking = true;   // the start-up's check has not answered yet
let failure = null;    // the start-up's message for a damaged file
let disabled = [];     // the buttons this module disabled, to give back when the writes end
let ticker = null;

// Why a write cannot start now, or null.
export function writeRefusal() {
  if (failure !== null) return failure;
  return running.length > 0 ? running[running.length - 1].text : null;
}

function busyLine() {
  let line = $('busyLine');
  if (line === null) {
    line = element('div', 'busy-line');
    line.id = 'busyLine';
    line.hidden = true;
    line.appendChild(element('span', 'busy-text'));
    line.appendChild(element('span', 'busy-time'));
    const main = document.querySelector('.main-content');
    main.insertBefore(line, main.firstChild);
  }
  return line;
}

function renderLine() {
  const line = busyLine();
  const now = Date.now();
  const shown = running.filter(function (job) { return job.line && now - job.started >= LINE_DELAY_MS; });
  let text = null;
  let seconds = 0;
  if (shown.length > 0) {
    const job = shown[shown.length - 1];
    text = job.text;
    seconds = Math.floor((now - job.started) / 1000);
  } else if (checking && now - pageStarted >= LINE_DELAY_MS && $('app').classList.contains('active')) {
    text = CHECKING;
  }
  line.hidden = text === null;
  line.firstChild.textContent = text === null ? '' : text;
  line.lastChild.textContent = text === null || text === CHECKING ? '' : '（已用 ' + seconds + ' 秒）';
  const needed = running.some(function (job) { return job.line; }) || checking;
  if (needed && ticker === null) ticker = setInterval(renderLine, 250);
  if (!needed && ticker !== null) {
    clearInterval(ticker);
    ticker = null;
  }
}

// The import button stays as it was: a click on it is refused with the reason, as the import's own line refuses it.
function disableWrites() {
  WRITE_ACTIONS.forEach(function (action) {
    if (action === 'importExcel') return;
    document.querySelectorAll('[data-action="' + action + '"]').forEach(function (button) {
      if (button.disabled) return;
      button.disabled = true;
      disabled.push(button);
    });
  });
}

function enableWrites() {
  disabled.forEach(function (button) { button.disabled = false; });
  disabled = [];
}

function track(name, call) {
  const kind = LONG_WRITES[name];
  if (kind === undefined) return;
  const job = { text: kind.text, line: kind.line, started: Date.now() };
  running.push(job);
  document.body.classList.add('ledger-busy');
  disableWrites();
  renderLine();
  const end = function () {
    running = running.filter(function (j) { return j !== job; });
    if (running.length === 0) {
      document.body.classList.remove('ledger-busy');
      enableWrites();
    }
    renderLine();
  };
  call.then(end, end);
}

// Before the page's own click listener: a write action while a long write runs is refused with the reason.
document.addEventListener('click', function (e) {
  const target = e.target instanceof Element ? e.target.closest('[data-action]') : null;
  if (target === null || WRITE_ACTIONS.indexOf(target.dataset.action) < 0) return;
  const reason = writeRefusal();
  if (reason === null) return;
  e.stopPropagation();
  e.preventDefault();
  showToast(reason, 'info');
}, true);

function showFailure(message) {
  failure = message;
  const view = element('div', 'startup-failure');
  view.id = 'startupFailure';
  const box = element('div', 'startup-failure-box');
  box.appendChild(element('h2', '', 'Orvessa 无法启动'));
  const text = element('p', 'startup-failure-text', message);
  text.id = 'startupFailureText';
  box.appendChild(text);
  view.appendChild(box);
  document.body.appendChild(view);
}

const pageStarted = Date.now();
watchCalls(track);
renderLine();

// Asked once, when the page has loaded: the native side answers when the start-up's check of the file has ended,
// and starts that check at the page's first call, so that it does not take a core from the page's own start.
function askCheck() {
  invoke('ledger_check').then(function (answer) {
    checking = false;
    renderLine();
    if (answer && answer.ok === false) showFailure(String(answer.message));
  }, function () {
    checking = false; // deliberately silent: the writes themselves say why they fail
    renderLine();
  });
}
if (document.readyState === 'complete') askCheck();
else window.addEventListener('load', askCheck, { once: true });
