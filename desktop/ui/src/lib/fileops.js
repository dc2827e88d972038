// Operations on single files and folders of either pane: context menus,
// rename, new folder, delete, properties, duplicate, folder sizes,
// checksums, archives on the server, viewers, remote editing, find, the
// terminal and copying paths. Every operation takes a context
// { st, bridge, tab(), startTransfer(entries, upload, opts) } and reports
// through the status text or the dialog state kept in `st.fo`.
import { joinPath, formatSize, shownName, platform as bridgePlatform } from './bridge.js';
import * as sel from './selection.js';
import * as nav from './nav.js';
import { count, formatMtime } from './locale.js';
import { specialKind } from './files.js';

export const TEXT_LIMIT = 1048576;
export const PICTURE_LIMIT = 26214400;
export const FIND_CAP = 1000;

export const ARCHIVE_SUFFIXES = Object.freeze([
  '.tar.gz',
  '.tgz',
  '.tar.bz2',
  '.tbz2',
  '.tar.xz',
  '.txz',
  '.tar.zst',
  '.tar',
  '.zip',
]);

export const COMPRESS_FORMATS = Object.freeze(['.tar.gz', '.zip', '.tar.xz', '.tar']);

const PICTURE_TYPES = Object.freeze({
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  gif: 'image/gif',
  webp: 'image/webp',
  bmp: 'image/bmp',
  svg: 'image/svg+xml',
  ico: 'image/x-icon',
  avif: 'image/avif',
});

export function newFileOpsState() {
  return {
    rename: null, // { pane, entry, name }
    newFolder: null, // { pane, name }
    del: null, // { pane, entries, mode, reason }
    props: null, // { pane, entry, mode, size: null | 'running' | number | { error } }
    duplicate: null, // { entry, name }
    compress: null, // { names, session, dir, name, format, busy, error }
    checksum: null, // { name, rows: [{ side, kind, path, hash, method, error }] }
    text: null, // { name, text }
    picture: null, // { name, pane, names, size, data, loading, error, actual, natural }
    drag: null, // { from, entries, start, active }
    dragLabel: null, // { x, y, text }
    drop: null, // { pane, folder }
  };
}

// A lower-cased name that is longer than a recognised archive suffix.
export function archiveSuffix(name) {
  const n = String(name).toLowerCase();
  return ARCHIVE_SUFFIXES.find((s) => n.length > s.length && n.endsWith(s)) ?? null;
}

export function pictureType(name) {
  const n = String(name);
  const i = n.lastIndexOf('.');
  if (i < 0) return null;
  const ext = n.slice(i + 1).toLowerCase();
  return Object.hasOwn(PICTURE_TYPES, ext) ? PICTURE_TYPES[ext] : null;
}

// "rwxr-x---" (or with the type letter in front) as octal digits; anything
// that is not nine permission characters gives "644".
export function permsToOctal(perms) {
  let p = typeof perms === 'string' ? perms : '';
  if (p.length === 10) p = p.slice(1);
  if (p.length !== 9) return '644';
  let out = '';
  for (let g = 0; g < 9; g += 3) {
    out += String((p[g] === 'r' ? 4 : 0) + (p[g + 1] === 'w' ? 2 : 0) + (p[g + 2] === 'x' ? 1 : 0));
  }
  return out;
}

// The octal number the field holds, or null when it holds none.
export function parseMode(text) {
  const t = String(text ?? '').trim();
  const m = /^[0-7]+/.exec(t);
  if (!m) return null;
  const v = parseInt(m[0], 8);
  return Number.isSafeInteger(v) && v <= 0xffffffff ? v : null;
}

export function entryType(entry) {
  if (specialKind(entry)) return specialKind(entry);
  if (entry.is_dir) return 'Folder';
  if (entry.is_symlink) return 'Symlink';
  return 'File';
}

export function formatModified(mtime) {
  return formatMtime(mtime) || '—';
}

export function revealLabel(plat = bridgePlatform) {
  if (plat === 'mac') return 'Reveal in Finder';
  if (plat === 'windows') return 'Show in Explorer';
  return 'Open containing folder';
}

// The items of a row's context menu, each shown only under its condition:
// { kind, entry, count (entries acted on), proto (of the current tab),
// platform } -> [{ id, label, danger? }].
export function rowMenuItems({ kind, entry, count = 1, proto = null, platform = bridgePlatform }) {
  const remote = kind === 'remote';
  const file = !entry.is_dir;
  const sftp = remote && proto === 'sftp';
  const items = [];
  const add = (id, label, on = true, danger = false) => {
    if (on) items.push(danger ? { id, label, danger } : { id, label });
  };
  add('transfer', remote ? '← Download' : 'Upload →');
  add('view', 'View (F3)', file);
  add('edit', 'Edit (F4)', remote && file);
  add('rename', 'Rename… (F2)');
  add('duplicate', 'Duplicate…', remote && file);
  add('size', 'Calculate size', !!entry.is_dir);
  add('checksum', 'Checksum (SHA-256)', file);
  add('compress', 'Compress…', sftp);
  add('extract', 'Extract to a new folder', sftp && file && archiveSuffix(entry.name) != null);
  add('delete', count > 1 ? `Delete (${count})…` : 'Delete…', true, true);
  add('newFolder', 'New folder…');
  add('copyPath', 'Copy path');
  add('copyUrl', 'Copy URL', remote);
  add('reveal', revealLabel(platform), !remote);
  add('properties', 'Properties…');
  return items;
}

export function fullPath(st, kind, name) {
  return joinPath(st[kind].listing.path, name);
}

// Address of a remote path on the current tab, nothing escaped.
export function remoteUrl(tab, path) {
  if (!tab) return '';
  const user = tab.user ? `${tab.user}@` : '';
  return `${tab.proto}://${user}${tab.host ?? ''}:${tab.port}${path}`;
}

export const TRASH_UNAVAILABLE = 'trash unavailable: ';

// What the Delete dialog asks. `mode`: "delete" (remote files, which have no
// trash), "trash" (local Delete), "permanent" (local Shift+Delete) or
// "untrashable" (the trash refused; `reason` says why).
export function deletePrompt(entries, mode = 'delete', reason = '') {
  const one = entries.length === 1;
  const what = one ? `“${shownName(entries[0].name)}”` : `${entries.length} items`;
  const folders = entries.some((e) => e.is_dir);
  if (mode === 'trash') return { text: `Move ${what} to the trash?`, folders: false, button: 'Move to Trash' };
  if (mode === 'permanent')
    return { text: `Permanently delete ${what}?`, folders, note: 'This cannot be undone.', button: 'Delete permanently' };
  if (mode === 'untrashable')
    return {
      text: `The trash is not available for ${what}: ${reason}`,
      folders,
      note: 'Delete permanently instead? This cannot be undone.',
      button: 'Delete permanently',
    };
  return { text: one ? `Delete “${shownName(entries[0].name)}”?` : `Delete ${entries.length} items?`, folders };
}

export function compressDefaults(entries, dir) {
  const base =
    entries.length === 1
      ? entries[0].name
      : dir.split('/').filter((p) => p !== '').pop() ?? 'archive';
  const what = entries.length === 1 ? entries[0].name : `${entries.length} items`;
  return { name: shownName(base), line: shownName(`${what} → packed on the server, in ${dir}`) };
}

export function pictureInfo(pic) {
  let t = pic.natural ? `${pic.natural.width} × ${pic.natural.height} px · ${formatSize(pic.size)}` : formatSize(pic.size);
  if (pic.names.length > 1) t += ` · ${pic.names.indexOf(pic.name) + 1} of ${pic.names.length}`;
  return t;
}

export function checksumVerdict(rows) {
  if (rows.some((r) => r.hash == null && r.error == null)) return null;
  if (rows.length === 1) return { tip: true, text: 'Tip: with a file of the same name open in the other pane, both are compared.' };
  if (rows.length === 2 && rows[0].hash != null && rows[1].hash != null) {
    return rows[0].hash === rows[1].hash
      ? { same: true, text: '✓ Identical — both files have the same SHA-256.' }
      : { same: false, text: '✕ Different — the files don\'t match.' };
  }
  return null;
}

export function methodNote(method) {
  if (method === 'server') return ' · hashed on the server';
  if (method === 'download') return ' · downloaded and hashed here';
  return '';
}

export function findSummary(results) {
  if (!results || !results.length) return 'No matches.';
  return `${count(results.length, 'match', 'matches')}${results.length === FIND_CAP ? ' (capped)' : ''}`;
}

// The folder that holds a hit: its path without the last "/" and what
// follows, "/" when that leaves nothing.
export function holderDir(path) {
  const i = String(path).lastIndexOf('/');
  const d = i < 0 ? '' : path.slice(0, i);
  return d === '' ? '/' : d;
}

// ---- operations ----

function fo(ctx) {
  return ctx.st.fo;
}

function session(ctx) {
  return ctx.st.activeSession;
}

function sid(ctx) {
  return session(ctx) ?? 0;
}

function setStatus(ctx, text) {
  ctx.st.status = text;
}

// After a change: a recorded reload on success; after a failure the
// message stays (the reload is not recorded, so it does not replace it).
function reload(ctx, kind, ok = true) {
  return ok ? nav.refresh(ctx.st, ctx.bridge, kind) : nav.refreshButton(ctx.st, ctx.bridge, kind);
}

function cmd(kind, local, remote) {
  return kind === 'local' ? local : remote;
}

// The entries a row's menu acts on: E becomes the selection unless it is
// part of it already.
// The opening right-click must not reach the window, where the open menu
// would take it as a request to close.
function keepFromWindow(ev) {
  ev?.stopPropagation?.();
}

export function rowContext(ctx, kind, entry, index, ev) {
  keepFromWindow(ev);
  // The menu acts on this pane, so the keys that follow do too.
  ctx.st.focused = kind;
  const side = ctx.st[kind];
  if (!side.sel.includes(entry.name)) {
    const i = index ?? side.visible.indexOf(entry.name);
    if (i >= 0 && side.visible[i] === entry.name) sel.clickRow(side, i, {});
    else {
      side.sel = [entry.name];
      side.anchor = side.visible.indexOf(entry.name);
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
  if (name && !same && st[d.pane].listing.entries.some((e) => shownName(e.name) === name)) {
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
  fo(ctx).props = null;
  if (!p || p.pane !== 'remote') return false;
  const mode = parseMode(text);
  if (mode == null) return false;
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
  fo(ctx).duplicate = { entry, name: shownName(entry.name) };
}

export async function submitDuplicate(ctx, text) {
  const d = fo(ctx).duplicate;
  fo(ctx).duplicate = null;
  if (!d) return false;
  const name = String(text ?? '').trim();
  if (!name || name === shownName(d.entry.name)) return false;
  try {
    await ctx.bridge.callCommand('remote_copy', {
      sessionId: sid(ctx),
      src: fullPath(ctx.st, 'remote', d.entry.name),
      dst: fullPath(ctx.st, 'remote', name),
    });
  } catch (e) {
    setStatus(ctx, `Duplicate failed: ${e}`);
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

// ---- archives ----

export function compress(ctx, entries) {
  const dir = ctx.st.remote.listing.path;
  const d = compressDefaults(entries, dir);
  fo(ctx).compress = {
    names: entries.map((e) => e.name),
    line: d.line,
    session: session(ctx),
    dir,
    name: d.name,
    format: COMPRESS_FORMATS[0],
    busy: false,
    error: null,
  };
}

export async function submitCompress(ctx) {
  const d = fo(ctx).compress;
  if (!d || d.busy || !d.name.trim()) return false;
  const archive = d.name.trim() + d.format;
  d.busy = true;
  d.error = null;
  try {
    await ctx.bridge.callCommand('remote_compress', { sessionId: d.session, dir: d.dir, names: d.names, archive });
  } catch (e) {
    d.busy = false;
    d.error = String(e);
    return false;
  }
  if (fo(ctx).compress === d) fo(ctx).compress = null;
  setStatus(ctx, `Created ${archive}`);
  await afterRemoteChange(ctx, d.session, archive);
  return true;
}

async function afterRemoteChange(ctx, from, name) {
  const { st, bridge } = ctx;
  if (st.activeSession !== from) return;
  const ok = await nav.load(st, bridge, 'remote', st.remote.listing.path, false);
  if (ok && st.activeSession === from) nav.flashName(st, 'remote', name);
}

export async function extract(ctx, entry) {
  const { st, bridge } = ctx;
  const from = session(ctx);
  const dir = st.remote.listing.path;
  setStatus(ctx, `Extracting ${entry.name}…`);
  st.remoteBusy = from;
  let folder;
  try {
    folder = await bridge.callCommand('remote_extract', { sessionId: from ?? 0, dir, name: entry.name });
  } catch (e) {
    setStatus(ctx, `Extract failed: ${e}`);
    return false;
  } finally {
    if (st.remoteBusy === from) st.remoteBusy = null;
  }
  setStatus(ctx, `Extracted ${entry.name} into ${folder}/`);
  await afterRemoteChange(ctx, from, String(folder));
  return true;
}

// ---- viewers ----

export async function view(ctx, kind, entry) {
  if (!entry || entry.is_dir) return false;
  if (pictureType(entry.name)) return openPicture(ctx, kind, entry);
  if ((entry.size ?? 0) > TEXT_LIMIT) {
    setStatus(ctx, 'File too large to view (>1 MiB)');
    return false;
  }
  try {
    const text = await ctx.bridge.callCommand(cmd(kind, 'local_read_text', 'remote_read_text'), {
      sessionId: sid(ctx),
      path: fullPath(ctx.st, kind, entry.name),
    });
    fo(ctx).text = { name: entry.name, text: String(text ?? '') };
    return true;
  } catch (e) {
    setStatus(ctx, `View failed: ${e}`);
    return false;
  }
}

// The pane's files with a picture type, in the order the pane shows them.
export function pictureNames(side) {
  const byName = new Map(side.listing.entries.map((e) => [e.name, e]));
  return side.visible.filter((n) => {
    const e = byName.get(n);
    return e && !e.is_dir && pictureType(n) != null;
  });
}

let pictureSeq = 0;

export async function openPicture(ctx, kind, entry) {
  if ((entry.size ?? 0) > PICTURE_LIMIT) {
    setStatus(ctx, 'Image too large to view (>25 MiB)');
    return false;
  }
  const side = ctx.st[kind];
  const names = pictureNames(side);
  const path = fullPath(ctx.st, kind, entry.name);
  // A number, not an object: the window keeps the state behind proxies.
  const token = (pictureSeq += 1);
  fo(ctx).picture = {
    name: entry.name,
    pane: kind,
    names: names.includes(entry.name) ? names : [entry.name],
    size: entry.size ?? 0,
    data: null,
    loading: true,
    error: null,
    actual: false,
    natural: null,
    token,
  };
  const still = () => fo(ctx).picture?.token === token;
  try {
    const b64 = await ctx.bridge.callCommand(cmd(kind, 'local_read_image', 'remote_read_image'), {
      sessionId: sid(ctx),
      path,
    });
    if (!still()) return false;
    fo(ctx).picture.data = `data:${pictureType(entry.name)};base64,${b64}`;
    fo(ctx).picture.loading = false;
    return true;
  } catch (e) {
    if (!still()) return false;
    fo(ctx).picture.error = String(e);
    fo(ctx).picture.loading = false;
    return false;
  }
}

// One step through the pane's pictures; no wrap-around.
export function pictureStep(ctx, delta) {
  const pic = fo(ctx).picture;
  if (!pic) return null;
  const i = pic.names.indexOf(pic.name);
  const name = pic.names[i + delta];
  if (i < 0 || name === undefined) return null;
  const entry = ctx.st[pic.pane].listing.entries.find((e) => e.name === name);
  if (!entry) return null;
  return openPicture(ctx, pic.pane, entry);
}

// ---- edit ----

export async function edit(ctx, entry) {
  if (!entry || entry.is_dir || session(ctx) == null) return false;
  try {
    await ctx.bridge.callCommand('edit_remote', { sessionId: sid(ctx), path: fullPath(ctx.st, 'remote', entry.name) });
  } catch (e) {
    setStatus(ctx, `Edit failed: ${e}`);
    return false;
  }
  setStatus(ctx, `Editing ${entry.name} on ${ctx.tab()?.label ?? ''} — saves upload automatically`);
  return true;
}

export function onEditEvent(st, payload) {
  const name = payload?.name ?? '';
  if (payload?.ok && payload?.gone) st.status = `Uploaded changes to ${name} — it had been deleted on the server, so it was created again`;
  else st.status = payload?.ok ? `Uploaded changes to ${name}` : `Edit upload failed (${name}): ${payload?.message ?? ''}`;
}

// ---- find ----

export function newFind() {
  return { mask: '*', results: null, busy: false };
}

export async function runFind(ctx, f) {
  if (f.busy || session(ctx) == null) return false;
  f.busy = true;
  try {
    const hits = await ctx.bridge.callCommand('find_remote', {
      sessionId: sid(ctx),
      base: ctx.st.remote.listing.path,
      mask: f.mask || '*',
    });
    f.results = Array.isArray(hits) ? hits : [];
    return true;
  } catch (e) {
    setStatus(ctx, `Find failed: ${e}`);
    f.results = [];
    return false;
  } finally {
    f.busy = false;
  }
}

export function openHitDir(ctx, hit) {
  ctx.st.dialogs.find = false;
  return nav.loadRemote(ctx.st, ctx.bridge, holderDir(hit.path), true);
}

// ---- terminal, clipboard, file manager ----

export async function openTerminal(ctx) {
  const tab = ctx.tab();
  if (!tab || tab.proto !== 'sftp') return false;
  try {
    await ctx.bridge.callCommand('open_ssh_terminal', { host: tab.host, port: Number(tab.port) || 22, user: tab.user ?? '' });
    return true;
  } catch (e) {
    setStatus(ctx, `Terminal failed: ${e}`);
    return false;
  }
}

export async function copyPath(ctx, path) {
  // The clipboard gets readable text; a name that is not UTF-8 cannot be pasted as its bytes.
  const text = shownName(path);
  const ok = await ctx.bridge.copyText(text);
  setStatus(ctx, ok ? `Copied: ${text}` : 'Copy failed');
  return ok;
}

export function reveal(ctx, path) {
  return ctx.bridge.callCommand('reveal_path', { path }).catch(() => {});
}

// Every operation bound to one context, as the main window hands them to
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
