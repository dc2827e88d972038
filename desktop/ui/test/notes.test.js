import { describe, it, expect, vi, beforeEach } from 'vitest';
import {
  noteEntries,
  versionSection,
  inlinePieces,
  notesUnseen,
  markNotesSeen,
  updateOffer,
  installUpdate,
} from '../src/lib/notes.js';
import releaseNotes from '../src/manual/release-notes.md?raw';

describe('bullet parser', () => {
  it.each([
    ['- **Fast** — does `x` and *y*', [{ title: 'Fast', text: 'does `x` and *y*' }]],
    ['* **A** – en dash', [{ title: 'A', text: 'en dash' }]],
    ['  - **A**-hyphen', [{ title: 'A', text: 'hyphen' }]],
    ['- **Only title**', [{ title: 'Only title', text: '' }]],
    ['- plain entry  ', [{ title: '', text: 'plain entry' }]],
    ['- **a** then **b** — c', [{ title: 'a', text: 'then **b** — c' }]],
    ['-no space', []],
    ['-   ', []],
    ['## 1.0\nprose\n  continued\n- x', [{ title: '', text: 'x' }]],
    ['', []],
  ])('%j', (text, want) => {
    expect(noteEntries(text)).toEqual(want);
  });

  it('an absent text gives no entries', () => {
    expect(noteEntries(undefined)).toEqual([]);
    expect(noteEntries(null)).toEqual([]);
  });
});

describe('section of one version', () => {
  const text = [
    "# What's new",
    '- not in a section',
    '## 1.2.0',
    '',
    '- **New** — one',
    '##not a heading',
    '- two',
    '## v1.1.0 (older)',
    '- three',
    '## 1.1.00',
    '- four',
  ].join('\n');
  it.each([
    ['1.2.0', ['one', 'two']],
    ['1.1.0', ['three']],
    ['v1.1.0', ['three']],
    ['1.1.00', ['four']],
    ['1.1', []],
    ['', []],
    ['9.9.9', []],
  ])('%j', (v, want) => {
    expect(versionSection(text, v).map((e) => e.text)).toEqual(want);
  });

  it('the built-in notes hold the required sections', () => {
    const want = { '0.5.1': 2, '0.5.0': 7, '0.4.0': 9, '0.3.1': 1, '0.3.0': 9, '0.2.1': 5 };
    for (const [v, n] of Object.entries(want)) {
      const entries = versionSection(releaseNotes, v);
      expect(entries, v).toHaveLength(n);
      for (const e of entries) expect(e.title && e.text, `${v}: ${e.title}`).toBeTruthy();
    }
    expect(releaseNotes.startsWith("# What's new in Varnel\n")).toBe(true);
    // Entries say what the user sees and can do, not how the program does it.
    const internals = /\b(TLS|temporary name|backend|page|fresh connection|atomic|operation)\b/i;
    for (const v of Object.keys(want))
      for (const e of versionSection(releaseNotes, v)) expect(`${e.title} ${e.text}`).not.toMatch(internals);
    const versions = [...releaseNotes.matchAll(/^## (\S+)/gm)].map((m) => m[1]);
    expect(versions).toEqual(Object.keys(want));
  });
});

describe('inline text', () => {
  it.each([
    ['`x` and *y*', [['code', 'x'], ['text', ' and '], ['em', 'y']]],
    ['plain', [['text', 'plain']]],
    ['a ** b `` c', [['text', 'a ** b `` c']]],
    ['*<b>*', [['em', '<b>']]],
    ['', []],
  ])('%j', (text, want) => {
    expect(inlinePieces(text).map((p) => [p.kind, p.text])).toEqual(want);
  });
});

describe('notes bar and update offer', () => {
  beforeEach(() => localStorage.clear());
  const items = [{ title: 'a', text: 'b' }];

  it('shows after an update until the version is marked seen', () => {
    markNotesSeen('0.5.0');
    expect(notesUnseen('0.5.1', items)).toBe(true);
    markNotesSeen('0.5.1');
    expect(notesUnseen('0.5.1', items)).toBe(false);
    expect(notesUnseen('0.5.2', items)).toBe(true);
    expect(notesUnseen('', items)).toBe(false);
    expect(notesUnseen('0.5.1', [], '0.5.0')).toBe(false);
  });

  it('a fresh install (nothing stored) is no update: no notes, the version is remembered', () => {
    expect(notesUnseen('0.5.1', items)).toBe(false);
    expect(localStorage.getItem('notes-seen')).toBe('0.5.1');
    expect(notesUnseen('0.5.2', items)).toBe(true);
  });

  it('an offer starts idle; a refused install shows its text and frees the button', async () => {
    const o = updateOffer({ version: '0.6.0', notes: null });
    expect(o).toEqual({ version: '0.6.0', notes: '', busy: false, error: '' });
    expect(updateOffer(null)).toBe(null);
    o.error = 'old';
    let reject;
    const bridge = {
      callCommand: vi.fn(() => new Promise((_, r) => (reject = r))),
      friendlyError: (e) => `friendly ${e}`,
    };
    const p = installUpdate(o, bridge);
    expect(o.busy).toBe(true);
    expect(o.error).toBe('');
    reject('already up to date');
    await p;
    expect(o).toMatchObject({ busy: false, error: 'friendly already up to date' });
    expect(bridge.callCommand).toHaveBeenCalledWith('install_update');
  });
});
