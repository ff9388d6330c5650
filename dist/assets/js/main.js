// Starts the page: login, navigation, the keyboard, the one click listener, and the names that automation and
// the tests call from the page's global scope.

import { invoke } from './bridge.js';
import { state } from './state.js';
import { $, h, parseLeadingInt } from './dom.js';
import {
  showToast, closeConfirm, changePassword, closePwdModal, doChangePassword, checkUpdate, closeUpdateModal,
  isNewerVersion
} from './dialogs.js';
import {
  loadData, renderTable, renderPagination, pageWindow, goPage, search, resetFilter, confirmDelete, confirmCallback,
  toggleDueOverdue, toggleDueSoon, toggleDueNoDate, toggleStateSealed, toggleStateScrapped, changeDueWindow,
  searchScannedCode, showDueOverdue
} from './list.js';
import { dueStatus } from './due.js';
import {
  openAddModal, openEditModal, closeFormModal, clearForm, getFormData, saveForm, watchDateFields, watchStateFields
} from './form.js';
import {
  calibrations, closeCalibrationDialog, editCalibration, cancelCalibrationEdit, saveCalibration, pickCertificates,
  dropPendingCertificate, openCertificate, saveCertificate, confirmDeleteCalibration, confirmRemoveCertificate,
  calibrationConfirmOk, applyIntervalSuggestion, watchCalibrationForm
} from './calibrations.js';
import { fieldMap, normalizeDate, rowToItem, importExcel, exportExcel } from './excel.js';
import {
  loadBackups, backupNow, confirmRestoreBackup, confirmDeleteBackup, backupConfirmOk, showBackupWarnings,
  showImportUndo, hideImportUndo, undoImport
} from './backup.js';
import {
  openLabelDialog, closeLabelDialog, refreshLabelPreview, saveLabelsPdf, printLabelsNow, openDueReportDialog,
  closeDueReportDialog, showPeriodChoice, saveDueReportPdf, exportDueReportXlsx, exportDueCalendar,
  loadReportSettings, saveOrganisationName, changeRemindOnLogin, reportPeriod
} from './reports.js';
import {
  fillLogActions, openLog, goLogPage, searchLog, resetLogFilter, exportLog, filterLogByCode
} from './log.js';
import './busy.js';

// ---------------------------------------------------------------- login and navigation

async function doLogin() {
  const field = $('loginPassword');
  let ok;
  try {
    ok = await invoke('verify_password', { pwd: field.value });
  } catch (e) {
    return; // deliberately silent: a rejected check leaves the login box as it was
  }
  if (ok === true) {
    $('loginOverlay').style.display = 'none';
    $('app').classList.add('active');
    loadData();
    showBackupWarnings(0);
  } else {
    $('loginError').style.display = 'block';
    field.value = '';
    field.focus();
  }
}

function setActiveNav(id) {
  ['navList', 'navHelp', 'navCompany', 'navBackup', 'navLog'].forEach(function (navId) {
    $(navId).classList.toggle('active', navId === id);
  });
}

// The views other than the list, each shown by its class active.
const VIEWS = ['helpPage', 'companyPage', 'backupPage', 'logPage'];

function showView(viewId, navId) {
  $('listPage').classList.toggle('hidden', viewId !== 'listPage');
  VIEWS.forEach(function (id) { $(id).classList.toggle('active', id === viewId); });
  setActiveNav(navId);
}

function showList() {
  showView('listPage', 'navList');
}

function showHelp() {
  showView('helpPage', 'navHelp');
}

function showCompany() {
  showView('companyPage', 'navCompany');
}

// The backup view reads the folder afresh each time it is opened.
function showBackup() {
  showView('backupPage', 'navBackup');
  loadBackups();
  loadReportSettings();
}

// The log view reads its page and checks the chain afresh each time it is opened.
function showLog() {
  showView('logPage', 'navLog');
  openLog();
}

// The edit form's link: the form closes and the log opens on the record's code as stored.
function openRecordLog() {
  const record = state.storedRecord;
  if (state.editingId === null || record === null) return;
  closeFormModal();
  filterLogByCode(record.code === undefined || record.code === null ? '' : String(record.code));
  showLog();
}

// ---------------------------------------------------------------- events

// What an element's data-action may name. A record id (data-id) or a page number (data-page) is the only
// argument an element carries.
const ACTIONS = {
  doLogin, showList, showHelp, showCompany, closeConfirm, confirmCallback,
  search, resetFilter, goPage, confirmDelete,
  openAddModal, openEditModal, closeFormModal, saveForm,
  importExcel, exportExcel,
  changePassword, closePwdModal, doChangePassword, checkUpdate, closeUpdateModal,
  toggleDueOverdue, toggleDueSoon, toggleDueNoDate, toggleStateSealed, toggleStateScrapped,
  showBackup, backupNow, confirmRestoreBackup, confirmDeleteBackup, backupConfirmOk, undoImport, hideImportUndo,
  calibrations, closeCalibrationDialog, editCalibration, cancelCalibrationEdit, saveCalibration, pickCertificates,
  dropPendingCertificate, openCertificate, saveCertificate, confirmDeleteCalibration, confirmRemoveCertificate,
  calibrationConfirmOk, applyIntervalSuggestion,
  showLog, goLogPage, searchLog, resetLogFilter, exportLog, openRecordLog,
  openLabelDialog, closeLabelDialog, saveLabelsPdf, printLabelsNow,
  openDueReportDialog, closeDueReportDialog, saveDueReportPdf, exportDueReportXlsx, exportDueCalendar,
  saveOrganisationName
};

document.addEventListener('click', function (e) {
  const target = e.target instanceof Element ? e.target.closest('[data-action]') : null;
  if (target === null || !Object.prototype.hasOwnProperty.call(ACTIONS, target.dataset.action)) return;
  const action = ACTIONS[target.dataset.action];
  if (target.dataset.id !== undefined) action(Number(target.dataset.id));
  else if (target.dataset.page !== undefined) action(Number(target.dataset.page));
  else action();
});

document.addEventListener('keydown', function (e) {
  if (e.key !== 'Escape') return;
  // A question asked from the calibration dialog closes alone; the dialog stays with what was typed.
  if (!$('confirmOverlay').classList.contains('active')) closeCalibrationDialog();
  closeFormModal();
  closePwdModal();
  closeConfirm();
  closeUpdateModal();
  closeLabelDialog();
  closeDueReportDialog();
});

$('loginPassword').addEventListener('keydown', function (e) {
  if (e.key === 'Enter' && !e.isComposing) doLogin();
});

watchDateFields();
watchStateFields();
watchCalibrationForm();
fillLogActions();
$('dueWindow').addEventListener('change', changeDueWindow);
$('filterCode').addEventListener('keydown', function (e) {
  if (e.key === 'Enter' && !e.isComposing) searchScannedCode();
});
$('labelLayout').addEventListener('change', refreshLabelPreview);
$('dueReportByMonth').addEventListener('change', showPeriodChoice);
$('dueReportByRange').addEventListener('change', showPeriodChoice);
$('remindOnLogin').addEventListener('change', changeRemindOnLogin);

// Events from the shell: a click on the due reminder shows the overdue instruments (after the login, if it is still
// to come: the list is loaded then with the chip chosen).
window.addEventListener('orvessa-shell', function (e) {
  if (e.detail !== 'show-overdue') return;
  showDueOverdue();
  showList();
  if ($('app').classList.contains('active')) loadData();
});

// ---------------------------------------------------------------- global names

Object.assign(window, ACTIONS, {
  // The bridge's own function under its page name; the page's modules send through wellFormed first.
  invoke: window.__ORVESSA__.invoke, h, showToast, loadData, renderTable, renderPagination, clearForm, getFormData, fieldMap, normalizeDate,
  // helpers the tests and benchmarks check on their own
  pageWindow, isNewerVersion, parseLeadingInt, rowToItem,
  dueStatus, reportPeriod,
  loadBackups, showImportUndo
});

// The page-level state keeps its names: reading or setting window.currentPage reads or sets the one state object.
['currentPage', 'totalPages', 'totalCount', 'editingId', 'deleteTargetId', 'currentRows'].forEach(function (name) {
  Object.defineProperty(window, name, {
    get: function () { return state[name]; },
    set: function (value) { state[name] = value; },
    configurable: true
  });
});
Object.defineProperty(window, 'pageSize', { get: function () { return state.pageSize; }, configurable: true });

$('loginPassword').focus();
