// What a file pane computes from a listing: type names, sort order, the
// visible rows, the window of rendered rows, crumbs, completion, pending
// rows and the footer. Plain functions, so the pane itself stays thin.
import { formatSize, isSeparator, parentPath, trimSeparators, platform, shownName } from './bridge.js';
import { readJSON, writeJSON } from './storage.js';
import { compareNames, formatMtime } from './locale.js';

const TYPE_NAMES = {
  txt: 'Text',
  md: 'Markdown',
  log: 'Log',
  json: 'JSON',
  yml: 'YAML',
  yaml: 'YAML',
  xml: 'XML',
  html: 'HTML',
  css: 'Stylesheet',
  js: 'JavaScript',
  ts: 'TypeScript',
  rs: 'Rust source',
  py: 'Python',
  sh: 'Shell script',
  c: 'C source',
  h: 'C header',
  pdf: 'PDF document',
  zip: 'ZIP archive',
  gz: 'Gzip archive',
  tar: 'Tar archive',
  png: 'PNG image',
  jpg: 'JPEG image',
  jpeg: 'JPEG image',
  gif: 'GIF image',
  svg: 'SVG image',
  mp3: 'Audio',
  mp4: 'Video',
  mov: 'Video',
  doc: 'Document',
  docx: 'Document',
  xls: 'Spreadsheet',
  xlsx: 'Spreadsheet',
  conf: 'Config',
  cfg: 'Config',
  ini: 'Config',
  env: 'Config',
  key: 'Key file',
  pem: 'Key file',
};

const SPECIAL_NAMES = { b: 'Block device', c: 'Character device', p: 'Named pipe', s: 'Socket' };

// What a device, pipe or socket entry is; '' for anything else.
export function specialKind(entry) {
  return Object.hasOwn(SPECIAL_NAMES, entry?.special) ? SPECIAL_NAMES[entry.special] : '';
}

export function typeName(entry) {
  if (specialKind(entry)) return specialKind(entry);
  if (entry.is_symlink) return 'Symbolic link';
  if (entry.is_dir) return 'Folder';
  const name = String(entry.name);
  const dot = name.lastIndexOf('.');
  if (dot <= 0) return 'File';
  const ext = name.slice(dot + 1).toLowerCase();
  return Object.hasOwn(TYPE_NAMES, ext) ? TYPE_NAMES[ext] : `${ext.toUpperCase()} file`;
}

export function compareEntries(a, b, key = 'name', dir = 1) {
  if (a.is_dir !== b.is_dir) return a.is_dir ? -1 : 1;
  let r = 0;
  if (key === 'size') r = (a.size ?? 0) - (b.size ?? 0);
  else if (key === 'type') r = compareNames(typeName(a), typeName(b));
  else if (key === 'mtime') r = (a.mtime || 0) - (b.mtime || 0);
  if (r === 0) r = compareNames(a.name, b.name);
  return r * dir;
}

export function visibleEntries(entries, { showHidden = true, filter = '', sortKey = 'name', sortDir = 1 } = {}) {
  const f = filter.trim().toLowerCase();
  const out = entries.filter(
    (e) => (showHidden || !e.name.startsWith('.')) && (!f || shownName(e.name).toLowerCase().includes(f)),
  );
  out.sort((a, b) => compareEntries(a, b, sortKey, sortDir));
  return out;
}

export function nextSort(sort, key) {
  return sort.key === key ? { key, dir: -sort.dir } : { key, dir: 1 };
}

export function formatChanged(mtime) {
  return formatMtime(mtime);
}

export function sizeCell(entry) {
  return entry.is_dir ? '' : formatSize(entry.size ?? 0);
}

// The columns after the name; owner, group and rights only where the
// listing carries them (remote panes).
export function paneColumns(showRights, showOwnerGroup) {
  return [
    { key: 'size', label: 'Size', sortKey: 'size', align: 'right' },
    { key: 'type', label: 'Type', sortKey: 'type', align: 'left' },
    { key: 'changed', label: 'Changed', sortKey: 'mtime', align: 'left' },
    ...(showRights && showOwnerGroup
      ? [
          { key: 'owner', label: 'Owner', align: 'right' },
          { key: 'group', label: 'Group', align: 'right' },
        ]
      : []),
    ...(showRights ? [{ key: 'rights', label: 'Rights', align: 'left' }] : []),
  ];
}

export function cellText(entry, key) {
  switch (key) {
    case 'size':
      return sizeCell(entry);
    case 'type':
      return typeName(entry);
    case 'changed':
      return formatChanged(entry.mtime);
    case 'owner':
      return entry.uid == null ? '' : String(entry.uid);
    case 'group':
      return entry.gid == null ? '' : String(entry.gid);
    case 'rights':
      return entry.perms ?? '';
  }
  return '';
}

// Calls `fn` whenever `el` changes size; returns the stop. jsdom has no
// ResizeObserver, so there it does nothing.
export function watchSize(el, fn) {
  if (typeof ResizeObserver === 'undefined') return undefined;
  const ro = new ResizeObserver(fn);
  ro.observe(el);
  return () => ro.disconnect();
}

// Rows rendered around the viewport; the rest is two spacer rows.
export const OVERSCAN = 12;

export function virtualWindow(scrollTop, rowH, viewH, n) {
  // An offset left from a longer list (the scroll area has not caught up
  // yet) still draws the list's last screen, never an empty one.
  const lastScreen = Math.max(0, n - Math.ceil(viewH / rowH) - OVERSCAN);
  const first = Math.min(lastScreen, Math.max(0, Math.floor(scrollTop / rowH) - OVERSCAN));
  const count = Math.ceil(viewH / rowH) + 2 * OVERSCAN;
  const last = Math.min(n, first + count);
  return { first, last, top: first * rowH, bottom: (n - last) * rowH };
}

// The scroll offset that brings row `index` into view, or null when it is
// already in view.
export function scrollToRow({ index, rowH, headerH, pending = 0, scrollTop, viewH }) {
  const y = headerH + rowH + pending * rowH + index * rowH;
  if (y < scrollTop + headerH) return Math.max(0, y - headerH);
  if (y + rowH > scrollTop + viewH) return y + rowH - viewH;
  return null;
}

function isDrivePath(path, plat) {
  return plat === 'windows' && /^[A-Za-z]:([/\\]|$)/.test(path);
}

function splitPieces(path, plat) {
  const out = [];
  let cur = '';
  for (const ch of path) {
    if (isSeparator(ch, plat)) {
      if (cur) out.push(cur);
      cur = '';
    } else cur += ch;
  }
  if (cur) out.push(cur);
  return out;
}

export function crumbsOf(path, plat = platform) {
  const drive = isDrivePath(path, plat);
  const sep = drive ? '\\' : '/';
  const crumbs = drive ? [] : [{ label: '/', path: '/' }];
  let prev = '/';
  splitPieces(String(path), plat).forEach((piece, i) => {
    let p;
    if (drive && i === 0) p = piece + '\\';
    else p = prev.endsWith(sep) ? prev + piece : prev + sep + piece;
    crumbs.push({ label: piece, path: p });
    prev = p;
  });
  return crumbs;
}

// Going up keeps the deeper crumbs of the trail until the user goes elsewhere.
export function nextTrail(trail, path, plat = platform) {
  const now = crumbsOf(path, plat);
  const prefix = now.length <= trail.length && now.every((c, i) => c.path === trail[i].path);
  return { trail: prefix ? trail : now, pos: now.length - 1 };
}

export function childPath(folder, name, plat = platform) {
  const sep = isDrivePath(folder, plat) ? '\\' : '/';
  return folder.endsWith(sep) ? folder + name : folder + sep + name;
}

// Tab completion of a typed path. Answers what the input should do:
// { kind: 'none' } | { kind: 'text', text } | { kind: 'menu', names, folder, sep }
export async function completePath(text, listDirs, plat = platform) {
  let i = text.length - 1;
  while (i >= 0 && !isSeparator(text[i], plat)) i--;
  if (i < 0) return { kind: 'none' };
  const sep = text[i];
  const folder = text.slice(0, i + 1);
  const prefix = text.slice(i + 1);
  const root = folder === sep || (plat === 'windows' && /^[A-Za-z]:[/\\]$/.test(folder));
  const toList = root ? folder : folder.slice(0, -1);
  let names;
  try {
    names = await listDirs(toList);
  } catch {
    return { kind: 'none' };
  }
  let matches = names.filter((n) => n.startsWith(prefix));
  if (!matches.length) {
    const lp = prefix.toLowerCase();
    matches = names.filter((n) => n.toLowerCase().startsWith(lp));
  }
  if (!matches.length) return { kind: 'none' };
  if (matches.length === 1) return { kind: 'text', text: folder + matches[0] + sep, closeMenu: true };
  let common = matches[0];
  while (!matches.every((m) => m.startsWith(common))) common = common.slice(0, -1);
  if (common.length > prefix.length) return { kind: 'text', text: folder + common };
  return { kind: 'menu', names: matches, folder, sep };
}

// Sub-folder names offered by folder menus and completion.
export function folderNames(entries, showHidden) {
  return entries
    .filter((e) => e.is_dir && (showHidden || !e.name.startsWith('.')))
    .map((e) => e.name)
    .sort(compareNames);
}

function sameFolder(a, b, plat) {
  const norm = (p) => trimSeparators(String(p), plat) || '/';
  return norm(a) === norm(b);
}

export function percentOf(done, total) {
  return total > 0 ? Math.min(100, Math.round((100 * done) / total)) : 0;
}

// Running transfers into the shown folder whose target is not listed yet.
// A row's folder on the side it goes to, worked out once per row.
const rowFolders = new WeakMap();
function rowFolder(r, upload, plat) {
  let f = rowFolders.get(r);
  if (f === undefined) {
    f = parentPath(upload ? r.remote : r.local, plat);
    rowFolders.set(r, f);
  }
  return f;
}

// Listings, the names a pane shows and its selection are replaced whole,
// never changed in place: kept out of the view state's proxies, a folder of
// 100,000 entries costs no proxy per entry.
class Listed extends Array {
  static get [Symbol.species]() {
    return Array;
  }
}

export function listed(items) {
  if (items instanceof Listed) return items;
  const out = new Listed();
  for (const x of items) out.push(x);
  return out;
}

export function pendingRows(queue, { kind, path, session, entries }, plat = platform) {
  const upload = kind === 'remote';
  let listed = null;
  return queue
    .filter((r) => {
      if (r.state !== 'active' || !!r.upload !== upload || (upload && r.session !== session)) return false;
      if (!sameFolder(rowFolder(r, upload, plat), path, plat)) return false;
      listed ??= new Set(entries.map((e) => e.name));
      return !listed.has(r.name);
    })
    .map((r) => ({
      name: r.name,
      is_dir: !!r.is_dir,
      upload: !!r.upload,
      done: r.done ?? 0,
      total: r.total ?? 0,
    }));
}

export function footerText(visible, selected) {
  const sel = new Set(selected);
  const picked = visible.filter((e) => sel.has(e.name));
  const n = visible.length;
  if (picked.length) {
    const bytes = picked.filter((e) => !e.is_dir).reduce((s, e) => s + (e.size ?? 0), 0);
    return `${picked.length} of ${n} selected` + (bytes > 0 ? ` · ${formatSize(bytes)}` : '');
  }
  return n === 1 ? '1 item' : `${n} items`;
}

// The Changed column fits the date format it shows: its cells are 12 px
// monospace (at most 0.625 em a character in the common monospace fonts)
// between 8 px of padding on either side.
function changedWidth() {
  const sample = formatChanged(Date.UTC(2026, 11, 28, 22, 59) / 1000);
  return Math.ceil(sample.length * 7.5) + 20;
}

export const DEFAULT_WIDTHS = { size: 84, type: 96, changed: changedWidth(), owner: 56, group: 56, rights: 92 };
export const MIN_WIDTH = 40;

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

export function readWidths(kind) {
  const stored = readJSON(`colw.${kind}`, {}, isObject);
  const out = { ...DEFAULT_WIDTHS };
  for (const [k, v] of Object.entries(stored)) {
    if (typeof v === 'number' && Number.isFinite(v)) out[k] = v;
  }
  return out;
}

export function writeWidths(kind, widths) {
  writeJSON(`colw.${kind}`, widths);
}

export function resizedWidth(startWidth, startX, x) {
  return Math.max(MIN_WIDTH, startWidth + (x - startX));
}

const isPathList = (v) => Array.isArray(v) && v.every((p) => typeof p === 'string');

export function readBookmarks(kind) {
  return readJSON(`bm.${kind}`, [], isPathList);
}

export function writeBookmarks(kind, list) {
  writeJSON(`bm.${kind}`, list);
}

export function toggleBookmark(list, path) {
  return list.includes(path) ? list.filter((p) => p !== path) : [...list, path];
}
