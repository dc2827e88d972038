// Synchronize, Compare folders, keep-up and synchronized browsing: what the
// main window computes for them and the commands they send. Functions take
// the window state `st` and the bridge.
import * as nav from './nav.js';
import { compareNames, count } from './locale.js';

export const EXCLUDE_PLACEHOLDER = '*.tmp; .git/; node_modules/';

export function syncArgs(session, local, remote, direction, mirror, exclude) {
  return { sessionId: session, local, remote, direction, mirror: !!mirror, exclude: exclude ?? '' };
}

// A run carries out the preview it is sent; without one the backend plans first.
export function runArgs(args, plan, sourceWins) {
  const out = { ...args, sourceWins: !!sourceWins };
  if (plan?.planId != null) out.planId = plan.planId;
  return out;
}

// A file of another size over a newer one: copied only when the user lets
// the source win.
export const REPLACES_NEWER = 'replaces newer';

export function newerCount(plan) {
  return (plan?.items ?? []).filter((i) => i.reason === REPLACES_NEWER).length;
}

// The choice that lets the source win over newer files.
export function winsLabel(plan) {
  const n = newerCount(plan);
  return `Replace ${n} newer ${n === 1 ? 'file' : 'files'} of another size`;
}

// What a preview row says of an item.
export function itemReason(item, sourceWins) {
  return item.reason === REPLACES_NEWER && !sourceWins ? 'kept, newer there' : item.reason;
}

export function planHead(plan, sourceWins = false) {
  const deletes = plan.deletes?.length ?? 0;
  const copies = plan.items.length - (sourceWins ? 0 : newerCount(plan));
  return `${copies} to copy · ${count(plan.dirs.length, 'new folder')} ` + (deletes ? `· ${deletes} to delete` : '');
}

// The result line of a run.
export function resultText(r, size) {
  const deleted = r.deleted ? `deleted ${r.deleted}, ` : '';
  return `Done — copied ${r.copied}, ${deleted}skipped ${r.skipped}, ${size(r.bytes)} transferred.`;
}

// Relative paths in natural name order, compared piece by piece so that
// "sub/x" stays with "sub" rather than with "sub-2".
export function comparePaths(a, b) {
  const x = String(a).split('/');
  const y = String(b).split('/');
  for (let i = 0; i < Math.min(x.length, y.length); i++) {
    const r = compareNames(x[i], y[i]);
    if (r) return r;
  }
  return x.length - y.length;
}

// The plan as the preview lists it: items and deletions in name order.
export function orderedPlan(plan) {
  return {
    ...plan,
    items: [...(plan.items ?? [])].sort((a, b) => comparePaths(a.rel, b.rel)),
    deletes: [...(plan.deletes ?? [])].sort(comparePaths),
  };
}

export function planInSync(plan) {
  return plan.items.length === 0 && (plan.deletes?.length ?? 0) === 0;
}

export function syncPercent(done, total) {
  return total > 0 ? Math.round((done / total) * 100) : 0;
}

// The dialog's handling of one "sync" event; answers the new state parts or
// null when the event is another session's.
export function syncEvent(state, session, p) {
  if (!p || p.session !== session) return false;
  if (p.event === 'progress') state.progress = { done: p.done ?? 0, total: p.total ?? 0 };
  else if (p.event === 'done') {
    state.result = {
      copied: p.copied,
      skipped: p.skipped,
      bytes: p.bytes,
      deleted: p.deleted ?? 0,
      changed: Array.isArray(p.changed) ? p.changed : [],
      errors: Array.isArray(p.errors) ? p.errors : [],
    };
    state.running = false;
  } else if (p.event === 'failed') {
    state.error = String(p.message ?? '');
    state.running = false;
  } else return false;
  return true;
}

// ---- Compare folders ----

// Names on each side that differ: missing on the other side, or both files
// of unequal size. Times are not compared.
export function compareListings(localEntries, remoteEntries) {
  const index = (list) => new Map(list.map((e) => [e.name, e]));
  const L = index(localEntries);
  const R = index(remoteEntries);
  const differs = (e, other) => {
    const o = other.get(e.name);
    if (!o) return true;
    return !e.is_dir && !o.is_dir && (e.size ?? 0) !== (o.size ?? 0);
  };
  return {
    local: localEntries.filter((e) => differs(e, R)).map((e) => e.name),
    remote: remoteEntries.filter((e) => differs(e, L)).map((e) => e.name),
  };
}

export function compareFolders(st) {
  const d = compareListings(st.local.listing.entries, st.remote.listing.entries);
  st.local.sel = d.local;
  st.remote.sel = d.remote;
  st.status = `Compare — ${d.local.length} local, ${d.remote.length} remote differing`;
  return d;
}

// ---- keep-up ----

function listPart(mark, list) {
  return `${mark} ${list.length === 1 ? list[0] : `${list.length} items`}`;
}

export function appliedText(p) {
  const parts = [];
  const up = p.uploaded ?? [];
  const del = p.deleted ?? [];
  const err = p.errors ?? [];
  if (up.length) parts.push(listPart('↑', up));
  if (del.length) parts.push(listPart('✕', del));
  if (err.length) parts.push(`⚠ ${err[0]}` + (err.length > 1 ? ` (+${err.length - 1} more)` : ''));
  return `Keep up to date: ${parts.join(' · ')}`;
}

// Whether the remote pane shows the job's folder or one below it.
export function underJob(jobRemote, shown) {
  return shown === jobRemote || shown.startsWith(`${jobRemote}/`);
}

// `notify(title, body)` follows the window's notification rule.
export function onKeepUp(st, bridge, p, notify) {
  if (!p || typeof p !== 'object') return;
  if (p.event === 'started') {
    st.keepUp = { session: p.session, local: p.local, remote: p.remote };
    st.status = `Keeping ${p.remote} up to date with ${p.local}`;
  } else if (p.event === 'applied') {
    const errors = p.errors ?? [];
    if (errors.length) notify('Keep up to date: upload failed', String(errors[0]));
    st.status = appliedText(p);
    const job = st.keepUp;
    if (job && p.session === st.activeSession && underJob(job.remote, st.remote.listing.path))
      nav.load(st, bridge, 'remote', st.remote.listing.path, false);
  } else if (p.event === 'stopped') {
    st.keepUp = null;
    st.status =
      p.reason === 'stopped' ? 'Stopped keeping the remote folder up to date' : `Keep up to date stopped: ${p.reason}`;
  }
}

export function stopKeepUp(bridge) {
  return bridge.callCommand('stop_keep_up').catch(() => {});
}

const lastName = (path) => String(path ?? '').replace(/\/+$/, '').split('/').pop() ?? '';

// Said before a synchronisation or keep-up starts on two folders of other
// names: a pane that fell out of step would pair the wrong folders.
export function mismatchWarning(local, remote) {
  const here = lastName(local);
  const there = lastName(remote);
  if (here === there) return '';
  const shown = (n) => (n ? `“${n}”` : 'the top folder');
  return `The folders have different names: ${shown(here)} here, ${shown(there)} on the server. Check that these are the folders you mean.`;
}

export function keepUpArgs(session, local, remote, mirror, syncFirst, exclude) {
  return { sessionId: session, local, remote, mirror: !!mirror, syncFirst: !!syncFirst, exclude: exclude ?? '' };
}

// ---- synchronized browsing ----

const other = (kind) => (kind === 'local' ? 'remote' : 'local');

function hasFolder(side, name) {
  return side.listing.entries.some((e) => e.is_dir && e.name === name);
}

// Opening a folder entry by double click; the other pane follows when the
// switch is on and it lists a folder of exactly that name.
export function openFolder(st, bridge, kind, entry) {
  const lead = nav.openFolder(st, bridge, kind, entry);
  if (st.syncBrowsing) {
    const o = other(kind);
    const can = o === 'local' || st.activeSession != null;
    if (can && hasFolder(st[o], entry.name)) nav.openFolder(st, bridge, o, st[o].listing.entries.find((e) => e.name === entry.name));
  }
  return lead;
}

// Going up by the Up button or the ".." row.
export function goUp(st, bridge, kind) {
  const lead = nav.parent(st, bridge, kind);
  if (st.syncBrowsing) {
    const o = other(kind);
    if (o === 'local' || st.activeSession != null) nav.parent(st, bridge, o);
  }
  return lead;
}
