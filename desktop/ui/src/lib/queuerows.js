// A queue row as drawn and its texts: the glyph, the status line, the
// percentage, the header's summary over the active rows; progress applied
// to a row. Shared by the main window's queue and the transfers window.
import { friendlyError, trackSpeed } from './bridge.js';
import { percentOf } from './files.js';
import { count } from './locale.js';

let nextKey = 1;

// A row as drawn: the stored fields plus the speed-tracked ones. `key` is
// this page's identity of the row (restored rows may share a pair with each
// other and with new transfers).
export function newRow(fields) {
  return {
    done: 0,
    speed: 0,
    eta: null,
    lastAt: null,
    lastDone: 0,
    ...fields,
    key: nextKey++,
  };
}

// Live rows only: a restored row never answers to a pair, because the
// backend numbers sessions and transfers from 1 again in every run.
export function findRow(queue, session, id) {
  return queue.find((r) => !r.restored && r.session === session && r.id === id) ?? null;
}

export function activeRows(queue) {
  return queue.filter((r) => r.state === 'active');
}

// The panel header's summary over the active rows.
export function aggregates(queue) {
  const active = activeRows(queue);
  const done = active.reduce((s, r) => s + (r.done ?? 0), 0);
  const total = active.reduce((s, r) => s + (r.total ?? 0), 0);
  const speed = active.reduce((s, r) => s + (r.speed ?? 0), 0);
  return { count: active.length, done, total, speed, percent: total > 0 ? Math.round((done / total) * 100) : 0 };
}

export function rowPercent(r) {
  return percentOf(r.done ?? 0, r.total ?? 0);
}

// "n of m files" of a folder job, once its progress has counted files.
export function filesText(r) {
  if (!r.is_dir || typeof r.files_total !== 'number') return '';
  return `${r.files_done ?? 0} of ${count(r.files_total, 'file')}`;
}

// One "progress" payload applied to a row: a folder job's payload counts
// the whole job's bytes and its files, a single file's only its bytes.
export function applyProgress(row, p) {
  trackSpeed(row, p.done ?? 0, p.total ?? 0);
  if (typeof p.files_total === 'number') {
    row.files_done = typeof p.files_done === 'number' ? p.files_done : 0;
    row.files_total = p.files_total;
  }
}

export function rowGlyph(r) {
  if (r.state === 'done') return '✓';
  if (r.state === 'failed') return '✕';
  if (r.state === 'cancelled') return '⊘';
  return r.upload ? '↑' : '↓';
}

// Status text of a row; `f` holds formatSize, formatSpeed, formatDuration.
// A paused row shows no speed and no time left: nothing moves.
export function rowStatus(r, f, doneWord = 'done · {size}', paused = false) {
  if (r.state === 'done') {
    const text = doneWord.replace('{size}', f.formatSize(r.total || r.done || 0));
    return r.passedOver?.length ? `${text} · ${r.passedOver.length} passed over` : text;
  }
  if (r.state === 'failed') return `failed: ${friendlyError(r.error ?? '')}`;
  if (r.state === 'cancelled') return 'cancelled';
  let s = f.formatSize(r.done ?? 0);
  if (r.total > 0) s += ` / ${f.formatSize(r.total)}`;
  const files = filesText(r);
  if (files) s += ` · ${files}`;
  if (paused) return `${s} · paused`;
  if (r.speed > 0) s += ` · ${f.formatSpeed(r.speed)}`;
  if (r.eta != null) s += ` · ${f.formatDuration(r.eta)} left`;
  return s;
}

// The queue header's summary of the active rows.
export function queueSummary(agg, f, paused = false, withBytes = true) {
  const bytes = withBytes ? ` · ${f.formatSize(agg.done)} / ${f.formatSize(agg.total)}` : '';
  const speed = !paused && agg.speed > 0 ? ` · ${f.formatSpeed(agg.speed)}` : '';
  return `${agg.count} ${paused ? 'paused' : 'active'}${bytes} · ${agg.percent}%${speed}`;
}

// Pausing stops every transfer where it is: the rows drop their speed and
// time left, and measure afresh once progress comes again.
export function holdRows(rows) {
  for (const r of rows) {
    if (r.state !== 'active') continue;
    r.speed = 0;
    r.eta = null;
    r.lastAt = null;
  }
}
