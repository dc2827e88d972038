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

// The seconds left at `speed` bytes per second, or null while not known.
export function timeLeft(done, total, speed) {
  return speed > 0 && total > done ? (total - done) / speed : null;
}

// The summary over the active rows that the queue's header, the transfers
// window and the status bar show. A single file counts as one file found;
// `folders` tells whether any row counts files of its own.
export function aggregates(queue) {
  const active = activeRows(queue);
  const sum = (f) => active.reduce((s, r) => s + f(r), 0);
  const done = sum((r) => r.done ?? 0);
  const total = sum((r) => r.total ?? 0);
  const speed = sum((r) => r.speed ?? 0);
  const counted = (r) => r.is_dir && typeof r.files_total === 'number';
  return {
    count: active.length,
    done,
    total,
    speed,
    percent: total > 0 ? Math.round((done / total) * 100) : 0,
    eta: timeLeft(done, total, speed),
    folders: active.some(counted),
    filesDone: sum((r) => (counted(r) ? (r.files_done ?? 0) : 0)),
    filesTotal: sum((r) => (counted(r) ? r.files_total : 1)),
  };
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
// the whole job's bytes and its files, a single file's only its bytes. The
// backend measures each job's speed where its bytes move and sends it along,
// so both windows show the same figure and the same time left; a payload
// without one is measured here.
export function applyProgress(row, p) {
  const done = p.done ?? 0;
  const total = p.total ?? 0;
  if (typeof p.speed === 'number' && Number.isFinite(p.speed)) {
    Object.assign(row, { done, total, speed: p.speed, lastAt: Date.now(), lastDone: done });
    row.eta = timeLeft(done, total, p.speed);
  } else trackSpeed(row, done, total);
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

// The kept entries a row names; the backend names a few more.
const KEPT_NAMED = 3;

// What a move did to its source, as its row says it: every item moved, or
// how many stayed with the first few named and why.
export function moveText(m, size) {
  const moved = m.moved ?? 0;
  const kept = m.kept ?? 0;
  if (kept === 0) return `Moved ${count(moved, 'item')} · ${size}`;
  const named = (m.entries ?? []).slice(0, KEPT_NAMED);
  const more = kept > named.length ? ', …' : '';
  return `Moved ${moved} of ${count(moved + kept, 'item')}; kept ${kept}: ${named.join(', ')}${more}`;
}

// Status text of a row; `f` holds formatSize, formatSpeed, formatDuration.
// A paused row shows no speed and no time left: nothing moves.
export function rowStatus(r, f, doneWord = 'done · {size}', paused = false) {
  if (r.state === 'done') {
    const size = f.formatSize(r.total || r.done || 0);
    if (r.moveResult) return moveText(r.moveResult, size);
    const text = doneWord.replace('{size}', size);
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
