// What the file operations show and decide without asking anyone: limits,
// archive and picture types, permission modes, menu items, prompts and
// summaries, and the dialog state's empty form.

import { joinPath, formatSize, shownName, platform as bridgePlatform } from './bridge.js';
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
    editConflict: null, // { session, path, name }: a save held back, waiting for the user's choice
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
