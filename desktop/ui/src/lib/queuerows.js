// A queue row as drawn and its texts: the glyph, the status line, the
// percentage, the header's summary over the active rows; progress applied
// to a row. Shared by the main window's queue and the transfers window.
import { friendlyError, trackSpeed } from './bridge.js';
import { percentOf } from './files.js';
import { count } from './locale.js';
import { createSubscriber } from 'svelte/reactivity';
import { onNextFrame } from './frames.js';

let nextKey = 1;

// The least time between two redraws of a list's readers.
const TELL_EVERY_MS = 150;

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

// What a row answers to: a live row its pair, a row the transfers window
// took from the main window's restored rows that row's key; the main
// window's own restored rows answer to nothing, because the backend numbers
// sessions and transfers from 1 again in every run.
function identity(r) {
  if (!r.restored) return `${r.session}:${r.id}`;
  return r.mainKey != null ? `m:${r.mainKey}` : null;
}

// The rows of a queue in their order, found by pair without a scan and
// counted by state as they change. Svelte does not wrap it in a proxy (it
// is no plain array): rows change in place, and readers that call `watch()`
// are told at the next frame, at most every TELL_EVERY_MS, however many
// events came. Its methods are the only way its rows are added, removed or
// change state.
export class RowList extends Array {
  static get [Symbol.species]() {
    return Array;
  }

  #byId = new Map();
  #active = 0;
  // Active rows grouped by a reader's key function: key → { rows, rev }, the
  // rev raised whenever a row joins or leaves the group.
  #groupings = new Map();
  #failed = 0;
  #listeners = new Set();
  #subscribe = createSubscriber((update) => {
    this.#listeners.add(update);
    return () => this.#listeners.delete(update);
  });
  #tell = () => {
    for (const fn of [...this.#listeners]) fn();
  };

  static of(...rows) {
    const list = new RowList();
    list.replaceAll(rows);
    return list;
  }

  #count(r, sign) {
    if (r.state === 'active') {
      this.#active += sign;
      for (const [keyOf, groups] of this.#groupings) place(groups, keyOf(r), r, sign);
    } else if (r.state === 'failed') this.#failed += sign;
  }

  #enter(r) {
    this.#count(r, 1);
    const k = identity(r);
    if (k != null && !this.#byId.has(k)) this.#byId.set(k, r);
  }

  #leave(r) {
    this.#count(r, -1);
    const k = identity(r);
    if (k != null && this.#byId.get(k) === r) this.#byId.delete(k);
  }

  byPair(session, id) {
    return this.#byId.get(`${session}:${id}`) ?? null;
  }

  byMainKey(key) {
    return this.#byId.get(`m:${key}`) ?? null;
  }

  activeCount() {
    return this.#active;
  }

  // The group of active rows `keyOf` gives `key`, undefined when none; the
  // grouping is kept up to date from the first call on.
  activeGroup(keyOf, key) {
    let groups = this.#groupings.get(keyOf);
    if (!groups) {
      groups = new Map();
      for (const r of this) if (r.state === 'active') place(groups, keyOf(r), r, 1);
      this.#groupings.set(keyOf, groups);
    }
    return groups.get(key);
  }

  failedCount() {
    return this.#failed;
  }

  add(row) {
    this.push(row);
    this.#enter(row);
    this.changed();
    return row;
  }

  setState(row, state) {
    if (row.state === state) return;
    this.#count(row, -1);
    row.state = state;
    this.#count(row, 1);
    this.changed();
  }

  remove(row) {
    const i = this.indexOf(row);
    if (i < 0) return false;
    this.splice(i, 1);
    this.#leave(row);
    this.changed();
    return true;
  }

  // Keeps the rows `keep` answers true for, in their order.
  keepOnly(keep) {
    this.replaceAll(this.filter(keep));
  }

  replaceAll(rows) {
    this.length = 0;
    this.#byId.clear();
    this.#groupings.clear();
    this.#active = this.#failed = 0;
    for (const r of rows) {
      this.push(r);
      this.#enter(r);
    }
    this.changed();
  }

  // A row changed in place: its readers redraw at the next frame, while
  // changes pour in at most every TELL_EVERY_MS.
  changed() {
    onNextFrame(this.#tell, TELL_EVERY_MS);
  }

  // Called from a reader's $derived or template: it runs again on changes.
  watch() {
    this.#subscribe();
    return this;
  }

  // A plain listener, told like the readers; answers the removal.
  listen(fn) {
    this.#listeners.add(fn);
    return () => this.#listeners.delete(fn);
  }
}

function place(groups, key, r, sign) {
  let g = groups.get(key);
  if (sign > 0) {
    if (!g) groups.set(key, (g = { rows: new Set(), rev: 0 }));
    g.rows.add(r);
    g.rev++;
  } else if (g?.rows.delete(r)) {
    g.rev++;
    if (!g.rows.size) groups.delete(key);
  }
}

// Lists that are plain arrays (a caller's own) are searched.
export function findRow(queue, session, id) {
  if (queue instanceof RowList) return queue.byPair(session, id);
  return queue.find((r) => !r.restored && r.session === session && r.id === id) ?? null;
}

export function setRowState(queue, row, state) {
  if (queue instanceof RowList) queue.setState(row, state);
  else row.state = state;
}

export function activeCount(queue) {
  return queue instanceof RowList ? queue.activeCount() : activeRows(queue).length;
}

export function rowChanged(queue) {
  if (queue instanceof RowList) queue.changed();
}

export function activeRows(queue) {
  return queue.filter((r) => r.state === 'active');
}

// The index of the newest row that runs, -1 when none: rows are added at the
// end, so the search from there stops soon.
export function newestRunning(queue) {
  for (let i = queue.length - 1; i >= 0; i--) {
    const r = queue[i];
    if (r.state === 'active' && r.started !== false) return i;
  }
  return -1;
}

// The seconds left at `speed` bytes per second, or null while not known.
export function timeLeft(done, total, speed) {
  return speed > 0 && total > done ? (total - done) / speed : null;
}

// The summary over the active rows that the queue's header, the transfers
// window and the status bar show. A single file counts as one file found;
// `folders` tells whether any row counts files of its own. One pass without
// a copy: it runs every frame the rows change, over all of them.
export function aggregates(queue) {
  let n = 0;
  let running = 0;
  let done = 0;
  let total = 0;
  let speed = 0;
  let walking = false;
  let folders = false;
  let filesDone = 0;
  let filesTotal = 0;
  for (let i = 0; i < queue.length; i++) {
    const r = queue[i];
    if (r.state !== 'active') continue;
    n++;
    if (r.started !== false) running++;
    done += r.done ?? 0;
    total += r.total ?? 0;
    speed += r.speed ?? 0;
    if (r.is_dir && typeof r.files_total === 'number') {
      folders = true;
      filesDone += r.files_done ?? 0;
      filesTotal += r.files_total;
      // While a folder's walk still finds files, its total grows: no share of it is known yet.
      if (r.files_final !== true) walking = true;
    } else filesTotal += 1;
  }
  return {
    count: n,
    running,
    waiting: n - running,
    done,
    total,
    speed,
    percent: total > 0 ? Math.round((done / total) * 100) : 0,
    walking,
    eta: walking ? null : timeLeft(done, total, speed),
    folders,
    filesDone,
    filesTotal,
  };
}

// A folder job whose walk has not found all its files yet.
export function stillFinding(r) {
  return r.is_dir && typeof r.files_total === 'number' && r.files_final !== true;
}

export function rowPercent(r) {
  return stillFinding(r) ? 0 : percentOf(r.done ?? 0, r.total ?? 0);
}

// The files of a folder job as counted so far: "n of m files" once its walk
// is over, "n of m+ files found" while it still finds more.
export function filesOf(done, total, finding) {
  return finding ? `${done} of ${total}+ files found` : `${done} of ${count(total, 'file')}`;
}

export function filesText(r) {
  if (!r.is_dir || typeof r.files_total !== 'number') return '';
  return filesOf(r.files_done ?? 0, r.files_total, stillFinding(r));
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
    row.files_final = p.files_final === true;
  }
}

export function rowGlyph(r) {
  if (r.state === 'done') return '✓';
  if (r.state === 'failed') return '✕';
  if (r.state === 'cancelled') return '⊘';
  return r.upload ? '↑' : '↓';
}

// What a job that compared its files copied and left, once it left any:
// "1 copied, 313 skipped (not newer)".
export function countsText(r) {
  const c = r.counts;
  if (!c || !(c.skipped > 0)) return '';
  const why = r.overwrite === 2 ? 'not newer' : 'already there';
  return `${c.copied} copied, ${c.skipped} skipped (${why})`;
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
    const counted = countsText(r);
    const text = counted ? `done · ${counted}` : doneWord.replace('{size}', size);
    return r.passedOver?.length ? `${text} · ${r.passedOver.length} passed over` : text;
  }
  if (r.state === 'failed') return `failed: ${friendlyError(r.error ?? '')}`;
  if (r.state === 'cancelled') return r.part ? 'cancelled · partial copy kept for Retry' : 'cancelled';
  // Queued behind others: no worker has taken it yet.
  if (r.started === false) return 'waiting';
  let s = f.formatSize(r.done ?? 0);
  if (r.total > 0) s += ` / ${f.formatSize(r.total)}`;
  const files = filesText(r);
  if (files) s += ` · ${files}`;
  if (paused) return `${s} · paused`;
  if (r.speed > 0) s += ` · ${f.formatSpeed(r.speed)}`;
  if (r.eta != null && !stillFinding(r)) s += ` · ${f.formatDuration(r.eta)} left`;
  return s;
}

// The queue header's summary of the active rows.
export function queueSummary(agg, f, paused = false, withBytes = true) {
  const bytes = withBytes ? ` · ${f.formatSize(agg.done)} / ${f.formatSize(agg.total)}` : '';
  const speed = !paused && agg.speed > 0 ? ` · ${f.formatSpeed(agg.speed)}` : '';
  const waiting = agg.waiting > 0 ? ` · ${agg.waiting} waiting` : '';
  const percent = agg.walking ? '' : ` · ${agg.percent}%`;
  return `${agg.running} ${paused ? 'paused' : 'active'}${waiting}${bytes}${percent}${speed}`;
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
  rowChanged(rows);
}
