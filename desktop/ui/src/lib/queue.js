// The main window's transfer queue: the transfer start with its overwrite
// question, the "xfer" events, retry, moves, notifications, history records,
// storage and restore, dropped files, copy and paste between the panes.
// Functions take the window state `st` and the bridge; `createQueue` holds
// what is not drawn (the notification batch, the failure count). The rows,
// their storage, the overwrite question, notices and the event applier live
// in their own modules, exported from here too. A move's job removes its
// source in the backend, which knows what of it arrived.
import { joinPath } from './bridge.js';
import { writeJSON, writeText } from './storage.js';
import { addHistory } from './history.js';
import { count } from './locale.js';
import { specialKind } from './files.js';
import { activeRows, findRow, holdRows, newRow } from './queuerows.js';
import { QUEUE_KEY, SPEED_KEY, readSpeedLimit, readStoredQueue, storedText } from './queuestore.js';
import { conflictsOf, overwritePlan } from './overwrite.js';
import { batchNotice, notifyByRule, syncNotice } from './queuenotices.js';
import { applyXfer, retryArgs, startedFields } from './xferevents.js';

export * from './queuerows.js';
export * from './queuestore.js';
export * from './overwrite.js';
export * from './queuenotices.js';
export * from './xferevents.js';

// The main window tells the transfers window whether the queue is paused.
export const PAUSED_EVENT = 'xfer-paused';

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
  let batch = null;
  let failures = 0;
  // Since the last completion message: transfers that finished or were
  // cancelled, entries that moves kept at their source, whether one ended at
  // all, and `enqueue` calls not answered yet (their rows are still to come,
  // so nothing is complete).
  const ended = { done: 0, cancelled: 0, kept: 0, any: false };
  let sending = 0;

  if (st.paused === undefined) st.paused = false;
  if (st.speedKbs === undefined) st.speedKbs = 0;
  if (st.overwriteAsk === undefined) st.overwriteAsk = null;
  if (st.quitAsk === undefined) st.quitAsk = null;
  if (st.copied === undefined) st.copied = null;

  const label = (session) => siteLabelOf(st, session);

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
    let id;
    sending++;
    try {
      // A move's job removes what of its source arrived exactly, and says what stays.
      const args = { sessionId: session, upload, isDir, name: entry.name, local, remote, overwrite };
      id = await bridge.callCommand('enqueue', move ? { ...args, move: true } : args);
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
      ...(move ? { move: true } : {}),
    });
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
      if (typeof p.moved === 'number') movedReload(p);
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
        if (p.event === 'done' && p.kept > 0) ended.kept += p.kept;
      }
      announce();
    }
  }

  function doneReload(p, row) {
    if (row.upload) {
      if (st.activeSession === row.session) env.reload('remote', row.name);
    } else env.reload('local', row.name);
  }

  // A move changed its source's pane too.
  function movedReload(p) {
    if (p.upload) env.reload('local');
    else if (st.activeSession === p.session) env.reload('remote');
  }

  // The status text once the last transfer has ended and none is on its
  // way: complete only when none failed or was cancelled.
  function announce() {
    if (!ended.any || sending > 0 || activeRows(st.queue).length > 0) return;
    if (failures > 0) st.status = `Transfers finished — ${failures} failed (see the queue)`;
    else if (ended.done === 0) st.status = ended.cancelled === 1 ? 'Transfer cancelled' : `${ended.cancelled} transfers cancelled`;
    else if (ended.cancelled > 0) st.status = `Transfers finished — ${ended.cancelled} cancelled`;
    else if (ended.kept > 0) st.status = `Transfers finished — ${count(ended.kept, 'item')} kept at the source (see the queue)`;
    else st.status = '✓ All transfers complete';
    failures = 0;
    Object.assign(ended, { done: 0, cancelled: 0, kept: 0, any: false });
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
    failures: () => failures,
  };
}
