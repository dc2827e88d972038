import { describe, it, expect, vi } from 'vitest';
import * as fo from '../src/lib/fileops.js';
import * as drag from '../src/lib/drag.js';
import { newSide } from '../src/lib/nav.js';

const dir = (name, extra = {}) => ({ name, is_dir: true, is_symlink: false, size: 0, mtime: null, ...extra });
const file = (name, size = 1, extra = {}) => ({ name, is_dir: false, is_symlink: false, size, mtime: null, ...extra });

function side(path, entries, selNames = []) {
  const s = newSide();
  s.listing = { path, entries };
  s.visible = entries.map((e) => e.name);
  s.sel = [...selNames];
  return s;
}

// A window state and a bridge whose commands answer from `answers`.
function setup({ local = [], remote = [], localPath = '/home/u', remotePath = '/srv', answers = {}, tab, prefs = {} } = {}) {
  const st = {
    status: '',
    activeSession: tab === null ? null : 7,
    prefs: { confirm_delete: true, ...prefs },
    local: side(localPath, local),
    remote: side(remotePath, remote),
    remoteBusy: null,
    dialogs: {},
    menu: null,
  };
  const calls = [];
  const bridge = {
    platform: 'linux',
    callCommand: vi.fn(async (name, args) => {
      calls.push([name, args]);
      if (name in answers) {
        const a = answers[name];
        return typeof a === 'function' ? a(args) : a;
      }
      if (name === 'list_local') return st.local.listing.entries;
      if (name === 'list_remote') return st.remote.listing.entries;
      return null;
    }),
    copyText: vi.fn(async () => true),
  };
  const t = tab === null ? null : { label: 'srv', proto: 'sftp', host: 'h.example', port: 22, user: 'ann', ...(tab ?? {}) };
  const startTransfer = vi.fn();
  const { ctx } = fo.createFileOps({ st, bridge, tab: () => t, startTransfer });
  return { st, bridge, calls, ctx, startTransfer, names: () => calls.map(([n]) => n) };
}

const fail = (text) => () => {
  throw text;
};

describe('row menu conditions', () => {
  const labels = (o) => fo.rowMenuItems(o).map((i) => i.label);
  it.each([
    [
      'remote file on sftp',
      { kind: 'remote', entry: file('a.txt'), proto: 'sftp' },
      ['← Download', 'View (F3)', 'Edit (F4)', 'Rename… (F2)', 'Duplicate…', 'Checksum (SHA-256)', 'Compress…', 'Delete…', 'New folder…', 'Copy path', 'Copy URL', 'Properties…'],
    ],
    [
      'remote archive on sftp',
      { kind: 'remote', entry: file('x.tar.gz'), proto: 'sftp', count: 3 },
      ['← Download', 'View (F3)', 'Edit (F4)', 'Rename… (F2)', 'Duplicate…', 'Checksum (SHA-256)', 'Compress…', 'Extract to a new folder', 'Delete (3)…', 'New folder…', 'Copy path', 'Copy URL', 'Properties…'],
    ],
    [
      'remote folder on ftp',
      { kind: 'remote', entry: dir('d'), proto: 'ftp' },
      ['← Download', 'Rename… (F2)', 'Calculate size', 'Delete…', 'New folder…', 'Copy path', 'Copy URL', 'Properties…'],
    ],
    [
      'remote archive on s3',
      { kind: 'remote', entry: file('a.zip'), proto: 's3' },
      ['← Download', 'View (F3)', 'Edit (F4)', 'Rename… (F2)', 'Duplicate…', 'Checksum (SHA-256)', 'Delete…', 'New folder…', 'Copy path', 'Copy URL', 'Properties…'],
    ],
    [
      'local file on linux',
      { kind: 'local', entry: file('a.zip'), proto: 'sftp', platform: 'linux' },
      ['Upload →', 'View (F3)', 'Rename… (F2)', 'Checksum (SHA-256)', 'Delete…', 'New folder…', 'Copy path', 'Open containing folder', 'Properties…'],
    ],
    [
      'local folder on mac',
      { kind: 'local', entry: dir('d'), platform: 'mac', count: 2 },
      ['Upload →', 'Rename… (F2)', 'Calculate size', 'Delete (2)…', 'New folder…', 'Copy path', 'Reveal in Finder', 'Properties…'],
    ],
  ])('%s', (_, o, expected) => {
    expect(labels(o)).toEqual(expected);
  });

  it('marks only delete as danger', () => {
    const items = fo.rowMenuItems({ kind: 'local', entry: file('a'), platform: 'windows' });
    expect(items.filter((i) => i.danger).map((i) => i.label)).toEqual(['Delete…']);
    expect(items.map((i) => i.label)).toContain('Show in Explorer');
  });
});

describe('archive suffixes and picture types', () => {
  it.each([
    ['file.tar.gz', '.tar.gz'],
    ['FILE.TGZ', '.tgz'],
    ['a.tar.bz2', '.tar.bz2'],
    ['a.tbz2', '.tbz2'],
    ['a.tar.xz', '.tar.xz'],
    ['a.txz', '.txz'],
    ['a.tar.zst', '.tar.zst'],
    ['a.tar', '.tar'],
    ['a.zip', '.zip'],
    ['.zip', null],
    ['.tar.gz', null],
    ['x.gz', null],
    ['zip', null],
    ['a.rar', null],
  ])('%s -> %s', (name, suffix) => {
    expect(fo.archiveSuffix(name)).toBe(suffix);
  });

  it.each([
    ['a.png', 'image/png'],
    ['a.JPG', 'image/jpeg'],
    ['a.jpeg', 'image/jpeg'],
    ['a.gif', 'image/gif'],
    ['a.webp', 'image/webp'],
    ['a.bmp', 'image/bmp'],
    ['a.svg', 'image/svg+xml'],
    ['a.ico', 'image/x-icon'],
    ['a.avif', 'image/avif'],
    ['a.png.txt', null],
    ['png', null],
    ['a.tiff', null],
  ])('%s -> %s', (name, type) => {
    expect(fo.pictureType(name)).toBe(type);
  });
});

describe('octal permissions', () => {
  it.each([
    ['drwxr-x---', '750'],
    ['-rw-r--r--', '644'],
    ['rwxrwxrwx', '777'],
    ['lrwx------', '700'],
    ['-rwsr-xr-t', '654'],
    ['---------', '000'],
    [undefined, '644'],
    ['', '644'],
    ['rwx', '644'],
    ['drwxr-x---x', '644'],
  ])('%s -> %s', (perms, octal) => {
    expect(fo.permsToOctal(perms)).toBe(octal);
  });

  it.each([
    ['750', 0o750],
    [' 0644 ', 0o644],
    ['4755', 0o4755],
    ['abc', null],
    ['', null],
    ['9', null],
    ['75x', 0o75],
  ])('field %j -> %s', (text, mode) => {
    expect(fo.parseMode(text)).toBe(mode);
  });
});

describe('texts', () => {
  it('builds addresses without escaping', () => {
    expect(fo.remoteUrl({ proto: 'sftp', user: 'ann', host: 'h', port: 2222 }, '/a b/c')).toBe('sftp://ann@h:2222/a b/c');
    expect(fo.remoteUrl({ proto: 's3', user: 'AKIA', host: '', port: 443 }, '/k')).toBe('s3://AKIA@:443/k');
    expect(fo.remoteUrl({ proto: 'ftp', user: '', host: 'h', port: 21 }, '/')).toBe('ftp://h:21/');
    expect(fo.remoteUrl(null, '/x')).toBe('');
  });

  it('summarises finds and finds the holding folder', () => {
    expect(fo.findSummary([])).toBe('No matches.');
    expect(fo.findSummary(null)).toBe('No matches.');
    expect(fo.findSummary([{}])).toBe('1 match');
    expect(fo.findSummary([{}, {}])).toBe('2 matches');
    expect(fo.findSummary(Array(1000).fill({}))).toBe('1000 matches (capped)');
    expect(fo.findSummary(Array(999).fill({}))).toBe('999 matches');
    expect(fo.holderDir('/a/b/c.log')).toBe('/a/b');
    expect(fo.holderDir('/c.log')).toBe('/');
    expect(fo.holderDir('c.log')).toBe('/');
  });

  it.each([
    [[file('a')], 'delete', { text: 'Delete “a”?', folders: false }],
    [[file('a'), dir('d')], 'delete', { text: 'Delete 2 items?', folders: true }],
    [[file('a'), dir('d')], 'trash', { text: 'Move 2 items to the trash?', folders: false, button: 'Move to Trash' }],
    [
      [dir('d')],
      'permanent',
      { text: 'Permanently delete “d”?', folders: true, note: 'This cannot be undone.', button: 'Delete permanently' },
    ],
    [
      [file('a')],
      'untrashable',
      {
        text: 'The trash is not available for “a”: no trash here',
        folders: false,
        note: 'Delete permanently instead? This cannot be undone.',
        button: 'Delete permanently',
      },
    ],
  ])('asks before deleting: %j as %s', (entries, mode, want) => {
    expect(fo.deletePrompt(entries, mode, 'no trash here')).toEqual(want);
  });

  it('fills the compress dialog', () => {
    expect(fo.compressDefaults([file('a.txt')], '/srv/www')).toEqual({ name: 'a.txt', line: 'a.txt → packed on the server, in /srv/www' });
    expect(fo.compressDefaults([file('a'), file('b')], '/srv/www/')).toEqual({ name: 'www', line: '2 items → packed on the server, in /srv/www/' });
    expect(fo.compressDefaults([file('a'), file('b')], '/').name).toBe('archive');
  });

  it('writes the picture info line', () => {
    const pic = { name: 'b.png', names: ['a.png', 'b.png', 'c.png'], size: 2048, natural: null };
    expect(fo.pictureInfo(pic)).toBe('2.0 KB · 2 of 3');
    expect(fo.pictureInfo({ ...pic, natural: { width: 640, height: 480 } })).toBe('640 × 480 px · 2.0 KB · 2 of 3');
    expect(fo.pictureInfo({ ...pic, names: ['b.png'] })).toBe('2.0 KB');
  });

  it('judges checksums', () => {
    const r = (hash, error = null) => ({ hash, error });
    expect(fo.checksumVerdict([r(null)])).toBe(null);
    expect(fo.checksumVerdict([r('aa')]).tip).toBe(true);
    expect(fo.checksumVerdict([r('aa'), r('aa')]).text).toBe('✓ Identical — both files have the same SHA-256.');
    expect(fo.checksumVerdict([r('aa'), r('bb')]).text).toBe('✕ Different — the files don\'t match.');
    expect(fo.checksumVerdict([r('aa'), r(null)])).toBe(null);
    expect(fo.checksumVerdict([r('aa'), r(null, 'io error: x')])).toBe(null);
    expect(fo.methodNote('server')).toBe(' · hashed on the server');
    expect(fo.methodNote('download')).toBe(' · downloaded and hashed here');
    expect(fo.methodNote('local')).toBe('');
  });
});

describe('context menus', () => {
  it('selects the row first and acts on the whole selection', async () => {
    const { st, ctx, calls } = setup({ remote: [file('a'), file('b'), file('c')] });
    st.remote.sel = ['b'];
    fo.rowContext(ctx, 'remote', st.remote.listing.entries[0], 0, { clientX: 5, clientY: 9 });
    expect(st.remote.sel).toEqual(['a']);
    expect(st.menu).toMatchObject({ x: 5, y: 9 });
    st.remote.sel = ['a', 'c'];
    fo.rowContext(ctx, 'remote', st.remote.listing.entries[2], 2, {});
    expect(st.remote.sel).toEqual(['a', 'c']);
    const del = st.menu.items.find((i) => i.id === 'delete');
    expect(del.label).toBe('Delete (2)…');
    st.prefs.confirm_delete = false;
    await del.action();
    expect(calls.filter(([n]) => n === 'remote_delete').map(([, a]) => a.path)).toEqual(['/srv/a', '/srv/c']);
  });

  it.each([
    ['a remote row', (ctx, st) => fo.rowContext(ctx, 'remote', st.remote.listing.entries[0], 0, {}), 'local', 'remote'],
    ['the remote rows area', (ctx) => fo.emptyContext(ctx, 'remote', {}), 'local', 'remote'],
    ['a local row', (ctx, st) => fo.rowContext(ctx, 'local', st.local.listing.entries[0], 0, {}), 'remote', 'local'],
  ])('a right-click on %s gives that pane the focus', (_, click, before, after) => {
    const { st, ctx } = setup({ local: [file('l')], remote: [file('r')] });
    st.focused = before;
    click(ctx, st);
    expect(st.focused).toBe(after);
  });

  it('keeps the opening right-click from the window, which would close the menu', () => {
    const { st, ctx } = setup({ local: [file('a')] });
    const ev = { clientX: 1, clientY: 2, stopPropagation: vi.fn() };
    fo.rowContext(ctx, 'local', st.local.listing.entries[0], 0, ev);
    fo.emptyContext(ctx, 'local', ev);
    expect(ev.stopPropagation).toHaveBeenCalledTimes(2);
  });

  it('offers refresh, new folder and select all on the empty area', () => {
    const { st, ctx } = setup({ local: [file('a'), file('b')] });
    fo.emptyContext(ctx, 'local', { clientX: 1, clientY: 2 });
    expect(st.menu.items.map((i) => i.label)).toEqual(['Refresh', 'New folder…', 'Select all']);
    st.menu.items[2].action();
    expect(st.local.sel).toEqual(['a', 'b']);
  });

  it('copies paths and addresses', async () => {
    const { st, ctx, bridge } = setup({ remote: [file('x y')], tab: { port: 2222 } });
    fo.rowContext(ctx, 'remote', st.remote.listing.entries[0], 0, {});
    await st.menu.items.find((i) => i.id === 'copyUrl').action();
    expect(bridge.copyText).toHaveBeenLastCalledWith('sftp://ann@h.example:2222/srv/x y');
    expect(st.status).toBe('Copied: sftp://ann@h.example:2222/srv/x y');
    bridge.copyText.mockResolvedValueOnce(false);
    await st.menu.items.find((i) => i.id === 'copyPath').action();
    expect(st.status).toBe('Copy failed');
  });

  it('reveals local files without showing failures', async () => {
    const { st, ctx, calls } = setup({ local: [file('a')], answers: { reveal_path: fail('nope (os error 2)') } });
    st.status = 'before';
    fo.rowContext(ctx, 'local', st.local.listing.entries[0], 0, {});
    await st.menu.items.find((i) => i.id === 'reveal').action();
    expect(calls).toContainEqual(['reveal_path', { path: '/home/u/a' }]);
    expect(st.status).toBe('before');
  });
});

describe('rename, new folder, delete', () => {
  it('renames a name that is not UTF-8 by its bytes and offers it readably', async () => {
    const raw = '\u0000FF\u0000FElatin.txt';
    const { st, ctx, calls } = setup({ remote: [file(raw)] });
    fo.rename(ctx, 'remote', st.remote.listing.entries[0]);
    expect(st.fo.rename.name).toBe('\uFFFD\uFFFDlatin.txt');
    expect(await fo.submitRename(ctx, '\uFFFD\uFFFDlatin.txt')).toBe(false);
    fo.rename(ctx, 'remote', st.remote.listing.entries[0]);
    expect(await fo.submitRename(ctx, 'latin.txt')).toBe(true);
    expect(calls).toContainEqual(['remote_rename', { sessionId: 7, from: `/srv/${raw}`, to: '/srv/latin.txt' }]);
    expect(fo.deletePrompt([file(raw)]).text).toBe('Delete “\uFFFD\uFFFDlatin.txt”?');
  });

  it('renames with trimmed names and reports failures', async () => {
    const { st, ctx, calls, names } = setup({ local: [file('a')] });
    fo.rename(ctx, 'local', st.local.listing.entries[0]);
    expect(await fo.submitRename(ctx, '  b ')).toBe(true);
    expect(calls).toContainEqual(['local_rename', { sessionId: 7, from: '/home/u/a', to: '/home/u/b' }]);
    expect(names().at(-1)).toBe('list_local');
    for (const same of ['a', '  ', '']) {
      fo.rename(ctx, 'local', st.local.listing.entries[0]);
      expect(await fo.submitRename(ctx, same)).toBe(false);
    }
    expect(names().filter((n) => n === 'local_rename')).toHaveLength(1);

    const r = setup({ remote: [file('a')], answers: { remote_rename: fail('Permission denied') } });
    fo.rename(r.ctx, 'remote', r.st.remote.listing.entries[0]);
    await fo.submitRename(r.ctx, 'c');
    expect(r.st.fo.rename).toBe(null);
    expect(r.st.status).toBe('Rename failed: Permission denied');
  });

  it.each([
    ['notes.txt', false, 5],
    ['archive.tar.gz', false, 7],
    ['photo.JPG', false, 5],
    ['.bashrc', false, 7],
    ['README', false, 6],
    ['v1.2.zip', false, 4],
    ['my.folder', true, 9],
  ])('a rename of %s (folder %s) selects the first %i characters', (name, isDir, n) => {
    expect(fo.stemLength(name, isDir)).toBe(n);
  });

  it('refuses a name that is taken, in the dialog, and selects the renamed row', async () => {
    // the listing after the rename holds the new name
    const { st, ctx, calls } = setup({
      remote: [file('a.txt'), file('b.txt')],
      answers: { list_remote: () => [file('c.txt'), file('b.txt')] },
    });
    fo.rename(ctx, 'remote', st.remote.listing.entries[0]);
    expect(await fo.submitRename(ctx, 'b.txt')).toBe(false);
    expect(st.fo.rename.error).toBe('“b.txt” already exists in this folder. Choose another name.');
    expect(calls.filter(([n]) => n === 'remote_rename')).toEqual([]);
    st.remote.sel = ['a.txt'];
    expect(await fo.submitRename(ctx, 'c.txt')).toBe(true);
    expect(st.fo.rename).toBe(null);
    expect(calls).toContainEqual(['remote_rename', { sessionId: 7, from: '/srv/a.txt', to: '/srv/c.txt' }]);
    expect(st.remote.sel).toEqual(['c.txt']);
  });

  it('creates folders', async () => {
    const { st, ctx, calls } = setup();
    fo.newFolder(ctx, 'remote');
    expect(st.fo.newFolder).toEqual({ pane: 'remote', name: '' });
    await fo.submitNewFolder(ctx, ' new ');
    expect(calls).toContainEqual(['remote_mkdir', { sessionId: 7, path: '/srv/new' }]);
    fo.newFolder(ctx, 'local');
    await fo.submitNewFolder(ctx, '   ');
    expect(calls.filter(([n]) => n.endsWith('mkdir'))).toHaveLength(1);

    const f = setup({ answers: { local_mkdir: fail('File exists (os error 17)') } });
    fo.newFolder(f.ctx, 'local');
    await fo.submitNewFolder(f.ctx, 'x');
    expect(f.st.status).toBe('New folder failed: File exists (os error 17)');
  });

  it('confirms, keeps going after a failure and reloads once', async () => {
    const { st, ctx, calls, names } = setup({
      remote: [file('a'), dir('d'), file('z')],
      answers: { remote_delete: (a) => (a.path === '/srv/a' ? fail('gone')() : null) },
    });
    await fo.deleteEntries(ctx, 'remote', st.remote.listing.entries);
    expect(st.fo.del.entries).toHaveLength(3);
    expect(names()).not.toContain('remote_delete');
    await fo.confirmDelete(ctx);
    expect(calls.filter(([n]) => n === 'remote_delete').map(([, a]) => [a.path, a.isDir])).toEqual([
      ['/srv/a', false],
      ['/srv/d', true],
      ['/srv/z', false],
    ]);
    expect(st.status).toBe('Delete failed: gone');
    expect(names().filter((n) => n === 'list_remote')).toHaveLength(1);
  });

  it('moves to the trash without asking when confirm_delete is off; an empty list does nothing', async () => {
    const { st, ctx, calls } = setup({ local: [file('a')], prefs: { confirm_delete: false } });
    await fo.deleteEntries(ctx, 'local', []);
    expect(calls).toEqual([]);
    await fo.deleteEntries(ctx, 'local', st.local.listing.entries);
    expect(st.fo.del).toBe(null);
    expect(calls[0]).toEqual(['local_trash', { path: '/home/u/a' }]);
  });

  it('a permanent local delete always asks first, then deletes for good', async () => {
    const { st, ctx, calls, names } = setup({ local: [file('a'), dir('d')], prefs: { confirm_delete: false } });
    await fo.deleteEntries(ctx, 'local', st.local.listing.entries, { permanent: true });
    expect(st.fo.del).toMatchObject({ mode: 'permanent' });
    expect(names()).toEqual([]);
    await fo.confirmDelete(ctx);
    expect(calls.filter(([n]) => n.startsWith('local_')).map(([n, a]) => [n, a.path, a.isDir])).toEqual([
      ['local_delete', '/home/u/a', false],
      ['local_delete', '/home/u/d', true],
    ]);
  });

  it('where the trash cannot take a file it says so and asks before deleting the rest permanently', async () => {
    const { st, ctx, calls } = setup({
      local: [file('a'), file('b'), dir('c')],
      answers: { local_trash: (a) => (a.path === '/home/u/b' ? fail('trash unavailable: Unable to find or create trash directory')() : null) },
    });
    await fo.deleteEntries(ctx, 'local', st.local.listing.entries);
    await fo.confirmDelete(ctx);
    const sent = () => calls.filter(([n]) => n.startsWith('local_')).map(([n, a]) => [n, a.path]);
    // "a" went to the trash; "b" and everything after it wait for the answer
    expect(sent()).toEqual([
      ['local_trash', '/home/u/a'],
      ['local_trash', '/home/u/b'],
    ]);
    expect(st.fo.del).toMatchObject({ mode: 'untrashable', reason: 'Unable to find or create trash directory' });
    expect(st.fo.del.entries.map((e) => e.name)).toEqual(['b', 'c']);
    await fo.confirmDelete(ctx);
    expect(sent().slice(2)).toEqual([
      ['local_delete', '/home/u/b'],
      ['local_delete', '/home/u/c'],
    ]);
    expect(st.fo.del).toBe(null);
  });

  it('a plain trash failure is reported and nothing is deleted permanently', async () => {
    const { st, ctx, calls } = setup({
      local: [file('a')],
      prefs: { confirm_delete: false },
      answers: { local_trash: fail('No such file or directory (os error 2)') },
    });
    await fo.deleteEntries(ctx, 'local', st.local.listing.entries);
    expect(st.status).toBe('Delete failed: No such file or directory (os error 2)');
    expect(st.fo.del).toBe(null);
    expect(calls.map(([n]) => n)).not.toContain('local_delete');
  });
});

describe('properties', () => {
  it('starts the field from the permission text and applies octal modes', async () => {
    const { st, ctx, calls } = setup({ remote: [dir('d', { perms: 'drwxr-x---' }), file('f')] });
    fo.properties(ctx, 'remote', st.remote.listing.entries[0]);
    expect(st.fo.props.mode).toBe('750');
    await fo.applyMode(ctx, '700');
    expect(calls).toContainEqual(['remote_chmod', { sessionId: 7, path: '/srv/d', mode: 0o700 }]);
    fo.properties(ctx, 'remote', st.remote.listing.entries[1]);
    expect(st.fo.props.mode).toBe('644');
    // Text that is no octal mode changes nothing and says so; the dialog stays for another try.
    await fo.applyMode(ctx, 'rwx');
    expect(st.fo.props).not.toBe(null);
    expect(st.status).toBe('Permissions are octal digits such as 644 or 755, not “rwx”');
    expect(calls.filter(([n]) => n === 'remote_chmod')).toHaveLength(1);
  });

  it('reports chmod failures and calculates folder sizes', async () => {
    const { st, ctx } = setup({
      remote: [dir('d')],
      answers: { remote_chmod: fail('not implemented: permissions are not supported on this protocol'), dir_size: 3072 },
    });
    fo.properties(ctx, 'remote', st.remote.listing.entries[0]);
    const p = fo.propsCalculate(ctx);
    expect(st.fo.props.size).toBe('running');
    await p;
    expect(st.fo.props.size).toBe(3072);
    await fo.applyMode(ctx, '755');
    expect(st.status).toBe('chmod failed: not implemented: permissions are not supported on this protocol');
  });
});

describe('duplicate, size, terminal, edit', () => {
  it('duplicates in the same folder', async () => {
    const { st, ctx, calls } = setup({ remote: [file('a.txt')] });
    fo.duplicate(ctx, st.remote.listing.entries[0]);
    await fo.submitDuplicate(ctx, 'a copy.txt');
    expect(calls).toContainEqual(['remote_copy', { sessionId: 7, src: '/srv/a.txt', dst: '/srv/a copy.txt' }]);
    const f = setup({ remote: [file('a')], answers: { remote_copy: fail('not implemented: copy is not supported on this protocol') } });
    fo.duplicate(f.ctx, f.st.remote.listing.entries[0]);
    await fo.submitDuplicate(f.ctx, 'b');
    expect(f.st.status).toBe('Duplicate failed: not implemented: copy is not supported on this protocol');
  });

  it('reports folder sizes in the status text', async () => {
    const { st, ctx } = setup({ local: [dir('d')], answers: { local_dir_size: 1536 } });
    const p = fo.folderSize(ctx, 'local', st.local.listing.entries[0]);
    expect(st.status).toBe('Calculating size of d…');
    await p;
    expect(st.status).toBe('d: 1.5 KB');
    const f = setup({ remote: [dir('d')], answers: { dir_size: fail('not connected') } });
    await fo.folderSize(f.ctx, 'remote', f.st.remote.listing.entries[0]);
    expect(f.st.status).toBe('Size failed: not connected');
  });

  it('opens a terminal for SFTP tabs only', async () => {
    const a = setup({ tab: { port: 2200 } });
    await fo.openTerminal(a.ctx);
    expect(a.calls).toEqual([['open_ssh_terminal', { host: 'h.example', port: 2200, user: 'ann' }]]);
    const b = setup({ tab: { proto: 'ftp' } });
    await fo.openTerminal(b.ctx);
    expect(b.calls).toEqual([]);
    const c = setup({ answers: { open_ssh_terminal: fail('No such file or directory (os error 2)') } });
    await fo.openTerminal(c.ctx);
    expect(c.st.status).toBe('Terminal failed: No such file or directory (os error 2)');
  });

  it('edits remote files and reports uploads', async () => {
    const { st, ctx, calls } = setup({ remote: [file('n.txt')] });
    await fo.edit(ctx, st.remote.listing.entries[0]);
    expect(calls).toEqual([['edit_remote', { sessionId: 7, path: '/srv/n.txt' }]]);
    expect(st.status).toBe('Editing n.txt on srv — saves upload automatically');
    fo.onEditEvent(st, { name: 'n.txt', ok: true, message: '' });
    expect(st.status).toBe('Uploaded changes to n.txt');
    fo.onEditEvent(st, { name: 'n.txt', ok: false, message: 'io error: x' });
    expect(st.status).toBe('Edit upload failed (n.txt): io error: x');
    // The server's file had been deleted meanwhile: the save put it back, and the user hears of it.
    fo.onEditEvent(st, { name: 'n.txt', ok: true, message: '', gone: true });
    expect(st.status).toBe('Uploaded changes to n.txt — it had been deleted on the server, so it was created again');
    const f = setup({ remote: [file('n')], answers: { edit_remote: fail('not connected') } });
    await fo.edit(f.ctx, f.st.remote.listing.entries[0]);
    expect(f.st.status).toBe('Edit failed: not connected');
  });

  it('re-lists the remote folder of an uploaded file it shows', async () => {
    const { st, ctx, names } = setup({ remote: [file('n.txt')] });
    fo.onEditEvent(st, { name: 'n.txt', ok: true, message: '', session: 7, path: '/srv/n.txt' }, ctx.bridge);
    expect(names()).toEqual(['list_remote']);
    // Another folder, another session or a failure: nothing to re-list.
    fo.onEditEvent(st, { name: 'n.txt', ok: true, message: '', session: 7, path: '/elsewhere/n.txt' }, ctx.bridge);
    fo.onEditEvent(st, { name: 'n.txt', ok: true, message: '', session: 8, path: '/srv/n.txt' }, ctx.bridge);
    fo.onEditEvent(st, { name: 'n.txt', ok: false, message: 'x', session: 7, path: '/srv/n.txt' }, ctx.bridge);
    expect(names()).toEqual(['list_remote']);
  });

  it('asks what to do with a save held back by a change on the server', async () => {
    const { st, ctx, calls } = setup({ remote: [file('n.txt')] });
    const held = { name: 'n.txt', ok: false, message: 'changed', conflict: true, session: 7, path: '/srv/n.txt' };
    fo.onEditEvent(st, held, ctx.bridge);
    expect(st.status).toBe('n.txt changed on the server since you opened it — your save is kept here and was not uploaded');
    expect(st.fo.editConflict).toEqual({ session: 7, path: '/srv/n.txt', name: 'n.txt' });
    expect(calls).toEqual([]);
    expect(await fo.resolveEdit(ctx, 'keep-both')).toBe(true);
    expect(calls).toEqual([['edit_resolve', { sessionId: 7, path: '/srv/n.txt', choice: 'keep-both' }]]);
    expect(st.fo.editConflict).toBe(null);
    fo.onEditEvent(st, { name: 'n (conflict).txt', ok: true, message: '', session: 7, path: '/srv/n (conflict).txt', savedAs: '/srv/n (conflict).txt' });
    expect(st.status).toBe("Saved your changes as n (conflict).txt; the server's file is left as it is");

    const f = setup({ answers: { edit_resolve: fail('not connected') } });
    fo.onEditEvent(f.st, held);
    expect(await fo.resolveEdit(f.ctx, 'overwrite')).toBe(false);
    expect(f.st.status).toBe('Edit failed: not connected');
    expect(await fo.resolveEdit(f.ctx, 'overwrite')).toBe(false);  // nothing held any more
  });
});

describe('checksums', () => {
  it('compares with the file of the same name in the other pane, local first', async () => {
    const { st, ctx, calls } = setup({
      local: [file('a.bin')],
      remote: [file('a.bin')],
      answers: { local_checksum: { hash: 'ab', method: 'local' }, remote_checksum: { hash: 'ab', method: 'server' } },
    });
    const p = fo.checksum(ctx, 'remote', st.remote.listing.entries[0]);
    expect(st.fo.checksum.rows.map((r) => [r.side, r.path])).toEqual([
      ['Local', '/home/u/a.bin'],
      ['srv', '/srv/a.bin'],
    ]);
    await p;
    expect(st.fo.checksum.rows.map((r) => r.method)).toEqual(['local', 'server']);
    expect(fo.checksumVerdict(st.fo.checksum.rows).same).toBe(true);
    expect(calls.map(([n]) => n).sort()).toEqual(['local_checksum', 'remote_checksum']);
  });

  it('shows one row when the other pane lists a folder of that name', async () => {
    const { st, ctx } = setup({ local: [file('x')], remote: [dir('x')], answers: { local_checksum: { hash: 'cd', method: 'local' } } });
    await fo.checksum(ctx, 'local', st.local.listing.entries[0]);
    expect(st.fo.checksum.rows).toHaveLength(1);
    expect(fo.checksumVerdict(st.fo.checksum.rows).tip).toBe(true);
  });

  it('puts a failure in its row', async () => {
    const { st, ctx } = setup({ local: [file('x')], remote: [file('x')], answers: { local_checksum: fail('io error: gone'), remote_checksum: { hash: 'ef', method: 'download' } } });
    await fo.checksum(ctx, 'local', st.local.listing.entries[0]);
    expect(st.fo.checksum.rows.map((r) => r.error ?? r.hash)).toEqual(['io error: gone', 'ef']);
  });
});

describe('archives', () => {
  it('compresses with the chosen format and flashes the archive', async () => {
    const { st, ctx, calls } = setup({ remote: [file('a'), file('b')] });
    fo.compress(ctx, st.remote.listing.entries);
    expect(st.fo.compress).toMatchObject({ name: 'srv', format: '.tar.gz', names: ['a', 'b'] });
    st.fo.compress.format = '.zip';
    st.fo.compress.name = ' pack ';
    expect(await fo.submitCompress(ctx)).toBe(true);
    expect(calls[0]).toEqual(['remote_compress', { sessionId: 7, dir: '/srv', names: ['a', 'b'], archive: 'pack.zip' }]);
    expect(st.fo.compress).toBe(null);
    expect(st.status).toBe('Created pack.zip');
    expect(st.remote.flash).toBe('pack.zip');
  });

  it('keeps the dialog with its error line on failure', async () => {
    const { st, ctx } = setup({ remote: [file('a')], answers: { remote_compress: fail('a.tar.gz already exists') } });
    fo.compress(ctx, st.remote.listing.entries);
    await fo.submitCompress(ctx);
    expect(st.fo.compress).toMatchObject({ busy: false, error: 'a.tar.gz already exists' });
    st.fo.compress.name = '  ';
    expect(await fo.submitCompress(ctx)).toBe(false);
  });

  it('extracts, marks the pane busy meanwhile and skips the reload after a tab switch', async () => {
    let release;
    const { st, ctx, names } = setup({
      remote: [file('x.tar.gz')],
      answers: { remote_extract: () => new Promise((r) => (release = r)) },
    });
    const p = fo.extract(ctx, st.remote.listing.entries[0]);
    expect(st.status).toBe('Extracting x.tar.gz…');
    expect(st.remoteBusy).toBe(7);
    release('x');
    await p;
    expect(st.status).toBe('Extracted x.tar.gz into x/');
    expect(st.remoteBusy).toBe(null);
    expect(st.remote.flash).toBe('x');

    const p2 = fo.extract(ctx, st.remote.listing.entries[0]);
    st.activeSession = 8;
    release('x (2)');
    await p2;
    expect(names().filter((n) => n === 'list_remote')).toHaveLength(1);
    const f = setup({ remote: [file('x.zip')], answers: { remote_extract: fail('the command failed') } });
    await fo.extract(f.ctx, f.st.remote.listing.entries[0]);
    expect(f.st.status).toBe('Extract failed: the command failed');
    expect(f.st.remoteBusy).toBe(null);
  });
});

describe('viewers', () => {
  it('refuses large files by their listed size without a command', async () => {
    const { st, ctx, calls } = setup({ local: [file('big.log', 2 * 1048576), file('huge.png', 26214401), file('ok.txt', 1048576)] });
    await fo.view(ctx, 'local', st.local.listing.entries[0]);
    expect(st.status).toBe('File too large to view (>1 MiB)');
    await fo.view(ctx, 'local', st.local.listing.entries[1]);
    expect(st.status).toBe('Image too large to view (>25 MiB)');
    expect(st.fo.picture).toBe(null);
    expect(calls).toEqual([]);
    await fo.view(ctx, 'local', st.local.listing.entries[2]);
    expect(calls[0][0]).toBe('local_read_text');
  });

  it('shows text and reports failures', async () => {
    const { st, ctx } = setup({ remote: [file('a.txt')], answers: { remote_read_text: 'line 1\n\tline 2' } });
    await fo.view(ctx, 'remote', st.remote.listing.entries[0]);
    expect(st.fo.text).toEqual({ name: 'a.txt', text: 'line 1\n\tline 2' });
    const f = setup({ remote: [file('a.txt')], answers: { remote_read_text: fail('stream did not contain valid UTF-8') } });
    await fo.view(f.ctx, 'remote', f.st.remote.listing.entries[0]);
    expect(f.st.status).toBe('View failed: stream did not contain valid UTF-8');
  });

  it('steps through the pane pictures without wrapping and drops stale answers', async () => {
    const pending = {};
    const { st, ctx } = setup({
      remote: [file('a.png'), file('notes.txt'), file('b.jpg', 26214401), file('c.gif'), dir('d.png')],
      answers: { remote_read_image: (a) => new Promise((r) => (pending[a.path] = r)) },
    });
    const first = fo.view(ctx, 'remote', st.remote.listing.entries[0]);
    expect(st.fo.picture).toMatchObject({ name: 'a.png', names: ['a.png', 'b.jpg', 'c.gif'], loading: true });
    pending['/srv/a.png']('QUJD');
    await first;
    expect(st.fo.picture.data).toBe('data:image/png;base64,QUJD');
    expect(fo.pictureStep(ctx, -1)).toBe(null);
    await fo.pictureStep(ctx, 1);
    expect(st.status).toBe('Image too large to view (>25 MiB)');
    expect(st.fo.picture.name).toBe('a.png');

    // The viewer moves on before the answer for the earlier picture comes.
    const c = st.remote.listing.entries[3];
    const slow = fo.openPicture(ctx, 'remote', c);
    const next = fo.openPicture(ctx, 'remote', st.remote.listing.entries[0]);
    pending['/srv/c.gif']('R0lG');
    await slow;
    expect(st.fo.picture.name).toBe('a.png');
    expect(st.fo.picture.data).toBe(null);
    pending['/srv/a.png']('QUJD');
    await next;
    expect(st.fo.picture.data).toBe('data:image/png;base64,QUJD');
  });

  it('shows a failed picture in the dialog', async () => {
    const { st, ctx } = setup({ local: [file('a.png')], answers: { local_read_image: fail('image too large to view (>25 MiB)') } });
    await fo.view(ctx, 'local', st.local.listing.entries[0]);
    expect(st.fo.picture).toMatchObject({ loading: false, error: 'image too large to view (>25 MiB)' });
  });
});

describe('find', () => {
  it('lists the hits sorted by path, not in the order the server sent them', async () => {
    const at = (path) => ({ path, name: path.split('/').pop(), is_dir: false });
    const { ctx } = setup({ answers: { find_remote: [at('/srv/b/x'), at('/srv/a10'), at('/srv/a2'), at('/srv/A1')] } });
    const f = fo.newFind();
    await fo.runFind(ctx, f);
    expect(f.results.map((h) => h.path)).toEqual(['/srv/A1', '/srv/a2', '/srv/a10', '/srv/b/x']);
  });

  it('searches below the remote folder and opens the holding folder', async () => {
    const hits = [{ path: '/srv/logs/a.log', name: 'a.log', is_dir: false }];
    const { st, ctx, calls } = setup({ answers: { find_remote: hits } });
    st.dialogs.find = true;
    const f = fo.newFind();
    f.mask = '';
    await fo.runFind(ctx, f);
    expect(calls[0]).toEqual(['find_remote', { sessionId: 7, base: '/srv', mask: '*' }]);
    expect(f.results).toEqual(hits);
    await fo.openHitDir(ctx, hits[0]);
    expect(st.dialogs.find).toBe(false);
    expect(calls.at(-1)).toEqual(['list_remote', { sessionId: 7, path: '/srv/logs' }]);
  });

  it('leaves an empty result after a failure', async () => {
    const { st, ctx } = setup({ answers: { find_remote: fail('not connected') } });
    const f = fo.newFind();
    await fo.runFind(ctx, f);
    expect(f.results).toEqual([]);
    expect(st.status).toBe('Find failed: not connected');
    expect(fo.findSummary(f.results)).toBe('No matches.');
  });
});

describe('dragging', () => {
  // A window stand-in that records listeners; elements under the pointer
  // come from `at`.
  function fakeWindow() {
    const l = {};
    return {
      innerWidth: 1000,
      innerHeight: 800,
      addEventListener: (n, f) => (l[n] = [...(l[n] ?? []), f]),
      removeEventListener: (n, f) => (l[n] = (l[n] ?? []).filter((x) => x !== f)),
      fire: (n, e) => [...(l[n] ?? [])].forEach((f) => f(e)),
      count: (n) => (l[n] ?? []).length,
      getSelection: () => ({ removeAllRanges() {} }),
    };
  }
  function paneEl(kind, rowName) {
    const pane = document.createElement('div');
    pane.className = 'pane';
    pane.dataset.kind = kind;
    const table = document.createElement('table');
    const tbody = document.createElement('tbody');
    const tr = document.createElement('tr');
    if (rowName) tr.dataset.name = rowName;
    const td = document.createElement('td');
    tr.append(td);
    tbody.append(tr);
    table.append(tbody);
    pane.append(table);
    return td;
  }

  it('takes the selection when the pressed row is in it', () => {
    const s = side('/', [file('a'), file('b'), file('c')], ['c', 'a']);
    expect(drag.dragEntries(s, s.listing.entries[2]).map((e) => e.name)).toEqual(['a', 'c']);
    expect(drag.dragEntries(s, s.listing.entries[1]).map((e) => e.name)).toEqual(['b']);
  });

  it('starts after 6 px, labels and drops on a folder row of the other pane', () => {
    const { st, ctx, startTransfer } = setup({ local: [file('a'), file('b')], remote: [dir('www'), file('x')] });
    st.local.sel = ['a', 'b'];
    const win = fakeWindow();
    let under = null;
    ctx.win = win;
    ctx.elementAt = () => under;
    drag.pointerDown(ctx, 'local', st.local.listing.entries[0], { button: 0, clientX: 100, clientY: 100 });
    win.fire('pointermove', { clientX: 103, clientY: 104 });
    expect(st.fo.drag.active).toBe(false);
    expect(st.fo.dragLabel).toBe(null);
    under = paneEl('remote', 'www');
    win.fire('pointermove', { clientX: 104, clientY: 104 }); // 4² + 4² = 32 < 36
    expect(st.fo.drag.active).toBe(false);
    win.fire('pointermove', { clientX: 106, clientY: 100 });
    expect(st.fo.drag.active).toBe(true);
    expect(st.fo.dragLabel).toEqual({ x: 120, y: 110, text: '2 items' });
    expect(st.fo.drop).toEqual({ pane: 'remote', folder: 'www' });
    win.fire('pointerup', { clientX: 106, clientY: 100 });
    expect(startTransfer).toHaveBeenCalledWith(st.local.listing.entries, true, { targetFolder: '/srv/www' });
    expect(st.status).toBe('2 items → www/');
    expect([st.fo.drag, st.fo.dragLabel, st.fo.drop]).toEqual([null, null, null]);
    expect(win.count('pointermove') + win.count('pointerup')).toBe(0);
  });

  it('has no target in its own pane or on a file row; a short move transfers nothing', () => {
    const { st, ctx, startTransfer } = setup({ local: [file('a')], remote: [file('x')] });
    const win = fakeWindow();
    ctx.win = win;
    ctx.elementAt = () => paneEl('local', 'a');
    drag.pointerDown(ctx, 'local', st.local.listing.entries[0], { button: 0, clientX: 0 + 50, clientY: 50 });
    win.fire('pointermove', { clientX: 70, clientY: 50 });
    expect(st.fo.drop).toBe(null);
    ctx.elementAt = () => paneEl('remote', 'x');
    win.fire('pointermove', { clientX: 80, clientY: 50 });
    expect(st.fo.drop).toEqual({ pane: 'remote', folder: null });
    win.fire('pointerup', { clientX: 80, clientY: 50 });
    expect(startTransfer).toHaveBeenCalledWith([st.local.listing.entries[0]], true, { targetFolder: null });

    startTransfer.mockClear();
    drag.pointerDown(ctx, 'local', st.local.listing.entries[0], { button: 0, clientX: 50, clientY: 50 });
    win.fire('pointermove', { clientX: 55, clientY: 50 });
    win.fire('pointerup', { clientX: 55, clientY: 50 });
    expect(startTransfer).not.toHaveBeenCalled();
    expect(drag.pointerDown(ctx, 'local', st.local.listing.entries[0], { button: 2, clientX: 1, clientY: 1 })).toBe(null);
  });

  it('refuses remote folders and more than 200 MiB', () => {
    expect(drag.dragOutRefusal([file('a'), dir('d')])).toBe("Folders can't be dragged out of a server — use Download (F5)");
    expect(drag.dragOutRefusal([file('a', 150 * 1048576), file('b', 60 * 1048576)])).toBe(
      '210.0 MB is too much to drag out — use Download (F5)',
    );
    expect(drag.dragOutRefusal([file('a', 209715200), { name: 'n', is_dir: false }])).toBe(null);
  });

  it('drags local files out at the window edge', async () => {
    const { st, ctx, calls } = setup({ local: [dir('d'), file('a')] });
    st.local.sel = ['d', 'a'];
    const win = fakeWindow();
    ctx.win = win;
    ctx.elementAt = () => null;
    drag.pointerDown(ctx, 'local', st.local.listing.entries[1], { button: 0, clientX: 500, clientY: 400 });
    win.fire('pointermove', { clientX: 999, clientY: 400 });
    await Promise.resolve();
    await Promise.resolve();
    expect(calls).toEqual([['drag_out', { paths: ['/home/u/d', '/home/u/a'] }]]);
    expect(st.fo.drag).toBe(null);
    expect(st.status).toBe('Dragging 2 items out of Varnel');
  });

  it('prepares remote files and waits for another drag when the button went up meanwhile', async () => {
    let ready;
    const { st, ctx, calls } = setup({
      remote: [file('r.bin', 10)],
      answers: { prepare_drag_out: () => new Promise((r) => (ready = r)) },
    });
    const win = fakeWindow();
    ctx.win = win;
    const p = drag.dragOut(ctx, 'remote', st.remote.listing.entries);
    expect(st.status).toBe('Preparing r.bin for dragging…');
    expect(calls[0]).toEqual(['prepare_drag_out', { sessionId: 7, files: [{ path: '/srv/r.bin', size: 10 }] }]);
    win.fire('pointerup', {});
    ready(['/tmp/varnel-drag-1/abc/r.bin']);
    await p;
    expect(st.status).toBe('Ready — drag the files out again to drop them');
    expect(calls.map(([n]) => n)).toEqual(['prepare_drag_out']);

    const q = drag.dragOut(ctx, 'remote', st.remote.listing.entries);
    ready(['/tmp/varnel-drag-1/abc/r.bin']);
    await q;
    expect(calls.at(-1)).toEqual(['drag_out', { paths: ['/tmp/varnel-drag-1/abc/r.bin'] }]);
    expect(st.status).toBe('Dragging 1 item out of Varnel');
  });

  it('reports preparation and start failures', async () => {
    const a = setup({ remote: [file('r'), file('s')], answers: { prepare_drag_out: fail('not connected') } });
    a.ctx.win = fakeWindow();
    const p = drag.dragOut(a.ctx, 'remote', a.st.remote.listing.entries);
    expect(a.st.status).toBe('Preparing 2 files for dragging…');
    await p;
    expect(a.st.status).toBe('Could not prepare the drag: not connected');
    const b = setup({ local: [file('a')], answers: { drag_out: fail('unsupported window handle') } });
    await drag.dragOut(b.ctx, 'local', b.st.local.listing.entries);
    expect(b.st.status).toBe('Could not start dragging: unsupported window handle');
  });
});
