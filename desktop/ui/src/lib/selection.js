// The selection of one side: a list of names plus anchor and focus indexes
// into the names the pane shows. Each operation mutates the side record.
import { listed } from './files.js';

export function clickRow(side, index, { ctrl = false, meta = false, shift = false } = {}) {
  const name = side.visible[index];
  if (name === undefined) return;
  if (ctrl || meta) {
    side.sel = listed(side.sel.includes(name) ? side.sel.filter((n) => n !== name) : [...side.sel, name]);
    side.anchor = index;
    side.focus = index;
  } else if (shift) {
    const a = side.anchor >= 0 ? side.anchor : index;
    side.sel = listed(side.visible.slice(Math.min(a, index), Math.max(a, index) + 1));
    side.focus = index;
  } else {
    side.sel = listed([name]);
    side.anchor = index;
    side.focus = index;
  }
}

export function focusIndex(side) {
  if (side.focus >= 0) return side.focus;
  const last = side.sel[side.sel.length - 1];
  return last === undefined ? -1 : side.visible.indexOf(last);
}

export function moveFocus(side, i, extend = false) {
  const n = side.visible.length;
  if (!n) return;
  i = Math.max(0, Math.min(n - 1, i));
  if (extend) {
    if (side.anchor < 0) side.anchor = i;
    const a = Math.min(side.anchor, n - 1);
    side.sel = listed(side.visible.slice(Math.min(a, i), Math.max(a, i) + 1));
    side.focus = i;
  } else {
    side.sel = listed([side.visible[i]]);
    side.anchor = i;
    side.focus = i;
  }
}

export function selectAll(side) {
  side.sel = listed([...side.visible]);
  if (side.visible.length) {
    side.anchor = 0;
    side.focus = side.visible.length - 1;
  }
}

export function invertSelection(side) {
  const sel = new Set(side.sel);
  side.sel = listed(side.visible.filter((n) => !sel.has(n)));
  const last = side.sel.length ? side.visible.indexOf(side.sel[side.sel.length - 1]) : -1;
  side.anchor = last;
  side.focus = last;
}

export function toggleFocusRow(side) {
  const i = side.focus;
  if (i < 0 || i >= side.visible.length) return;
  const name = side.visible[i];
  side.sel = listed(side.sel.includes(name) ? side.sel.filter((n) => n !== name) : [...side.sel, name]);
}

export function maskPattern(mask) {
  const body = mask
    .replace(/[.+^${}()|[\]\\]/g, '\\$&')
    .replace(/\*/g, '.*')
    .replace(/\?/g, '.');
  return new RegExp(`^${body}$`, 'is');
}

// Adds (or removes) every visible name that matches; names that are not
// visible drop out of the selection.
export function applyMask(side, mask, add) {
  const m = mask.trim();
  if (!m) return;
  const re = maskPattern(m);
  const set = new Set(side.sel);
  for (const n of side.visible) if (re.test(n)) add ? set.add(n) : set.delete(n);
  side.sel = listed(side.visible.filter((n) => set.has(n)));
}

export const TYPE_AHEAD_MS = 1000;

export function isTypeAheadKey(e) {
  return e.key.length === 1 && /^[A-Za-z0-9_.]$/.test(e.key) && !e.ctrlKey && !e.metaKey && !e.altKey;
}

// One buffer serves both panes.
export function typeAhead(buffer, side, ch, now = Date.now()) {
  const c = ch.toLowerCase();
  buffer.text = buffer.at != null && now - buffer.at < TYPE_AHEAD_MS ? buffer.text + c : c;
  buffer.at = now;
  const i = side.visible.findIndex((n) => n.toLowerCase().startsWith(buffer.text));
  if (i < 0) return;
  side.sel = listed([side.visible[i]]);
  side.anchor = i;
  side.focus = i;
}

// The selection as entries in display order (what deletion, properties and
// menus act on).
export function selectionInDisplayOrder(side) {
  const sel = new Set(side.sel);
  const byName = new Map(side.listing.entries.map((e) => [e.name, e]));
  return side.visible.filter((n) => sel.has(n) && byName.has(n)).map((n) => byName.get(n));
}

// The selection as listed entries, hidden ones included (what transfers take).
export function selectionInListingOrder(side) {
  const sel = new Set(side.sel);
  return side.listing.entries.filter((e) => sel.has(e.name));
}
