// Operations on single files and folders of either pane: the row and
// empty-space context menus, and every operation bound to one context for
// the main window. The operations live in fileedits.js (changes) and
// filetools.js (viewers, archives, find, terminal), their texts and limits
// in fileopsinfo.js; all are exported from here too. Every operation takes
// a context { st, bridge, tab(), startTransfer(entries, upload, opts) } and
// reports through the status text or the dialog state kept in `st.fo`.
import * as sel from './selection.js';
import * as nav from './nav.js';
import { nameIndex } from './files.js';
import { fullPath, newFileOpsState, remoteUrl, rowMenuItems } from './fileopsinfo.js';
import { keepFromWindow } from './fileopscontext.js';
import { checksum, deleteEntries, duplicate, folderSize, newFolder, properties, rename } from './fileedits.js';
import { compress, copyPath, edit, extract, openTerminal, pictureStep, reveal, view } from './filetools.js';

export * from './fileopsinfo.js';
export * from './fileedits.js';
export * from './filetools.js';

// The entries a row's menu acts on: E becomes the selection unless it is
// part of it already.
export function rowContext(ctx, kind, entry, index, ev) {
  keepFromWindow(ev);
  // The menu acts on this pane, so the keys that follow do too.
  ctx.st.focused = kind;
  const side = ctx.st[kind];
  if (!sel.isSelected(side, entry.name)) {
    const i = index ?? nameIndex(side.visible).get(entry.name) ?? -1;
    if (i >= 0 && side.visible[i] === entry.name) sel.clickRow(side, i, {});
    else {
      side.sel = [entry.name];
      side.anchor = nameIndex(side.visible).get(entry.name) ?? -1;
      side.focus = side.anchor;
    }
  }
  const S = sel.selectionInDisplayOrder(side);
  const list = S.length ? S : [entry];
  const items = rowMenuItems({ kind, entry, count: list.length, proto: ctx.tab()?.proto ?? null, platform: ctx.bridge.platform });
  const actions = {
    transfer: () => ctx.startTransfer(list, kind === 'local', {}),
    view: () => view(ctx, kind, entry),
    edit: () => edit(ctx, entry),
    rename: () => rename(ctx, kind, entry),
    duplicate: () => duplicate(ctx, entry),
    size: () => folderSize(ctx, kind, entry),
    checksum: () => checksum(ctx, kind, entry),
    compress: () => compress(ctx, list),
    extract: () => extract(ctx, entry),
    delete: () => deleteEntries(ctx, kind, list),
    newFolder: () => newFolder(ctx, kind),
    copyPath: () => copyPath(ctx, fullPath(ctx.st, kind, entry.name)),
    copyUrl: () => copyPath(ctx, remoteUrl(ctx.tab(), fullPath(ctx.st, 'remote', entry.name))),
    reveal: () => reveal(ctx, fullPath(ctx.st, 'local', entry.name)),
    properties: () => properties(ctx, kind, entry),
  };
  ctx.st.menu = {
    which: 'row',
    x: ev?.clientX ?? 0,
    y: ev?.clientY ?? 0,
    items: items.map((it) => ({ ...it, action: actions[it.id] })),
  };
  return ctx.st.menu;
}

export function emptyContext(ctx, kind, ev) {
  keepFromWindow(ev);
  ctx.st.focused = kind;
  ctx.st.menu = {
    which: 'empty',
    x: ev?.clientX ?? 0,
    y: ev?.clientY ?? 0,
    items: [
      { id: 'refresh', label: 'Refresh', action: () => nav.refreshButton(ctx.st, ctx.bridge, kind) },
      { id: 'newFolder', label: 'New folder…', action: () => newFolder(ctx, kind) },
      { id: 'selectAll', label: 'Select all', action: () => sel.selectAll(ctx.st[kind]) },
    ],
  };
  return ctx.st.menu;
}

// its panes, keys and menus.
export function createFileOps(env) {
  const ctx = {
    st: env.st,
    bridge: env.bridge,
    tab: env.tab ?? (() => null),
    startTransfer: env.startTransfer ?? (() => {}),
  };
  if (!ctx.st.fo) ctx.st.fo = newFileOpsState();
  return {
    ctx,
    hooks: {
      newFolder: (kind) => newFolder(ctx, kind),
      deleteEntries: (kind, list, opts) => deleteEntries(ctx, kind, list, opts),
      properties: (kind, entry) => properties(ctx, kind, entry),
      rowContext: (kind, entry, index, ev) => rowContext(ctx, kind, entry, index, ev),
      emptyContext: (kind, ev) => emptyContext(ctx, kind, ev),
      rename: (kind, entry) => rename(ctx, kind, entry),
      view: (kind, entry) => view(ctx, kind, entry),
      edit: (entry) => edit(ctx, entry),
      openTerminal: () => openTerminal(ctx),
      pictureOpen: () => !!ctx.st.fo.picture,
      pictureStep: (delta) => pictureStep(ctx, delta),
    },
  };
}

// Whether one of these dialogs is open (the window's keys then rest).
export function anyOpen(st) {
  const f = st.fo;
  if (!f) return false;
  return !!(
    f.rename ||
    f.newFolder ||
    f.del ||
    f.props ||
    f.duplicate ||
    f.compress ||
    f.checksum ||
    f.text ||
    f.picture ||
    st.dialogs?.find ||
    st.dialogs?.console ||
    st.dialogs?.hosts
  );
}
