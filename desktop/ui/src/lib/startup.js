// The main window's start-up: what it asks the backend for once it is
// drawn, and the backend's events it follows for as long as it lives.
import * as nav from './nav.js';
import * as conn from './connect.js';
import * as sync from './sync.js';
import { reloadSites } from './sites.js';
import { notifyByRule } from './queue.js';
import { backendErrorMessage, installErrorHooks } from './frame.js';
import { updateOffer } from './notes.js';

const UPDATE_CHECK_DELAY_MS = 4000;

// A little after start-up, where the platform has an update service; the
// answer becomes the update bar. Returns the cancel.
export function scheduleUpdateCheck(st, bridge, timers = globalThis) {
  if (bridge.platform === 'linux') return () => {};
  const timer = timers.setTimeout(() => {
    bridge.callCommand('check_update').then(
      (info) => {
        if (info) st.updateInfo = updateOffer(info);
      },
      () => {},
    );
  }, UPDATE_CHECK_DELAY_MS);
  return () => timers.clearTimeout(timer);
}

// Returns the stop, which ends every subscription, also those whose answer
// comes after it.
export function startWindow(st, bridge, q) {
  const offs = [];
  let stopped = false;
  const subscribe = (name, handler) =>
    bridge.onEvent(name, handler).then(
      (off) => (stopped ? off() : offs.push(off)),
      () => {},
    );

  reloadSites(st, bridge);
  subscribe('open-url', () => conn.fetchLinks(st, bridge));
  reloadSites(st, bridge).then((ok) => ok && conn.fetchLinks(st, bridge));
  bridge.callCommand('load_prefs').then(
    (prefs) => {
      if (prefs && typeof prefs === 'object') st.prefs = { ...st.prefs, ...prefs };
      bridge.callCommand('set_max_parallel', { n: st.prefs.max_parallel }).catch(() => {});
    },
    () => {},
  );
  subscribe('backend-error', (p) => (st.backendError = backendErrorMessage(p)));
  const removeErrorHooks = installErrorHooks(bridge);
  nav.home(st, bridge, 'local');
  subscribe('local-changed', (p) => nav.onLocalChanged(st, bridge, p));
  // A burst of events is applied a frame's share at a time.
  subscribe('xfer', (p) => q.push(p));
  // The stored queue is written before the page goes.
  const leaving = () => {
    q.flushEvents();
    q.persist();
  };
  const win = globalThis.window;
  win?.addEventListener('pagehide', leaving);
  win?.addEventListener('beforeunload', leaving);
  subscribe('request-xfer-snapshot', () => q.snapshot());
  subscribe('quit-requested', () => q.onQuitRequested());
  subscribe('drag-drop', (p) => q.onDrop(p));
  subscribe('sync', (p) => q.onSync(p));
  const notify = (title, body) => notifyByRule(st, bridge, { hasFocus: () => document.hasFocus() }, title, body);
  subscribe('keepup', (p) => sync.onKeepUp(st, bridge, p, notify));

  return () => {
    stopped = true;
    for (const off of offs) off();
    removeErrorHooks();
    win?.removeEventListener('pagehide', leaving);
    win?.removeEventListener('beforeunload', leaving);
  };
}
