// File operations that open or find things: archives on the server,
// viewers, remote editing, find, the terminal and copying paths.

import { shownName } from './bridge.js';
import { nameIndex } from './files.js';
import { compareNames } from './locale.js';
import * as nav from './nav.js';
import { COMPRESS_FORMATS, PICTURE_LIMIT, TEXT_LIMIT, compressDefaults, fullPath, holderDir, pictureType } from './fileopsinfo.js';
import { cmd, fo, session, setStatus, sid } from './fileopscontext.js';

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
  // Said once the pane shows the result, so a selection made on the message is not reloaded away.
  await afterRemoteChange(ctx, d.session, archive);
  setStatus(ctx, `Created ${archive}`);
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
  await afterRemoteChange(ctx, from, String(folder));
  setStatus(ctx, `Extracted ${entry.name} into ${folder}/`);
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
  const byName = nameIndex(side.listing.entries);
  return side.visible.filter((n) => {
    const e = side.listing.entries[byName.get(n)];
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

function folderOf(path) {
  const p = String(path ?? '');
  const i = p.lastIndexOf('/');
  return i > 0 ? p.slice(0, i) : '/';
}

// `bridge`: when given, the remote pane re-lists the folder of an uploaded
// file it shows, so the file's row has its new size and time.
export function onEditEvent(st, payload, bridge = null) {
  const name = shownName(payload?.name ?? '');
  if (payload?.conflict) {
    st.status = `${name} changed on the server since you opened it — your save is kept here and was not uploaded`;
    if (st.fo) st.fo.editConflict = { session: payload.session, path: payload.path, name };
    return;
  }
  if (payload?.ok && payload?.savedAs) st.status = `Saved your changes as ${name}; the server's file is left as it is`;
  else if (payload?.ok && payload?.gone) st.status = `Uploaded changes to ${name} — it had been deleted on the server, so it was created again`;
  else st.status = payload?.ok ? `Uploaded changes to ${name}` : `Edit upload failed (${name}): ${payload?.message ?? ''}`;
  const shown = st.remote?.listing?.path;
  if (payload?.ok && bridge && payload.path && payload.session === st.activeSession && folderOf(payload.path) === shown)
    nav.load(st, bridge, 'remote', shown, false);
}

// The user's choice for a held-back save: 'overwrite' or 'keep-both'.
export async function resolveEdit(ctx, choice) {
  const c = fo(ctx).editConflict;
  fo(ctx).editConflict = null;
  if (!c) return false;
  try {
    await ctx.bridge.callCommand('edit_resolve', { sessionId: c.session, path: c.path, choice });
  } catch (e) {
    setStatus(ctx, `Edit failed: ${e}`);
    return false;
  }
  return true;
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
    // The server answers in its own order; the list reads as the panes sort names.
    f.results = Array.isArray(hits) ? hits.toSorted((a, b) => compareNames(a.path, b.path)) : [];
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
