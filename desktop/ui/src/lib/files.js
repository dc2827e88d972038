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

// Folders come first in either direction.
function folderFirst(aDir, bDir) {
  return aDir === bDir ? 0 : aDir ? -1 : 1;
}

export function compareEntries(a, b, key = 'name', dir = 1) {
  const d = folderFirst(!!a.is_dir, !!b.is_dir);
  if (d) return d;
  let r = 0;
  if (key === 'size') r = (a.size ?? 0) - (b.size ?? 0);
  else if (key === 'type') r = compareNames(typeName(a), typeName(b));
  else if (key === 'mtime') r = (a.mtime || 0) - (b.mtime || 0);
  if (r === 0) r = compareNames(a.name, b.name);
  return r * dir;
}

// What is worked out once per list however often a pane sorts, filters or
// searches it. Lists are replaced whole, never changed in place, so a
// list's own identity keys its memo; a length that differs rebuilds it.
const memos = new WeakMap();

function memo(list, what, build) {
  let m = memos.get(list);
  if (!m || m.n !== list.length) memos.set(list, (m = { n: list.length }));
  return (m[what] ??= build(list));
}

const nameOf = (x) => (typeof x === 'string' ? x : x.name);

// A list of shown entries, or of their names, keeps the listing rows it
// holds and the rule that picked them (hidden files, filter): lists of one
// listing picked by one rule hold the same names, in whatever order.
function shownOf(list) {
  return memos.get(list)?.shown;
}

function tieShown(list, shown) {
  memos.set(list, { n: list.length, shown });
  return list;
}

// Whether two lists hold the names one rule picked from one listing.
export function sameShown(a, b) {
  const x = shownOf(a);
  const y = shownOf(b);
  return !!x && !!y && x.entries === y.entries && x.picks === y.picks;
}

// The names of shown entries, tied to the same listing rows.
export function shownNames(visible) {
  const names = listed(Array.from(visible, nameOf));
  const shown = shownOf(visible);
  return shown ? tieShown(names, shown) : names;
}

// Whether a shown list was picked from this listing.
export function shownFrom(list, entries) {
  return shownOf(list)?.entries === entries;
}

// The entry at position k of a shown list, without a lookup by name.
export function shownEntry(list, k) {
  const shown = shownOf(list);
  return shown && k >= 0 && k < shown.rows.length ? shown.entries[shown.rows[k]] : undefined;
}

// A shown list finds a name through its listing's one map and the list's
// positions, so sorting again builds no map.
function shownIndex(list, { entries, rows }) {
  let pos = null;
  const get = (name) => {
    const row = nameIndex(entries).get(name);
    if (row === undefined) return undefined;
    if (!pos) {
      pos = new Int32Array(entries.length).fill(-1);
      for (let k = rows.length - 1; k >= 0; k--) pos[rows[k]] = k;
    }
    return pos[row] < 0 ? undefined : pos[row];
  };
  return { get, has: (name) => get(name) !== undefined, size: list.length, keys: () => Array.from(list, nameOf) };
}

// Name to first position, for a list of names or of entries.
export function nameIndex(list) {
  return memo(list, 'index', () => {
    const shown = shownOf(list);
    if (shown) return shownIndex(list, shown);
    const map = new Map();
    for (let i = 0; i < list.length; i++) {
      const name = nameOf(list[i]);
      if (!map.has(name)) map.set(name, i);
    }
    return map;
  });
}

// Whether a shown row is selected: every one when the selection is what the
// pane shows (select all), else one lookup.
export function selectionTest(selected, shown) {
  if (sameShown(selected, shown)) return () => true;
  const sel = nameIndex(selected);
  return (name) => sel.has(name);
}

// The names of a list in lower case, for finding a name as it is typed.
export function lowerNames(list) {
  return memo(list, 'lower', () => Array.from(list, (n) => String(n).toLowerCase()));
}

// A stable merge sort of `a` that takes the runs it finds already in
// order as they are: n - 1 comparisons for a sorted list.
export function sortRuns(a, cmp) {
  const n = a.length;
  if (n < 2) return a;
  let bounds = [0];
  for (let i = 1; i < n; i++) if (cmp(a[i - 1], a[i]) > 0) bounds.push(i);
  bounds.push(n);
  let src = a;
  let dst = new a.constructor(n);
  while (bounds.length > 2) {
    const next = [];
    for (let r = 0; r + 1 < bounds.length; r += 2) {
      const lo = bounds[r];
      const mid = bounds[r + 1];
      const hi = r + 2 < bounds.length ? bounds[r + 2] : mid;
      mergeRuns(src, dst, lo, mid, hi, cmp);
      next.push(lo);
    }
    next.push(n);
    bounds = next;
    [src, dst] = [dst, src];
  }
  if (src !== a) for (let i = 0; i < n; i++) a[i] = src[i];
  return a;
}

function mergeRuns(src, dst, lo, mid, hi, cmp) {
  if (mid === hi || cmp(src[mid - 1], src[mid]) <= 0) {
    for (let i = lo; i < hi; i++) dst[i] = src[i];
    return;
  }
  let i = lo;
  let j = mid;
  let k = lo;
  while (i < mid && j < hi) dst[k++] = cmp(src[j], src[i]) < 0 ? src[j++] : src[i++];
  while (i < mid) dst[k++] = src[i++];
  while (j < hi) dst[k++] = src[j++];
}

// Each entry's place in name order (equal names share one) and the entries
// in that order. The backend sends listings in nearly this order, so the
// runs it finds are long and a name is compared about once.
function nameOrder(entries) {
  const n = entries.length;
  const names = Array.from(entries, (e) => String(e.name));
  const order = new Int32Array(n);
  for (let i = 0; i < n; i++) order[i] = i;
  sortRuns(order, (x, y) => compareNames(names[x], names[y]));
  const rank = new Int32Array(n);
  for (let k = 0; k < n; k++) {
    const i = order[k];
    rank[i] = k > 0 && names[i] === names[order[k - 1]] ? rank[order[k - 1]] : k;
  }
  return { rank, order };
}

function typeRanks(entries) {
  const types = Array.from(entries, typeName);
  const place = new Map([...new Set(types)].sort(compareNames).map((t, i) => [t, i]));
  return Int32Array.from(types, (t) => place.get(t));
}

function sortFacts(entries) {
  return memo(entries, 'sort', () => {
    const n = entries.length;
    const f = { dir: new Uint8Array(n), size: new Float64Array(n), mtime: new Float64Array(n), lower: new Array(n) };
    for (let i = 0; i < n; i++) {
      const e = entries[i];
      f.dir[i] = e.is_dir ? 1 : 0;
      f.size[i] = e.size ?? 0;
      f.mtime[i] = e.mtime || 0;
      f.lower[i] = shownName(e.name).toLowerCase();
    }
    return f;
  });
}

// The entries a pane shows, in its order: the same order compareEntries
// gives, with every name compared once per listing rather than per sort.
export function visibleEntries(entries, { showHidden = true, filter = '', sortKey = 'name', sortDir = 1 } = {}) {
  const f = sortFacts(entries);
  const { rank, order } = memo(entries, 'names', nameOrder);
  const want = filter.trim().toLowerCase();
  const shown = (i) =>
    (showHidden || !String(entries[i].name).startsWith('.')) && (!want || f.lower[i].includes(want));
  let picked = [];
  if (sortKey !== 'size' && sortKey !== 'type' && sortKey !== 'mtime') {
    // Name order is the listing's own: folders, then files, each walked forwards or backwards.
    for (const dirs of [1, 0])
      for (let k = 0; k < order.length; k++) {
        const i = order[sortDir < 0 ? order.length - 1 - k : k];
        if (f.dir[i] === dirs && shown(i)) picked.push(i);
      }
  } else {
    for (let i = 0; i < entries.length; i++) if (shown(i)) picked.push(i);
    const key = sortKey === 'size' ? f.size : sortKey === 'mtime' ? f.mtime : memo(entries, 'types', typeRanks);
    const idx = Int32Array.from(picked);
    idx.sort((a, b) => folderFirst(f.dir[a] === 1, f.dir[b] === 1) || (key[a] - key[b] || rank[a] - rank[b]) * sortDir);
    picked = idx;
  }
  const rows = Int32Array.from(picked);
  return tieShown(Array.from(rows, (i) => entries[i]), { entries, rows, picks: `${!!showHidden}\u0000${want}` });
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

function isPending(r, upload, session, path, entries, plat) {
  if (r.state !== 'active' || !!r.upload !== upload || (upload && r.session !== session)) return false;
  if (!sameFolder(rowFolder(r, upload, plat), path, plat)) return false;
  return !nameIndex(entries).has(r.name);
}

function pendingRow(r) {
  return { name: r.name, is_dir: !!r.is_dir, upload: !!r.upload, done: r.done ?? 0, total: r.total ?? 0 };
}

// A row's pending entry, the one given before while its progress is the same.
const pendingOf = new WeakMap();
function samePendingRow(r) {
  const p = pendingOf.get(r);
  if (p && p.done === (r.done ?? 0) && p.total === (r.total ?? 0)) return p;
  const now = pendingRow(r);
  pendingOf.set(r, now);
  return now;
}

// Active rows by the pane they show in: uploads by session and remote
// folder, downloads by local folder. One key function per platform, so a
// queue keeps one grouping per platform.
const folderKeys = new Map();
function folderKeyOf(plat) {
  let keyOf = folderKeys.get(plat);
  if (!keyOf) {
    const norm = (p) => trimSeparators(String(p), plat) || '/';
    keyOf = (r) => (r.upload ? `u ${r.session} ${norm(rowFolder(r, true, plat))}` : `d ${norm(rowFolder(r, false, plat))}`);
    keyOf.pane = (upload, session, path) => (upload ? `u ${session} ${norm(path)}` : `d ${norm(path)}`);
    folderKeys.set(plat, keyOf);
  }
  return keyOf;
}

// The last answer per queue and pane, given again while the folder's
// active rows, their progress and the listing are the same: the tables
// then draw nothing anew on changes elsewhere in the queue.
const lastPending = new WeakMap();

function samePending(m, key, group, entries) {
  if (m.key !== key || m.group !== group || m.rev !== group?.rev || m.entries !== entries) return false;
  for (let i = 0; i < m.rows.length; i++) {
    const r = m.rows[i];
    const p = m.out[i];
    if ((r.done ?? 0) !== p.done || (r.total ?? 0) !== p.total) return false;
  }
  return true;
}

// Running transfers into the shown folder whose target is not listed yet.
export function pendingRows(queue, { kind, path, session, entries }, plat = platform) {
  const upload = kind === 'remote';
  if (typeof queue.activeGroup !== 'function')
    return queue.filter((r) => isPending(r, upload, session, path, entries, plat)).map(pendingRow);
  const keyOf = folderKeyOf(plat);
  const key = keyOf.pane(upload, session, path);
  const group = queue.activeGroup(keyOf, key);
  let byKind = lastPending.get(queue);
  if (!byKind) lastPending.set(queue, (byKind = new Map()));
  const m = byKind.get(`${kind} ${plat}`);
  if (m && samePending(m, key, group, entries)) return m.out;
  // The group holds only active rows of this pane's folder: what is left
  // to ask is whether the listing has the name yet.
  const listedNames = nameIndex(entries);
  const rows = [];
  const out = [];
  for (const r of group?.rows ?? []) {
    if (listedNames.has(r.name)) continue;
    rows.push(r);
    out.push(samePendingRow(r));
  }
  byKind.set(`${kind} ${plat}`, { key, group, rev: group?.rev, entries, rows, out });
  return out;
}

// Counts the selected rows among the shown ones and their bytes, walking
// whichever of the two lists is shorter, or just the shown ones when all are.
export function footerText(visible, selected) {
  const all = sameShown(selected, visible);
  const sel = all ? null : nameIndex(selected);
  const n = visible.length;
  let picked = 0;
  let bytes = 0;
  const add = (e) => {
    picked++;
    if (!e.is_dir) bytes += e.size ?? 0;
  };
  if (all) for (const e of visible) add(e);
  else if (sel.size < n) {
    const pos = nameIndex(visible);
    for (const name of sel.keys()) if (pos.has(name)) add(visible[pos.get(name)]);
  } else for (const e of visible) if (sel.has(e.name)) add(e);
  if (picked) return `${picked} of ${n} selected` + (bytes > 0 ? ` · ${formatSize(bytes)}` : '');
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
