// The main window's transfer queue: the transfer start with its overwrite
// question, the "xfer" events, retry, moves, notifications, history records,
// storage and restore, dropped files, copy and paste between the panes.
// Functions take the window state `st` and the bridge; `createQueue` holds
// what is not drawn (the notification batch, the failure count). The rows,
// their storage, the overwrite question, notices and the event applier live
// in their own modules, exported from here too. A move's job removes its
// source in the backend, which knows what of it arrived.
import { friendlyError, joinPath } from './bridge.js';
import { readText, writeText } from './storage.js';
import { onNextFrame } from './frames.js';
import { addHistoryRecords } from './history.js';
import { count } from './locale.js';
import { specialKind } from './files.js';
import { RowList, activeCount, findRow, holdRows, newRow } from './queuerows.js';
import { INTERRUPTED, QUEUE_KEY, RUN_KEY, SPEED_KEY, readSpeedLimit, readStoredQueue, storedText } from './queuestore.js';
import { conflictsOf, overwritePlan } from './overwrite.js';
import { batchNotice, notifyByRule, syncNotice } from './queuenotices.js';
import { applyXfer, retryArgs, startedFields, unsentFields } from './xferevents.js';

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
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (t) => globalThis.clearTimeout(t),
});

// The stored queue is written at most this often while rows change, and at
// once when the last transfer ends, the window goes or the app quits. What
// ended meanwhile the backend keeps in its own record (see reconcile).
const WRITE_EVERY_MS = 400;

// A pane's reload after transfers ended into its folder comes at least this
// long after the one before, and at least this many times as long as that took.
const RELOAD_GAP_MS = 1000;
const RELOAD_SHARE = 3;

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
  if (!(st.queue instanceof RowList)) st.queue = RowList.of(...(st.queue ?? []));
  // This run of the backend, which numbers the rows' pairs; stored with
  // them, asked for when the stored queue is read at start.
  let run = null;

  const label = (session) => siteLabelOf(st, session);

  // ---- sending ----

  function paths(entry, upload, target, source) {
    const localDir = upload ? (source ?? st.local.listing.path) : (target ?? st.local.listing.path);
    const remoteDir = upload ? (target ?? st.remote.listing.path) : (source ?? st.remote.listing.path);
    return { local: joinPath(localDir, entry.name), remote: joinPath(remoteDir, entry.name) };
  }

  // The end-of-transfers text announce() set last; a new transfer makes it outdated.
  let announced = null;

  function addRow(fields) {
    if (findRow(st.queue, fields.session, fields.id)) return null;
    if (announced != null && st.status === announced) st.status = '';
    announced = null;
    return st.queue.add(newRow(fields));
  }

  // The row of a job the backend took, unless its "started" came first.
  function queuedRow(session, tab, job, total) {
    addRow({
      id: job.id,
      session,
      site: siteKey(tab),
      siteLabel: tab?.label ?? 'that server',
      name: job.name,
      upload: job.upload,
      total,
      state: 'active',
      // Until a worker takes it ("started").
      started: false,
      local: job.local,
      remote: job.remote,
      is_dir: job.isDir,
      overwrite: job.overwrite,
      ...(job.move ? { move: true } : {}),
    });
  }

  // One command carries a selection's jobs, in chunks of this many.
  const ENQUEUE_CHUNK = 1000;

  // Sends jobs to a session (`totals[i]` the listed size of job i) and adds
  // their rows. Every chunk goes out in this task: the backend
  // records each job as it takes it, so a selection is never half sent when
  // the app is ended. Answers the jobs' ids in order, null for those not started.
  function sendJobs(session, jobs, totals) {
    const tab = tabOf(st, session);
    const sends = [];
    for (let at = 0; at < jobs.length; at += ENQUEUE_CHUNK) {
      const chunk = jobs.slice(at, at + ENQUEUE_CHUNK);
      const failed = (e) => {
        const what = chunk.length === 1 ? chunk[0].name : count(chunk.length, 'item');
        st.status = `Could not start ${chunk[0].upload ? 'upload' : 'download'} of ${what}: ${e}`;
        return chunk.map(() => null);
      };
      sending++;
      sends.push(
        bridge
          .callCommand('enqueue_many', { sessionId: session, jobs: chunk })
          .finally(() => sending--)
          .then((ids) => {
            if (!Array.isArray(ids) || ids.length !== chunk.length) return failed('no ids in the answer');
            chunk.forEach((job, i) => queuedRow(session, tab, { ...job, id: ids[i] }, totals[at + i]));
            // The others may all have ended while these were being sent.
            announce();
            return ids;
          }, failed),
      );
    }
    return Promise.all(sends).then((answers) => answers.flat());
  }

  function sendAll(list, upload, { move = false, target = null, source = null } = {}) {
    const jobs = list.map(([entry, overwrite]) => {
      const { local, remote } = paths(entry, upload, target, source);
      // A move's job removes what of its source arrived exactly, and says what stays.
      const job = { upload, isDir: !!entry.is_dir, name: entry.name, local, remote, overwrite };
      // A listed file's size lets the backend move small downloads together.
      if (!upload && !entry.is_dir && entry.size != null) job.size = entry.size;
      return move ? { ...job, move: true } : job;
    });
    return sendJobs(
      st.activeSession,
      jobs,
      list.map(([e]) => (e.is_dir ? 0 : (e.size ?? 0))),
    );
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
  const historyInbox = [];
  function record(p, row, ok, message) {
    const now = env.now();
    historyInbox.push({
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
    scheduleWrite();
  }

  // The history records since the last write, newest first.
  function flushHistory() {
    if (historyInbox.length) addHistoryRecords(historyInbox.splice(0).reverse());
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
    if (activeCount(st.queue) === 0) {
      const b = batch;
      batch = null;
      const n = batchNotice({ ...b, endedAt: env.now() });
      if (n) notifyByRule(st, bridge, env, n.title, n.body);
    }
  }

  function onXfer(p) {
    if (!p || typeof p !== 'object') return;
    const before = activeCount(st.queue);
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
      if (before > activeCount(st.queue)) {
        ended.any = true;
        if (p.event === 'done') ended.done++;
        if (p.event === 'cancelled') ended.cancelled++;
        if (p.event === 'done' && p.kept > 0) ended.kept += p.kept;
        // Written at the frame after the last end: a burst of ends writes once.
        if (activeCount(st.queue) === 0) onNextFrame(persist);
      }
      announce();
    }
  }

  function doneReload(p, row) {
    if (row.upload) {
      if (st.activeSession === row.session) reloadPane('remote', row.name);
    } else reloadPane('local', row.name);
  }

  // Thousands of transfers ending into one folder list it again one after
  // another, not once each: while a pane's reload runs, the ends that come
  // make one more, which flashes the last name. That one waits a while after
  // the last, the longer the bigger the folder, so that listing it again
  // takes a small share of the page's time.
  const reloads = { local: null, remote: null }; // kind -> { again, name }
  function reloadPane(kind, name) {
    const r = reloads[kind];
    if (r) {
      r.again = true;
      r.name = name;
      return;
    }
    const mine = (reloads[kind] = { again: false, name });
    const began = env.now();
    Promise.resolve(env.reload(kind, name)).finally(() => {
      const next = () => {
        reloads[kind] = null;
        if (mine.again) reloadPane(kind, mine.name);
      };
      if (!mine.again) next();
      else env.setTimeout(next, Math.max(RELOAD_GAP_MS, RELOAD_SHARE * (env.now() - began)));
    });
  }

  // A move changed its source's pane too.
  function movedReload(p) {
    if (p.upload) env.reload('local');
    else if (st.activeSession === p.session) env.reload('remote');
  }

  // The status text once the last transfer has ended and none is on its
  // way: complete only when none failed or was cancelled.
  function announce() {
    if (!ended.any || sending > 0 || activeCount(st.queue) > 0) return;
    if (failures > 0) st.status = `Transfers finished — ${failures} failed (see the queue)`;
    else if (ended.done === 0) st.status = ended.cancelled === 1 ? 'Transfer cancelled' : `${ended.cancelled} transfers cancelled`;
    else if (ended.cancelled > 0) st.status = `Transfers finished — ${ended.cancelled} cancelled`;
    else if (ended.kept > 0) st.status = `Transfers finished — ${count(ended.kept, 'item')} kept at the source (see the queue)`;
    else st.status = '✓ All transfers complete';
    announced = st.status;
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

  // A cancelled download's partial copy lives as long as its row: it is there for a Retry.
  function discardPart(row) {
    if (row.part) bridge.callCommand('discard_part', { local: row.local }).catch(() => {});
  }

  function remove(row) {
    discardPart(row);
    st.queue.remove(row);
  }

  // The tab a row's transfer goes to again; none: the status says why.
  function retryTab(row) {
    const tab = row.site ? st.tabs.find((t) => siteKey(t) === row.site) : null;
    if (!tab) st.status = `Cannot retry ${row.name}: connect to ${row.siteLabel ?? 'its server'} first`;
    return tab;
  }

  // True when the row was sent again; its row goes at once.
  function retry(row) {
    const tab = retryTab(row);
    if (!tab) return false;
    bridge.callCommand('enqueue', retryArgs(tab.id, row)).catch((e) => (st.status = `Retry failed: ${e}`));
    st.queue.remove(row);
    return true;
  }

  // One pass over the rows, however many failed; one command per server and chunk.
  function retryAll() {
    const sent = new Set();
    const bySession = new Map(); // session -> jobs
    let left = 0;
    for (const r of st.queue) {
      if (r.state !== 'failed') continue;
      const tab = retryTab(r);
      if (!tab) {
        left++;
        continue;
      }
      sent.add(r);
      const { sessionId: _s, ...job } = retryArgs(tab.id, r);
      if (!bySession.has(tab.id)) bySession.set(tab.id, []);
      bySession.get(tab.id).push(job);
    }
    for (const [sessionId, jobs] of bySession)
      for (let at = 0; at < jobs.length; at += ENQUEUE_CHUNK)
        bridge
          .callCommand('enqueue_many', { sessionId, jobs: jobs.slice(at, at + ENQUEUE_CHUNK) })
          .catch((e) => (st.status = `Retry failed: ${e}`));
    if (sent.size) st.queue.keepOnly((r) => !sent.has(r));
    if (left > 0) st.status = `${count(left, 'transfer')} left: reconnect to their server to retry`;
    return left;
  }

  function clearFinished() {
    st.queue.keepOnly((r) => {
      if (r.state === 'active') return true;
      discardPart(r);
      return false;
    });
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

  // ---- storage ----

  let lastStored = null;
  let writeTimer = null;
  // While restored rows wait for the backend's word on how they ended, the
  // stored queue keeps what it says of them.
  let reconciling = false;

  function scheduleWrite() {
    if (writeTimer == null) writeTimer = env.setTimeout(persist, WRITE_EVERY_MS);
  }

  // Writes the stored queue (and the history records) now; true when the
  // stored queue changed.
  function persist() {
    if (writeTimer != null) env.clearTimeout(writeTimer);
    writeTimer = null;
    flushHistory();
    if (reconciling) return false;
    const text = storedText(st.queue, run);
    if (text === lastStored) return false;
    lastStored = text;
    writeText(QUEUE_KEY, text);
    return true;
  }

  let reported = null;
  function reportUnfinished() {
    const n = activeCount(st.queue);
    if (n === reported) return;
    reported = n;
    bridge.callCommand('set_unfinished_transfers', { n }).catch(() => {});
  }

  // Once per frame of changes.
  st.queue.listen(() => {
    scheduleWrite();
    reportUnfinished();
  });

  function restore() {
    const lastRun = readText(RUN_KEY);
    bridge.callCommand('transfer_run').then(
      (r) => {
        run = typeof r === 'string' ? r : null;
        if (run) writeText(RUN_KEY, run);
      },
      () => {},
    );
    const rows = readStoredQueue();
    st.queue.replaceAll(rows);
    st.speedKbs = readSpeedLimit();
    const runs = new Set(rows.filter((r) => r.interrupted && r.run).map((r) => r.run));
    if (lastRun) runs.add(lastRun);
    return reconcile(runs);
  }

  // The app may have been ended before the stored queue caught up with the
  // backend: each run a stored row came from (and the last run) is asked
  // after in the backend's record of that run. Rows stored while their
  // transfer ran that had in fact finished or been cancelled are left out,
  // as restore leaves out such rows, failed ones show their own error; jobs
  // queued that the page had not stored yet come back too. Only transfers
  // that had not ended show as "interrupted".
  async function reconcile(runs) {
    if (!runs.size) return;
    reconciling = true;
    try {
      for (const r of runs) await reconcileRun(r);
    } finally {
      reconciling = false;
      persist();
    }
  }

  async function reconcileRun(runId) {
    let record;
    try {
      record = await bridge.callCommand('ended_transfers', { run: runId });
    } catch {
      return;
    }
    if (!Array.isArray(record)) return;
    const pair = (x) => `${x.session}:${x.id}`;
    const how = new Map();
    const queued = [];
    for (const e of record) {
      if (e?.state === 'queued') queued.push(e);
      else if (e) how.set(pair(e), e);
    }
    const gone = new Set();
    const stored = new Map(); // pair -> row, this run's
    for (const r of st.queue) {
      if (!r.restored || r.run !== runId) continue;
      stored.set(pair(r), r);
      const e = r.interrupted ? how.get(pair(r)) : null;
      if (!e) continue;
      r.interrupted = false;
      if (e.state === 'failed') r.error = friendlyError(String(e.message ?? ''));
      else gone.add(r);
    }
    if (gone.size) st.queue.keepOnly((r) => !gone.has(r));
    const likes = new Map(); // session -> a stored row of it, for its site
    for (const r of stored.values()) if (!likes.has(r.session)) likes.set(r.session, r);
    // Only those that had not ended: a row of an ended job that is not stored
    // may have been removed or retried.
    for (const e of queued) {
      if (stored.has(pair(e)) || !e.job || how.has(pair(e))) continue;
      const like = likes.get(e.session);
      st.queue.add(
        newRow({
          ...unsentFields(e),
          site: like?.site,
          siteLabel: like?.siteLabel,
          run: runId,
          state: 'failed',
          error: INTERRUPTED,
          restored: true,
          interrupted: true,
        }),
      );
    }
    st.queue.changed();
  }

  // ---- the transfers window and quitting ----

  function snapshot() {
    const rows = JSON.parse(JSON.stringify(st.queue));
    bridge.emitEvent('xfer-snapshot', rows);
    bridge.emitEvent(PAUSED_EVENT, { paused: !!st.paused });
    return rows;
  }

  function onQuitRequested() {
    st.quitAsk = { n: activeCount(st.queue) };
  }

  // Ctrl+Q: the same question as closing the window while transfers run.
  function quitRequest() {
    if (activeCount(st.queue) > 0) onQuitRequested();
    else quitAnyway();
  }

  function quitAnyway() {
    persist();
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
    const folder = st.remote.listing.path;
    const named = dropped.map((path) => [path, droppedName(path)]).filter(([, name]) => name);
    const dirs = await Promise.all(
      named.map(([path]) => bridge.callCommand('local_is_dir', { path }).then((d) => !!d, () => false)),
    );
    const jobs = named.map(([path, name], i) => ({
      upload: true,
      isDir: dirs[i],
      name,
      local: path,
      remote: joinPath(folder, name),
      overwrite: 0,
    }));
    const n = dropped.length;
    st.status = `Uploading ${n} dropped ${n === 1 ? 'item' : 'items'}…`;
    await sendJobs(
      session,
      jobs,
      jobs.map(() => 0),
    );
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
    flushHistory,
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
