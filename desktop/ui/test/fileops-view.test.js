import { describe, it, expect, vi, beforeEach } from 'vitest';
import { render, fireEvent, screen, waitFor } from '@testing-library/svelte';
import { tick } from 'svelte';
import MainView from '../src/views/MainView.svelte';
import * as real from '../src/lib/bridge.js';

const dir = (name, extra = {}) => ({ name, is_dir: true, is_symlink: false, size: 0, mtime: null, ...extra });
const file = (name, size = 1, extra = {}) => ({ name, is_dir: false, is_symlink: false, size, mtime: 1700000000, ...extra });

function fakeBridge({ folders = {}, answers = {} } = {}) {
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
        return { show_hidden: false, max_parallel: 2 };
      default:
        return null;
    }
  };
  return {
    ...real.createBridge({}),
    platform: 'linux',
    calls,
    callCommand: vi.fn(async (name, args) => {
      calls.push([name, args]);
      return answer(name, args ?? {});
    }),
    onEvent: async (name, fn) => {
      listeners.set(name, fn);
      return () => listeners.delete(name);
    },
    fire: (name, payload) => listeners.get(name)?.(payload),
    appVersion: async () => '0.5.1',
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

beforeEach(() => localStorage.clear());

// The window with the local home listed and a connected tab showing /srv.
async function connected({ proto = 'sftp', remote = [], local = [], answers = {} } = {}) {
  const b = fakeBridge({ folders: { '/home/u': local, '/srv': remote }, answers });
  const view = render(MainView, { bridge: b });
  await settle();
  const { st, ops } = view.component.frame();
  st.tabs = [{ id: 1, label: 'prod', where: 'u@prod', proto, host: 'prod', port: 22, user: 'u', color: '' }];
  st.activeSession = 1;
  st.remote.listing = { path: '/srv', entries: remote };
  st.dialogs.connect = false;
  await settle();
  return { b, st, ops, ...view };
}

const row = (c, kind, name) => c.querySelector(`.pane[data-kind=${kind}] tr[data-name="${name}"]`);
const menuLabels = () => [...document.querySelectorAll('[role=menuitem]')].map((b) => b.textContent.trim());
const dialog = () => document.querySelector('[role=dialog]');

describe('row menus in the window', () => {
  it('shows the conditional items of a remote folder on an FTP tab', async () => {
    const { container } = await connected({ proto: 'ftp', remote: [dir('www'), file('a.tar.gz')] });
    await fireEvent.contextMenu(row(container, 'remote', 'www'), { clientX: 10, clientY: 20 });
    const items = menuLabels();
    expect(items).toContain('Calculate size');
    expect(items).not.toContain('Compress…');
    expect(items).not.toContain('Extract to a new folder');
    expect(items).not.toContain('View (F3)');
    expect(items).not.toContain('Checksum (SHA-256)');
  });

  it('offers extraction for an archive on an SFTP tab and opens rename from the menu', async () => {
    const { container, b, st } = await connected({ remote: [file('file.tar.gz'), file('.zip')] });
    st.prefs.show_hidden = true;
    await settle();
    await fireEvent.contextMenu(row(container, 'remote', 'file.tar.gz'));
    expect(menuLabels()).toContain('Extract to a new folder');
    await fireEvent.click(screen.getByText('Rename… (F2)'));
    await settle();
    expect(dialog().getAttribute('aria-label')).toBe('Rename');
    const input = dialog().querySelector('input');
    expect(input.value).toBe('file.tar.gz');
    await fireEvent.input(input, { target: { value: 'new.tar.gz' } });
    await fireEvent.submit(input.form);
    await settle();
    expect(b.calls).toContainEqual(['remote_rename', { sessionId: 1, from: '/srv/file.tar.gz', to: '/srv/new.tar.gz' }]);
    expect(dialog()).toBe(null);

    await fireEvent.contextMenu(row(container, 'remote', '.zip'));
    expect(menuLabels()).not.toContain('Extract to a new folder');
  });
});

describe('dialogs in the window', () => {
  it('applies octal permissions from the properties dialog, and the pane shows the new mode', async () => {
    // The server's listing follows the change, as a real one does.
    let perms = 'rwxr-x---';
    const { b, ops, st, container } = await connected({
      remote: [dir('d', { perms })],
      answers: {
        remote_chmod: () => ((perms = 'rwx------'), null),
        list_remote: () => [dir('d', { perms })],
      },
    });
    ops.properties('remote', st.remote.listing.entries[0]);
    await settle();
    const field = dialog().querySelector('input.mode');
    expect(field.value).toBe('750');
    expect(dialog().textContent).toContain('Folder');
    expect(dialog().textContent).toContain('—');
    await fireEvent.input(field, { target: { value: '700' } });
    await fireEvent.click(screen.getByText('Apply'));
    await settle();
    expect(b.calls).toContainEqual(['remote_chmod', { sessionId: 1, path: '/srv/d', mode: 448 }]);
    expect(dialog()).toBe(null);
    expect(row(container, 'remote', 'd').textContent).toContain('rwx------');
  });

  it.each([
    ['Delete', false, 'Move 2 items to the trash?', 'Move to Trash', 'local_trash'],
    ['Shift+Delete', true, 'Permanently delete 2 items?', 'Delete permanently', 'local_delete'],
  ])('%s asks first and the window keys rest while it is open', async (_, shiftKey, question, button, command) => {
    const { container, b, st } = await connected({ local: [dir('d'), file('a')] });
    st.local.sel = ['d', 'a'];
    await settle();
    await fireEvent.keyDown(window, { key: 'Delete', shiftKey });
    await settle();
    expect(dialog().textContent).toContain(question);
    await fireEvent.keyDown(window, { key: 'ArrowDown' });
    expect(st.local.sel).toEqual(['d', 'a']);
    const confirm = dialog().querySelector('button.danger');
    expect(confirm.textContent).toBe(button);
    await fireEvent.click(confirm);
    await settle();
    expect(b.calls.filter(([n]) => n === 'local_trash' || n === 'local_delete').map(([n, a]) => [n, a.path])).toEqual([
      [command, '/home/u/d'],
      [command, '/home/u/a'],
    ]);
    expect(container).toBeTruthy();
  });

  it('steps through three pictures with the buttons and arrow keys', async () => {
    const { st, b } = await connected({
      remote: [file('a.png'), file('b.png', 2048), file('c.gif')],
      answers: { remote_read_image: 'AAAA' },
    });
    st.focused = 'remote';
    st.remote.sel = ['b.png'];
    await settle();
    await fireEvent.keyDown(window, { key: 'F3' });
    await settle();
    expect(dialog().getAttribute('aria-label')).toBe('b.png');
    expect(dialog().querySelector('.info').textContent).toBe('2.0 KB · 2 of 3');
    expect(screen.getByTitle('Previous picture (←)').disabled).toBe(false);
    expect(screen.getByTitle('Next picture (→)').disabled).toBe(false);
    expect(dialog().querySelector('img').getAttribute('src')).toBe('data:image/png;base64,AAAA');
    await fireEvent.keyDown(window, { key: 'ArrowRight' });
    await settle();
    expect(dialog().getAttribute('aria-label')).toBe('c.gif');
    expect(screen.getByTitle('Next picture (→)').disabled).toBe(true);
    expect(b.calls.at(-1)).toEqual(['remote_read_image', { sessionId: 1, path: '/srv/c.gif' }]);
    await fireEvent.click(dialog().querySelector('img'));
    expect(dialog().querySelector('img').title).toBe('Click to fit the window');
  });

  it('shows the drag label and marks the page while a drag is active', async () => {
    const { container, st } = await connected({ local: [file('a'), file('b')] });
    await fireEvent.pointerDown(row(container, 'local', 'a'), { button: 0, clientX: 50, clientY: 50 });
    await fireEvent.pointerMove(window, { clientX: 53, clientY: 50 });
    expect(document.querySelector('.drag-label')).toBe(null);
    await fireEvent.pointerMove(window, { clientX: 60, clientY: 50 });
    await settle();
    expect(document.querySelector('.drag-label').textContent).toBe('a');
    expect(document.documentElement.classList.contains('varnel-dragging')).toBe(true);
    await fireEvent.pointerUp(window, { clientX: 60, clientY: 50 });
    await settle();
    expect(document.querySelector('.drag-label')).toBe(null);
    expect(document.documentElement.classList.contains('varnel-dragging')).toBe(false);
    expect(st.fo.drag).toBe(null);
  });

  it('reports "edit" events in the status text', async () => {
    const { b, container } = await connected();
    b.fire('edit', { name: 'n.txt', ok: false, message: 'io error: gone' });
    await settle();
    expect(container.ownerDocument.querySelector('.status').textContent).toBe('Edit upload failed (n.txt): io error: gone');
  });
});

describe('console and host keys in the window', () => {
  it('runs commands and templates; reopening empties the output and keeps the templates', async () => {
    const { st, b } = await connected({
      remote: [file('a b'), file("it's")],
      answers: { remote_exec: ({ cmd }) => ({ exit_code: cmd === 'false' ? 3 : 0, stdout: `ran ${cmd}`, stderr: '' }) },
    });
    st.remote.sel = ['a b', "it's"];
    st.dialogs.console = true;
    await settle();
    expect(dialog().getAttribute('aria-label')).toBe('Remote console');
    expect(dialog().textContent).toContain('Run a command on the server. Selected remote items fill {}.');
    const line = dialog().querySelector('input.cmdline');
    expect(document.activeElement).toBe(line);
    await fireEvent.input(line, { target: { value: ' false ' } });
    await fireEvent.submit(line.form);
    expect(line.value).toBe('');
    await settle();
    expect(dialog().querySelector('.cmd').textContent).toBe('$ false');
    expect(dialog().querySelector('.code').textContent).toBe('exit 3');

    await fireEvent.click(screen.getByText('Edit ⚙'));
    const [label, template] = dialog().querySelectorAll('form.add input');
    await fireEvent.input(label, { target: { value: 'Size' } });
    await fireEvent.input(template, { target: { value: 'du -sh {}' } });
    await fireEvent.click(screen.getByText('Add'));
    await fireEvent.click(screen.getByText('Done'));
    await fireEvent.click(dialog().querySelector('.tpl-run'));
    await settle();
    expect(b.calls.filter(([n]) => n === 'remote_exec').at(-1)[1]).toMatchObject({
      cmd: 'du -sh {}',
      names: ['a b', "it's"],
    });
    expect(dialog().querySelectorAll('.cmd')[1].textContent).toBe("$ du -sh 'a b' 'it'\\''s'");

    st.dialogs.console = false;
    await settle();
    st.dialogs.console = true;
    await settle();
    expect(dialog().querySelectorAll('.run')).toHaveLength(0);
    expect(dialog().querySelector('.tpl-run').title).toBe('du -sh {}');
  });

  it('lists trusted hosts and forgets one', async () => {
    let list = [
      { host: 'h', key_type: 'ssh-ed25519' },
      { host: 'h', key_type: 'ecdsa-sha2-nistp256' },
    ];
    const { st } = await connected({
      answers: {
        known_hosts_list: () => list,
        known_hosts_remove: () => {
          list = [];
          return 2;
        },
      },
    });
    st.dialogs.hosts = true;
    await settle();
    expect(dialog().querySelectorAll('.host-line')).toHaveLength(2);
    await fireEvent.click(dialog().querySelector('button.danger'));
    await settle();
    expect(dialog().textContent).toContain('Removed 2 entries for h');
    expect(dialog().textContent).toContain('No trusted hosts yet.');
  });

  it('finds remote files and opens the folder of a hit', async () => {
    const hits = Array.from({ length: 3 }, (_, i) => ({ path: `/srv/logs/f${i}.log`, name: `f${i}.log`, is_dir: false }));
    const { st, b } = await connected({ answers: { find_remote: hits, list_remote: [] } });
    st.dialogs.find = true;
    await settle();
    const mask = dialog().querySelector('input.mask');
    expect(mask.value).toBe('*');
    await fireEvent.submit(mask.form);
    await settle();
    expect(dialog().querySelector('.summary').textContent).toBe('3 matches');
    await fireEvent.click(dialog().querySelector('.hit button'));
    await settle();
    expect(st.dialogs.find).toBe(false);
    expect(b.calls.at(-1)).toEqual(['list_remote', { sessionId: 1, path: '/srv/logs' }]);
  });
});
