// The main window's menus: the top bar's Sync and Tools menus and the quick
// switcher's entries, built from the window's state and operations each
// time one opens.
import * as nav from './nav.js';
import * as sync from './sync.js';
import { buildEntries } from './switcher.js';
import { readBookmarks } from './files.js';
import { copyDiagnostics, toggleHidden } from './frame.js';

export function syncItems(st, bridge) {
  return [
    { label: 'Synchronize…', action: () => (st.dialogs.sync = true) },
    { label: 'Compare folders', action: () => sync.compareFolders(st) },
    {
      label: st.syncBrowsing ? '✓ Synchronized browsing' : 'Synchronized browsing',
      action: () => (st.syncBrowsing = !st.syncBrowsing),
    },
    st.keepUp
      ? { label: 'Stop keeping remote up to date', action: () => sync.stopKeepUp(bridge) }
      : { label: 'Keep remote folder up to date…', action: () => (st.dialogs.keepUp = true) },
  ];
}

// `tab` is the active session's tab; only SFTP sessions offer a terminal.
export function toolsItems(st, bridge, ops, tab) {
  return [
    { label: 'Find files…', action: () => (st.dialogs.find = true) },
    { label: 'Console…', action: () => (st.dialogs.console = true) },
    ...(tab?.proto === 'sftp' ? [{ label: 'Open in Terminal', action: () => ops.openTerminal() }] : []),
    { label: 'Transfers window ⤢', action: () => bridge.callCommand('open_transfers_window') },
    { label: 'Transfer history…', action: () => (st.dialogs.history = true) },
  ];
}

// The switcher runs the menus' own actions, found by their labels, so both
// ways to an action do the same.
export function switcherEntries({ st, bridge, ops, tab, hasNotes, whatsNew }) {
  const menu = Object.fromEntries([...syncItems(st, bridge), ...toolsItems(st, bridge, ops, tab)].map((i) => [i.label, i.action]));
  const dlg = (name) => () => (st.dialogs[name] = true);
  return buildEntries({
    tabs: st.tabs,
    activeSession: st.activeSession,
    activeTab: tab,
    connected: st.activeSession != null,
    sites: st.sites ?? [],
    siteSummary: (s) => ops.siteSummary(s),
    localBookmarks: readBookmarks('local'),
    remoteBookmarks: readBookmarks('remote'),
    syncBrowsing: st.syncBrowsing,
    keepUp: !!st.keepUp,
    showHidden: st.prefs.show_hidden,
    hasNotes,
    act: {
      closeConnect: () => (st.dialogs.connect = false),
      switchTab: (id) => ops.switchTab(id),
      openSite: (site) => ops.openSite(site),
      openLocal: (p) => nav.loadLocal(st, bridge, p, true),
      openRemote: (p) => nav.loadRemote(st, bridge, p, true),
      newConnection: () => ops.newConnection(),
      newSite: () => ops.newSite(),
      synchronize: () => menu['Synchronize…']?.(),
      compare: () => menu['Compare folders']?.(),
      toggleSyncBrowsing: () => (menu['Synchronized browsing'] ?? menu['✓ Synchronized browsing'])?.(),
      stopKeepUp: () => menu['Stop keeping remote up to date']?.(),
      keepUp: () => menu['Keep remote folder up to date…']?.(),
      find: () => menu['Find files…']?.(),
      console: () => menu['Console…']?.(),
      terminal: () => menu['Open in Terminal']?.(),
      disconnect: () => ops.closeTab(st.activeSession),
      transfersWindow: () => menu['Transfers window ⤢']?.(),
      history: () => menu['Transfer history…']?.(),
      toggleHidden: () => toggleHidden(st, bridge),
      hosts: dlg('hosts'),
      prefs: dlg('prefs'),
      shortcuts: dlg('shortcuts'),
      manual: dlg('manual'),
      whatsNew,
      diagnostics: () => copyDiagnostics(st, bridge),
    },
  });
}
