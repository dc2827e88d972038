import { describe, it, expect } from 'vitest';
import {
  clickRow,
  focusIndex,
  moveFocus,
  selectAll,
  invertSelection,
  toggleFocusRow,
  applyMask,
  maskPattern,
  typeAhead,
  isTypeAheadKey,
  selectionInDisplayOrder,
  selectionInListingOrder,
} from '../src/lib/selection.js';

const side = (visible, sel = [], anchor = -1, focus = -1) => ({ visible, sel, anchor, focus });
const V = ['a', 'b', 'c', 'd', 'e'];

describe('click selection', () => {
  it.each([
    // start, index, modifiers → sel, anchor, focus
    [side(V, ['a', 'b'], 0, 1), 3, {}, ['d'], 3, 3],
    [side(V, ['a'], 0, 0), 2, { ctrl: true }, ['a', 'c'], 2, 2],
    [side(V, ['a', 'c'], 2, 2), 2, { meta: true }, ['a'], 2, 2],
    [side(V, ['b'], 1, 1), 3, { shift: true }, ['b', 'c', 'd'], 1, 3],
    [side(V, ['d'], 3, 3), 1, { shift: true }, ['b', 'c', 'd'], 3, 1],
    [side(V), 2, { shift: true }, ['c'], -1, 2],
  ])('%#', (s, i, mods, sel, anchor, focus) => {
    clickRow(s, i, mods);
    expect([s.sel, s.anchor, s.focus]).toEqual([sel, anchor, focus]);
  });
});

describe('keyboard focus', () => {
  it.each([
    [side(V, [], -1, 2), 2],
    [side(V, ['b', 'd'], -1, -1), 3],
    [side(V, ['gone'], -1, -1), -1],
    [side(V), -1],
  ])('focusIndex %#', (s, i) => expect(focusIndex(s)).toBe(i));

  it.each([
    [side(V, ['a'], 0, 0), 9, false, ['e'], 4, 4],
    [side(V, ['c'], 2, 2), -3, false, ['a'], 0, 0],
    [side(V, ['b'], 1, 1), 3, true, ['b', 'c', 'd'], 1, 3],
    [side(V), 2, true, ['c'], 2, 2],
  ])('moveFocus %#', (s, i, ext, sel, anchor, focus) => {
    moveFocus(s, i, ext);
    expect([s.sel, s.anchor, s.focus]).toEqual([sel, anchor, focus]);
  });

  it('does nothing without visible rows', () => {
    const s = side([], ['x'], 3, 3);
    moveFocus(s, 0);
    expect([s.sel, s.anchor, s.focus]).toEqual([['x'], 3, 3]);
  });
});

describe('whole-list operations', () => {
  it('select all sets anchor and focus', () => {
    const s = side(V);
    selectAll(s);
    expect([s.sel, s.anchor, s.focus]).toEqual([V, 0, 4]);
    const e = side([], [], -1, -1);
    selectAll(e);
    expect([e.sel, e.anchor, e.focus]).toEqual([[], -1, -1]);
  });

  it.each([
    [['a', 'c'], ['b', 'd', 'e'], 4],
    [V, [], -1],
    [['hidden', 'e'], ['a', 'b', 'c', 'd'], 3],
  ])('invert %j', (sel, out, idx) => {
    const s = side(V, sel, 0, 0);
    invertSelection(s);
    expect([s.sel, s.anchor, s.focus]).toEqual([out, idx, idx]);
  });

  it('toggles the focus row', () => {
    const s = side(V, ['a'], 0, 1);
    toggleFocusRow(s);
    expect(s.sel).toEqual(['a', 'b']);
    toggleFocusRow(s);
    expect(s.sel).toEqual(['a']);
    s.focus = 9;
    toggleFocusRow(s);
    expect(s.sel).toEqual(['a']);
  });
});

describe('masks', () => {
  it.each([
    ['*.LOG', 'server.log', true],
    ['?.txt', 'a.txt', true],
    ['?.txt', 'ab.txt', false],
    ['a+b', 'a+b', true],
    ['a+b', 'aab', false],
    ['*.txt', 'notes.txt.bak', false],
    ['[x]', '[x]', true],
    ['(a|b)', 'a', false],
    ['$^', '$^', true],
    ['a.b', 'axb', false],
  ])('%s ~ %s', (mask, name, hit) => expect(maskPattern(mask).test(name)).toBe(hit));

  it('adds matches in display order and drops names that are not visible', () => {
    const s = side(['x.log', 'a.txt', 'b.log'], ['a.txt', 'gone']);
    applyMask(s, ' *.log ', true);
    expect(s.sel).toEqual(['x.log', 'a.txt', 'b.log']);
    applyMask(s, '*.LOG', false);
    expect(s.sel).toEqual(['a.txt']);
    applyMask(s, '   ', false);
    expect(s.sel).toEqual(['a.txt']);
  });
});

describe('type-ahead', () => {
  const names = ['alpha', 'data', 'readme', 'Release', 'report'];
  it('extends the buffer within a second and starts again after', () => {
    const buf = { text: '', at: null };
    const s = side(names);
    typeAhead(buf, s, 'r', 1000);
    expect(s.sel).toEqual(['readme']);
    typeAhead(buf, s, 'E', 1500);
    typeAhead(buf, s, 'l', 1900);
    expect([s.sel, s.anchor, s.focus]).toEqual([['Release'], 3, 3]);
    typeAhead(buf, s, 'd', 3000);
    expect(s.sel).toEqual(['data']);
    typeAhead(buf, s, 'z', 3100); // "dz" matches nothing
    expect(s.sel).toEqual(['data']);
  });

  it.each([
    [{ key: 'a' }, true],
    [{ key: '_' }, true],
    [{ key: '.' }, true],
    [{ key: '7' }, true],
    [{ key: ' ' }, false],
    [{ key: '-' }, false],
    [{ key: 'é' }, false],
    [{ key: 'Enter' }, false],
    [{ key: 'a', ctrlKey: true }, false],
    [{ key: 'a', metaKey: true }, false],
    [{ key: 'a', altKey: true }, false],
  ])('isTypeAheadKey %o', (e, ok) => expect(isTypeAheadKey(e)).toBe(ok));
});

describe('selection order', () => {
  const s = {
    listing: { path: '/', entries: [{ name: 'z' }, { name: 'a' }, { name: '.h' }] },
    visible: ['a', 'z'],
    sel: ['z', '.h', 'a'],
  };
  it('display order covers visible names only; listing order includes hidden ones', () => {
    expect(selectionInDisplayOrder(s).map((e) => e.name)).toEqual(['a', 'z']);
    expect(selectionInListingOrder(s).map((e) => e.name)).toEqual(['z', 'a', '.h']);
  });
});
