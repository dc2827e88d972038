// The main window's transfer queue: rows keyed by session and transfer id,
// the transfer start with its overwrite question, the "xfer" events, retry,
// moves, notifications, history records, storage and restore, dropped files,
// copy and paste between the panes. Functions take the window state `st`
// and the bridge; `createQueue` holds what is not drawn (move markers, the
// notification batch, the failure count).
import { friendlyError, joinPath, trackSpeed } from './bridge.js';
import { readJSON, readText, writeJSON, writeText } from './storage.js';
import { addHistory } from './history.js';
import { percentOf, specialKind } from './files.js';
import { count } from './locale.js';

export const QUEUE_KEY = 'xfer-queue';
export const SPEED_KEY = 'speed-kbs';
export const BATCH_MIN_MS = 3000;
export const INTERRUPTED = 'interrupted (app closed)';
// The main window tells the transfers window whether the queue is paused.
export const PAUSED_EVENT = 'xfer-paused';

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


export function siteKey(tab) {
  if (!tab) return null;
  return `${tab.proto ?? ''}://${tab.user ?? ''}@${tab.host ?? ''}:${tab.port ?? ''}/${tab.bucket ?? ''}`;
}

function tabOf(st, session) {
  return st.tabs.find((t) => t.id === session) ?? null;
}

// Label of a session's tab, for rows, history and notifications.
export function siteLabelOf(st, session) {
  return tabOf(st, session)?.label ?? 'that server';
}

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

// Patterns of the exclusion masks as the backend parses them: pieces
// between ";" that are not blank.
export function hasMasks(text) {
  return String(text ?? '')
    .split(';')
    .some((p) => p.trim() !== '');
}

// A folder move may delete its source only when nothing inside can have
// been left behind: every file copied (mode 0) and nothing excluded.
function moveSafe(isDir, overwrite, masks) {
  return !isDir || (overwrite === 0 && !hasMasks(masks));
}

// ---- the overwrite question ----

export function conflictsOf(entries, destEntries) {
  const dest = new Map(destEntries.map((e) => [e.name, e]));
  const hits = entries.filter((e) => dest.has(e.name));
  return {
    count: hits.length,
    files: hits
      .filter((e) => !e.is_dir)
      .map((e) => {
        const t = dest.get(e.name);
        return { name: e.name, srcSize: e.size ?? 0, srcTime: e.mtime ?? null, dstSize: t.size ?? 0, dstTime: t.mtime ?? null };
      }),
  };
}

export function existText(n) {
  return `${count(n, 'item')} already ${n === 1 ? 'exists' : 'exist'} at the destination. What should happen?`;
}

// "newer", "older" or "same" when both times are known.
export function compareTimes(src, dst) {
  if (src == null || dst == null) return null;
  return src > dst ? 'newer' : src < dst ? 'older' : 'same';
}

// What each entry gets after the choice: [entry, mode] pairs to send;
// skipped files are left out.
export function overwritePlan(entries, destEntries, choice) {
  if (choice === 'cancel') return [];
  const dest = new Map(destEntries.map((e) => [e.name, e]));
  const folderMode = { skip: 1, newer: 2, overwrite: 0 }[choice];
  const out = [];
  for (const e of entries) {
    if (e.is_dir) {
      out.push([e, folderMode]);
      continue;
    }
    const t = dest.get(e.name);
    if (!t) out.push([e, 0]);
    else if (choice === 'overwrite') out.push([e, 0]);
    else if (choice === 'newer' && e.mtime != null && t.mtime != null && e.mtime > t.mtime) out.push([e, 0]);
  }
  return out;
}

// ---- notifications ----

export function batchNotice(batch) {
  const { finished, failed } = batch;
  if (failed > 0) {
    const title =
      finished > 0 ? `${failed} of ${finished + failed} transfers failed` : failed === 1 ? 'Transfer failed' : 'Transfers failed';
    const more = failed > 1 ? ` (and ${failed - 1} more)` : '';
    return { title, body: `${batch.failure}${more} — ${batch.site}` };
  }
  if (finished < 1 || batch.endedAt - batch.at < BATCH_MIN_MS) return null;
  const body =
    finished === 1
      ? `${batch.lastName} ${batch.upload ? 'uploaded to' : 'downloaded from'} ${batch.site}`
      : `${finished} items transferred — ${batch.site}`;
  return { title: 'Transfers finished', body };
}

// The one rule for desktop notifications of this window.
export function notifyByRule(st, bridge, env, title, body) {
  if (st.prefs?.notify_done === false || env.hasFocus()) return;
  bridge.callCommand('notify', { title, body }).catch(() => {});
}

export function syncNotice(p) {
  if (p?.event === 'done')
    return { title: 'Synchronization finished', body: `${p.copied} copied, ${p.skipped} already up to date` };
  if (p?.event === 'failed') return { title: 'Synchronization failed', body: String(p.message ?? '') };
  return null;
}

// Name of a dropped path: its last piece, either separator.
export function droppedName(path) {
  const t = String(path).replace(/[/\\]+$/, '');
  const parts = t.split(/[/\\]/);
  return parts[parts.length - 1] ?? '';
}

const defaultEnv = () => ({
  now: () => Date.now(),
  hasFocus: () => globalThis.document?.hasFocus?.() ?? false,
  // Reloads a pane's shown folder without a back entry, then flashes a name.
  reload: () => {},
  elementAt: (x, y) => globalThis.document?.elementFromPoint?.(x, y) ?? null,
  pixelRatio: () => globalThis.window?.devicePixelRatio || 1,
});

export function createQueue(st, bridge, envIn = {}) {
  const env = { ...defaultEnv(), ...envIn };
  const moves = new Map(); // "{session}:{id}" -> { local, path, isDir, safe, name }
  let batch = null;
  let failures = 0;
  // Since the last completion message: transfers that finished or were
  // cancelled, whether one ended at all, and `enqueue` calls not answered
  // yet (their rows are still to come, so nothing is complete).
  const ended = { done: 0, cancelled: 0, any: false };
  let sending = 0;

  if (st.paused === undefined) st.paused = false;
  if (st.speedKbs === undefined) st.speedKbs = 0;
  if (st.overwriteAsk === undefined) st.overwriteAsk = null;
  if (st.quitAsk === undefined) st.quitAsk = null;
  if (st.copied === undefined) st.copied = null;

  const label = (session) => siteLabelOf(st, session);
  const pairKey = (session, id) => `${session}:${id}`;

  // ---- sending ----

  function paths(entry, upload, target, source) {
    const localDir = upload ? (source ?? st.local.listing.path) : (target ?? st.local.listing.path);
    const remoteDir = upload ? (target ?? st.remote.listing.path) : (source ?? st.remote.listing.path);
    return { local: joinPath(localDir, entry.name), remote: joinPath(remoteDir, entry.name) };
  }

  function addRow(fields) {
    if (findRow(st.queue, fields.session, fields.id)) return null;
    const row = newRow(fields);
    st.queue.push(row);
    return row;
  }

  async function sendOne(entry, upload, overwrite, { move = false, target = null, source = null } = {}) {
    const session = st.activeSession;
    const tab = tabOf(st, session);
    const { local, remote } = paths(entry, upload, target, source);
    const isDir = !!entry.is_dir;
    // Decided now, from what was sent; a later change of the masks is
    // checked again when the transfer ends.
    const marker = move
      ? { local: upload, path: upload ? local : remote, isDir, safe: moveSafe(isDir, overwrite, st.prefs?.exclude_masks), name: entry.name }
      : null;
    let id;
    sending++;
    try {
      id = await bridge.callCommand('enqueue', { sessionId: session, upload, isDir, name: entry.name, local, remote, overwrite });
    } catch (e) {
      st.status = `Could not start ${upload ? 'upload' : 'download'} of ${entry.name}: ${e}`;
      return null;
    } finally {
      sending--;
    }
    addRow({
      id,
      session,
      site: siteKey(tab),
      siteLabel: tab?.label ?? 'that server',
      name: entry.name,
      upload,
      total: isDir ? 0 : (entry.size ?? 0),
      state: 'active',
      local,
      remote,
      is_dir: isDir,
      overwrite,
    });
    if (marker) {
      const row = findRow(st.queue, session, id);
      // The transfer may have ended before its id arrived.
      if (row?.state === 'done') finishMove(session, id, marker);
      else if (row && row.state !== 'active') keptSource(marker, 'did not finish');
      else moves.set(pairKey(session, id), marker);
    }
    // The others may all have ended while this one was being sent.
    announce();
    return id;
  }

  function sendAll(list, upload, opts) {
    return Promise.all(list.map(([e, mode]) => sendOne(e, upload, mode, opts)));
  }

  // The one operation through which transfers between the panes begin.
  function start(entries, upload, { move = false, target = null, source = null } = {}) {
    if (st.activeSession == null || !entries?.length) return null;
    // Devices, pipes and sockets on a server are no files to copy.
    const special = upload ? [] : entries.filter((e) => e.special);
    if (special.length) {
      entries = entries.filter((e) => !e.special);
      st.status = `Not downloaded: ${special.length === 1 ? special[0].name : count(special.length, 'item')} (${specialKind(special[0])})`;
      if (!entries.length) return null;
    }
    if (target == null && st.prefs?.confirm_overwrite !== false) {
      const dest = (upload ? st.remote : st.local).listing.entries;
      const c = conflictsOf(entries, dest);
      if (c.count > 0) {
        st.overwriteAsk = { entries: [...entries], upload, move, source, count: c.count, files: c.files };
        return null;
      }
    }
    const n = entries.length;
    const p = sendAll(
      entries.map((e) => [e, 0]),
      upload,
      { move, target, source },
    );
    st.status = `${upload ? 'Uploading' : 'Downloading'} ${count(n, 'item')}…`;
    return p;
  }

  function answerOverwrite(choice) {
    const q = st.overwriteAsk;
    st.overwriteAsk = null;
    if (!q || choice === 'cancel') return null;
    const dest = (q.upload ? st.remote : st.local).listing.entries;
    return sendAll(overwritePlan(q.entries, dest, choice), q.upload, { move: q.move, source: q.source });
  }

  // ---- moves ----

  function keptSource(marker, why) {
    st.status = `Kept the source of ${marker.name}: the move ${why}`;
  }

  async function finishMove(session, id, marker) {
    if (!marker.safe || (marker.isDir && hasMasks(st.prefs?.exclude_masks))) {
      keptSource(marker, 'may have skipped files inside it');
      return false;
    }
    try {
      await bridge.callCommand(marker.local ? 'local_delete' : 'remote_delete', {
        sessionId: session,
        path: marker.path,
        isDir: marker.isDir,
      });
    } catch (e) {
      st.status = `Move cleanup failed: ${e}`;
      return false;
    }
    if (marker.local) env.reload('local');
    else if (st.activeSession === session) env.reload('remote');
    return true;
  }

  // ---- events ----

  // A folder job's `moved` leaves out the files the overwrite rule skipped.
  function record(p, row, ok, message) {
    const now = env.now();
    addHistory({
      at: now,
      name: p.name ?? row?.name ?? '',
      upload: p.upload ?? row?.upload ?? true,
      bytes: row?.total || row?.done || 0,
      ...(row?.is_dir ? { moved: row.moved ?? row.done ?? 0 } : {}),
      ms: row?.startedAt != null ? now - row.startedAt : 0,
      site: row?.siteLabel ?? label(p.session),
      local: row?.local ?? '',
      remote: row?.remote ?? '',
      ok,
      error: ok ? '' : message,
    });
  }

  function toBatch(p, row, message) {
    const ev = p.event;
    if (ev === 'started') {
      if (!batch) batch = { at: env.now(), finished: 0, failed: 0, lastName: '', upload: !!p.upload, site: label(p.session), failure: null };
      return;
    }
    if (!batch || ev === 'progress') return;
    if (ev === 'done') {
      batch.finished++;
      batch.lastName = p.name ?? row?.name ?? '';
    } else if (ev === 'failed') {
      batch.failed++;
      if (batch.failure == null) batch.failure = `${row?.name ?? ''}: ${message}`;
    }
    if (activeRows(st.queue).length === 0) {
      const b = batch;
      batch = null;
      const n = batchNotice({ ...b, endedAt: env.now() });
      if (n) notifyByRule(st, bridge, env, n.title, n.body);
    }
  }

  function onXfer(p) {
    if (!p || typeof p !== 'object') return;
    const before = activeRows(st.queue).length;
    const applied = applyXfer(st.queue, p, {
      add: (ev) => {
        const tab = tabOf(st, ev.session);
        const where = { site: siteKey(tab), siteLabel: tab?.label ?? 'that server' };
        addRow({ ...startedFields(ev), ...where, startedAt: env.now() });
      },
      restarted: (row) => (row.startedAt ??= env.now()),
    });
    if (!applied) return;
    const { row, message } = applied;
    if (p.event === 'done') {
      record(p, row, true, '');
      if (row) doneReload(p, row);
    } else if (p.event === 'failed') {
      failures++;
      record(p, row, false, message);
    }
    toBatch(p, row, message);
    if (p.event === 'done' || p.event === 'failed' || p.event === 'cancelled') {
      if (before > activeRows(st.queue).length) {
        ended.any = true;
        if (p.event === 'done') ended.done++;
        if (p.event === 'cancelled') ended.cancelled++;
      }
      announce();
      const key = pairKey(p.session, p.id);
      const marker = moves.get(key);
      if (marker) {
        if (p.event === 'done') {
          moves.delete(key);
          finishMove(p.session, p.id, marker);
        } else keptSource(marker, p.event === 'failed' ? 'failed' : 'was cancelled');
      }
    }
  }

  function doneReload(p, row) {
    if (row.upload) {
      if (st.activeSession === row.session) env.reload('remote', row.name);
    } else env.reload('local', row.name);
  }

  // The status text once the last transfer has ended and none is on its
  // way: complete only when none failed or was cancelled.
  function announce() {
    if (!ended.any || sending > 0 || activeRows(st.queue).length > 0) return;
    if (failures > 0) st.status = `Transfers finished — ${failures} failed (see the queue)`;
    else if (ended.done === 0) st.status = ended.cancelled === 1 ? 'Transfer cancelled' : `${ended.cancelled} transfers cancelled`;
    else if (ended.cancelled > 0) st.status = `Transfers finished — ${ended.cancelled} cancelled`;
    else st.status = '✓ All transfers complete';
    failures = 0;
    Object.assign(ended, { done: 0, cancelled: 0, any: false });
  }

  // A synchronisation run, once it ends, reloads the pane it changed (the
  // server's for an upload, the local one for a download): also after a
  // failure, which may come after some files were copied or deleted.
  const syncRuns = new Map(); // session -> direction
  function syncStarted(session, direction) {
    syncRuns.set(session, direction);
  }

  function onSync(p) {
    const n = syncNotice(p);
    if (n) notifyByRule(st, bridge, env, n.title, n.body);
    if ((p?.event !== 'done' && p?.event !== 'failed') || !syncRuns.has(p.session)) return;
    const direction = syncRuns.get(p.session);
    syncRuns.delete(p.session);
    if (direction === 'download') env.reload('local');
    else if (st.activeSession === p.session) env.reload('remote');
  }

  // ---- the queue panel ----

  function cancel(row) {
    bridge.callCommand('cancel_transfer', { sessionId: row.session, id: row.id }).catch(() => {});
  }

  function remove(row) {
    const i = st.queue.findIndex((r) => r.key === row.key);
    if (i >= 0) st.queue.splice(i, 1);
  }

  // True when the row was sent again.
  function retry(row) {
    const tab = row.site ? st.tabs.find((t) => siteKey(t) === row.site) : null;
    if (!tab) {
      st.status = `Cannot retry ${row.name}: connect to ${row.siteLabel ?? 'its server'} first`;
      return false;
    }
    bridge
      .callCommand('enqueue', retryArgs(tab.id, row))
      .catch((e) => (st.status = `Retry failed: ${e}`));
    remove(row);
    return true;
  }

  function retryAll() {
    const failed = st.queue.filter((r) => r.state === 'failed');
    let left = 0;
    for (const r of failed) if (!retry(r)) left++;
    if (left > 0) st.status = `${count(left, 'transfer')} left: reconnect to their server to retry`;
    return left;
  }

  function clearFinished() {
    const keep = st.queue.filter((r) => r.state === 'active');
    st.queue.splice(0, st.queue.length, ...keep);
  }

  function togglePause() {
    st.paused = !st.paused;
    holdRows(st.queue);
    bridge.callCommand('set_paused', { paused: st.paused }).catch(() => {});
    bridge.emitEvent(PAUSED_EVENT, { paused: st.paused });
    st.status = st.paused ? 'Transfers paused' : 'Transfers resumed';
  }

  function setSpeed(kbs) {
    st.speedKbs = kbs;
  }

  // Stores the limit and tells the backend; run at start and on every change.
  function pushSpeed() {
    writeText(SPEED_KEY, String(st.speedKbs));
    bridge.callCommand('set_speed_limit', { kbs: st.speedKbs }).catch(() => {});
  }

  let lastStored = null;
  function persist() {
    const text = storedText(st.queue);
    if (text === lastStored) return false;
    lastStored = text;
    writeJSON(QUEUE_KEY, JSON.parse(text));
    return true;
  }

  function reportUnfinished() {
    bridge.callCommand('set_unfinished_transfers', { n: activeRows(st.queue).length }).catch(() => {});
  }

  function restore() {
    st.queue.splice(0, st.queue.length, ...readStoredQueue());
    st.speedKbs = readSpeedLimit();
  }

  // ---- the transfers window and quitting ----

  function snapshot() {
    const rows = JSON.parse(JSON.stringify(st.queue));
    bridge.emitEvent('xfer-snapshot', rows);
    bridge.emitEvent(PAUSED_EVENT, { paused: !!st.paused });
    return rows;
  }

  function onQuitRequested() {
    st.quitAsk = { n: activeRows(st.queue).length };
  }

  // Ctrl+Q: the same question as closing the window while transfers run.
  function quitRequest() {
    if (activeRows(st.queue).length > 0) onQuitRequested();
    else quitAnyway();
  }

  function quitAnyway() {
    bridge.callCommand('quit_app').catch(() => {});
  }

  // ---- copy and paste ----

  function copySelection(kind, entries) {
    if (!entries?.length) return;
    st.copied = {
      fromLocal: kind === 'local',
      entries: entries.map((e) => ({ ...e })),
      folder: st[kind].listing.path,
      session: st.activeSession,
    };
    const n = entries.length;
    st.status = `Copied ${count(n, 'item')} — paste (Ctrl/⌘ V) in the ${kind === 'local' ? 'remote' : 'local'} pane to transfer`;
  }

  function paste(kind) {
    const c = st.copied;
    if (!c) return null;
    if (st.activeSession == null) {
      st.status = 'Connect to a server to paste';
      return null;
    }
    if ((kind === 'local') === c.fromLocal) {
      st.status = `Paste in the ${kind === 'local' ? 'remote' : 'local'} pane — copy and paste transfer between the panes`;
      return null;
    }
    if (!c.fromLocal && c.session !== st.activeSession) {
      st.status = "Those remote files are on another tab's server — switch back to it to paste";
      return null;
    }
    return start(c.entries, c.fromLocal, { source: c.folder });
  }

  // ---- files dropped from the desktop ----

  async function onDrop(p) {
    const dropped = Array.isArray(p?.paths) ? p.paths : [];
    if (st.activeSession == null || !dropped.length) return false;
    if (p.position && typeof p.position.x === 'number') {
      const ratio = env.pixelRatio() || 1;
      const el = env.elementAt(p.position.x / ratio, p.position.y / ratio);
      if (!el?.closest?.('.pane[data-kind=remote]')) return false;
    }
    const session = st.activeSession;
    const tab = tabOf(st, session);
    const folder = st.remote.listing.path;
    const sends = [];
    for (const path of dropped) {
      const name = droppedName(path);
      if (!name) continue;
      let isDir = false;
      try {
        isDir = !!(await bridge.callCommand('local_is_dir', { path }));
      } catch {
        isDir = false;
      }
      const remote = joinPath(folder, name);
      sending++;
      sends.push(
        bridge
          .callCommand('enqueue', { sessionId: session, upload: true, isDir, name, local: path, remote, overwrite: 0 })
          .finally(() => sending--)
          .then(
            (id) => {
              addRow({
                id,
                session,
                site: siteKey(tab),
                siteLabel: tab?.label ?? 'that server',
                name,
                upload: true,
                total: 0,
                state: 'active',
                local: path,
                remote,
                is_dir: isDir,
                overwrite: 0,
              });
              announce();
            },
            (e) => (st.status = `Could not start upload of ${name}: ${e}`),
          ),
      );
    }
    const n = dropped.length;
    st.status = `Uploading ${n} dropped ${n === 1 ? 'item' : 'items'}…`;
    await Promise.all(sends);
    return true;
  }

  return {
    start,
    answerOverwrite,
    onXfer,
    onSync,
    syncStarted,
    cancel,
    remove,
    retry,
    retryAll,
    clearFinished,
    togglePause,
    setSpeed,
    pushSpeed,
    persist,
    reportUnfinished,
    restore,
    snapshot,
    onQuitRequested,
    quitRequest,
    quitAnyway,
    copySelection,
    paste,
    onDrop,
    moves,
    failures: () => failures,
  };
}

// ---- one "xfer" event on a list of rows ----

// The fields of the row a "started" event adds.
function startedFields(p) {
  return {
    id: p.id,
    session: p.session,
    name: p.name,
    upload: !!p.upload,
    total: p.total ?? 0,
    state: 'active',
    local: p.local,
    remote: p.remote,
    is_dir: !!p.is_dir,
    overwrite: p.overwrite ?? 0,
  };
}

// The row side of an "xfer" event, shared by the main window's queue and the transfers window's
// mirror: `add(p)` makes the row of a "started" event that has none yet, `restarted(row)` sees a
// "started" event for a row already listed. Answers the event's row as it was found and, for
// "failed", the text the row shows; null for an event that is not one of the five.
export function applyXfer(list, p, { add, restarted = null }) {
  const row = findRow(list, p.session, p.id);
  let message = null;
  switch (p.event) {
    case 'started':
      if (!row) add(p);
      else if (restarted) restarted(row);
      break;
    case 'progress':
      if (row) applyProgress(row, p);
      break;
    case 'done':
      if (row) {
        // What a folder job moved, before the count is raised to its size.
        if (row.is_dir) row.moved = row.done ?? 0;
        row.state = 'done';
        if (row.total > 0) row.done = row.total;
        row.eta = null;
        if (Array.isArray(p.errors) && p.errors.length) row.passedOver = p.errors;
      }
      break;
    case 'failed':
      message = friendlyError(String(p.message ?? ''));
      if (row) {
        row.state = 'failed';
        row.error = message;
      }
      break;
    case 'cancelled':
      if (row) row.state = 'cancelled';
      break;
    default:
      return null;
  }
  return { row, message };
}

// ---- the transfers window's mirror ----

function mirrorRow(fields) {
  return newRow(fields);
}

// Rows of the snapshot whose pair is not listed yet; restored rows are
// matched by the main window's own row key.
export function applySnapshot(list, rows) {
  if (!Array.isArray(rows)) return list;
  for (const r of rows) {
    if (!r || typeof r !== 'object') continue;
    const seen = r.restored
      ? list.some((x) => x.restored && x.mainKey === r.key)
      : list.some((x) => !x.restored && x.session === r.session && x.id === r.id);
    if (seen) continue;
    const { site: _s, siteLabel: _l, key, ...rest } = r;
    list.push({ ...mirrorRow(rest), mainKey: key });
  }
  return list;
}

export function mirrorXfer(list, p) {
  if (!p || typeof p !== 'object') return;
  applyXfer(list, p, { add: (ev) => list.push(mirrorRow(startedFields(ev))) });
}

// A retry sends the row's transfer again on the given session, resuming what is there.
function retryArgs(sessionId, row) {
  return {
    sessionId,
    upload: !!row.upload,
    isDir: !!row.is_dir,
    name: row.name,
    local: row.local,
    remote: row.remote,
    overwrite: row.overwrite ?? 0,
    resume: true,
  };
}

export function mirrorRetry(bridge, list, row) {
  bridge
    .callCommand('enqueue', retryArgs(row.session, row))
    .catch(() => {});
  const i = list.findIndex((r) => r.key === row.key);
  if (i >= 0) list.splice(i, 1);
}
