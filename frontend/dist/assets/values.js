// Readers for values that come from the launcher's answers and events or from local storage,
// which may be missing or of another type than expected.

export function textOf(value) {
  if (typeof value === 'string') return value;
  return value === undefined || value === null ? '' : String(value);
}

export function numberOr(value, fallback) {
  return typeof value === 'number' && Number.isFinite(value) ? value : fallback;
}
