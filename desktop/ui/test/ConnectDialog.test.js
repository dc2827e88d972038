import { describe, it, expect, vi, beforeEach } from 'vitest';
import { render, fireEvent, screen } from '@testing-library/svelte';
import { tick } from 'svelte';
import MainView from '../src/views/MainView.svelte';
import * as real from '../src/lib/bridge.js';

const site = (name, extra = {}) => ({
  name,
  protocol: 'sftp',
  host: `${name.split('/').pop()}.example`,
  port: 22,
  username: 'u',
  path: '/',
  save_password: false,
  color: '',
  ...extra,
});

function fakeBridge({ sites = [], answers = {} } = {}) {
  const calls = [];
  let list = [...sites];
  const answer = (name, args) => {
    if (name in answers) return typeof answers[name] === 'function' ? answers[name](args) : answers[name];
    switch (name) {
      case 'list_sites':
        return list;
      case 'delete_site':
        list = list.filter((s) => s.name !== args.name);
        return null;
      case 'home_local':
        return '/home/u';
      case 'list_local':
        return [];
      case 'load_prefs':
        return {};
      case 'connect_session':
        return { status: 'connected', session_id: 1, path: '/srv', entries: [{ name: 'f', is_dir: false, size: 1 }] };
      default:
        return null;
    }
  };
  return {
    ...real.createBridge({}),
    platform: 'linux',
    calls,
    callCommand: vi.fn(async (name, args) => {
      calls.push([name, args ?? {}]);
      return answer(name, args ?? {});
    }),
    onEvent: async () => () => {},
    appVersion: async () => '0.5.1',
    setWindowTitle() {},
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

describe('Connect dialog', () => {
  it('is open at start; without sites it offers the importers', async () => {
    render(MainView, { bridge: fakeBridge() });
    await settle();
    expect(screen.getByRole('dialog', { name: 'Connect to server' })).toBeTruthy();
    expect(screen.getByText('No saved sites yet')).toBeTruthy();
    expect(screen.getByText('Import from WinSCP…')).toBeTruthy();
    expect(screen.queryByPlaceholderText('Search sites…')).toBeNull();
    expect(screen.getByText('Save site…').disabled).toBe(true);
    expect(screen.getByText('Delete site').disabled).toBe(true);
  });

  it('starts in the Host field; Connect without a host says one is needed and tries nothing', async () => {
    const b = fakeBridge({ sites: [site('alpha')] });
    const { container } = render(MainView, { bridge: b });
    await settle();
    expect(document.activeElement).toBe(container.querySelector('#cd-host'));
    await fireEvent.click(container.querySelector('button.connect'));
    await settle();
    expect(screen.getByRole('alert').textContent).toContain('Enter the name or address of the server under Host.');
    expect(b.calls.some(([n]) => n === 'connect_session')).toBe(false);
    expect(screen.queryByRole('dialog', { name: 'Connecting' })).toBeNull();
    // a site that names its server takes the message away
    await fireEvent.click(container.querySelector('.row.site'));
    await settle();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('draws the tree; Escape in the search clears it without closing, Enter loads the first match', async () => {
    const { container } = render(MainView, {
      bridge: fakeBridge({ sites: [site('prod/web/api', { color: 'green' }), site('alpha', { username: 'Admin' })] }),
    });
    await settle();
    const labels = () => [...container.querySelectorAll('.site-list .row .label')].map((e) => e.textContent);
    expect(labels()).toEqual(['prod', 'web', 'api', 'alpha']);
    expect([...container.querySelectorAll('.site-list .count')].map((e) => e.textContent)).toEqual(['1', '1']);
    await fireEvent.click(container.querySelector('.row.folder'));
    expect(labels()).toEqual(['prod', 'alpha']);
    expect(JSON.parse(localStorage.getItem('sites.closed'))).toEqual(['prod']);

    const search = screen.getByPlaceholderText('Search sites…');
    await fireEvent.input(search, { target: { value: 'admin' } });
    expect(labels()).toEqual(['alpha']);
    await fireEvent.keyDown(search, { key: 'Escape' });
    expect(search.value).toBe('');
    expect(screen.getByRole('dialog', { name: 'Connect to server' })).toBeTruthy();
    await fireEvent.input(search, { target: { value: 'zzz' } });
    expect(screen.getByText('No site matches “zzz”')).toBeTruthy();
    await fireEvent.input(search, { target: { value: 'api' } });
    await fireEvent.keyDown(search, { key: 'Enter' });
    await settle();
    expect(screen.getByText('Loaded site “prod/web/api”')).toBeTruthy();
    expect(container.querySelector('#cd-host').value).toBe('api.example');
  });

  it('marks unsaved changes on the row and the form', async () => {
    const { container } = render(MainView, { bridge: fakeBridge({ sites: [site('web')] }) });
    await settle();
    await fireEvent.click(container.querySelector('.row.site'));
    await settle();
    expect(container.querySelector('.row.site.loaded')).toBeTruthy();
    expect(screen.queryByTitle('Unsaved changes')).toBeNull();
    await fireEvent.input(container.querySelector('#cd-path'), { target: { value: '/var' } });
    expect(screen.getByTitle('Unsaved changes')).toBeTruthy();
    expect(screen.getByText('Save').classList.contains('emph')).toBe(true);
  });

  it('per-protocol fields and the port default follow the protocol', async () => {
    const { container } = render(MainView, { bridge: fakeBridge() });
    await settle();
    const proto = container.querySelector('select[name=protocol]');
    await fireEvent.change(proto, { target: { value: 's3' } });
    expect(container.querySelector('#cd-port').value).toBe('443');
    expect(screen.getByPlaceholderText('blank = AWS')).toBeTruthy();
    expect(screen.getByText('Secret key')).toBeTruthy();
    expect(screen.getByPlaceholderText('us-east-1')).toBeTruthy();
    await fireEvent.change(proto, { target: { value: 'ftp' } });
    expect(container.querySelector('#cd-port').value).toBe('21');
    expect(screen.getByText(/Plain FTP sends credentials/)).toBeTruthy();
    await fireEvent.change(proto, { target: { value: 'sftp' } });
    await fireEvent.change(container.querySelector('select[name=auth_mode]'), { target: { value: 'key' } });
    expect(screen.getByText('Passphrase')).toBeTruthy();
    await fireEvent.click(container.querySelector('input[name=use_jump]'));
    expect(screen.getByText('Jump password')).toBeTruthy();
  });

  it('connect: the Connecting dialog, then a tab and the dialog closed', async () => {
    let answer;
    const b = fakeBridge({ answers: { connect_session: () => new Promise((r) => (answer = r)) } });
    const { container } = render(MainView, { bridge: b });
    await settle();
    await fireEvent.input(container.querySelector('#cd-host'), { target: { value: 'db1' } });
    await fireEvent.input(container.querySelector('#cd-user'), { target: { value: 'root' } });
    await fireEvent.click(screen.getByText('Connect'));
    await tick();
    expect(screen.getByRole('dialog', { name: 'Connecting' }).textContent).toContain('Connecting to root@db1:22…');
    expect(container.querySelector('button.connect').textContent).toBe('Connecting…');
    expect(container.querySelector('button.connect').disabled).toBe(true);
    answer({ status: 'connected', session_id: 4, path: '/srv', entries: [] });
    await settle();
    expect(screen.queryByRole('dialog', { name: 'Connect to server' })).toBeNull();
    expect(container.querySelector('.tab .tlabel').textContent).toBe('root@db1');
    expect(container.querySelector('.pane[data-kind=remote]')).toBeTruthy();
  });

  it('a failure shows "Connection failed"; Edit settings returns to the form with the error', async () => {
    const b = fakeBridge({ answers: { connect_session: { status: 'error', message: 'authentication failed: nope' } } });
    const { container } = render(MainView, { bridge: b });
    await settle();
    await fireEvent.input(container.querySelector('#cd-host'), { target: { value: 'h' } });
    await fireEvent.submit(container.querySelector('form.form'));
    await settle();
    const failed = screen.getByRole('dialog', { name: 'Connection failed' });
    expect(failed.textContent).toContain('Could not connect to h:22.');
    // said once: no copy in the form behind the dialog, and no Reconnect for a refused login
    expect(container.querySelector('.conn-error')).toBeNull();
    expect(screen.queryByText('Reconnect')).toBeNull();
    await fireEvent.click(screen.getByText('Edit settings'));
    expect(screen.queryByRole('dialog', { name: 'Connection failed' })).toBeNull();
    // the form says it in plain words, the server's text under the details
    expect(container.querySelector('.conn-error .plain').textContent).toBe('The server refused this user name or password.');
    expect(container.querySelector('.conn-error .detail code').textContent).toBe('authentication failed: nope');
  });

  it('a refused password stays described as a password after the method is switched, and the switch clears the field', async () => {
    const b = fakeBridge({ answers: { connect_session: { status: 'error', message: 'authentication failed: nope' } } });
    const { container } = render(MainView, { bridge: b });
    await settle();
    await fireEvent.input(container.querySelector('#cd-host'), { target: { value: 'h' } });
    await fireEvent.input(container.querySelector('#cd-pass'), { target: { value: 'secret' } });
    await fireEvent.submit(container.querySelector('form.form'));
    await settle();
    await fireEvent.click(screen.getByText('Edit settings'));
    await fireEvent.change(container.querySelector('select[name=auth_mode]'), { target: { value: 'key' } });
    await settle();
    expect(container.querySelector('.conn-error .plain').textContent).toBe('The server refused this user name or password.');
    // the password typed for password login is not kept as the key's passphrase
    expect(container.querySelector('#cd-pass').value).toBe('');
    await fireEvent.change(container.querySelector('select[name=auth_mode]'), { target: { value: 'password' } });
    await settle();
    expect(container.querySelector('#cd-pass').value).toBe('');
  });

  it('the row menu renames through its dialog; a failure stays in the dialog', async () => {
    const b = fakeBridge({
      sites: [site('team/web')],
      answers: { rename_sites: (a) => (a.renames[0][1].startsWith('bad') ? Promise.reject('A site named “bad/web” already exists') : null) },
    });
    const { container } = render(MainView, { bridge: b });
    await settle();
    await fireEvent.contextMenu(container.querySelector('.row.site'));
    await fireEvent.click(screen.getByText('Rename…'));
    const dialog = screen.getByRole('dialog', { name: 'Rename site' });
    expect(dialog.querySelector('.name').value).toBe('web');
    expect(dialog.querySelector('.folder').value).toBe('team');
    await fireEvent.input(dialog.querySelector('.name'), { target: { value: 'www' } });
    await fireEvent.click(dialog.querySelector('button[type=submit]'));
    await settle();
    expect(b.calls).toContainEqual(['rename_sites', { renames: [['team/web', 'team/www']] }]);
    expect(screen.queryByRole('dialog', { name: 'Rename site' })).toBeNull();
    expect(screen.getByText('“team/web” is now “team/www”')).toBeTruthy();

    await fireEvent.contextMenu(container.querySelector('.row.folder'));
    await fireEvent.click(screen.getByText('Rename folder…'));
    const folder = screen.getByRole('dialog', { name: 'Rename folder' });
    await fireEvent.input(folder.querySelector('.name'), { target: { value: 'bad' } });
    await fireEvent.input(folder.querySelector('.folder'), { target: { value: '' } });
    await fireEvent.click(folder.querySelector('button[type=submit]'));
    await settle();
    expect(screen.getByRole('dialog', { name: 'Rename folder' }).querySelector('.error').textContent).toBe(
      'A site named “bad/web” already exists',
    );
  });

  it('remove all asks first, then deletes the passwords and the sites', async () => {
    const b = fakeBridge({ sites: [site('a'), site('b')] });
    render(MainView, { bridge: b });
    await settle();
    await fireEvent.click(screen.getByText('Remove all sites…'));
    const dialog = screen.getByRole('dialog', { name: 'Remove all sites' });
    expect(dialog.textContent).toContain('Deletes all 2 saved sites and any password they hold in the OS keychain.');
    await fireEvent.click(screen.getByText('Remove all 2'));
    await settle();
    const names = b.calls.map(([n]) => n);
    expect(names.filter((n) => n === 'secret_delete')).toHaveLength(2);
    expect(names).toContain('delete_all_sites');
    expect(screen.queryByRole('dialog', { name: 'Remove all sites' })).toBeNull();
  });

  it('Save site… names the site from the host and warns when the name exists', async () => {
    const b = fakeBridge({ sites: [site('db1')] });
    const { container } = render(MainView, { bridge: b });
    await settle();
    await fireEvent.input(container.querySelector('#cd-host'), { target: { value: 'db1' } });
    await fireEvent.input(container.querySelector('#cd-pass'), { target: { value: 'pw' } });
    await fireEvent.click(screen.getByText('Save site…'));
    const dialog = screen.getByRole('dialog', { name: 'Save site' });
    expect(dialog.querySelector('.name').value).toBe('db1');
    expect(screen.getByText('A site with this name exists — saving replaces it.')).toBeTruthy();
    expect(screen.getByText('Save password in the keychain')).toBeTruthy();
    await fireEvent.click(dialog.querySelector('button[type=submit]'));
    await settle();
    const saved = b.calls.find(([n]) => n === 'save_site')[1].site;
    expect(saved).toMatchObject({ name: 'db1', host: 'db1', save_password: true });
    expect(b.calls).toContainEqual(['secret_set', { account: 'db1', password: 'pw' }]);
  });

  it('Save site: Enter in the folder box saves; the arrows choose a suggested folder first', async () => {
    const b = fakeBridge({ sites: [site('team/a'), site('tools/b')] });
    const { container } = render(MainView, { bridge: b });
    await settle();
    await fireEvent.input(container.querySelector('#cd-host'), { target: { value: 'db1' } });
    await fireEvent.click(screen.getByText('Save site…'));
    const dialog = screen.getByRole('dialog', { name: 'Save site' });
    const box = dialog.querySelector('.folder');
    await fireEvent.focus(box);
    await fireEvent.input(box, { target: { value: 't' } });
    expect([...dialog.querySelectorAll('[role=option]')].map((o) => o.textContent.trim())).toEqual(['team', 'tools']);
    await fireEvent.keyDown(box, { key: 'ArrowDown' });
    await fireEvent.keyDown(box, { key: 'ArrowDown' });
    await fireEvent.keyDown(box, { key: 'Enter' });
    expect(box.value).toBe('tools');
    expect(b.calls.some(([n]) => n === 'save_site')).toBe(false);
    // with no suggestion chosen, Enter submits the form
    const enter = await fireEvent.keyDown(box, { key: 'Enter' });
    expect(enter).toBe(true);
    await fireEvent.submit(dialog.querySelector('form'));
    await settle();
    expect(b.calls.find(([n]) => n === 'save_site')[1].site).toMatchObject({ name: 'tools/db1' });
  });
});
