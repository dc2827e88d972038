import { describe, it, expect, beforeEach } from 'vitest';
import * as sites from '../src/lib/sites.js';
import { initialConnectState } from '../src/lib/connect.js';

const site = (name, extra = {}) => ({
  name,
  protocol: 'sftp',
  host: `${name.split('/').pop()}.example`,
  port: 22,
  username: 'u',
  auth_mode: 'password',
  key_path: '',
  bucket: '',
  region: '',
  path: '/',
  use_jump: false,
  jump_host: '',
  jump_port: 22,
  jump_user: '',
  jump_auth_mode: 'password',
  jump_key_path: '',
  save_password: false,
  color: '',
  ...extra,
});

// A backend of saved sites and keychain items, in memory.
function backend(list = [], secrets = {}, fail = {}) {
  const calls = [];
  const store = { list: [...list], secrets: { ...secrets } };
  const sort = () => store.list.sort((a, b) => (a.name.toLowerCase() < b.name.toLowerCase() ? -1 : 1));
  const handlers = {
    list_sites: () => store.list.map((s) => ({ ...s })),
    save_site: ({ site: s }) => {
      const i = store.list.findIndex((x) => x.name === s.name);
      if (i >= 0) store.list[i] = { ...s };
      else store.list.push({ ...s });
      sort();
      return null;
    },
    delete_site: ({ name }) => {
      store.list = store.list.filter((s) => s.name !== name);
      return null;
    },
    delete_all_sites: () => {
      store.list = [];
      return null;
    },
    rename_sites: ({ renames }) => {
      for (const [a, b] of renames) {
        const s = store.list.find((x) => x.name === a);
        if (s) s.name = b;
      }
      sort();
      return null;
    },
    duplicate_site: ({ from, to }) => {
      const s = store.list.find((x) => x.name === from);
      store.list.push({ ...s, name: to });
      sort();
      return null;
    },
    secret_get: ({ account }) => store.secrets[account] ?? null,
    secret_set: ({ account, password }) => {
      store.secrets[account] = password;
      return null;
    },
    secret_delete: ({ account }) => {
      delete store.secrets[account];
      return null;
    },
    import_winscp: () => ({ imported: 2, passwords: 1, skipped: ['old — no host'], warnings: ['w1'] }),
    import_ssh_config: () => ({ imported: 1, passwords: 0, skipped: [], warnings: [] }),
  };
  const bridge = {
    calls,
    store,
    callCommand: async (name, args = {}) => {
      calls.push([name, args]);
      if (fail[name]) throw fail[name];
      return handlers[name](args);
    },
  };
  return bridge;
}

function state(list = []) {
  return { ...initialConnectState(), sites: list, status: '', dialogs: { connect: true } };
}

beforeEach(() => localStorage.clear());

describe('site tree', () => {
  const list = [site('prod/web/api'), site('prod/db'), site('alpha'), site('Zeta/x'), site('beta/y')];

  it('builds folders first (collated), then sites, with counts and indentation', () => {
    const rows = sites.siteRows(list, '', []);
    expect(rows.map((r) => [r.kind, r.label, r.depth, r.count ?? null])).toEqual([
      ['folder', 'beta', 0, 1],
      ['site', 'y', 1, null],
      ['folder', 'prod', 0, 2],
      ['folder', 'web', 1, 1],
      ['site', 'api', 2, null],
      ['site', 'db', 1, null],
      ['folder', 'Zeta', 0, 1],
      ['site', 'x', 1, null],
      ['site', 'alpha', 0, null],
    ]);
    expect(rows.map((r) => sites.rowIndent(r.depth))).toEqual([10, 24, 10, 24, 38, 24, 10, 24, 10]);
  });

  it('a collapsed folder hides everything beneath it', () => {
    const rows = sites.siteRows(list, '', ['prod']);
    expect(rows.filter((r) => r.kind === 'folder').map((r) => [r.path, r.open])).toEqual([
      ['beta', true],
      ['prod', false],
      ['Zeta', true],
    ]);
    expect(rows.some((r) => r.label === 'api' || r.label === 'web')).toBe(false);
  });

  it.each([
    ['admin', [site('a', { username: 'Admin' })], ['a']],
    ['  API ', list, ['prod/web/api']],
    ['bucket-9', [site('s', { protocol: 's3', bucket: 'my-bucket-9' })], ['s']],
    ['nothing', list, []],
  ])('search %j lists full names without folders', (q, l, names) => {
    const rows = sites.siteRows(l, q, []);
    expect(rows.every((r) => r.kind === 'site' && r.depth === 0)).toBe(true);
    expect(rows.map((r) => r.label)).toEqual(names);
  });

  it('folder paths: every leading run, once, collated', () => {
    expect(sites.folderPaths([...list, site('prod/web/b')])).toEqual(['beta', 'prod', 'prod/web', 'Zeta']);
  });

  it('collapsing writes "sites.closed"; unreadable values read as none', () => {
    const st = state(list);
    sites.toggleFolder(st, 'prod');
    expect(JSON.parse(localStorage.getItem('sites.closed'))).toEqual(['prod']);
    expect(sites.readClosed()).toEqual(['prod']);
    sites.toggleFolder(st, 'prod');
    expect(sites.readClosed()).toEqual([]);
    for (const bad of ['{', '"prod"', '[1]']) {
      localStorage.setItem('sites.closed', bad);
      expect(sites.readClosed()).toEqual([]);
    }
  });
});

describe('texts', () => {
  it.each([
    [{ protocol: 'sftp', host: 'h', port: 22, username: 'root' }, 'root@h'],
    [{ protocol: 'sftp', host: 'h', port: 2222, username: '' }, 'h:2222'],
    [{ protocol: 'ftp', host: 'h', port: 21, username: 'a' }, 'a@h'],
    [{ protocol: 'ftps', host: 'h', port: 990, username: '' }, 'h:990'],
    [{ protocol: 'ftp', host: 'h', port: 22, username: '' }, 'h:22'],
    [{ protocol: 's3', host: 'minio', bucket: 'b' }, 'b @ minio'],
    [{ protocol: 's3', host: '', bucket: 'b' }, 'b'],
    [{ protocol: 's3', host: 'minio', bucket: '' }, 'minio'],
    [{ protocol: 's3', host: '', bucket: '' }, 'AWS S3'],
  ])('summary of %j is %j', (s, text) => {
    expect(sites.siteSummary(s)).toBe(text);
  });

  it.each([
    [' /team/ ', ' db ', 'team/db'],
    ['', 'db', 'db'],
    ['//', 'db', 'db'],
    ['a/b', 'c', 'a/b/c'],
  ])('composed name of folder %j and name %j is %j', (folder, name, full) => {
    expect(sites.composeName(folder, name)).toBe(full);
  });

  it.each([
    [['web'], 'web (copy)'],
    [['web', 'web (copy)'], 'web (copy 2)'],
    [['web', 'web (copy)', 'web (copy 2)', 'web (copy 3)'], 'web (copy 4)'],
  ])('duplicate name among %j is %j', (names, expected) => {
    expect(sites.duplicateName('web', names.map((n) => site(n)))).toBe(expected);
  });

  it('folder rename pairs and the collapsed set follow the new prefix', () => {
    const l = [site('a/x'), site('a/y/z'), site('ab/q'), site('a')];
    expect(sites.folderRenamePairs(l, 'a', 'b')).toEqual([
      ['a/x', 'b/x'],
      ['a/y/z', 'b/y/z'],
    ]);
    expect(sites.renameClosed(['a', 'a/y', 'ab', 'c'], 'a', 'b/n')).toEqual(['b/n', 'b/n/y', 'ab', 'c']);
  });

  it.each([
    [{ kind: 'folder', path: 'x' }, 'prod/a', 'x'],
    [{ kind: 'folder', path: 'prod' }, 'prod/a', null],
    [{ kind: 'top' }, 'prod/a', ''],
    [{ kind: 'top' }, 'a', null],
    [{ kind: 'site', site: { name: 'q/r/s' } }, 'a', 'q/r'],
    [null, 'a', null],
  ])('drop target %j for %j moves to %j', (target, name, folder) => {
    expect(sites.dropFolder(target, { name })).toBe(folder);
  });
});

describe('unsaved-changes snapshot', () => {
  it('texts are compared, so "22" equals 22; absent values are empty', () => {
    const a = { ...sites.defaultForm(), port: 22, region: undefined };
    const b = { ...sites.defaultForm(), port: '22', region: '' };
    expect(sites.snapshotOf(a, false)).toBe(sites.snapshotOf(b, false));
    expect(sites.snapshotOf({ ...a, password: 'x' }, false)).toBe(sites.snapshotOf(a, false));
    expect(sites.snapshotOf({ ...a, password: 'x' }, true)).not.toBe(sites.snapshotOf(a, true));
  });

  it.each([
    ['no change', false, () => {}, false],
    ['host edited', false, (f) => (f.host = 'other'), true],
    ['password typed, site keeps none', false, (f) => (f.password = 'pw'), false],
    ['password changed, site keeps it', true, (f) => (f.password = 'new'), true],
    ['port typed as text', false, (f) => (f.port = '22'), false],
  ])('%s', async (_, keeps, edit, unsaved) => {
    const s = site('web', { save_password: keeps });
    const b = backend([s], keeps ? { web: 'pw' } : {});
    const st = state([s]);
    await sites.loadSite(st, b, s);
    edit(st.form);
    expect(sites.hasUnsavedChanges(st)).toBe(unsaved);
  });

  it('nothing counts as unsaved without a loaded, listed site', async () => {
    const s = site('web');
    const st = state([s]);
    await sites.loadSite(st, backend([s]), s);
    st.sites = [];
    st.form.host = 'changed';
    expect(sites.hasUnsavedChanges(st)).toBe(false);
  });
});

describe('loading a site', () => {
  it('fills the form with defaults for missing values and the keychain password', async () => {
    const s = { name: 'w', protocol: 'sftp', host: 'h', port: 2222, username: 'u', save_password: true };
    const b = backend([s], { w: 'secret' });
    const st = state([s]);
    st.form.password = 'old';
    await sites.loadSite(st, b, s);
    expect(st.form).toMatchObject({
      host: 'h',
      port: 2222,
      auth_mode: 'password',
      jump_auth_mode: 'password',
      path: '', // the login's home
      jump_port: 22,
      use_jump: false,
      key_path: '',
      password: 'secret',
    });
    expect(st.loaded).toBe('w');
    expect(st.status).toBe('Loaded site “w”');
    expect(sites.hasUnsavedChanges(st)).toBe(false);
  });

  it.each([
    ['the form was edited', (st) => (st.form.host = 'typed')],
    ['another site was loaded', (st) => (st.loaded = 'other')],
  ])('a password answered after %s is dropped', async (_, meddle) => {
    const s = site('w', { save_password: true });
    let release;
    const b = backend([s]);
    const call = b.callCommand;
    b.callCommand = (name, args) =>
      name === 'secret_get' ? new Promise((r) => (release = () => r('late'))) : call(name, args);
    const st = state([s]);
    const p = sites.loadSite(st, b, s);
    meddle(st);
    release();
    await p;
    expect(st.form.password).toBe('');
  });

  it('a failing keychain leaves the password empty without a message', async () => {
    const s = site('w', { save_password: true });
    const st = state([s]);
    await sites.loadSite(st, backend([s], {}, { secret_get: 'keyring down' }), s);
    expect(st.form.password).toBe('');
    expect(st.formMessage).toBe('');
  });
});

describe('saving', () => {
  it('"Save" of a loaded site with its saved password stores the password again', async () => {
    const s = site('web', { save_password: true });
    const b = backend([s], { web: 'pw' });
    const st = state([s]);
    await sites.loadSite(st, b, s);
    await sites.saveLoaded(st, b);
    expect(b.calls.filter(([n]) => n === 'secret_set')).toEqual([['secret_set', { account: 'web', password: 'pw' }]]);
    expect(st.status).toBe('Saved site “web”');
    expect(sites.hasUnsavedChanges(st)).toBe(false);
  });

  it('a new site: ports as numbers (0 or text becomes 22), no password fields in the record', async () => {
    const b = backend();
    const st = state();
    Object.assign(st.form, { host: 'h', port: '0', jump_port: 'x', password: 'pw', jump_password: 'jp' });
    await sites.saveSite(st, b, 'team/db', true);
    const saved = b.store.list[0];
    expect(saved).toMatchObject({ name: 'team/db', port: 22, jump_port: 22, save_password: true });
    expect(saved).not.toHaveProperty('password');
    expect(saved).not.toHaveProperty('jump_password');
    expect(b.store.secrets['team/db']).toBe('pw');
    expect(st.loaded).toBe('team/db');
  });

  it('without a kept password the keychain item is deleted', async () => {
    const b = backend([], { web: 'old' });
    const st = state();
    Object.assign(st.form, { host: 'h', password: 'pw' });
    await sites.saveSite(st, b, 'web', false);
    expect(b.store.list[0].save_password).toBe(false);
    await Promise.resolve();
    expect(b.store.secrets).toEqual({});
  });

  it('a failing keychain saves the site without its password and says so', async () => {
    const b = backend([], {}, { secret_set: 'The system keychain is unavailable (x)' });
    const st = state();
    Object.assign(st.form, { host: 'h', password: 'pw' });
    await sites.saveSite(st, b, 'web', true);
    expect(b.store.list[0].save_password).toBe(false);
    expect(st.formMessage).toBe('Saved “web” without its password. The system keychain is unavailable (x)');
    expect(st.status).toBe('Saved site “web” (without password)');
  });

  it('a failing save shows "Save site failed: …"', async () => {
    const st = state();
    await sites.saveSite(st, backend([], {}, { save_site: 'disk full' }), 'web', false);
    expect(st.formMessage).toBe('Save site failed: disk full');
    expect(st.status).toBe('Save site failed: disk full');
  });

  it('the save dialog starts from the host, else the bucket, and the loaded folder', () => {
    const st = state();
    st.form.bucket = 'b';
    expect(sites.saveDialogDefaults(st)).toEqual({ name: 'b', folder: '', keep: true });
    st.form.host = 'h';
    st.loaded = 'a/b/c';
    expect(sites.saveDialogDefaults(st)).toEqual({ name: 'h', folder: 'a/b', keep: true });
  });
});

describe('rename, move, duplicate, delete, remove all', () => {
  it('renaming folder "a" to "b" moves every site below and reports "Moved 2 sites"', async () => {
    const l = [site('a/x'), site('a/y/z')];
    const b = backend(l);
    const st = state(l);
    st.closed = ['a/y'];
    st.loaded = 'a/x';
    expect(await sites.confirmRename(st, b, { kind: 'folder', path: 'a' }, 'b', '')).toBeNull();
    expect(b.calls.find(([n]) => n === 'rename_sites')[1]).toEqual({
      renames: [
        ['a/x', 'b/x'],
        ['a/y/z', 'b/y/z'],
      ],
    });
    expect(st.status).toBe('Moved 2 sites');
    expect(st.loaded).toBe('b/x');
    expect(st.closed).toEqual(['b/y']);
  });

  it('one pair reports old and new name; an empty name asks for one; equal names do nothing', async () => {
    const l = [site('web')];
    const b = backend(l);
    const st = state(l);
    expect(await sites.confirmRename(st, b, { kind: 'site', name: 'web' }, '  ', 'x')).toBe('Give it a name');
    expect(await sites.confirmRename(st, b, { kind: 'site', name: 'web' }, 'web', '')).toBeNull();
    expect(b.calls.some(([n]) => n === 'rename_sites')).toBe(false);
    expect(await sites.confirmRename(st, b, { kind: 'site', name: 'web' }, 'www', 'team')).toBeNull();
    expect(st.status).toBe('“web” is now “team/www”');
  });

  it('a rename failure comes back for the dialog', async () => {
    const st = state([site('web')]);
    const b = backend(st.sites, {}, { rename_sites: '“/x” isn\'t a valid site name' });
    expect(await sites.confirmRename(st, b, { kind: 'site', name: 'web' }, 'x', '/')).toBe('“/x” isn\'t a valid site name');
  });

  it('dragging to the top level renames to the leaf; a failure becomes the form message', async () => {
    const st = state([site('prod/a')]);
    const b = backend(st.sites);
    await sites.moveByDrag(st, b, st.sites[0], '');
    expect(b.store.list[0].name).toBe('a');
    const bad = backend(st.sites, {}, { rename_sites: 'A site named “a” already exists' });
    await sites.moveByDrag(st, bad, site('prod/a'), '');
    expect(st.formMessage).toBe('A site named “a” already exists');
  });

  it('duplicating picks a free name and loads the copy; a failure is the form message', async () => {
    const l = [site('web'), site('web (copy)')];
    const b = backend(l);
    const st = state(l);
    st.formMessage = 'old';
    await sites.duplicateSite(st, b, 'web');
    expect(st.loaded).toBe('web (copy 2)');
    expect(st.formMessage).toBe('');
    await sites.duplicateSite(st, backend(l, {}, { duplicate_site: 'nope' }), 'web');
    expect(st.formMessage).toBe('Duplicate failed: nope');
  });

  it('deleting the loaded site forgets it and its keychain item, keeping the form', async () => {
    const l = [site('web')];
    const b = backend(l, { web: 'pw' });
    const st = state(l);
    await sites.loadSite(st, b, l[0]);
    await sites.deleteSite(st, b, 'web');
    expect(st.loaded).toBeNull();
    expect(st.form.host).toBe('web.example');
    expect(st.sites).toEqual([]);
    expect(b.store.secrets).toEqual({});
  });

  it('remove all deletes every password first, then the sites', async () => {
    const l = [site('a'), site('b')];
    const b = backend(l, { a: '1', b: '2' });
    const st = state(l);
    expect(await sites.removeAllSites(st, b)).toBeNull();
    const names = b.calls.map(([n]) => n);
    expect(names.slice(0, 3)).toEqual(['secret_delete', 'secret_delete', 'delete_all_sites']);
    expect(st.status).toBe('Removed 2 saved sites');
    const one = state([site('a')]);
    await sites.removeAllSites(one, backend([site('a')]));
    expect(one.status).toBe('Removed 1 saved site');
    expect(await sites.removeAllSites(one, backend([], {}, { delete_all_sites: 'read-only' }))).toBe('read-only');
  });
});

describe('imports', () => {
  it('WinSCP: status, and a report when passwords, skipped entries or warnings exist', async () => {
    const st = state();
    const report = await sites.importWinscp(st, backend(), 'ini', 'WinSCP.ini');
    expect(st.status).toBe('Imported 2 sites from WinSCP.ini');
    expect(sites.reportText(report)).toBe('Imported 2 sites and recovered 1 password into the keychain.');
    expect(sites.reportLines(report)).toEqual(['Skipped old — no host', 'w1']);
    await sites.importWinscp(st, backend([], {}, { import_winscp: 'bad file' }), '', 'x.ini');
    expect(st.status).toBe('WinSCP import failed: bad file');
  });

  it('WinSCP: a U+0000 in the file is sent written out, never as the start of a byte', async () => {
    const b = backend();
    await sites.importWinscp(state(), b, '[Sessions\\a]\nHostName=h\u000041\n', 'WinSCP.ini');
    expect(b.calls.find(([n]) => n === 'import_winscp')[1].text).toBe('[Sessions\\a]\nHostName=h\u00000041\n');
  });

  it('ssh config: a clean import has no report; a failure is a report with the error', async () => {
    const st = state();
    expect(await sites.importSshConfig(st, backend())).toBeNull();
    expect(st.status).toBe('Imported 1 site from ~/.ssh/config');
    const r = await sites.importSshConfig(st, backend([], {}, { import_ssh_config: 'unreadable' }));
    expect(r).toEqual({ source: 'ssh config', error: 'unreadable' });
    expect(sites.reportText(r)).toBe('unreadable');
  });
});
