// The page's one way to the native side. The shell defines the bridge before any page script runs.

export const invoke = window.__ORVESSA__.invoke;

// Rejections from the bridge are plain strings; SheetJS and the runtime throw Errors.
export function errorText(e) {
  if (e !== null && typeof e === 'object' && typeof e.message === 'string' && e.message !== '') return e.message;
  return String(e);
}
