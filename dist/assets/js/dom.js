// Element lookup and the text helpers every part of the page shares.

export function $(id) {
  return document.getElementById(id);
}

export function element(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// The one escaping function: a value shows as itself wherever it is put into markup.
export function h(value) {
  if (value === undefined || value === null || value === '') return '';
  return String(value).replace(/[&<>"']/g, function (c) { return ESCAPES[c]; });
}

export function textOf(value) {
  return value === undefined || value === null ? '' : String(value);
}

export function trimmed(id) {
  return $(id).value.trim();
}

export function pad2(n) {
  return (n < 10 ? '0' : '') + n;
}

export function localDateText(d) {
  return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate());
}

// The integer at the start of a text: optional blanks, an optional minus sign, decimal digits; 0 if none.
export function parseLeadingInt(text) {
  const m = /^\s*(-?\d+)/.exec(text === undefined || text === null ? '' : String(text));
  if (!m) return 0;
  return Number(m[1]) || 0;
}

export function isIsoDate(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!m) return false;
  const y = Number(m[1]), mo = Number(m[2]), d = Number(m[3]);
  if (mo < 1 || mo > 12 || d < 1) return false;
  const days = new Date(Date.UTC(2000, mo, 0)).getUTCDate();
  const leap = (y % 4 === 0 && y % 100 !== 0) || y % 400 === 0;
  return d <= (mo === 2 ? (leap ? 29 : 28) : days);
}
