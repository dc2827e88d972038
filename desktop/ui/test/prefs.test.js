import { describe, it, expect, vi, beforeEach } from 'vitest';
import { parallelValue, savePrefs, readTheme, applyTheme } from '../src/lib/prefs.js';

describe('parallel transfers field', () => {
  it.each([
    ['', 1],
    [null, 1],
    [0, 1],
    ['0', 1],
    ['abc', 1],
    [NaN, 1],
    [-3, 1],
    [12, 8],
    ['12', 8],
    [2.5, 2.5],
    ['4', 4],
    [8, 8],
  ])('%j saves %j', (entered, want) => {
    expect(parallelValue(entered)).toBe(want);
  });
});

describe('saving preferences', () => {
  const bridge = (fail = false) => {
    const calls = [];
    return {
      calls,
      callCommand: vi.fn(async (name, args) => {
        calls.push([name, args]);
        if (fail && name === 'save_prefs') throw 'disk full';
      }),
    };
  };

  it('applies at once, saves, then sets the parallel limit', async () => {
    const st = { prefs: { show_hidden: false, max_parallel: 2 } };
    const b = bridge();
    const p = savePrefs(st, b, { show_hidden: true, max_parallel: 2 }, '12');
    expect(st.prefs).toEqual({ show_hidden: true, max_parallel: 8 });
    await p;
    expect(b.calls).toEqual([
      ['save_prefs', { prefs: { show_hidden: true, max_parallel: 8 } }],
      ['set_max_parallel', { n: 8 }],
    ]);
  });

  it('a failed save keeps the values and sends no limit', async () => {
    const st = { prefs: {} };
    const b = bridge(true);
    expect(await savePrefs(st, b, { confirm_delete: false }, 3)).toBe(false);
    expect(st.prefs).toEqual({ confirm_delete: false, max_parallel: 3 });
    expect(b.calls.map((c) => c[0])).toEqual(['save_prefs']);
  });
});

describe('theme', () => {
  beforeEach(() => localStorage.clear());
  it.each([
    [null, 'system'],
    ['dark', 'dark'],
    ['light', 'light'],
    ['"dark"', 'system'],
    ['purple', 'system'],
  ])('stored %j reads as %j', (stored, want) => {
    if (stored != null) localStorage.setItem('theme', stored);
    expect(readTheme()).toBe(want);
  });

  it.each([
    ['system', 'light dark'],
    ['light', 'light'],
    ['dark', 'dark'],
  ])('%s sets the colour scheme %j and is stored as plain text', (theme, scheme) => {
    const root = document.createElement('html');
    applyTheme(theme, root);
    expect(root.style.colorScheme).toBe(scheme);
    expect(localStorage.getItem('theme')).toBe(theme);
  });

  it('a failing storage is ignored', () => {
    const spy = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    const root = document.createElement('html');
    expect(applyTheme('dark', root)).toBe('dark');
    expect(root.style.colorScheme).toBe('dark');
    spy.mockRestore();
  });
});
