// The transfer history: the last finished or failed transfers in local
// storage, newest first, and what the history dialog shows of them.
import { friendlyError, formatSize, formatSpeed } from './bridge.js';
import { readJSON, writeJSON } from './storage.js';
import { formatDateTime, formatTime } from './locale.js';

export const HISTORY_KEY = 'xfer-history';
export const HISTORY_MAX = 500;

export function readHistory() {
  return readJSON(HISTORY_KEY, [], Array.isArray);
}

// Answers the new list, also when it could not be stored.
export function addHistory(record) {
  return addHistoryRecords([record]);
}

// Records given newest first, written in one go.
export function addHistoryRecords(records) {
  const list = [...records.slice(0, HISTORY_MAX), ...readHistory()].slice(0, HISTORY_MAX);
  writeJSON(HISTORY_KEY, list);
  return list;
}

export function clearHistory() {
  try {
    globalThis.localStorage?.removeItem(HISTORY_KEY);
  } catch {
    // nothing to do: the list is empty on screen either way
  }
}

export function filterWords(text) {
  return String(text ?? '')
    .toLowerCase()
    .split(/\s+/)
    .filter((w) => w !== '');
}

export function filterHistory(list, text, onlyFailed) {
  const words = filterWords(text);
  return list.filter((r) => {
    if (onlyFailed && r.ok) return false;
    const hay = `${r.name} ${r.site} ${r.local} ${r.remote} ${r.error}`.toLowerCase();
    return words.every((w) => hay.includes(w));
  });
}

// Today's records show the time only, older ones the full date and time.
export function whenText(at, now = Date.now()) {
  const d = new Date(at);
  const today = new Date(now);
  const sameDay =
    d.getFullYear() === today.getFullYear() && d.getMonth() === today.getMonth() && d.getDate() === today.getDate();
  return sameDay ? formatTime(at) : formatDateTime(at);
}

export function sizeCell(r) {
  return r.bytes > 0 ? formatSize(r.bytes) : '';
}

// A folder job's speed counts the bytes it moved, not the files it skipped.
export function speedCell(r) {
  const moved = typeof r.moved === 'number' ? r.moved : r.bytes;
  return r.ok && moved > 0 && r.ms > 0 ? formatSpeed((moved * 1000) / r.ms) : '';
}

export function resultCell(r) {
  if (r.ok) return '✓ Done';
  return r.error ? `✕ ${friendlyError(r.error)}` : '✕ Failed';
}

export function rowTitle(r) {
  return r.upload ? `${r.local} → ${r.remote}` : `${r.remote} → ${r.local}`;
}

export function canShow(r) {
  return !!r.ok && !!r.local;
}
