// The main window's key handler: the navigation and selection keys act on
// the focused pane; the file-operation keys hand over to `ops`.
import * as sel from './selection.js';
import * as nav from './nav.js';

const PAGE = 14;

// The Keyboard shortcuts dialog's list, its labels in the platform's own
// words: "Ctrl+A" on Linux and Windows, "⌘A" on a Mac.
export function shortcutList(platform) {
  const mac = platform === 'mac';
  const mod = (k) => (mac ? `⌘${k}` : `Ctrl+${k}`);
  const alt = (k) => (mac ? `⌥${k}` : `Alt+${k}`);
  return [
    ['F5', 'Copy (upload/download) selection'],
    ['F6', 'Move selection (copy then delete)'],
    ['F2', 'Rename'],
    ['F3', 'View file'],
    ['F4', 'Edit remote file (auto-upload on save)'],
    ['F7', 'New folder'],
    ['Del', 'Delete selection'],
    ['Shift+Del', 'Delete local files permanently (not to the trash)'],
    ['Enter', 'Open folder'],
    ['Backspace', 'Parent directory'],
    [`${alt('←')} / ${alt('→')}`, 'Back / forward'],
    ['Tab', 'Switch panes'],
    ['↑ ↓', 'Move selection (Shift extends)'],
    ['Home / End', 'First / last item'],
    [`${mod('A')} / ${mod('I')}`, 'Select all / invert'],
    ['Space', 'Toggle current row'],
    ['+ / −', 'Select / deselect by mask'],
    [`${mod('C')} / ${mod('V')}`, 'Copy the selection, paste in the other pane to transfer'],
    ['F1', 'User manual'],
    [mod('K'), 'Quick switcher: sites, tabs, bookmarks, actions'],
    [mod('L'), 'Type a path (Tab completes folder names)'],
    ['type…', 'Jump to a row by name'],
    ['Enter / Esc', 'Confirm / cancel a dialog'],
    [mod('Q'), 'Quit'],
  ];
}

const NOT_TEXT = new Set(['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file', 'image']);

// Text fields, list boxes and text areas keep their keys.
export function inTextField(target) {
  const tag = target?.tagName;
  if (tag === 'INPUT') return !NOT_TEXT.has(String(target.type).toLowerCase());
  return tag === 'TEXTAREA' || tag === 'SELECT' || !!target?.isContentEditable;
}

// Answers whether the key was taken (its default action suppressed).
// `ui` tells which overlays are open and opens the switcher and the manual;
// the picture viewer's stepping comes through `ops`.
export function handleKey(e, { st, bridge, openMask, ops, connected, dialogOpen = false, ui = {} }) {
  const ctrl = (e.ctrlKey || e.metaKey) && !e.altKey;
  if (ctrl && e.key.toLowerCase() === 'k') {
    if (ui.switcherOpen || (dialogOpen && !ui.connectOpen)) return false;
    e.preventDefault();
    ui.openSwitcher?.();
    return true;
  }
  if ((e.key === 'ArrowLeft' || e.key === 'ArrowRight') && ops.pictureOpen?.()) {
    e.preventDefault();
    ops.pictureStep?.(e.key === 'ArrowLeft' ? -1 : 1);
    return true;
  }
  if (e.key === 'F1' && !ui.manualOpen) {
    e.preventDefault();
    ui.openManual?.();
    return true;
  }
  // Quitting works from anywhere but its own question.
  if (ctrl && e.key.toLowerCase() === 'q') {
    e.preventDefault();
    if (!ui.quitOpen) ops.quit?.();
    return true;
  }
  if (dialogOpen || inTextField(e.target)) return false;
  if (e.altKey && !e.ctrlKey && !e.metaKey && (e.key === 'ArrowLeft' || e.key === 'ArrowRight')) {
    e.preventDefault();
    (e.key === 'ArrowLeft' ? nav.back : nav.forward)(st, bridge, st.focused);
    return true;
  }
  const kind = st.focused;
  const side = st[kind];
  const take = () => {
    e.preventDefault();
    return true;
  };

  if (ctrl) {
    switch (e.key.toLowerCase()) {
      case 'a':
        sel.selectAll(side);
        return take();
      case 'i':
        sel.invertSelection(side);
        return take();
      case 'l':
        st.focusPathReq++;
        return take();
      case 'c':
        ops.copySelection?.(kind);
        return take();
      case 'v':
        ops.paste?.(kind);
        return take();
    }
  }

  const fi = sel.focusIndex(side);
  const move = (i) => {
    sel.moveFocus(side, i, e.shiftKey);
    return take();
  };
  // Looked up only by the keys that act on it: a key press costs the same in any folder.
  const first = () => sel.firstSelected(side);
  const canGo = kind === 'local' || connected;

  switch (e.key) {
    case 'Tab':
      st.focused = kind === 'local' ? 'remote' : 'local';
      return take();
    case 'ArrowDown':
      return move(fi < 0 ? 0 : fi + 1);
    case 'ArrowUp':
      return move(fi < 0 ? 0 : fi - 1);
    case 'Home':
      return move(0);
    case 'End':
      return move(side.visible.length - 1);
    case 'PageDown':
      return move((fi < 0 ? 0 : fi) + PAGE);
    case 'PageUp':
      return move((fi < 0 ? 0 : fi) - PAGE);
    case ' ':
      sel.toggleFocusRow(side);
      return take();
    case '+':
      openMask('select');
      return take();
    case '-':
      openMask('deselect');
      return take();
    case 'F5':
      if (connected) ops.transferSelection(kind);
      return take();
    case 'F6':
      if (connected) ops.move(kind);
      return take();
    case 'F4': {
      const f = first();
      if (kind === 'remote' && connected && f && !f.is_dir) ops.edit(f);
      return take();
    }
    case 'F2': {
      const f = first();
      if (f) ops.rename(kind, f);
      return take();
    }
    case 'F3': {
      const f = first();
      if (f && !f.is_dir) ops.view(kind, f);
      return take();
    }
    case 'F7':
      if (canGo) ops.newFolder(kind);
      return take();
    case 'Delete': {
      const list = sel.selectionInDisplayOrder(side);
      if (list.length) ops.deleteEntries(kind, list, { permanent: e.shiftKey });
      return take();
    }
    case 'Backspace':
      if (canGo) nav.parent(st, bridge, kind);
      return take();
    case 'Enter': {
      const f = first();
      if (f?.is_dir && canGo) nav.openFolder(st, bridge, kind, f);
      return take();
    }
  }

  if (sel.isTypeAheadKey(e)) {
    sel.typeAhead(st.typeahead, side, e.key);
    return take();
  }
  return false;
}

// The function-key bar: the F keys as buttons, on while the focused pane's
// selection allows them.
export function functionKeys(st, ops, connected) {
  const kind = st.focused;
  const first = sel.firstSelected(st[kind]);
  const any = first !== undefined;
  const file = any && !first.is_dir;
  return [
    { key: 'F2', label: 'Rename', on: any, run: () => ops.rename(kind, first) },
    { key: 'F3', label: 'View', on: file, run: () => ops.view(kind, first) },
    { key: 'F4', label: 'Edit', on: kind === 'remote' && connected && file, run: () => ops.edit(first) },
    { key: 'F5', label: 'Copy', on: connected && any, run: () => ops.transferSelection(kind) },
    { key: 'F6', label: 'Move', on: connected && any, run: () => ops.move(kind) },
    { key: 'F7', label: 'New folder', on: kind === 'local' || connected, run: () => ops.newFolder(kind) },
    { key: 'Del', label: 'Delete', on: any, run: () => ops.deleteEntries(kind, sel.selectionInDisplayOrder(st[kind])), danger: true },
  ];
}
