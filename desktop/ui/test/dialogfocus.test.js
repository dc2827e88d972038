import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';
import { render, fireEvent, cleanup } from '@testing-library/svelte';
import { tick } from 'svelte';
import DeleteDialog from '../src/components/fileops/DeleteDialog.svelte';
import QuitDialog from '../src/components/QuitDialog.svelte';
import NameDialog from '../src/components/fileops/NameDialog.svelte';
import OverwriteDialog from '../src/components/OverwriteDialog.svelte';

const settle = async () => {
  for (let i = 0; i < 4; i++) {
    await Promise.resolve();
    await tick();
  }
};

// A pane with a focused button, as the window has before a dialog opens.
let pane;
beforeEach(() => {
  pane = document.createElement('div');
  pane.className = 'pane focused';
  pane.tabIndex = -1;
  pane.innerHTML = '<button type="button" class="del">Delete</button><button type="button" class="other">x</button>';
  document.body.append(pane);
  pane.querySelector('.del').focus();
});
afterEach(() => {
  cleanup();
  pane.remove();
});

const focused = () => document.activeElement;
const label = (el) => el?.textContent?.trim();
// Tab as the browser does it: unless a handler took the key, the focus moves
// to the next (previous) focusable element of the whole page.
async function tab(shift = false) {
  const from = document.activeElement;
  const free = await fireEvent.keyDown(from, { key: 'Tab', shiftKey: shift });
  if (!free) return;
  const all = [...document.querySelectorAll('button:not([disabled]), input, select, textarea')];
  const next = all[all.indexOf(from) + (shift ? -1 : 1)];
  next?.focus();
}

describe('dialog focus', () => {
  it.each([
    ['Delete', DeleteDialog, { entries: [{ name: 'a.txt' }] }, 'Delete'],
    ['Transfers still running', QuitDialog, { n: 2 }, 'Keep running'],
    ['Files already exist', OverwriteDialog, { ask: { count: 1, files: [] } }, 'Overwrite'],
  ])('%s opens with the focus on its default button', async (_, C, props, button) => {
    render(C, props);
    await settle();
    expect(label(focused())).toBe(button);
    expect(focused().closest('[role=dialog]')).not.toBeNull();
  });

  it('Enter confirms and Escape cancels the Delete dialog', async () => {
    const onConfirm = vi.fn();
    const onClose = vi.fn();
    const { container } = render(DeleteDialog, { entries: [{ name: 'a.txt' }], onConfirm, onClose });
    await settle();
    // Enter on the dialog itself (no control of its own under it) presses the default button.
    await fireEvent.keyDown(container.querySelector('[role=dialog] p'), { key: 'Enter' });
    expect(onConfirm).toHaveBeenCalledTimes(1);
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(onConfirm).toHaveBeenCalledTimes(1);
  });

  it('Tab and Shift+Tab stay inside the dialog', async () => {
    render(DeleteDialog, { entries: [{ name: 'a.txt' }, { name: 'b', is_dir: true }] });
    await settle();
    const seen = [label(focused())];
    for (let i = 0; i < 3; i++) {
      await tab();
      seen.push(label(focused()));
    }
    expect(seen).toEqual(['Delete', 'Cancel', 'Delete', 'Cancel']);
    await tab(true);
    expect(label(focused())).toBe('Delete');
    // Focus that strayed outside comes back in with the next Tab.
    pane.querySelector('.other').focus();
    await tab();
    expect(focused().closest('[role=dialog]')).not.toBeNull();
  });

  it('a field the dialog focuses itself keeps the focus', async () => {
    const { container } = render(NameDialog, { title: 'Rename', value: 'notes.txt' });
    await settle();
    expect(focused()).toBe(container.querySelector('input'));
  });

  it('closing gives the focus back to where it was, else to the focused pane', async () => {
    const first = render(DeleteDialog, { entries: [{ name: 'a.txt' }] });
    await settle();
    first.unmount();
    await settle();
    expect(focused()).toBe(pane.querySelector('.del'));

    // The button that opened the dialog is gone by the time it closes: the pane takes the focus.
    const second = render(DeleteDialog, { entries: [{ name: 'a.txt' }] });
    await settle();
    pane.querySelector('.del').remove();
    second.unmount();
    await settle();
    expect(focused()).toBe(pane);

    // The element focused before lies in the other pane: the pane that has the keys gets the focus.
    const other = document.createElement('div');
    other.className = 'pane';
    other.innerHTML = '<button type="button" class="o">o</button>';
    document.body.append(other);
    other.querySelector('.o').focus();
    const third = render(DeleteDialog, { entries: [{ name: 'a.txt' }] });
    await settle();
    third.unmount();
    await settle();
    expect(focused()).toBe(pane);
    other.remove();
  });

  it('an overlay drawn above it (the quick switcher) keeps its own Tab', async () => {
    render(DeleteDialog, { entries: [{ name: 'a.txt' }] });
    await settle();
    const over = document.createElement('div');
    over.style.zIndex = '80';
    over.innerHTML = '<div role="dialog" aria-modal="true"><input class="q" /></div>';
    document.body.append(over);
    const q = over.querySelector('.q');
    q.focus();
    expect(await fireEvent.keyDown(q, { key: 'Tab' })).toBe(true);
    expect(focused()).toBe(q);
    over.remove();
  });

  it('of two stacked dialogs only the upper one keeps Tab, and closing it returns to the lower', async () => {
    render(DeleteDialog, { entries: [{ name: 'a.txt' }] });
    await settle();
    const quit = render(QuitDialog, { n: 1 });
    await settle();
    expect(label(focused())).toBe('Keep running');
    await tab();
    await tab();
    expect(focused().closest('[role=dialog]').getAttribute('aria-label')).toBe('Transfers still running');
    quit.unmount();
    await settle();
    expect(focused().closest('[role=dialog]').getAttribute('aria-label')).toBe('Delete');
  });
});
