// The queue as stored between runs: which fields of a row are kept, how a
// stored list comes back (unfinished rows return as failed), and the speed
// limit's stored value.
import { readJSON, readText } from './storage.js';
import { newRow } from './queuerows.js';

export const QUEUE_KEY = 'xfer-queue';
export const SPEED_KEY = 'speed-kbs';
// The backend's run the live rows belong to, kept from the last start.
export const RUN_KEY = 'xfer-run';
export const INTERRUPTED = 'interrupted (app closed)';

export const SPEED_CHOICES = Object.freeze([
  { label: 'Unlimited', value: 0 },
  { label: '256 KB/s', value: 256 },
  { label: '1 MB/s', value: 1024 },
  { label: '5 MB/s', value: 5120 },
  { label: '10 MB/s', value: 10240 },
]);

// The stored form's keys, in their stored order.
export const STORED_KEYS = Object.freeze([
  'id',
  'session',
  'name',
  'upload',
  'site',
  'siteLabel',
  'local',
  'remote',
  'is_dir',
  'total',
  'overwrite',
  'state',
  'error',
  'run',
]);

// What a restore brings back: finished and cancelled rows are not stored.
const STORED_STATES = new Set(['active', 'failed']);

// `run` names the backend's run that numbered the live rows' pairs; a
// restored row keeps the run it came from.
function storedRow(r, run) {
  const o = {};
  for (const k of STORED_KEYS) if (r[k] !== undefined && r[k] !== null) o[k] = r[k];
  if (!r.restored && run != null) o.run = run;
  return o;
}

export function storedForm(queue, run = null) {
  const out = [];
  for (const r of queue) if (STORED_STATES.has(r.state)) out.push(storedRow(r, run));
  return out;
}

// Each row's stored text, made again only when what is stored of it can
// have changed (its state, size, error or run): a write of thousands of
// rows joins texts instead of writing every row out again.
const rowTexts = new WeakMap(); // row -> { state, total, error, run, text }

export function storedRowText(r, run) {
  const rowRun = r.restored ? r.run : run;
  const had = rowTexts.get(r);
  if (had && had.state === r.state && had.total === r.total && had.error === r.error && had.run === rowRun)
    return had.text;
  const text = JSON.stringify(storedRow(r, run));
  rowTexts.set(r, { state: r.state, total: r.total, error: r.error, run: rowRun, text });
  return text;
}

export function storedText(queue, run = null) {
  const parts = [];
  for (const r of queue) {
    if (STORED_STATES.has(r.state)) parts.push(storedRowText(r, run));
    // A finished row is not stored again: its text goes.
    else rowTexts.delete(r);
  }
  return `[${parts.join(',')}]`;
}

export function restoreQueue(raw) {
  if (!Array.isArray(raw)) return [];
  const rows = [];
  for (const r of raw) {
    if (!r || typeof r !== 'object' || (r.state !== 'active' && r.state !== 'failed')) continue;
    const fields = {};
    for (const k of STORED_KEYS) if (r[k] !== undefined) fields[k] = r[k];
    rows.push(
      newRow({
        ...fields,
        state: 'failed',
        error: r.state === 'active' ? INTERRUPTED : r.error,
        total: typeof r.total === 'number' ? r.total : 0,
        restored: true,
        // Its transfer may have ended after the last write: see reconcile.
        interrupted: r.state === 'active',
      }),
    );
  }
  return rows;
}

export function readStoredQueue() {
  return restoreQueue(readJSON(QUEUE_KEY, []));
}

export function readSpeedLimit() {
  const n = Number(readText(SPEED_KEY, '0'));
  return Number.isInteger(n) && n >= 0 ? n : 0;
}
