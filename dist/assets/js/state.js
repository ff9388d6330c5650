// Everything the page remembers between events, in one place.

export const state = {
  currentPage: 1,       // ledger page shown, counted from 1
  pageSize: 20,         // rows per ledger page; never changes
  totalPages: 0,        // total_pages of the last page received
  totalCount: 0,        // total of the last page received
  editingId: null,      // id of the record open in the form; null while adding
  deleteTargetId: null, // id of the record awaiting delete confirmation
  currentRows: [],      // the records of the ledger page last rendered
  // Non-standard stored dates the edit form keeps until the user changes that field.
  keptLastDate: null,
  keptNextDate: null,
  // The record the edit form was filled from, and the ids of the form fields the user has changed since.
  storedRecord: null,
  touchedFields: new Set(),
  // Calibration due tracking: the chosen chip ('', 'overdue', 'soon', 'nodate'), the window in days, the counts
  // last received, and the next date the form computed last (null when the field does not hold one).
  dueFilter: '',
  dueWindow: 30,
  dueCounts: { overdue: 0, dueSoon: 0, noDate: 0 },
  computedNextDate: null,
  // Instrument states: the chosen chip ('', '封存', '报废'), the counts last received, and the state the edit form
  // was filled from ({ state, reason, shownReason }; null while adding).
  stateFilter: '',
  stateCounts: { sealed: 0, scrapped: 0 },
  storedState: null
};

// Asks for every record at once (the export, the edit form's lookup).
export const ALL_ROWS = 999999;
