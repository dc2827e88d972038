// File operations that change a pane's files: rename, new folder, delete,
// properties and permissions, duplicate, folder sizes and checksums.

import { joinPath, formatSize, shownName } from './bridge.js';
import * as nav from './nav.js';
import { TRASH_UNAVAILABLE, archiveSuffix, fullPath, parseMode, permsToOctal } from './fileopsinfo.js';
import { cmd, fo, reload, session, setStatus, sid } from './fileopscontext.js';

// ---- rename, new folder, delete ----

// How much of a name a rename selects at first: a file's name without its
// extension (all of "archive.tar.gz" but ".tar.gz"), a folder's whole name.
export function stemLength(name, isDir = false) {
  const n = String(name);
  if (isDir) return n.length;
  const suffix = archiveSuffix(n);
  if (suffix && suffix.indexOf('.', 1) > 0) return n.length - suffix.length;
  const dot = n.lastIndexOf('.');
  return dot > 0 ? dot : n.length;
}

function takenName(side, name) {
  return side.listing.entries.some((e) => shownName(e.name) === name);
}

export function rename(ctx, kind, entry) {
  if (!entry) return;
  fo(ctx).rename = { pane: kind, entry, name: shownName(entry.name), error: '' };
}

// A name taken in the folder is refused in the dialog, which stays open so
// that another name can be typed; afterwards the renamed row is selected.
export async function submitRename(ctx, text) {
  const d = fo(ctx).rename;
  if (!d) return false;
  const name = String(text ?? '').trim();
  const { st, bridge } = ctx;
  const same = name === shownName(d.entry.name);
  if (name && !same && takenName(st[d.pane], name)) {
    d.error = `“${name}” already exists in this folder. Choose another name.`;
    return false;
  }
  fo(ctx).rename = null;
  if (!name || same) return false;
  try {
    await bridge.callCommand(cmd(d.pane, 'local_rename', 'remote_rename'), {
      sessionId: sid(ctx),
      from: fullPath(st, d.pane, d.entry.name),
      to: fullPath(st, d.pane, name),
    });
  } catch (e) {
    setStatus(ctx, `Rename failed: ${e}`);
    await reload(ctx, d.pane, false);
    return false;
  }
  if (await reload(ctx, d.pane)) {
    const side = st[d.pane];
    if (side.listing.entries.some((e) => e.name === name)) {
      side.sel = [name];
      side.anchor = -1;
      side.focus = -1;
    }
  }
  return true;
}

export function newFolder(ctx, kind) {
  if (kind === 'remote' && session(ctx) == null) return;
  fo(ctx).newFolder = { pane: kind, name: '' };
}

export async function submitNewFolder(ctx, text) {
  const d = fo(ctx).newFolder;
  fo(ctx).newFolder = null;
  if (!d) return false;
  const name = String(text ?? '').trim();
  if (!name) return false;
  try {
    await ctx.bridge.callCommand(cmd(d.pane, 'local_mkdir', 'remote_mkdir'), {
      sessionId: sid(ctx),
      path: fullPath(ctx.st, d.pane, name),
    });
  } catch (e) {
    setStatus(ctx, `New folder failed: ${e}`);
    await reload(ctx, d.pane, false);
    return false;
  }
  await reload(ctx, d.pane);
  return true;
}

// Local files go to the trash; `permanent` (Shift+Delete) deletes them
// for good after a question of its own. Remote files have no trash.
export function deleteEntries(ctx, kind, entries, { permanent = false } = {}) {
  const list = [...(entries ?? [])];
  if (!list.length) return Promise.resolve(false);
  const mode = kind === 'remote' ? 'delete' : permanent ? 'permanent' : 'trash';
  if (mode === 'permanent' || ctx.st.prefs.confirm_delete) {
    fo(ctx).del = { pane: kind, entries: list, mode };
    return Promise.resolve(false);
  }
  return runDelete(ctx, kind, list, mode);
}

export function confirmDelete(ctx) {
  const d = fo(ctx).del;
  fo(ctx).del = null;
  if (!d) return Promise.resolve(false);
  return runDelete(ctx, d.pane, d.entries, d.mode === 'trash' ? 'trash' : 'delete');
}

async function runDelete(ctx, kind, entries, mode = 'delete') {
  const base = ctx.st[kind].listing.path;
  const trash = kind === 'local' && mode === 'trash';
  let failed = false;
  for (const [i, e] of entries.entries()) {
    const path = joinPath(base, e.name);
    try {
      if (trash) await ctx.bridge.callCommand('local_trash', { path });
      else
        await ctx.bridge.callCommand(cmd(kind, 'local_delete', 'remote_delete'), {
          sessionId: sid(ctx),
          path,
          isDir: !!e.is_dir,
        });
    } catch (err) {
      const text = String(err);
      if (trash && text.startsWith(TRASH_UNAVAILABLE)) {
        // Nothing is deleted for good without asking: the rest waits for the answer.
        const rest = entries.slice(i);
        fo(ctx).del = { pane: kind, entries: rest, mode: 'untrashable', reason: text.slice(TRASH_UNAVAILABLE.length) };
        await reload(ctx, kind, !failed);
        return false;
      }
      failed = true;
      setStatus(ctx, `Delete failed: ${text}`);
    }
  }
  await reload(ctx, kind, !failed);
  return !failed;
}

// ---- properties and permissions ----

export function properties(ctx, kind, entry) {
  if (!entry) return;
  fo(ctx).props = {
    pane: kind,
    entry,
    mode: kind === 'remote' ? permsToOctal(entry.perms) : '',
    size: null,
  };
}

export async function propsCalculate(ctx) {
  const p = fo(ctx).props;
  if (!p) return;
  const entry = p.entry;
  p.size = 'running';
  const path = fullPath(ctx.st, p.pane, entry.name);
  let size;
  try {
    const n =
      p.pane === 'local'
        ? await ctx.bridge.callCommand('local_dir_size', { path })
        : await ctx.bridge.callCommand('dir_size', { sessionId: sid(ctx), path });
    size = Number(n);
  } catch (e) {
    size = { error: String(e) };
  }
  const now = fo(ctx).props;
  if (now && now.entry === entry) now.size = size;
}

export async function applyMode(ctx, text) {
  const p = fo(ctx).props;
  if (p?.pane === 'remote' && parseMode(text) == null) {
    // The dialog stays open with what was typed; nothing was changed.
    setStatus(ctx, `Permissions are octal digits such as 644 or 755, not “${String(text ?? '').trim()}”`);
    return false;
  }
  fo(ctx).props = null;
  if (!p || p.pane !== 'remote') return false;
  const mode = parseMode(text);
  try {
    await ctx.bridge.callCommand('remote_chmod', {
      sessionId: sid(ctx),
      path: fullPath(ctx.st, 'remote', p.entry.name),
      mode,
    });
  } catch (e) {
    setStatus(ctx, `chmod failed: ${e}`);
    await reload(ctx, 'remote', false);
    return false;
  }
  await reload(ctx, 'remote');
  return true;
}

// ---- duplicate, size ----

export function duplicate(ctx, entry) {
  fo(ctx).duplicate = { entry, name: shownName(entry.name), error: '' };
}

// As in Rename, a name taken in the folder is refused in the dialog; the
// server refuses one taken since the listing, and the copy's own source.
export async function submitDuplicate(ctx, text) {
  const d = fo(ctx).duplicate;
  if (!d) return false;
  const name = String(text ?? '').trim();
  if (name && name !== shownName(d.entry.name) && takenName(ctx.st.remote, name)) {
    d.error = `“${name}” already exists in this folder. Choose another name.`;
    return false;
  }
  fo(ctx).duplicate = null;
  if (!name || name === shownName(d.entry.name)) return false;
  try {
    await ctx.bridge.callCommand('remote_copy', {
      sessionId: sid(ctx),
      src: fullPath(ctx.st, 'remote', d.entry.name),
      dst: fullPath(ctx.st, 'remote', name),
    });
  } catch (e) {
    setStatus(ctx, `Duplicate failed: ${e}`);
    await nav.load(ctx.st, ctx.bridge, 'remote', ctx.st.remote.listing.path, false);
    return false;
  }
  await nav.load(ctx.st, ctx.bridge, 'remote', ctx.st.remote.listing.path, false);
  return true;
}

export async function folderSize(ctx, kind, entry) {
  const path = fullPath(ctx.st, kind, entry.name);
  setStatus(ctx, `Calculating size of ${entry.name}…`);
  try {
    const n =
      kind === 'local'
        ? await ctx.bridge.callCommand('local_dir_size', { path })
        : await ctx.bridge.callCommand('dir_size', { sessionId: sid(ctx), path });
    setStatus(ctx, `${entry.name}: ${formatSize(Number(n))}`);
    return true;
  } catch (e) {
    setStatus(ctx, `Size failed: ${e}`);
    return false;
  }
}

// ---- checksums ----

// The rows for file E of pane P: E, and the other pane's file of the same
// name while a tab is current; local first.
export function checksumRows(st, tab, kind, entry) {
  const row = (k, name) => ({
    side: k === 'local' ? 'Local' : tab?.label ?? 'Remote',
    kind: k,
    path: fullPath(st, k, name),
    hash: null,
    method: null,
    error: null,
  });
  const rows = [row(kind, entry.name)];
  const other = kind === 'local' ? 'remote' : 'local';
  if (st.activeSession != null) {
    const twin = st[other].listing.entries.find((e) => e.name === entry.name);
    if (twin && !twin.is_dir) rows.push(row(other, entry.name));
  }
  rows.sort((a, b) => (a.kind === b.kind ? 0 : a.kind === 'local' ? -1 : 1));
  return rows;
}

export function checksum(ctx, kind, entry) {
  const rows = checksumRows(ctx.st, ctx.tab(), kind, entry);
  const dialog = { name: entry.name, rows };
  fo(ctx).checksum = dialog;
  const live = fo(ctx).checksum;
  const id = sid(ctx);
  return Promise.all(
    live.rows.map(async (r) => {
      try {
        const a =
          r.kind === 'local'
            ? await ctx.bridge.callCommand('local_checksum', { sessionId: id, path: r.path })
            : await ctx.bridge.callCommand('remote_checksum', { sessionId: id, path: r.path });
        r.hash = String(a?.hash ?? '');
        r.method = a?.method ?? null;
      } catch (e) {
        r.error = String(e);
      }
    }),
  );
}
