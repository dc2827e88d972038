// The main window's frame operations that do not need a window: start-up
// defaults, the status bar's transfer indicator, the window title, the
// diagnostics and log-folder actions, the hidden-files switch and the
// forwarding of script errors.
import { newSide } from './nav.js';
import { formatDuration, formatSpeed } from './bridge.js';
import { RowList, aggregates, filesOf } from './queuerows.js';

export const DEFAULT_PREFS = Object.freeze({
  show_hidden: false,
  confirm_delete: true,
  confirm_overwrite: true,
  atomic_uploads: true,
  max_parallel: 2,
  show_owner_group: false,
  exclude_masks: '',
  notify_done: true,
});

export function initialState() {
  return {
    status: 'Not connected',
    activeSession: null,
    tabs: [],
    prefs: { ...DEFAULT_PREFS },
    focused: 'local',
    version: '',
    backendError: null,
    // The local pane lists the home folder first: from the first frame it shows that folder loading.
    local: { ...newSide(), loading: true },
    localStart: '',
    remote: newSide(),
    remoteBusy: null,
    connecting: false,
    focusPathReq: 0,
    queue: new RowList(),
    keepUp: null,
    syncBrowsing: false,
    updateInfo: null,
    theme: 'system',
    notesBar: false,
    whatsNew: null,
    dialogs: { connect: true, shortcuts: false, mask: null, switcher: false, prefs: false, manual: false },
    menu: null,
    typeahead: { text: '', at: null },
    localSeq: 0,
    savedRemote: {},
  };
}

// The status bar's note of the running transfers: the same counts, speed
// and time left as the queue shows, and the files of folder jobs.
export function transferIndicator(queue, paused = false) {
  const a = aggregates(queue);
  if (!a.count) return '';
  // Rows that wait for a worker are counted apart from those that run.
  const n = a.running;
  const waiting = a.waiting > 0 ? ` · ${a.waiting} waiting` : '';
  const files = n === 1 ? 'file' : 'files';
  const found = a.folders ? ` · ${filesOf(a.filesDone, a.filesTotal, a.walking)}` : '';
  const share = a.walking ? '' : `${a.percent}%`;
  if (paused) return ` Paused — ${n} ${files}${share ? ` at ${share}` : ''}${found}${waiting}`;
  const speed = a.speed > 0 ? ` · ${formatSpeed(a.speed)}` : '';
  const left = a.eta != null ? ` · ${formatDuration(a.eta)} left` : '';
  return ` Transferring ${n} ${files}${share ? ` — ${share}` : ''}${found}${speed}${left}${waiting}`;
}

export function windowTitle(tab) {
  return tab?.label ? `${tab.label} — Varnel` : 'Varnel';
}

export async function copyDiagnostics(st, bridge) {
  let report;
  try {
    report = await bridge.callCommand('diagnostics');
  } catch (e) {
    report = `diagnostics unavailable: ${e}`;
  }
  const ok = await bridge.copyText(String(report));
  st.status = ok ? 'Diagnostics copied — paste them into your bug report' : 'Could not copy the diagnostics';
  return ok;
}

export async function openLogFolder(st, bridge) {
  let dir = null;
  try {
    dir = await bridge.callCommand('log_dir');
  } catch {
    dir = null;
  }
  if (!dir) return;
  try {
    await bridge.callCommand('reveal_path', { path: dir });
  } catch (e) {
    st.status = `Could not open the log folder: ${e}`;
  }
}

// Flips on screen first; a failed save leaves the new value for this run and
// reaches the unhandled-failure hook like any other unhandled command.
export function toggleHidden(st, bridge) {
  st.prefs.show_hidden = !st.prefs.show_hidden;
  return bridge.callCommand('save_prefs', { prefs: { ...st.prefs } });
}

export function backendErrorMessage(payload) {
  const m = payload?.message;
  return typeof m === 'string' && m ? m : 'unknown error';
}

export function installErrorHooks(bridge, target = globalThis.window) {
  const onError = (ev) => {
    bridge.logToBackend('error', `script: ${ev.message} (${ev.filename}:${ev.lineno})`);
  };
  const onRejection = (ev) => {
    const r = ev.reason;
    const text = r && typeof r === 'object' && typeof r.stack === 'string' && r.stack ? r.stack : String(r);
    bridge.logToBackend('error', `unhandled: ${text}`);
  };
  target.addEventListener('error', onError);
  target.addEventListener('unhandledrejection', onRejection);
  return () => {
    target.removeEventListener('error', onError);
    target.removeEventListener('unhandledrejection', onRejection);
  };
}

// The folder lister behind folder menus and path completion.
export async function listDirs(st, bridge, kind, path, folderNames) {
  if (kind !== 'local' && st.activeSession == null) throw 'not connected';
  const entries =
    kind === 'local'
      ? await bridge.callCommand('list_local', { path })
      : await bridge.callCommand('list_remote', { sessionId: st.activeSession, path });
  return folderNames(entries, st.prefs.show_hidden);
}

// Site colour ids and their colours; any other value shows no colour.
export const SITE_COLORS = Object.freeze({
  red: { label: 'Red', color: '#e5484d' },
  orange: { label: 'Orange', color: '#f2711c' },
  yellow: { label: 'Yellow', color: '#d9a400' },
  green: { label: 'Green', color: '#30a46c' },
  blue: { label: 'Blue', color: '#3e7bfa' },
  purple: { label: 'Purple', color: '#8e4ec6' },
});

export function colorValue(id) {
  return Object.hasOwn(SITE_COLORS, id ?? '') ? SITE_COLORS[id].color : '';
}
