// Dragging rows between the panes and out of the window. The context is
// the one of fileops.js; `elementAt(x, y)` and `win` can be replaced in
// tests.
import { joinPath, formatSize } from './bridge.js';
import * as sel from './selection.js';
import { count } from './locale.js';

export const DRAG_START_PX = 6;
export const DRAG_OUT_LIMIT = 209715200;

// The entries a press on a row drags: the selection when that row is
// part of it, else the row alone.
export function dragEntries(side, entry) {
  if (sel.isSelected(side, entry.name)) {
    const list = sel.selectionInDisplayOrder(side);
    if (list.length) return list;
  }
  return [entry];
}

export function pastThreshold(start, x, y) {
  const dx = x - start.x;
  const dy = y - start.y;
  return dx * dx + dy * dy >= DRAG_START_PX * DRAG_START_PX;
}

export function atEdge(x, y, width, height) {
  return x <= 0 || y <= 0 || x >= width - 1 || y >= height - 1;
}

export function labelText(entries) {
  return entries.length === 1 ? entries[0].name : `${entries.length} items`;
}

// The drop target under an element: a place in the other pane, with the
// folder row under the pointer when there is one.
export function targetOf(st, from, el) {
  const pane = el?.closest?.('.pane[data-kind]');
  const kind = pane?.dataset?.kind;
  if (!kind || kind === from || (kind !== 'local' && kind !== 'remote')) return null;
  const row = el.closest('tr[data-name]');
  let folder = null;
  if (row) {
    const name = row.dataset.name;
    const e = st[kind].listing.entries.find((x) => x.name === name);
    if (e?.is_dir) folder = name;
  }
  return { pane: kind, folder };
}

// Why remote entries cannot be dragged out, or null when they can.
export function dragOutRefusal(entries) {
  if (entries.some((e) => e.is_dir)) return "Folders can't be dragged out of a server — use Download (F5)";
  const total = entries.reduce((s, e) => s + (Number(e.size) || 0), 0);
  if (total > DRAG_OUT_LIMIT) return `${formatSize(total)} is too much to drag out — use Download (F5)`;
  return null;
}

function defaultElementAt(x, y) {
  return globalThis.document?.elementFromPoint?.(x, y) ?? null;
}

// A press of the primary button on a row of pane `kind`.
export function pointerDown(ctx, kind, entry, ev) {
  if (ev?.button != null && ev.button !== 0) return null;
  const { st } = ctx;
  const win = ctx.win ?? globalThis.window;
  const elementAt = (x, y) => (ctx.elementAt ?? defaultElementAt)(x, y);
  const d = {
    from: kind,
    entries: dragEntries(st[kind], entry),
    start: { x: ev.clientX, y: ev.clientY },
    active: false,
  };
  st.fo.drag = d;

  const clear = () => {
    win.removeEventListener('pointermove', onMove);
    win.removeEventListener('pointerup', onUp);
    st.fo.drag = null;
    st.fo.dragLabel = null;
    st.fo.drop = null;
  };

  const onMove = (e) => {
    const live = st.fo.drag;
    if (!live) return clear();
    if (!live.active) {
      if (!pastThreshold(d.start, e.clientX, e.clientY)) return;
      live.active = true;
      try {
        win.getSelection?.()?.removeAllRanges();
      } catch {
        // nothing selected
      }
    }
    if (atEdge(e.clientX, e.clientY, win.innerWidth, win.innerHeight)) {
      const entries = d.entries;
      clear();
      dragOut(ctx, kind, entries);
      return;
    }
    st.fo.dragLabel = { x: e.clientX + 14, y: e.clientY + 10, text: labelText(d.entries) };
    st.fo.drop = targetOf(st, kind, elementAt(e.clientX, e.clientY));
  };

  const onUp = (e) => {
    const live = st.fo.drag;
    const target = live?.active ? targetOf(st, kind, elementAt(e.clientX, e.clientY)) : null;
    clear();
    if (!live?.active || st.activeSession == null || !target) return;
    const upload = target.pane === 'remote';
    const targetFolder = target.folder ? joinPath(st[target.pane].listing.path, target.folder) : null;
    ctx.startTransfer(d.entries, upload, { targetFolder });
    if (target.folder) st.status = `${count(d.entries.length, 'item')} → ${target.folder}/`;
  };

  win.addEventListener('pointermove', onMove);
  win.addEventListener('pointerup', onUp);
  return d;
}

// The drag leaves the window: local files go as they are, remote files are
// fetched first (the copies stay ready for the next try).
export async function dragOut(ctx, kind, entries) {
  const { st, bridge } = ctx;
  const win = ctx.win ?? globalThis.window;
  let paths;
  if (kind === 'local') {
    paths = entries.map((e) => joinPath(st.local.listing.path, e.name));
  } else {
    const refusal = dragOutRefusal(entries);
    if (refusal) {
      st.status = refusal;
      return false;
    }
    let released = false;
    const onRelease = () => (released = true);
    win.addEventListener('pointerup', onRelease, { once: true });
    st.status =
      entries.length === 1 ? `Preparing ${entries[0].name} for dragging…` : `Preparing ${entries.length} files for dragging…`;
    try {
      paths = await bridge.callCommand('prepare_drag_out', {
        sessionId: st.activeSession ?? 0,
        files: entries.map((e) => ({ path: joinPath(st.remote.listing.path, e.name), size: Number(e.size) || 0 })),
      });
    } catch (e) {
      st.status = `Could not prepare the drag: ${e}`;
      return false;
    } finally {
      win.removeEventListener('pointerup', onRelease);
    }
    if (released) {
      st.status = 'Ready — drag the files out again to drop them';
      return false;
    }
  }
  try {
    await bridge.callCommand('drag_out', { paths });
  } catch (e) {
    st.status = `Could not start dragging: ${e}`;
    return false;
  }
  st.status = `Dragging ${count(paths.length, 'item')} out of Varnel`;
  return true;
}
