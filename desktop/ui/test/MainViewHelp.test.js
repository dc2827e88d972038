// The main window's keyboard entry points, switcher, preferences, theme,
// notes bar and update bar, through the real view.
import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';
import { render, fireEvent, screen } from '@testing-library/svelte';
import { tick } from 'svelte';
import MainView from '../src/views/MainView.svelte';
import * as real from '../src/lib/bridge.js';

// The views render the whole manual; allow for a loaded machine.
vi.setConfig({ testTimeout: 20000 });

function fakeBridge({ platform = 'linux', answers = {}, version = '0.5.1' } = {}) {
  const calls = [];
  return {
    ...real.createBridge({}),
    platform,
    calls,
    callCommand: vi.fn(async (name, args) => {
      calls.push([name, args]);
      if (name in answers) {
        const a = answers[name];
        return typeof a === 'function' ? a(args) : a;
      }
      if (name === 'home_local') return '/home/u';
      if (name === 'list_local') return [];
      if (name === 'load_prefs') return { show_hidden: false, max_parallel: 3 };
      return null;
    }),
    onEvent: async () => () => {},
    appVersion: async () => version,
    setWindowTitle() {},
    copyText: vi.fn(async () => true),
    logToBackend: vi.fn(),
  };
}

const settle = async () => {
  for (let i = 0; i < 6; i++) {
    await Promise.resolve();
    await tick();
  }
};

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem('notes-seen', '0.5.1');
  document.documentElement.style.colorScheme = '';
});
afterEach(() => vi.useRealTimers());

async function start(opts) {
  const b = fakeBridge(opts);
  const r = render(MainView, { bridge: b });
  await settle();
  const { st, ops } = r.component.frame();
  st.dialogs.connect = false;
  return { b, st, ops, ...r };
}

describe('keys reach their actions', () => {
  it('Ctrl+K opens the switcher, Escape closes only it', async () => {
    const { st } = await start();
    await fireEvent.keyDown(window, { key: 'k', ctrlKey: true });
    expect(screen.getByRole('dialog', { name: 'Quick switcher' })).toBeTruthy();
    const input = screen.getByPlaceholderText('Go to a site, bookmark or action…');
    expect(document.activeElement).toBe(input);
    st.dialogs.shortcuts = true;
    await tick();
    await fireEvent.keyDown(input, { key: 'Escape' });
    await tick();
    expect(screen.queryByRole('dialog', { name: 'Quick switcher' })).toBe(null);
    expect(st.dialogs.shortcuts).toBe(true);
  });

  it('Ctrl+K does nothing over Preferences; F1 opens the manual over it', async () => {
    const { st } = await start();
    st.dialogs.prefs = true;
    await tick();
    await fireEvent.keyDown(window, { key: 'K', metaKey: true });
    expect(st.dialogs.switcher).toBe(false);
    await fireEvent.keyDown(window, { key: 'F1' });
    await tick();
    expect(screen.getByRole('dialog', { name: 'User manual' })).toBeTruthy();
    await fireEvent.keyDown(window, { key: 'Escape' });
    await tick();
    expect(st.dialogs.manual).toBe(false);
    expect(st.dialogs.prefs).toBe(true);
  });

  it('the switcher filters, moves its cursor and runs the entry after closing', async () => {
    const { st } = await start();
    await fireEvent.click(screen.getByTitle('Quick switcher: sites, tabs, bookmarks, actions'));
    await tick();
    const input = screen.getByPlaceholderText('Go to a site, bookmark or action…');
    await fireEvent.input(input, { target: { value: 'zzz' } });
    expect(screen.getByText('Nothing matches “zzz”')).toBeTruthy();
    await fireEvent.input(input, { target: { value: 'pref' } });
    await fireEvent.keyDown(input, { key: 'ArrowDown' });
    expect(document.querySelector('.item.cur').textContent).toContain('Preferences…');
    await fireEvent.keyDown(input, { key: 'Enter' });
    await settle();
    expect(st.dialogs.switcher).toBe(false);
    expect(screen.getByRole('dialog', { name: 'Preferences' })).toBeTruthy();
  });
});

describe('preferences dialog', () => {
  it('saves the edited copy, then sends the clamped parallel limit', async () => {
    const { b, st } = await start();
    b.calls.length = 0;
    await fireEvent.click(screen.getByTitle('Preferences'));
    await tick();
    await fireEvent.click(screen.getByLabelText('Confirm before deleting'));
    await fireEvent.input(screen.getByRole('spinbutton'), { target: { value: '12' } });
    await fireEvent.click(screen.getByText('Save'));
    await settle();
    expect(st.dialogs.prefs).toBe(false);
    expect(st.prefs.confirm_delete).toBe(false);
    expect(b.calls.map((c) => c[0])).toEqual(['save_prefs', 'set_max_parallel']);
    expect(b.calls[0][1].prefs).toMatchObject({ confirm_delete: false, max_parallel: 8 });
    expect(b.calls[1][1]).toEqual({ n: 8 });
  });

  it('Cancel drops the copy but keeps a chosen theme', async () => {
    const { b, st } = await start();
    b.calls.length = 0;
    await fireEvent.click(screen.getByTitle('Preferences'));
    await tick();
    await fireEvent.click(screen.getByLabelText('Show hidden files (dotfiles)'));
    await fireEvent.change(screen.getByLabelText('Theme'), { target: { value: 'dark' } });
    await tick();
    expect(document.documentElement.style.colorScheme).toBe('dark');
    await fireEvent.click(screen.getByText('Cancel'));
    await tick();
    expect(st.prefs.show_hidden).toBe(false);
    expect(st.theme).toBe('dark');
    expect(localStorage.getItem('theme')).toBe('dark');
    expect(b.calls.map((c) => c[0])).not.toContain('save_prefs');
  });

  it('the stored theme applies at start', async () => {
    localStorage.setItem('theme', 'light');
    await start();
    expect(document.documentElement.style.colorScheme).toBe('light');
  });
});

describe('notes bar', () => {
  it('a fresh install offers no notes and remembers the running version', async () => {
    localStorage.removeItem('notes-seen');
    const { st } = await start();
    expect(st.notesBar).toBe(false);
    expect(screen.queryByText(/Varnel was updated to/)).toBe(null);
    expect(localStorage.getItem('notes-seen')).toBe('0.5.1');
  });

  it('shows after an update and not again after Dismiss', async () => {
    localStorage.setItem('notes-seen', '0.5.0');
    const first = await start();
    expect(screen.getByText(/Varnel was updated to/).textContent).toBe('Varnel was updated to 0.5.1.');
    await fireEvent.click(screen.getByText('Dismiss'));
    await tick();
    expect(screen.queryByText(/Varnel was updated to/)).toBe(null);
    expect(localStorage.getItem('notes-seen')).toBe('0.5.1');
    first.unmount();
    await start();
    expect(screen.queryByText(/Varnel was updated to/)).toBe(null);
  });

  it("What's new? opens the notes of the running version", async () => {
    localStorage.setItem('notes-seen', '0.5.0');
    await start();
    await fireEvent.click(screen.getByText("What's new?"));
    await tick();
    const dlg = screen.getByRole('dialog', { name: "What's new in Varnel 0.5.1" });
    expect(dlg.querySelectorAll('li')).toHaveLength(2);
    expect(dlg.querySelector('li b')).toBeTruthy();
    expect(dlg.querySelector('li code')).toBeTruthy();
    await fireEvent.click(screen.getByText('OK'));
    await tick();
    expect(screen.queryByRole('dialog')).toBe(null);
  });

  it('no version: no bar and no "What\'s new" entry', async () => {
    localStorage.removeItem('notes-seen');
    const { st } = await start({ version: '' });
    expect(st.notesBar).toBe(false);
    await fireEvent.keyDown(window, { key: 'k', ctrlKey: true });
    await tick();
    expect(screen.queryByText("What's new")).toBe(null);
  });
});

describe('update bar', () => {
  async function offered({ notes = '- **Faster** — `sync` and *more*', version = '0.5.1', install } = {}) {
    vi.useFakeTimers();
    localStorage.setItem('notes-seen', '0.5.0');
    const b = fakeBridge({
      platform: 'mac',
      version,
      answers: { check_update: { version: '0.6.0', notes }, install_update: install ?? (() => Promise.reject('already up to date')) },
    });
    const r = render(MainView, { bridge: b });
    await vi.advanceTimersByTimeAsync(4000);
    await settle();
    return { b, ...r };
  }

  it('wins over the notes bar; Later brings the notes bar back', async () => {
    await offered();
    expect(screen.getByRole('status').textContent).toContain('Varnel 0.6.0 is available (you have 0.5.1).');
    expect(screen.queryByText(/Varnel was updated to/)).toBe(null);
    await fireEvent.click(screen.getByText('Later'));
    await tick();
    expect(screen.getByText(/Varnel was updated to/)).toBeTruthy();
  });

  it('shows the offered notes as text, with their inline pieces', async () => {
    await offered({ notes: '- **<img src=x onerror=alert(1)>** — `a` and *b*' });
    await fireEvent.click(screen.getByText("What's new?"));
    await tick();
    const li = screen.getByRole('dialog', { name: "What's new in Varnel 0.6.0" }).querySelector('li');
    expect(li.querySelector('img')).toBe(null);
    expect(li.querySelector('b').textContent).toBe('<img src=x onerror=alert(1)>');
    expect(li.textContent).toBe('<img src=x onerror=alert(1)> — a and b');
    expect(localStorage.getItem('notes-seen')).toBe('0.5.0');
  });

  it('notes without a bullet offer no What\'s new?; no version drops "(you have …)"', async () => {
    await offered({ notes: 'Just prose.', version: '' });
    expect(screen.getByRole('status').textContent).toContain('Varnel 0.6.0 is available.');
    expect(screen.queryByText("What's new?")).toBe(null);
  });

  it('Install & restart is busy, then shows the refusal and is usable again', async () => {
    let reject;
    await offered({ install: () => new Promise((_, r) => (reject = r)) });
    await fireEvent.click(screen.getByText('Install & restart'));
    await tick();
    expect(screen.getByText('Downloading…').disabled).toBe(true);
    expect(screen.getByText('Later').disabled).toBe(true);
    reject('The signature verification failed');
    await settle();
    expect(screen.getByText('Update failed: The signature verification failed')).toBeTruthy();
    expect(screen.getByText('Install & restart').disabled).toBe(false);
  });
});
