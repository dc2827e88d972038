// Guarded access to the web view's local storage: a missing, unreadable or
// malformed value reads as the caller's default, and a failing write is
// skipped.

function store() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function readText(key, fallback = null) {
  try {
    const v = store()?.getItem(key);
    return v == null ? fallback : v;
  } catch {
    return fallback;
  }
}

export function writeText(key, value) {
  try {
    store()?.setItem(key, String(value));
  } catch {
    // storage full or unavailable: the value lives on for this run only
  }
}

// `valid` decides whether a parsed value has the expected shape.
export function readJSON(key, fallback, valid = () => true) {
  const raw = readText(key);
  if (raw == null) return fallback;
  try {
    const v = JSON.parse(raw);
    return valid(v) ? v : fallback;
  } catch {
    return fallback;
  }
}

export function writeJSON(key, value) {
  let text;
  try {
    text = JSON.stringify(value);
  } catch {
    return;
  }
  writeText(key, text);
}
