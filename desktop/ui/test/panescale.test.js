import { describe, it, expect } from 'vitest';
import { compareEntries, visibleEntries, footerText, sortRuns, listed } from '../src/lib/files.js';
import {
  selectAll,
  clickRow,
  invertSelection,
  isSelected,
  firstSelected,
  selectionInDisplayOrder,
  typeAhead,
  focusIndex,
} from '../src/lib/selection.js';

// A folder of 100,000 entries whose names defeat a plain code-unit order:
// case, digit runs with leading zeros, punctuation, accents, dot files.
function bigFolder(n = 100000) {
  let seed = 7;
  const rnd = (m) => {
    seed = (seed * 48271) % 2147483647;
    return seed % m;
  };
  const stems = ['IMG_', 'img-', 'Report ', 'report_', 'data.', 'Ärger', 'zeta', 'a-b', 'a_b', '.cache', 'é', 'Z'];
  const exts = ['', '.txt', '.JPG', '.tar.gz', '.md', '.Log'];
  const out = [];
  for (let i = 0; i < n; i++) {
    const digits = String(rnd(5000)).padStart(rnd(3) === 0 ? 4 : 1, '0');
    const name = `${stems[rnd(stems.length)]}${digits}${exts[rnd(exts.length)]}~${i}`;
    const dir = rnd(10) === 0;
    out.push({ name, is_dir: dir, is_symlink: false, size: dir ? 0 : rnd(50), mtime: rnd(4) ? 1700000000 + rnd(1000) : null });
  }
  return listed(out);
}

const big = bigFolder();
const sameItems = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);

function expectOrdered(list, key, dir) {
  for (let k = 1; k < list.length; k++) {
    if (compareEntries(list[k - 1], list[k], key, dir) > 0)
      throw new Error(`${key} ${dir}: ${list[k - 1].name} before ${list[k].name} at ${k}`);
  }
}

describe('a folder of 100,000 entries', () => {
  it.each([
    ['name', 1],
    ['name', -1],
    ['size', 1],
    ['size', -1],
    ['type', 1],
    ['mtime', -1],
  ])('sorts by %s (%i) in the order of compareEntries, every entry once', (key, dir) => {
    const v = visibleEntries(big, { sortKey: key, sortDir: dir });
    expect(v.length).toBe(big.length);
    expect(new Set(v).size).toBe(big.length);
    expectOrdered(v, key, dir);
  });

  it('hides dot files and filters by the shown name in any case, keeping the order', () => {
    const v = visibleEntries(big, { showHidden: false, filter: ' REPORT ', sortKey: 'size', sortDir: 1 });
    const want = big.filter((e) => !e.name.startsWith('.') && e.name.toLowerCase().includes('report'));
    expect(v.length).toBe(want.length);
    expect(v.every((e) => !e.name.startsWith('.') && e.name.toLowerCase().includes('report'))).toBe(true);
    expectOrdered(v, 'size', 1);
  });

  const shown = () => {
    const visible = visibleEntries(big, { sortKey: 'size', sortDir: -1 });
    return { visible, side: { listing: { path: '/big', entries: big }, visible: listed(visible.map((e) => e.name)), sel: [], anchor: -1, focus: -1 } };
  };

  it('select all takes every shown row; a ctrl click then drops just the one', () => {
    const { visible, side } = shown();
    selectAll(side);
    const bytes = big.reduce((s, e) => s + (e.is_dir ? 0 : e.size), 0);
    expect(footerText(visible, side.sel)).toMatch(new RegExp(`^100000 of 100000 selected`));
    expect(sameItems(selectionInDisplayOrder(side), visible)).toBe(true);
    expect([side.anchor, side.focus]).toEqual([0, 99999]);
    expect(firstSelected(side)).toBe(visible[0]);
    expect(bytes).toBeGreaterThan(0);

    clickRow(side, 5, { ctrl: true });
    expect(isSelected(side, side.visible[5])).toBe(false);
    expect(isSelected(side, side.visible[6])).toBe(true);
    expect(footerText(visible, side.sel)).toMatch(/^99999 of 100000 selected/);
    clickRow(side, 0, { ctrl: true });
    expect(firstSelected(side)).toBe(visible[1]);

    invertSelection(side);
    expect([...side.sel].sort()).toEqual([side.visible[0], side.visible[5]].sort());
    expect(focusIndex(side)).toBe(5);
  });

  it('a shift click selects the range from the anchor, in display order', () => {
    const { visible, side } = shown();
    clickRow(side, 99990);
    clickRow(side, 10, { shift: true });
    expect(side.sel.length).toBe(99981);
    expect(sameItems(selectionInDisplayOrder(side), visible.slice(10, 99991))).toBe(true);
    expect(footerText(visible, side.sel)).toMatch(/^99981 of 100000 selected/);
  });

  it('typing finds the first shown name with the typed start, any case; no match leaves the selection', () => {
    const { side } = shown();
    const buf = { text: '', at: null };
    const firstWith = (p) => side.visible.findIndex((n) => n.toLowerCase().startsWith(p));
    typeAhead(buf, side, 'Z', 1000);
    expect(side.sel).toEqual([side.visible[firstWith('z')]]);
    typeAhead(buf, side, 'E', 1100);
    expect(side.focus).toBe(firstWith('ze'));
    typeAhead(buf, side, 'q', 1200);
    expect(side.focus).toBe(firstWith('ze'));
    typeAhead(buf, side, 'r', 5000);
    expect(side.focus).toBe(firstWith('r'));
  });
});

describe('sortRuns', () => {
  const cmp = (a, b) => a.k - b.k;
  const rows = (keys) => keys.map((k, i) => ({ k, i }));
  it.each([
    [[]],
    [[1]],
    [[1, 2, 3, 4]],
    [[4, 3, 2, 1]],
    [[2, 1, 2, 1, 2, 1]],
    [[5, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5]],
  ])('%j: the stable sorted order', (keys) => {
    const got = sortRuns(rows(keys), cmp);
    expect(got).toEqual(rows(keys).sort(cmp));
  });

  it('sorts a typed array of positions in place', () => {
    const key = [3, 1, 2, 1, 0];
    const a = Int32Array.from([0, 1, 2, 3, 4]);
    expect(Array.from(sortRuns(a, (x, y) => key[x] - key[y] || x - y))).toEqual([4, 1, 3, 2, 0]);
  });
});
