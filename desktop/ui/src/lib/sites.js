// Saved sites and the connection form of the Connect dialog: the site tree,
// the unsaved-changes snapshot, names with folders, and the site commands
// (save, rename, move, duplicate, delete, remove all, imports). Every
// operation takes the window state `st` and the bridge.
import { readJSON, writeJSON } from './storage.js';
import { count } from './locale.js';
import { toWireText } from './bridge.js';

export const CLOSED_KEY = 'sites.closed';

export const FORM_DEFAULTS = Object.freeze({
  protocol: 'sftp',
  host: '',
  port: 22,
  username: '',
  password: '',
  auth_mode: 'password',
  key_path: '',
  bucket: '',
  region: '',
  // Empty: the server's home folder of the login.
  path: '',
  use_jump: false,
  jump_host: '',
  jump_port: 22,
  jump_user: '',
  jump_password: '',
  jump_auth_mode: 'password',
  jump_key_path: '',
  color: '',
});

export function defaultForm() {
  return { ...FORM_DEFAULTS };
}

export function defaultPort(protocol) {
  return protocol === 'sftp' ? 22 : protocol === 's3' ? 443 : 21;
}

// The fields of the snapshot, in this order; the password joins them only
// when the site keeps its password in the keychain.
const SNAPSHOT_FIELDS = [
  'protocol',
  'host',
  'port',
  'username',
  'auth_mode',
  'key_path',
  'bucket',
  'region',
  'path',
  'use_jump',
  'jump_host',
  'jump_port',
  'jump_user',
  'jump_auth_mode',
  'jump_key_path',
  'color',
];

const asText = (v) => (v == null ? '' : String(v));

export function snapshotOf(form, withPassword) {
  const o = {};
  for (const k of SNAPSHOT_FIELDS) o[k] = asText(form[k]);
  if (withPassword) o.password = asText(form.password);
  return JSON.stringify(o);
}

export function listedSite(st, name = st.loaded) {
  return name == null ? null : (st.sites.find((s) => s.name === name) ?? null);
}

export function hasUnsavedChanges(st) {
  if (st.loaded == null || st.snapshot == null) return false;
  const site = listedSite(st);
  if (!site) return false;
  return snapshotOf(st.form, site.save_password === true) !== st.snapshot;
}

function takeSnapshot(st, withPassword) {
  st.snapshot = snapshotOf(st.form, withPassword);
}

// ---- names and folders ----

export function folderOf(name) {
  const i = name.lastIndexOf('/');
  return i < 0 ? '' : name.slice(0, i);
}

export function leafOf(name) {
  return name.slice(name.lastIndexOf('/') + 1);
}

const collator = new Intl.Collator(undefined, { sensitivity: 'base' });

export function folderPaths(sites) {
  const set = new Set();
  for (const s of sites) {
    const parts = String(s.name).split('/');
    for (let i = 1; i < parts.length; i++) set.add(parts.slice(0, i).join('/'));
  }
  return [...set].sort(collator.compare);
}

function stripSlashes(text) {
  return text.replace(/^\/+/, '').replace(/\/+$/, '');
}

export function composeName(folder, name) {
  const f = stripSlashes(String(folder ?? '').trim());
  const n = String(name ?? '').trim();
  return f ? `${f}/${n}` : n;
}

export function duplicateName(name, sites) {
  const taken = new Set(sites.map((s) => s.name));
  let candidate = `${name} (copy)`;
  for (let i = 2; taken.has(candidate); i++) candidate = `${name} (copy ${i})`;
  return candidate;
}

// One [old, new] pair per site below the folder, the old prefix replaced.
export function folderRenamePairs(sites, oldPath, newPath) {
  const prefix = `${oldPath}/`;
  return sites
    .filter((s) => s.name.startsWith(prefix))
    .map((s) => [s.name, `${newPath}/${s.name.slice(prefix.length)}`]);
}

export function renameClosed(closed, oldPath, newPath) {
  const prefix = `${oldPath}/`;
  return closed.map((p) => (p === oldPath ? newPath : p.startsWith(prefix) ? newPath + p.slice(oldPath.length) : p));
}

// ---- the site tree ----

function matches(site, q) {
  return [site.name, site.host, site.username, site.bucket].some((v) => asText(v).toLowerCase().includes(q));
}

// Rows: {kind: 'folder', path, label, depth, open, count} or
// {kind: 'site', site, label, depth}.
export function siteRows(sites, search, closed) {
  const q = String(search ?? '')
    .trim()
    .toLowerCase();
  if (q) return sites.filter((s) => matches(s, q)).map((s) => ({ kind: 'site', site: s, label: s.name, depth: 0 }));

  const root = { folders: new Map(), sites: [], count: 0 };
  for (const s of sites) {
    const parts = String(s.name).split('/');
    let node = root;
    for (let i = 0; i < parts.length - 1; i++) {
      if (!node.folders.has(parts[i])) node.folders.set(parts[i], { folders: new Map(), sites: [], count: 0 });
      node = node.folders.get(parts[i]);
      node.count++;
    }
    node.sites.push(s);
  }
  const closedSet = new Set(closed);
  const rows = [];
  const emit = (node, prefix, depth) => {
    for (const label of [...node.folders.keys()].sort(collator.compare)) {
      const child = node.folders.get(label);
      const path = prefix ? `${prefix}/${label}` : label;
      const open = !closedSet.has(path);
      rows.push({ kind: 'folder', path, label, depth, open, count: child.count });
      if (open) emit(child, path, depth + 1);
    }
    for (const s of node.sites) rows.push({ kind: 'site', site: s, label: leafOf(s.name), depth });
  };
  emit(root, '', 0);
  return rows;
}

export function rowIndent(depth) {
  return 10 + 14 * depth;
}

export function siteSummary(site) {
  const host = asText(site.host);
  if (site.protocol === 's3') {
    const bucket = asText(site.bucket);
    if (bucket && host) return `${bucket} @ ${host}`;
    return bucket || host || 'AWS S3';
  }
  const user = asText(site.username);
  const port = site.port;
  const std = site.protocol === 'sftp' ? 22 : 21;
  const showPort = port != null && port !== '' && Number(port) !== std;
  return `${user ? `${user}@` : ''}${host}${showPort ? `:${port}` : ''}`;
}

// The folder a dragged site would move to, or null for none.
export function dropFolder(target, site) {
  if (!target) return null;
  const folder = target.kind === 'folder' ? target.path : target.kind === 'site' ? folderOf(target.site.name) : '';
  return folder === folderOf(site.name) ? null : folder;
}

export const DRAG_START_SQ = 36;

// ---- collapsed folders ----

export function readClosed() {
  return readJSON(CLOSED_KEY, [], (v) => Array.isArray(v) && v.every((p) => typeof p === 'string'));
}

export function toggleFolder(st, path) {
  st.closed = st.closed.includes(path) ? st.closed.filter((p) => p !== path) : [...st.closed, path];
  writeJSON(CLOSED_KEY, st.closed);
}

// ---- the form ----

const SITE_TEXT = ['protocol', 'host', 'username', 'key_path', 'bucket', 'region', 'jump_host', 'jump_user', 'jump_key_path', 'color'];

export function siteToForm(site, form) {
  for (const k of SITE_TEXT) form[k] = asText(site[k]);
  form.port = site.port ?? '';
  form.auth_mode = site.auth_mode || 'password';
  form.jump_auth_mode = site.jump_auth_mode || 'password';
  form.path = site.path || '';
  form.jump_port = site.jump_port ?? 22;
  form.use_jump = site.use_jump === true;
  form.password = '';
  form.jump_password = '';
}

// Ports of a saved site: 0 or not a number becomes 22.
export function sitePort(v) {
  const n = Number(v);
  return Number.isInteger(n) && n > 0 ? n : 22;
}

export function formToSite(form, name, savePassword) {
  const site = { name };
  for (const k of Object.keys(FORM_DEFAULTS)) {
    if (k === 'password' || k === 'jump_password') continue;
    site[k] = form[k];
  }
  site.port = sitePort(form.port);
  site.jump_port = sitePort(form.jump_port);
  site.use_jump = form.use_jump === true;
  site.save_password = savePassword;
  return site;
}

// One field holds the password or the key's passphrase, so a switch of the
// login method clears it: a password must never be kept as a passphrase.
export function setAuthMode(form, mode, { jump = false } = {}) {
  const modeField = jump ? 'jump_auth_mode' : 'auth_mode';
  if (form[modeField] === mode) return;
  form[modeField] = mode;
  form[jump ? 'jump_password' : 'password'] = '';
}

export function setProtocol(form, protocol) {
  form.protocol = protocol;
  form.port = defaultPort(protocol);
}

// ---- commands ----

export async function reloadSites(st, bridge) {
  try {
    const list = await bridge.callCommand('list_sites');
    if (Array.isArray(list)) st.sites = list;
    return true;
  } catch {
    return false;
  }
}

// Completes only after the keychain answered, so a connect that follows
// uses the password; a password answered after the user edited the form or
// loaded another site is dropped.
export async function loadSite(st, bridge, site) {
  const name = site.name;
  st.loaded = name;
  // What was said of the form before (a missing server, a failed attempt) is not about this site.
  st.conn.error = '';
  siteToForm(site, st.form);
  takeSnapshot(st, site.save_password === true);
  st.status = `Loaded site “${name}”`;
  if (site.save_password !== true) return;
  let pw = null;
  try {
    pw = await bridge.callCommand('secret_get', { account: name });
  } catch {
    pw = null;
  }
  if (typeof pw !== 'string' || pw === '') return;
  if (st.loaded !== name || snapshotOf(st.form, true) !== st.snapshot) return;
  st.form.password = pw;
  takeSnapshot(st, true);
}

export function newSite(st) {
  st.loaded = null;
  st.snapshot = null;
  st.conn.prompt = null;
  st.conn.error = '';
  Object.assign(st.form, defaultForm());
  st.status = 'New site';
}

// Saves the form under `name`; `keep` asks for the password to be kept.
export async function saveSite(st, bridge, name, keep) {
  const hasPassword = st.form.password !== '';
  const wanted = keep && hasPassword;
  const site = formToSite(st.form, name, wanted);
  try {
    await bridge.callCommand('save_site', { site });
  } catch (e) {
    st.formMessage = st.status = `Save site failed: ${e}`;
    return false;
  }
  let stored = wanted;
  if (wanted) {
    try {
      await bridge.callCommand('secret_set', { account: name, password: st.form.password });
    } catch (e) {
      stored = false;
      try {
        await bridge.callCommand('save_site', { site: { ...site, save_password: false } });
      } catch {
        // the first save stands; the message below says the password is missing
      }
      st.formMessage = `Saved “${name}” without its password. ${e}`;
    }
  } else {
    bridge.callCommand('secret_delete', { account: name }).catch(() => {});
  }
  await reloadSites(st, bridge);
  st.loaded = name;
  takeSnapshot(st, stored);
  st.status = `Saved site “${name}”${wanted && !stored ? ' (without password)' : ''}`;
  return true;
}

// "Save": the loaded site's name and its choice about the password.
export function saveLoaded(st, bridge) {
  const site = listedSite(st);
  if (st.loaded == null) return Promise.resolve(false);
  return saveSite(st, bridge, st.loaded, site ? site.save_password === true : st.form.password !== '');
}

export async function deleteSite(st, bridge, name) {
  try {
    await bridge.callCommand('delete_site', { name });
  } catch {
    return false;
  }
  bridge.callCommand('secret_delete', { account: name }).catch(() => {});
  if (st.loaded === name) {
    st.loaded = null;
    st.snapshot = null;
  }
  await reloadSites(st, bridge);
  return true;
}

// Answers null on success (or nothing to do), else the failure text.
export async function renameSites(st, bridge, pairs) {
  const renames = pairs.filter(([a, b]) => a !== b);
  if (!renames.length) return null;
  try {
    await bridge.callCommand('rename_sites', { renames });
  } catch (e) {
    return String(e);
  }
  const moved = renames.find(([a]) => a === st.loaded);
  if (moved) st.loaded = moved[1];
  await reloadSites(st, bridge);
  st.status = renames.length === 1 ? `“${renames[0][0]}” is now “${renames[0][1]}”` : `Moved ${renames.length} sites`;
  return null;
}

// The rename / move / folder-rename dialog's confirmation. `target` is
// {kind: 'site', name} or {kind: 'folder', path}.
export async function confirmRename(st, bridge, target, name, folder) {
  if (String(name ?? '').trim() === '') return 'Give it a name';
  const full = composeName(folder, name);
  if (target.kind === 'site') return renameSites(st, bridge, [[target.name, full]]);
  const pairs = folderRenamePairs(st.sites, target.path, full).filter(([a, b]) => a !== b);
  if (!pairs.length) return null;
  const err = await renameSites(st, bridge, pairs);
  if (err == null) st.closed = renameClosed(st.closed, target.path, full);
  return err;
}

export async function moveByDrag(st, bridge, site, folder) {
  const err = await renameSites(st, bridge, [[site.name, composeName(folder, leafOf(site.name))]]);
  if (err != null) st.formMessage = err;
}

export async function duplicateSite(st, bridge, name) {
  const to = duplicateName(name, st.sites);
  try {
    await bridge.callCommand('duplicate_site', { from: name, to });
  } catch (e) {
    st.formMessage = `Duplicate failed: ${e}`;
    return false;
  }
  await reloadSites(st, bridge);
  const copy = listedSite(st, to);
  if (copy) await loadSite(st, bridge, copy);
  st.formMessage = '';
  return true;
}

// Answers null on success, else the failure text.
export async function removeAllSites(st, bridge) {
  const names = st.sites.map((s) => s.name);
  await Promise.all(names.map((account) => bridge.callCommand('secret_delete', { account }).catch(() => {})));
  try {
    await bridge.callCommand('delete_all_sites');
  } catch (e) {
    return String(e);
  }
  st.loaded = null;
  st.snapshot = null;
  await reloadSites(st, bridge);
  const n = names.length;
  st.status = `Removed ${n} saved site${n === 1 ? '' : 's'}`;
  return null;
}

const sitesWord = (n) => (n === 1 ? 'site' : 'sites');

function reportCounts(r) {
  return {
    imported: Number(r?.imported ?? 0),
    passwords: Number(r?.passwords ?? 0),
    skipped: Array.isArray(r?.skipped) ? r.skipped : [],
    warnings: Array.isArray(r?.warnings) ? r.warnings : [],
  };
}

// Answers the report to show, or null.
export async function importWinscp(st, bridge, text, fileName) {
  let r;
  try {
    r = reportCounts(await bridge.callCommand('import_winscp', { text: toWireText(text) }));
  } catch (e) {
    st.status = `WinSCP import failed: ${e}`;
    return null;
  }
  await reloadSites(st, bridge);
  st.status = `Imported ${r.imported} ${sitesWord(r.imported)} from ${fileName}`;
  if (r.passwords || r.skipped.length || r.warnings.length) return { source: 'WinSCP', ...r };
  return null;
}

export async function importSshConfig(st, bridge) {
  let r;
  try {
    r = reportCounts(await bridge.callCommand('import_ssh_config'));
  } catch (e) {
    return { source: 'ssh config', error: String(e) };
  }
  await reloadSites(st, bridge);
  st.status = `Imported ${r.imported} ${sitesWord(r.imported)} from ~/.ssh/config`;
  if (r.skipped.length || r.warnings.length) return { source: 'ssh config', ...r };
  return null;
}

export function reportText(report) {
  if (report.error) return report.error;
  return report.source === 'WinSCP'
    ? `Imported ${count(report.imported, 'site')} and recovered ${count(report.passwords, 'password')} into the keychain.`
    : `Imported ${count(report.imported, 'site')}.`;
}

export function reportLines(report) {
  if (report.error) return [];
  return [...report.skipped.map((s) => `Skipped ${s}`), ...report.warnings.map(String)];
}

// What the "Save site" dialog opens with.
export function saveDialogDefaults(st) {
  return {
    name: st.form.host || st.form.bucket || '',
    folder: st.loaded != null ? folderOf(st.loaded) : '',
    keep: true,
  };
}
