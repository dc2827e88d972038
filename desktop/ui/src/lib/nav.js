// Loading, history and recent locations of the main window's two sides.
// Every function takes the window state `st` (a reactive record in the
// view, a plain object in tests) and the bridge.
import { listed, nameIndex } from './files.js';
import { joinPath, joinLocalName } from './bridge.js';
import { count } from './locale.js';

export const RECENTS_MAX = 12;
export const FLASH_MS = 2400;

const BAD_ANSWER = 'unexpected answer from the backend';

// A listing must be a list; anything else is reported rather than drawn.
async function listing(bridge, name, args) {
  const entries = await bridge.callCommand(name, args);
  if (!Array.isArray(entries)) throw BAD_ANSWER;
  return listed(entries);
}

export function newSide() {
  return {
    listing: { path: '', entries: [] },
    sel: [],
    anchor: -1,
    focus: -1,
    visible: [],
    back: [],
    fwd: [],
    recents: [],
    home: '',
    flash: '',
    // The first listing is on its way: the pane says so instead of showing an empty folder.
    loading: false,
  };
}

function clearSelection(side) {
  side.sel = [];
  side.anchor = -1;
  side.focus = -1;
}

export function pushRecent(recents, path) {
  return [path, ...recents.filter((p) => p !== path)].slice(0, RECENTS_MAX);
}

function applyListing(side, path, entries, record) {
  const prev = side.listing.path;
  if (record && prev && prev !== path) {
    side.back = [...side.back, prev];
    side.fwd = [];
  }
  side.listing = { path, entries };
  clearSelection(side);
  side.recents = pushRecent(side.recents, path);
}

export async function loadLocal(st, bridge, path, record = true) {
  // Only the newest local load is applied, so a slow folder answering late
  // cannot replace the one the user went to afterwards.
  const seq = (st.localSeq = (st.localSeq ?? 0) + 1);
  try {
    const entries = await listing(bridge, 'list_local', { path });
    if (seq !== st.localSeq) return false;
    applyListing(st.local, path, entries, record);
    return true;
  } catch (e) {
    if (seq === st.localSeq) st.status = `Local: ${e}`;
    return false;
  } finally {
    if (seq === st.localSeq) st.local.loading = false;
  }
}

// How many entries the pane shows of a listing: dot files only while hidden
// files are shown.
export function shownCount(st, entries) {
  if (st.prefs?.show_hidden) return entries.length;
  return entries.filter((e) => !String(e?.name ?? '').startsWith('.')).length;
}

export function listingStatus(st, path, entries) {
  return `${path} — ${count(shownCount(st, entries), 'item')}`;
}

// `announce`: the status bar names the folder afterwards; recorded loads,
// Back and Forward do, the refresh button does not.
export async function loadRemote(st, bridge, path, record = true, announce = record) {
  const session = st.activeSession;
  if (session == null) return false;
  st.remoteBusy = session;
  try {
    const entries = await listing(bridge, 'list_remote', { sessionId: session, path });
    if (st.activeSession !== session) return false;
    applyListing(st.remote, path, entries, record);
    if (announce) st.status = listingStatus(st, path, entries);
    return true;
  } catch (e) {
    if (st.activeSession === session) st.status = `Error: ${e}`;
    return false;
  } finally {
    if (st.activeSession === session && st.remoteBusy === session) st.remoteBusy = null;
  }
}

export function load(st, bridge, kind, path, record = true, announce = record) {
  return kind === 'local' ? loadLocal(st, bridge, path, record) : loadRemote(st, bridge, path, record, announce);
}

export function back(st, bridge, kind) {
  const side = st[kind];
  if (!side.back.length) return;
  const path = side.back[side.back.length - 1];
  side.back = side.back.slice(0, -1);
  side.fwd = [side.listing.path, ...side.fwd];
  return load(st, bridge, kind, path, false, true);
}

export function forward(st, bridge, kind) {
  const side = st[kind];
  if (!side.fwd.length) return;
  const path = side.fwd[0];
  side.fwd = side.fwd.slice(1);
  side.back = [...side.back, side.listing.path];
  return load(st, bridge, kind, path, false, true);
}

export async function parent(st, bridge, kind) {
  if (kind === 'remote') return loadRemote(st, bridge, joinPath(st.remote.listing.path, '..'), true);
  let up;
  try {
    up = await bridge.callCommand('parent_local', { path: st.local.listing.path });
  } catch (e) {
    st.status = `Local: ${e}`;
    return false;
  }
  return loadLocal(st, bridge, up, true);
}

export async function home(st, bridge, kind) {
  if (kind === 'remote') return loadRemote(st, bridge, st.remote.home, true);
  let path;
  try {
    path = await bridge.callCommand('home_local');
  } catch (e) {
    st.status = `Local: ${e}`;
    st.local.loading = false;
    return false;
  }
  return loadLocal(st, bridge, path, true);
}

export function openFolder(st, bridge, kind, entry) {
  const base = st[kind].listing.path;
  if (kind === 'local') {
    const path = joinLocalName(base, entry.name);
    if (path == null) return Promise.resolve(false);
    return loadLocal(st, bridge, path, true);
  }
  return loadRemote(st, bridge, joinPath(base, entry.name), true);
}

// The refresh button: same folder, history and status message untouched.
export function refreshButton(st, bridge, kind) {
  return load(st, bridge, kind, st[kind].listing.path, false);
}

// The refresh other operations call afterwards: renews the status message.
export function refresh(st, bridge, kind) {
  return load(st, bridge, kind, st[kind].listing.path, true);
}

export async function onLocalChanged(st, bridge, payload) {
  const path = payload?.path;
  if (typeof path !== 'string' || path !== st.local.listing.path) return false;
  let entries;
  try {
    entries = await listing(bridge, 'list_local', { path });
  } catch {
    return false;
  }
  if (st.local.listing.path !== path) return false;
  st.local.listing = { path, entries };
  const names = nameIndex(entries);
  st.local.sel = st.local.sel.filter((n) => names.has(n));
  return true;
}

// Sends `watch_local` whenever the shown local folder changes.
export function watchLocal(bridge, path, watched) {
  if (!path || path === watched.path) return;
  watched.path = path;
  bridge.callCommand('watch_local', { path }).catch(() => {});
}

const flashTimers = new WeakMap();

export function flashName(st, kind, name, setTimer = setTimeout, clearTimer = clearTimeout) {
  let timers = flashTimers.get(st);
  if (!timers) flashTimers.set(st, (timers = {}));
  if (timers[kind] != null) clearTimer(timers[kind]);
  st[kind].flash = name;
  timers[kind] = setTimer(() => {
    timers[kind] = null;
    st[kind].flash = '';
  }, FLASH_MS);
}

// The remote side as kept per session tab while another tab is active.
export function saveRemoteState(st) {
  const r = st.remote;
  return {
    remote: { path: r.listing.path, entries: r.listing.entries },
    remoteSel: [...r.sel],
    remoteNav: { back: [...r.back], fwd: [...r.fwd] },
    remoteRecents: [...r.recents],
    remoteHome: r.home,
  };
}

export function restoreRemoteState(st, saved) {
  const r = st.remote;
  r.listing = { path: saved.remote.path, entries: saved.remote.entries };
  r.sel = [...saved.remoteSel];
  r.anchor = -1;
  r.focus = -1;
  r.back = [...saved.remoteNav.back];
  r.fwd = [...saved.remoteNav.fwd];
  r.recents = [...saved.remoteRecents];
  r.home = saved.remoteHome;
}

// `home`: the login's home folder as the server names it; a backend that
// names none leaves Home at the folder the session opened in.
export function remoteStateOfConnection(path, entries, home) {
  return {
    remote: { path, entries },
    remoteSel: [],
    remoteNav: { back: [], fwd: [] },
    remoteRecents: [path],
    remoteHome: typeof home === 'string' && home ? home : path,
  };
}

export function clearRemote(st) {
  Object.assign(st.remote, newSide());
}

// Switching tabs: the active tab's remote side is stored under its session
// id, then the other tab's is restored.
export function switchTab(st, id) {
  if (id === st.activeSession) return;
  if (st.activeSession != null) st.savedRemote[st.activeSession] = saveRemoteState(st);
  st.activeSession = id;
  const saved = st.savedRemote[id];
  if (saved) restoreRemoteState(st, saved);
  else clearRemote(st);
}

// Closing a tab disconnects its session; when that fails the tab stays.
// The tab now at the closed one's position (or the last) becomes active.
export async function closeTab(st, bridge, id) {
  try {
    await bridge.callCommand('disconnect', { sessionId: id });
  } catch {
    return false;
  }
  delete st.savedRemote[id];
  const i = st.tabs.findIndex((t) => t.id === id);
  if (i < 0) return true;
  st.tabs = st.tabs.filter((t) => t.id !== id);
  if (st.activeSession !== id) return true;
  if (st.tabs.length) {
    const next = st.tabs[Math.min(i, st.tabs.length - 1)].id;
    st.activeSession = next;
    const saved = st.savedRemote[next];
    if (saved) restoreRemoteState(st, saved);
    else clearRemote(st);
  } else {
    st.activeSession = null;
    clearRemote(st);
    st.status = 'Disconnected';
  }
  return true;
}
