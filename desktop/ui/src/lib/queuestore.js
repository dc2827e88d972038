// The queue as stored between runs: which fields of a row are kept, how a
// stored list comes back (unfinished rows return as failed), and the speed
// limit's stored value.
import { readJSON, readText } from './storage.js';
import { newRow } from './queuerows.js';

export const QUEUE_KEY = 'xfer-queue';
export const SPEED_KEY = 'speed-kbs';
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
]);

export function storedForm(queue) {
  return queue.map((r) => {
    const o = {};
    for (const k of STORED_KEYS) if (r[k] !== undefined && r[k] !== null) o[k] = r[k];
    return o;
  });
}

export function storedText(queue) {
  return JSON.stringify(storedForm(queue));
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
