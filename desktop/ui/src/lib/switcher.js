// The quick switcher's entries and their ranking. The entries are built
// when the switcher opens from what the window holds then; `act` carries
// the window's operations.

function entry(group, label, detail, run) {
  return { group, label, detail: detail ?? '', run };
}

export function buildEntries(ctx) {
  const { act } = ctx;
  const out = [];
  const closingConnect = (fn) => () => {
    act.closeConnect();
    fn();
  };

  for (const t of ctx.tabs ?? []) {
    if (t.id === ctx.activeSession) continue;
    out.push(entry('Open tabs', t.label, t.where, () => act.switchTab(t.id)));
  }
  for (const s of ctx.sites ?? []) {
    out.push(entry('Saved sites', s.name, ctx.siteSummary ? ctx.siteSummary(s) : '', () => act.openSite(s)));
  }
  for (const p of ctx.localBookmarks ?? []) {
    out.push(entry('Bookmarks', p, 'local', closingConnect(() => act.openLocal(p))));
  }
  if (ctx.connected) {
    for (const p of ctx.remoteBookmarks ?? []) {
      out.push(entry('Bookmarks', p, ctx.activeTab?.label ?? '', closingConnect(() => act.openRemote(p))));
    }
  }

  const action = (label, run, detail = '') => out.push(entry('Actions', label, detail, closingConnect(run)));
  action('New connection…', act.newConnection, 'Connect dialog');
  action('New site…', act.newSite, 'empty Connect form');
  if (ctx.connected) {
    action('Synchronize…', act.synchronize);
    action('Compare folders', act.compare);
    action(`${ctx.syncBrowsing ? 'Turn off' : 'Turn on'} synchronized browsing`, act.toggleSyncBrowsing);
    if (ctx.keepUp) action('Stop keeping remote up to date', act.stopKeepUp);
    else action('Keep remote folder up to date…', act.keepUp);
    action('Find files…', act.find);
    action('Console…', act.console);
    if (ctx.activeTab?.proto === 'sftp') action('Open in Terminal', act.terminal);
    action('Disconnect', act.disconnect, ctx.activeTab?.label ?? '');
  }
  action('Transfers window', act.transfersWindow);
  action('Transfer history…', act.history);
  action(ctx.showHidden ? 'Hide hidden files' : 'Show hidden files', act.toggleHidden);
  action('Trusted host keys…', act.hosts);
  action('Preferences…', act.prefs);
  action('Keyboard shortcuts', act.shortcuts);
  action('User manual', act.manual, 'F1');
  if (ctx.hasNotes) action("What's new", act.whatsNew);
  action('Copy diagnostics', act.diagnostics, 'for a bug report');
  return out;
}

export function queryWords(query) {
  return String(query ?? '')
    .toLowerCase()
    .split(/\s+/)
    .filter(Boolean);
}

export function rankEntries(entries, query) {
  const words = queryWords(query);
  if (!words.length) return entries.slice();
  const scored = [];
  entries.forEach((e, i) => {
    const hay = [e.label, e.detail, e.group].join(' ').toLowerCase();
    if (!words.every((w) => hay.includes(w))) return;
    const label = e.label.toLowerCase();
    const score = label.startsWith(words[0]) ? 0 : words.every((w) => label.includes(w)) ? 1 : 2;
    scored.push({ e, i, score });
  });
  scored.sort((a, b) => a.score - b.score || a.i - b.i);
  return scored.map((s) => s.e);
}

export function moveCursor(cursor, delta, count) {
  if (count <= 0) return 0;
  return Math.min(count - 1, Math.max(0, cursor + delta));
}
