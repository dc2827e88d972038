// The selection of one side: a list of names plus anchor and focus indexes
// into the names the pane shows. Each operation mutates the side record.
import { listed, lowerNames, nameIndex, sameShown, shownEntry, shownFrom } from './files.js';

// Select all: the selection holds just what the pane shows, picked from the
// listing the side holds now.
function allShown(side) {
  return side.sel.length > 0 && sameShown(side.sel, side.visible) && shownFrom(side.visible, side.listing?.entries);
}

// Whether a name is selected; one lookup, however large the selection.
export function isSelected(side, name) {
  return nameIndex(side.sel).has(name);
}

function toggled(side, name) {
  return listed(isSelected(side, name) ? side.sel.filter((n) => n !== name) : [...side.sel, name]);
}

export function clickRow(side, index, { ctrl = false, meta = false, shift = false } = {}) {
  const name = side.visible[index];
  if (name === undefined) return;
  if (ctrl || meta) {
    side.sel = toggled(side, name);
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
  return last === undefined ? -1 : (nameIndex(side.visible).get(last) ?? -1);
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

// The shown names themselves become the selection: nothing is copied.
export function selectAll(side) {
  side.sel = listed(side.visible);
  if (side.visible.length) {
    side.anchor = 0;
    side.focus = side.visible.length - 1;
  }
}

export function invertSelection(side) {
  const sel = nameIndex(side.sel);
  side.sel = listed(side.visible.filter((n) => !sel.has(n)));
  const last = side.sel.length ? nameIndex(side.visible).get(side.sel[side.sel.length - 1]) : -1;
  side.anchor = last;
  side.focus = last;
}

export function toggleFocusRow(side) {
  const i = side.focus;
  if (i < 0 || i >= side.visible.length) return;
  side.sel = toggled(side, side.visible[i]);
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
  const text = buffer.text;
  const i = lowerNames(side.visible).findIndex((n) => n.startsWith(text));
  if (i < 0) return;
  side.sel = listed([side.visible[i]]);
  side.anchor = i;
  side.focus = i;
}

// Where the selected names stand among the shown ones, in display order.
function shownPositions(side) {
  const pos = nameIndex(side.visible);
  const out = [];
  for (const n of nameIndex(side.sel).keys()) {
    const i = pos.get(n);
    if (i !== undefined) out.push(i);
  }
  return Int32Array.from(out).sort();
}

// The selection as entries in display order (what deletion, properties and
// menus act on).
export function selectionInDisplayOrder(side) {
  if (allShown(side)) return Array.from(side.visible, (_, k) => shownEntry(side.visible, k));
  const out = [];
  if (!side.sel.length) return out;
  for (const i of shownPositions(side)) {
    const e = entryShownAt(side, i);
    if (e !== undefined) out.push(e);
  }
  return out;
}

// The first of them, without putting the rest in order.
export function firstSelected(side) {
  if (allShown(side)) return shownEntry(side.visible, 0);
  if (!side.sel.length) return undefined;
  const pos = nameIndex(side.visible);
  let first;
  let at = -1;
  for (const n of nameIndex(side.sel).keys()) {
    const i = pos.get(n);
    if (i === undefined || (at >= 0 && i > at)) continue;
    const e = entryShownAt(side, i);
    if (e !== undefined) [first, at] = [e, i];
  }
  return first;
}

// The listed entry shown at position i: read off the shown list when it was
// picked from the side's listing, else looked up by name.
function entryShownAt(side, i) {
  const entries = side.listing.entries;
  if (shownFrom(side.visible, entries)) return shownEntry(side.visible, i);
  const at = nameIndex(entries).get(side.visible[i]);
  return at === undefined ? undefined : entries[at];
}

// The selection as listed entries, hidden ones included (what transfers take).
export function selectionInListingOrder(side) {
  const sel = nameIndex(side.sel);
  return side.listing.entries.filter((e) => sel.has(e.name));
}
