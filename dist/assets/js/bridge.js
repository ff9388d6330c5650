// The page's one way to the native side. The shell defines the bridge before any page script runs.

const rawInvoke = window.__ORVESSA__.invoke;

// A pair stays; a lone half of one (a cell "_xD800_", a pasted fragment) becomes U+FFFD, since the native side
// reads only well-formed text.
const SURROGATES = /[\uD800-\uDBFF][\uDC00-\uDFFF]|[\uD800-\uDFFF]/g;

export function wellFormed(value) {
  if (typeof value === 'string') {
    return value.replace(SURROGATES, function (m) { return m.length === 2 ? m : '\uFFFD'; });
  }
  if (Array.isArray(value)) return value.map(wellFormed);
  if (value !== null && typeof value === 'object') {
    const out = {};
    for (const key of Object.keys(value)) out[wellFormed(key)] = wellFormed(value[key]);
    return out;
  }
  return value;
}

// One observer of every call the page's modules make (the busy line): it gets the name and the promise.
let watcher = null;

export function watchCalls(fn) {
  watcher = fn;
}

export function invoke(name, args) {
  const call = args === undefined ? rawInvoke(name) : rawInvoke(name, wellFormed(args));
  if (watcher !== null) watcher(name, call);
  return call;
}

// Rejections from the bridge are plain strings; the runtime throws Errors.
export function errorText(e) {
  if (e !== null && typeof e === 'object' && typeof e.message === 'string' && e.message !== '') return e.message;
  return String(e);
}

const PROGRESS_POLL_MS = 200;

// Asks `command` how far a long job got every 200 ms, handing each answer to `show`, until the job's promise
// settles; then empties and hides `line`.
export async function pollWhile(command, line, show, job) {
  const timer = setInterval(function () {
    invoke(command).then(show, function () {});
  }, PROGRESS_POLL_MS);
  try {
    return await job();
  } finally {
    clearInterval(timer);
    line.hidden = true;
    line.textContent = '';
  }
}
