import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';
import { render, fireEvent, screen, waitFor, within } from '@testing-library/svelte';
import { tick } from 'svelte';
import MainView from '../src/views/MainView.svelte';
import { flushFrames } from '../src/lib/frames.js';
import Modal from '../src/components/Modal.svelte';
import * as real from '../src/lib/bridge.js';

const dir = (name) => ({ name, is_dir: true, is_symlink: false, size: 0, mtime: null });
const file = (name) => ({ name, is_dir: false, is_symlink: false, size: 1, mtime: null });

// A bridge over an in-memory backend; events are fired by the test.
function fakeBridge({ platform = 'linux', folders = {}, answers = {} } = {}) {
  const calls = [];
  const listeners = new Map();
  const answer = (name, args) => {
    if (name in answers) {
      const a = answers[name];
      return typeof a === 'function' ? a(args) : a;
    }
    switch (name) {
      case 'home_local':
        return '/home/u';
      case 'list_local':
      case 'list_remote':
        if (!(args.path in folders)) throw 'No such file or directory (os error 2)';
        return folders[args.path];
      case 'load_prefs':
        return { show_hidden: false, max_parallel: 4, show_owner_group: false };
      default:
        return null;
    }
  };
  return {
    ...real.createBridge({}),
    platform,
    calls,
    titles: [],
    callCommand: vi.fn(async (name, args) => {
      calls.push([name, args]);
      return answer(name, args ?? {});
    }),
    onEvent: async (name, fn) => {
      listeners.set(name, fn);
      return () => listeners.delete(name);
    },
    fire: (name, payload) => listeners.get(name)?.(payload),
    listening: () => [...listeners.keys()],
    appVersion: async () => '0.5.1',
    setWindowTitle(t) {
      this.titles.push(t);
    },
    copyText: vi.fn(async () => true),
    logToBackend: vi.fn(),
  };
}

// What waits for the next frame is drawn at once.
const settle = async () => {
  for (let i = 0; i < 5; i++) {
    flushFrames();
    await Promise.resolve();
    await tick();
  }
};

beforeEach(() => localStorage.clear());
afterEach(() => vi.useRealTimers());

describe('start-up', () => {
  it('loads prefs, lists and watches the home folder, and subscribes', async () => {
    const b = fakeBridge({ folders: { '/home/u': [dir('docs'), file('a.txt')] } });
    const { container } = render(MainView, { bridge: b });
    await settle();
    expect(b.calls.map(([n]) => n)).toEqual([
      'transfer_run',
      'list_sites',
      'list_sites',
      'load_prefs',
      'home_local',
      'set_speed_limit',
      'set_unfinished_transfers',
      'set_max_parallel',
      'list_local',
      'take_pending_urls',
      'watch_local',
    ]);
    expect(b.calls).toContainEqual(['set_max_parallel', { n: 4 }]);
    expect(b.calls).toContainEqual(['watch_local', { path: '/home/u' }]);
    expect(b.listening()).toEqual(expect.arrayContaining(['backend-error', 'local-changed', 'open-url']));
    expect([...container.querySelectorAll('tr[data-name]')].map((r) => r.dataset.name)).toEqual(['docs', 'a.txt']);
    expect(b.titles.at(-1)).toBe('Varnel');
    expect(screen.getByTitle('Varnel 0.5.1')).toBeTruthy();
  });

  it('the local pane shows the home folder loading from the first frame, then its entries', async () => {
    let answer;
    const b = fakeBridge({ answers: { list_local: () => new Promise((r) => (answer = r)) } });
    b.startHome = () => '/home/u';
    const { container } = render(MainView, { bridge: b });
    const pane = () => container.querySelector('.pane[data-kind=local]');
    const crumbs = () => [...pane().querySelectorAll('.crumb')].map((c) => c.textContent.trim());
    expect(crumbs()).toEqual(['/', 'home', 'u']);
    expect(pane().querySelector('tr.empty').textContent).toBe('Loading…');
    expect(pane().querySelector('.footer').textContent).toBe('');
    await settle();
    expect(pane().querySelector('tr.empty').textContent).toBe('Loading…');
    answer([file('a.txt')]);
    await settle();
    expect(crumbs()).toEqual(['/', 'home', 'u']);
    expect(pane().querySelector('tr.empty')).toBeNull();
    expect(pane().querySelector('.footer').textContent).toBe('1 item');
  });

  it('a home folder that cannot be listed ends the loading state', async () => {
    const b = fakeBridge();
    b.startHome = () => '/home/u';
    const { container } = render(MainView, { bridge: b });
    await settle();
    expect(container.querySelector('.pane[data-kind=local] tr.empty').textContent).toBe('Empty folder');
    expect(container.querySelector('.statusbar .status').textContent).toContain('Local: ');
  });

  it.each([
    ['linux', 0],
    ['mac', 1],
    ['windows', 1],
  ])('update check on %s: %i call(s) after 4 s', async (platform, n) => {
    vi.useFakeTimers();
    const b = fakeBridge({ platform });
    render(MainView, { bridge: b });
    await vi.advanceTimersByTimeAsync(3999);
    expect(b.calls.filter(([c]) => c === 'check_update')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(b.calls.filter(([c]) => c === 'check_update')).toHaveLength(n);
  });

  it('ends its subscriptions when destroyed', async () => {
    const b = fakeBridge();
    const { unmount } = render(MainView, { bridge: b });
    await settle();
    unmount();
    expect(b.listening()).toEqual([]);
  });
});

describe('without a session', () => {
  it('shows the placeholder, no menus, and only the local actions', async () => {
    const b = fakeBridge({ folders: { '/home/u': [file('a')] } });
    render(MainView, { bridge: b });
    await settle();
    expect(screen.getByText('Not connected.')).toBeTruthy();
    expect(screen.queryByText('Sync ▾')).toBe(null);
    expect(screen.queryByText('Tools ▾')).toBe(null);
    const fk = (label) => screen.getByText(label, { selector: '.fkeys button, .fkeys button *' }).closest('button');
    for (const l of ['Copy', 'Move', 'Edit']) expect(fk(l).disabled).toBe(true);
    expect(fk('New folder').disabled).toBe(false);
    expect(screen.getByText('Not connected', { selector: '.status' })).toBeTruthy();
  });
});

describe('error bar', () => {
  it('shows the last backend error, "unknown error" without a message, and dismisses', async () => {
    const b = fakeBridge();
    render(MainView, { bridge: b });
    await settle();
    b.fire('backend-error', { message: 'first' });
    b.fire('backend-error', {});
    await tick();
    expect(screen.getByRole('alert').textContent).toContain('Something went wrong inside Varnel: unknown error');
    await fireEvent.click(within(screen.getByRole('alert')).getByText('Dismiss'));
    expect(screen.queryByRole('alert')).toBe(null);
  });
});

describe('navigation', () => {
  const folders = {
    '/home/u': [dir('docs'), file('a.txt')],
    '/home/u/docs': [file('report.pdf'), file('readme.md'), file('data.csv')],
    '/home': [dir('u')],
  };

  it('double click opens a folder; back and forward return', async () => {
    const b = fakeBridge({ folders });
    const { container } = render(MainView, { bridge: b });
    await settle();
    await fireEvent.dblClick(container.querySelector('tr[data-name="docs"]'));
    await settle();
    expect(b.calls).toContainEqual(['list_local', { path: '/home/u/docs' }]);
    expect(b.calls).toContainEqual(['watch_local', { path: '/home/u/docs' }]);
    const crumbs = () => [...container.querySelectorAll('.crumb')].map((c) => c.textContent);
    expect(crumbs()).toEqual(['/', 'home', 'u', 'docs']);
    await fireEvent.click(screen.getByTitle('Back'));
    await settle();
    expect(container.querySelector('tr[data-name="docs"]')).toBeTruthy();
    await fireEvent.click(screen.getByTitle('Forward'));
    await settle();
    expect(container.querySelector('tr[data-name="report.pdf"]')).toBeTruthy();
  });

  it('a failing folder shows "Local: " and the error', async () => {
    const b = fakeBridge({ folders });
    const { component } = render(MainView, { bridge: b });
    await settle();
    await fireEvent.click(screen.getByTitle('Home'));
    const { st } = component.frame();
    await import('../src/lib/nav.js').then((nav) => nav.loadLocal(st, b, '/nope'));
    await tick();
    expect(screen.getByText('Local: No such file or directory (os error 2)')).toBeTruthy();
  });

  it('keys select rows: type-ahead, arrows, select all and Ctrl+L', async () => {
    const b = fakeBridge({ folders: { '/home/u': folders['/home/u/docs'] } });
    const { container, component } = render(MainView, { bridge: b });
    await settle();
    const { st } = component.frame();
    st.dialogs.connect = false;
    await tick();
    await fireEvent.keyDown(window, { key: 'r' });
    await fireEvent.keyDown(window, { key: 'e' });
    await fireEvent.keyDown(window, { key: 'p' });
    expect(st.local.sel).toEqual(['report.pdf']);
    await fireEvent.keyDown(window, { key: 'ArrowUp', shiftKey: true });
    expect(st.local.sel).toEqual(['readme.md', 'report.pdf']);
    await tick();
    expect(container.querySelectorAll('tr.sel')).toHaveLength(2);
    await fireEvent.keyDown(window, { key: 'a', ctrlKey: true });
    expect(st.local.sel).toEqual(['data.csv', 'readme.md', 'report.pdf']);
    expect(screen.getByText('3 of 3 selected · 3 B')).toBeTruthy();
    await fireEvent.keyDown(window, { key: 'l', metaKey: true });
    await settle();
    expect(container.querySelector('.path-input')).toBeTruthy();
  });

  it('select by mask through its dialog, remembering the mask', async () => {
    const b = fakeBridge({ folders: { '/home/u': [file('a.log'), file('b.LOG'), file('c.txt')] } });
    const { component } = render(MainView, { bridge: b });
    await settle();
    component.frame().st.dialogs.connect = false;
    await tick();
    await fireEvent.keyDown(window, { key: '+' });
    await tick();
    expect(screen.getByText('Select by mask')).toBeTruthy();
    const input = screen.getByPlaceholderText('*.log');
    expect(input.value).toBe('*');
    await fireEvent.input(input, { target: { value: '*.log' } });
    await fireEvent.click(screen.getByText('Select'));
    await tick();
    expect(component.frame().st.local.sel).toEqual(['a.log', 'b.LOG']);
    await fireEvent.keyDown(window, { key: '-' });
    await tick();
    expect(screen.getByPlaceholderText('*.log').value).toBe('*.log');
  });

  it('reloads on "local-changed" for the shown folder', async () => {
    const f = { '/home/u': [file('a')] };
    const b = fakeBridge({ folders: f });
    const { container } = render(MainView, { bridge: b });
    await settle();
    f['/home/u'] = [file('a'), file('new')];
    b.fire('local-changed', { path: '/elsewhere' });
    await settle();
    expect(container.querySelector('tr[data-name="new"]')).toBe(null);
    b.fire('local-changed', { path: '/home/u' });
    await waitFor(() => expect(container.querySelector('tr[data-name="new"]')).toBeTruthy());
  });
});

describe('top bar', () => {
  it('the Hidden switch flips show_hidden and saves the whole record', async () => {
    const b = fakeBridge({ folders: { '/home/u': [file('.env'), file('a')] } });
    const { container } = render(MainView, { bridge: b });
    await settle();
    expect(container.querySelector('tr[data-name=".env"]')).toBe(null);
    await fireEvent.click(screen.getByText('Hidden'));
    await settle();
    expect(container.querySelector('tr[data-name=".env"]')).toBeTruthy();
    const save = b.calls.find(([n]) => n === 'save_prefs');
    expect(save[1].prefs).toMatchObject({ show_hidden: true, max_parallel: 4, confirm_delete: true });
  });

  it('Sync and Tools menus toggle and replace each other while connected', async () => {
    const b = fakeBridge();
    const { component } = render(MainView, { bridge: b });
    await settle();
    const { st } = component.frame();
    st.tabs = [{ id: 1, label: 'prod', where: 'u@prod:22', proto: 'sftp', color: 'green' }];
    st.activeSession = 1;
    await tick();
    expect(b.titles.at(-1)).toBe('prod — Varnel');
    expect(screen.getByText('u@prod:22', { selector: '.host' }).style.getPropertyValue('--site')).toBe('#30a46c');
    await fireEvent.click(screen.getByText('Sync ▾'));
    expect(screen.getByText('Synchronize…')).toBeTruthy();
    // no tooltip over the open menu
    expect(screen.getByText('Sync ▾').hasAttribute('title')).toBe(false);
    await fireEvent.click(screen.getByText('Sync ▾'));
    expect(screen.queryByText('Synchronize…')).toBe(null);
    expect(screen.getByText('Sync ▾').title).toBe('Synchronize, compare, synchronized browsing');
    await fireEvent.click(screen.getByText('Sync ▾'));
    await fireEvent.click(screen.getByText('Tools ▾'));
    expect(screen.queryByText('Synchronize…')).toBe(null);
    expect(screen.getByText('Open in Terminal')).toBeTruthy();
    await fireEvent.click(screen.getByText('Transfers window ⤢'));
    expect(b.calls.at(-1)).toEqual(['open_transfers_window', undefined]);
    expect(screen.queryByText('Transfer history…')).toBe(null);
  });

  it('the shortcuts dialog copies diagnostics and closes on Escape', async () => {
    const b = fakeBridge({ answers: { diagnostics: 'Varnel 0.5.1\n...' } });
    render(MainView, { bridge: b });
    await settle();
    await fireEvent.click(screen.getByTitle('Keyboard shortcuts'));
    expect(screen.getByText('Jump to a row by name')).toBeTruthy();
    expect(screen.getByText('Varnel 0.5.1')).toBeTruthy();
    await fireEvent.click(screen.getByText('Copy diagnostics'));
    await settle();
    expect(b.copyText).toHaveBeenCalledWith('Varnel 0.5.1\n...');
    expect(screen.getByText('Diagnostics copied — paste them into your bug report')).toBeTruthy();
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByText('Jump to a row by name')).toBe(null);
  });
});

describe('session tabs in the window', () => {
  it('shows the remote pane per tab, switches by the strip and drops a late listing', async () => {
    let release;
    const b = fakeBridge({
      folders: { '/home/u': [] },
      answers: {
        list_remote: (args) =>
          args.path === '/slow' ? new Promise((r) => (release = () => r([file('late')]))) : [file('x')],
      },
    });
    const { container, component } = render(MainView, { bridge: b });
    await settle();
    const { st } = component.frame();
    const nav = await import('../src/lib/nav.js');
    st.tabs = [
      { id: 1, label: 'one', where: 'u@one' },
      { id: 2, label: 'two', where: 'u@two', color: 'red' },
    ];
    st.activeSession = 1;
    nav.restoreRemoteState(st, nav.remoteStateOfConnection('/srv1', [file('readme'), dir('www')]));
    await tick();
    const remoteRows = () => [...container.querySelectorAll('.pane[data-kind=remote] tr[data-name]')].map((r) => r.dataset.name);
    expect(remoteRows()).toEqual(['www', 'readme']);
    expect(screen.getByText('Rights')).toBeTruthy();
    const slow = nav.loadRemote(st, b, '/slow');
    await tick();
    expect(container.querySelector('.pane[data-kind=remote] .rows').classList.contains('busy')).toBe(true);
    await fireEvent.click(screen.getByText('two'));
    nav.restoreRemoteState(st, nav.remoteStateOfConnection('/srv2', [file('b')]));
    await tick();
    expect(container.querySelector('.pane[data-kind=remote]').style.getPropertyValue('--site')).toBe('#e5484d');
    release();
    await slow;
    await tick();
    expect(remoteRows()).toEqual(['b']);
    expect(container.querySelector('.pane[data-kind=remote] .rows').classList.contains('busy')).toBe(false);
    await fireEvent.click(screen.getByText('one'));
    await tick();
    expect(remoteRows()).toEqual(['www', 'readme']);
    // F4 only for a file selected in the focused remote pane
    await fireEvent.pointerDown(container.querySelector('.pane[data-kind=remote]'));
    await fireEvent.click(container.querySelector('.pane[data-kind=remote] tr[data-name=readme]'));
    await tick();
    const f4 = screen.getByText('Edit', { selector: '.fkeys button, .fkeys button *' }).closest('button');
    expect(f4.disabled).toBe(false);
  });
});

describe('Modal', () => {
  it('one Escape closes every open dialog; clicks inside do not close', async () => {
    const a = vi.fn();
    const c = vi.fn();
    render(Modal, { title: 'A', onClose: a });
    render(Modal, { title: 'B', z: 60, onClose: c });
    await fireEvent.click(screen.getByText('B'));
    expect(c).not.toHaveBeenCalled();
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect([a.mock.calls.length, c.mock.calls.length]).toEqual([1, 1]);
  });
});
