import { describe, it, expect, vi } from 'vitest';
import { handleKey, inTextField, shortcutList } from '../src/lib/keys.js';
import { newSide } from '../src/lib/nav.js';

const file = (name) => ({ name, is_dir: false, is_symlink: false, size: 1, mtime: null });
const dir = (name) => ({ name, is_dir: true, is_symlink: false, size: 0, mtime: null });

function side(entries, sel = []) {
  const s = newSide();
  s.listing = { path: '/p', entries };
  s.visible = entries.map((e) => e.name);
  s.sel = sel;
  return s;
}

function setup({ connected = false, focused = 'local', sel = ['a.txt'], entries, dialogOpen = false, ui = {}, picture = false } = {}) {
  const list = entries ?? [file('a.txt'), dir('d'), file('b.txt')];
  const st = { focused, local: side(list, sel), remote: side(list, sel), focusPathReq: 0, typeahead: { text: '', at: null } };
  const calls = [];
  const rec = (name) => (...args) => calls.push([name, ...args]);
  const ops = {
    transferSelection: rec('copy'),
    move: rec('move'),
    edit: rec('edit'),
    rename: rec('rename'),
    view: rec('view'),
    newFolder: rec('newFolder'),
    deleteEntries: rec('delete'),
    copySelection: rec('clipCopy'),
    paste: rec('paste'),
    pictureOpen: () => picture,
    pictureStep: rec('step'),
    quit: rec('quit'),
  };
  const bridge = { callCommand: vi.fn(async () => []) };
  const mask = [];
  const opts = {
    st,
    bridge,
    ops,
    connected,
    dialogOpen,
    openMask: (m) => mask.push(m),
    ui: { openSwitcher: rec('switcher'), openManual: rec('manual'), ...ui },
  };
  return { st, calls, mask, bridge, opts };
}

function press(opts, init, target = document.body) {
  const e = new KeyboardEvent('keydown', { cancelable: true, ...init });
  Object.defineProperty(e, 'target', { value: target });
  const taken = handleKey(e, opts);
  return { taken, prevented: e.defaultPrevented };
}

const input = (type = 'text') => Object.assign(document.createElement('input'), { type });

describe('key handler decisions', () => {
  it.each([
    // [name, setup, key, target, expected call, taken]
    ['Ctrl+K opens the switcher', {}, { key: 'k', ctrlKey: true }, null, 'switcher', true],
    ['⌘K with capital K', {}, { key: 'K', metaKey: true, shiftKey: true }, null, 'switcher', true],
    ['Ctrl+Alt+K is not the switcher', {}, { key: 'k', ctrlKey: true, altKey: true }, null, null, false],
    ['Ctrl+K from a text field', {}, { key: 'k', ctrlKey: true }, 'text', 'switcher', true],
    ['Ctrl+K over the Connect dialog', { dialogOpen: true, ui: { connectOpen: true } }, { key: 'k', ctrlKey: true }, null, 'switcher', true],
    ['Ctrl+K over another dialog', { dialogOpen: true }, { key: 'k', ctrlKey: true }, null, null, false],
    ['Ctrl+K while the switcher is open', { dialogOpen: true, ui: { switcherOpen: true, connectOpen: true } }, { key: 'k', ctrlKey: true }, null, null, false],
    ['F1 opens the manual over a dialog', { dialogOpen: true }, { key: 'F1' }, null, 'manual', true],
    ['F1 from a text field', {}, { key: 'F1' }, 'text', 'manual', true],
    ['F1 while the manual is open', { dialogOpen: true, ui: { manualOpen: true } }, { key: 'F1' }, null, null, false],
    ['→ in the picture viewer', { dialogOpen: true, picture: true }, { key: 'ArrowRight' }, null, 'step', true],
    ['← without the picture viewer', { dialogOpen: true }, { key: 'ArrowLeft' }, null, null, false],
    ['F5 under a dialog', { dialogOpen: true, connected: true }, { key: 'F5' }, null, null, false],
    ['F5 in a text field', { connected: true }, { key: 'F5' }, 'text', null, false],
    ['F2 with a focused check box', {}, { key: 'F2' }, 'checkbox', 'rename', true],
    ['F5 without a session is swallowed', {}, { key: 'F5' }, null, null, true],
    ['F5 with a session', { connected: true }, { key: 'F5' }, null, 'copy', true],
    ['Ctrl+F5 counts as F5', { connected: true }, { key: 'F5', ctrlKey: true }, null, 'copy', true],
    ['F6 with a session', { connected: true }, { key: 'F6' }, null, 'move', true],
    ['F4 on the local pane does nothing', { connected: true }, { key: 'F4' }, null, null, true],
    ['F4 on a remote file', { connected: true, focused: 'remote' }, { key: 'F4' }, null, 'edit', true],
    ['F4 on a remote folder', { connected: true, focused: 'remote', sel: ['d'] }, { key: 'F4' }, null, null, true],
    ['F3 on a file', {}, { key: 'F3' }, null, 'view', true],
    ['F3 on a folder', { sel: ['d'] }, { key: 'F3' }, null, null, true],
    ['F2 without a selection', { sel: [] }, { key: 'F2' }, null, null, true],
    ['F7 on the local pane', {}, { key: 'F7' }, null, 'newFolder', true],
    ['F7 on the remote side without a session', { focused: 'remote' }, { key: 'F7' }, null, null, true],
    ['Delete', {}, { key: 'Delete' }, null, 'delete', true],
    ['Delete without a selection', { sel: [] }, { key: 'Delete' }, null, null, true],
    ['Ctrl+C', {}, { key: 'c', ctrlKey: true }, null, 'clipCopy', true],
    ['⌘V', {}, { key: 'V', metaKey: true }, null, 'paste', true],
    ['Ctrl+Q quits', {}, { key: 'q', ctrlKey: true }, null, 'quit', true],
    ['Ctrl+Q over a dialog and from a text field', { dialogOpen: true }, { key: 'Q', ctrlKey: true, shiftKey: true }, 'text', 'quit', true],
    ['Ctrl+Q while its question is open', { dialogOpen: true, ui: { quitOpen: true } }, { key: 'q', ctrlKey: true }, null, null, true],
    ['Alt+← under a dialog', { dialogOpen: true }, { key: 'ArrowLeft', altKey: true }, null, null, false],
    ['Alt+← in a text field keeps its default', {}, { key: 'ArrowLeft', altKey: true }, 'text', null, false],
    ['an unbound key keeps its default', {}, { key: 'F9' }, null, null, false],
    ['a comma is ignored', {}, { key: ',' }, null, null, false],
  ])('%s', (_name, conf, init, target, expected, taken) => {
    const { calls, opts } = setup(conf);
    const t = target === null ? document.body : input(target);
    const r = press(opts, init, t);
    expect(calls.map((c) => c[0])).toEqual(expected ? [expected] : []);
    expect(r.taken).toBe(taken);
    expect(r.prevented).toBe(taken);
  });

  it('F-keys hand over the focused pane and the first selected entry', () => {
    const { calls, opts } = setup({ connected: true, focused: 'remote', sel: ['b.txt', 'a.txt'] });
    press(opts, { key: 'F2' });
    press(opts, { key: 'F4' });
    press(opts, { key: 'F5' });
    press(opts, { key: 'Delete' });
    press(opts, { key: 'Delete', shiftKey: true });
    expect(calls).toEqual([
      ['rename', 'remote', file('a.txt')],
      ['edit', file('a.txt')],
      ['copy', 'remote'],
      ['delete', 'remote', [file('a.txt'), file('b.txt')], { permanent: false }],
      ['delete', 'remote', [file('a.txt'), file('b.txt')], { permanent: true }],
    ]);
  });

  it('Alt+← and Alt+→ go back and forward in the focused pane', async () => {
    const { st, bridge, opts } = setup({ focused: 'local' });
    st.local.listing = { path: '/p/now', entries: [] };
    st.local.back = ['/p/before'];
    expect(press(opts, { key: 'ArrowLeft', altKey: true }).taken).toBe(true);
    expect(bridge.callCommand).toHaveBeenLastCalledWith('list_local', { path: '/p/before' });
    expect(st.local.fwd).toEqual(['/p/now']);
    expect(press(opts, { key: 'ArrowRight', altKey: true }).taken).toBe(true);
    expect(bridge.callCommand).toHaveBeenLastCalledWith('list_local', { path: '/p/now' });
  });

  it.each([
    ['linux', 'Ctrl+A / Ctrl+I', 'Ctrl+C / Ctrl+V', 'Alt+← / Alt+→', 'Ctrl+Q'],
    ['windows', 'Ctrl+A / Ctrl+I', 'Ctrl+C / Ctrl+V', 'Alt+← / Alt+→', 'Ctrl+Q'],
    ['mac', '⌘A / ⌘I', '⌘C / ⌘V', '⌥← / ⌥→', '⌘Q'],
  ])('the shortcuts list speaks %s', (platform, all, clip, backFwd, quit) => {
    const keys = shortcutList(platform).map(([k]) => k);
    for (const k of [all, clip, backFwd, quit]) expect(keys).toContain(k);
    const other = platform === 'mac' ? /Ctrl/ : /⌘|⌥/;
    expect(keys.filter((k) => other.test(k))).toEqual([]);
  });

  it('Tab switches the pane with or without a session', () => {
    const { st, opts } = setup();
    press(opts, { key: 'Tab' });
    expect(st.focused).toBe('remote');
    press(opts, { key: 'Tab', shiftKey: true });
    expect(st.focused).toBe('local');
  });

  it('PageDown clamps to the last row; with Shift it extends from the anchor', () => {
    const names = Array.from({ length: 10 }, (_, i) => file(`f${i}`));
    const { st, opts } = setup({ entries: names, sel: ['f3'] });
    st.local.focus = 3;
    st.local.anchor = 3;
    press(opts, { key: 'PageDown' });
    expect(st.local.sel).toEqual(['f9']);
    st.local.sel = ['f3'];
    st.local.focus = 3;
    st.local.anchor = 3;
    press(opts, { key: 'PageDown', shiftKey: true });
    expect(st.local.sel).toEqual(['f3', 'f4', 'f5', 'f6', 'f7', 'f8', 'f9']);
  });

  it('"+" and "-" open the mask dialogs instead of jumping', () => {
    const { mask, st, opts } = setup();
    press(opts, { key: '+' });
    press(opts, { key: '-' });
    expect(mask).toEqual(['select', 'deselect']);
    expect(st.typeahead.text).toBe('');
  });

  it('Enter opens a selected folder; Backspace needs the local pane or a session', () => {
    const { bridge, opts } = setup({ sel: ['d'] });
    press(opts, { key: 'Enter' });
    expect(bridge.callCommand).toHaveBeenCalledWith('list_local', { path: '/p/d' });
    const r = setup({ focused: 'remote' });
    press(r.opts, { key: 'Backspace' });
    expect(r.bridge.callCommand).not.toHaveBeenCalled();
  });

  it.each([
    ['text', true],
    ['search', true],
    ['number', true],
    ['checkbox', false],
    ['radio', false],
  ])('an input of type %s is a text field: %s', (type, yes) => {
    expect(inTextField(input(type))).toBe(yes);
  });
});
