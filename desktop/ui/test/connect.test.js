import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';
import * as conn from '../src/lib/connect.js';
import { initialState } from '../src/lib/frame.js';

const site = (name, extra = {}) => ({
  name,
  protocol: 'sftp',
  host: 'h.example',
  port: 22,
  username: 'u',
  path: '/',
  save_password: false,
  color: '',
  ...extra,
});

// A form that names its server, as every connect needs.
function state(sites = []) {
  const st = { ...initialState(), ...conn.initialConnectState(), sites };
  st.form.host = 'h.example';
  return st;
}

// A backend whose connect answers come from `connects` in turn (a value, a
// function of the args, or a promise the test resolves).
function backend({ connects = [], secrets = {}, fail = {} } = {}) {
  const calls = [];
  let next = 1;
  const queue = [...connects];
  return {
    calls,
    callCommand: vi.fn(async (name, args = {}) => {
      calls.push([name, args]);
      if (fail[name]) throw fail[name];
      switch (name) {
        case 'connect_session': {
          const a = queue.length ? queue.shift() : { status: 'connected', path: '/', entries: [] };
          const v = typeof a === 'function' ? await a(args) : await a;
          if (v instanceof Error) throw v.message;
          return v?.status === 'connected' && v.session_id == null ? { ...v, session_id: next++ } : v;
        }
        case 'secret_get':
          return secrets[args.account] ?? null;
        case 'take_pending_urls':
          return fail.urls ?? [];
        default:
          return null;
      }
    }),
  };
}

const named = (b, n) => b.calls.filter(([c]) => c === n).map(([, a]) => a);

beforeEach(() => localStorage.clear());
afterEach(() => vi.useRealTimers());

describe('texts', () => {
  it.each([
    [{ protocol: 'sftp', host: 'db1', port: 22, username: 'root' }, 'root@db1:22', 'root@db1'],
    [{ protocol: 'sftp', host: 'db1', port: '2200', username: 'root' }, 'root@db1:2200', 'root@db1:2200'],
    [{ protocol: 's3', host: '', port: 443, username: 'AKIA', bucket: 'logs' }, 'AKIA@logs', 'AKIA@logs'],
    [{ protocol: 's3', host: 'minio', port: 443, username: '' }, 'minio:443', 'minio'],
    [{ protocol: 'ftp', host: 'f', port: 21, username: '' }, 'f:21', 'f'],
    [{ protocol: 'ftps', host: 'f', port: '', username: '' }, 'f', 'f'],
    [{ protocol: 'sftp', host: '', port: 22, username: '' }, 'server', 'session'],
    // An endpoint address says its own port, and the form's does not apply.
    [
      { protocol: 's3', host: 'http://127.0.0.1:35931', port: 35931, username: 'S3RVER' },
      'S3RVER@http://127.0.0.1:35931',
      'S3RVER@http://127.0.0.1:35931',
    ],
    [{ protocol: 's3', host: 'https://s3.example', port: 9000, username: '' }, 'https://s3.example', 'https://s3.example'],
  ])('target and location of %j', (form, target, where) => {
    expect(conn.targetText(form)).toBe(target);
    expect(conn.whereText(form)).toBe(where);
  });

  it.each([
    [0, '0 s'],
    [4, '4 s'],
    [5, '5 s — the server is slow to answer'],
  ])('seconds line at %i', (s, text) => expect(conn.slowText(s)).toBe(text));

  it.each([
    ['h', 22, 'h'],
    ['h', '2222', '[h]:2222'],
    ['::1', 2200, '[::1]:2200'],
  ])('known-hosts name of %s port %s', (h, p, name) => expect(conn.knownHostsName(h, p)).toBe(name));

  it('the form reaches the command with numeric ports', () => {
    const f = conn.connectForm({ port: '2222', jump_port: '2200', path: '/x' }, null);
    expect(f).toMatchObject({ port: 2222, jump_port: 2200, path: '/x' });
    expect(conn.connectForm({ port: '', jump_port: '', path: '/x' }, '/start')).toMatchObject({
      port: 0,
      jump_port: 0,
      path: '/start',
    });
  });
});

describe('a form without a server', () => {
  it.each([
    ['sftp', ''],
    ['ftp', '   '],
    ['ftps', ''],
  ])('%s with host %j says so and tries nothing', async (protocol, host) => {
    const st = state();
    Object.assign(st.form, { protocol, host, port: 22, username: 'u' });
    const b = backend();
    expect(await conn.connect(st, b)).toBe(false);
    expect(named(b, 'connect_session')).toEqual([]);
    expect(st.conn).toMatchObject({ error: conn.NEED_SERVER, connecting: null, failed: null });
    expect(st.connecting).toBeFalsy();
  });

  it('an S3 form without an endpoint reaches AWS', async () => {
    const st = state();
    Object.assign(st.form, { protocol: 's3', host: '', port: 443, username: 'AKIA', bucket: 'logs' });
    const b = backend();
    await conn.connect(st, b);
    expect(named(b, 'connect_session')).toHaveLength(1);
  });
});

describe('tab labels', () => {
  it.each([
    ['an unchanged saved site', 'clients/acme', false, 'acme', 'clients/acme'],
    ['an edited saved site', 'clients/acme', true, 'u@h.example', null],
    ['no site', null, false, 'u@h.example', null],
  ])('%s', async (_, name, edit, label, siteName) => {
    const st = state(name ? [site(name)] : []);
    Object.assign(st.form, { protocol: 'sftp', host: 'h.example', port: 22, username: 'u', path: '/' });
    if (name) {
      const { loadSite } = await import('../src/lib/sites.js');
      await loadSite(st, backend(), st.sites[0]);
    }
    if (edit) st.form.path = '/other';
    const tab = conn.buildTab(st, 7);
    expect(tab).toMatchObject({ id: 7, label, siteName, where: 'u@h.example', proto: 'sftp', port: 22 });
  });

  it('numbers the second and later tabs of one label', () => {
    const tabs = ['u@a', 'u@b', 'u@a', 'u@a'].map((label) => ({ label }));
    expect(conn.tabLabels(tabs)).toEqual(['u@a', 'u@b', 'u@a (2)', 'u@a (3)']);
  });
});

describe('connect flow', () => {
  it('connected: a tab, the remote side, the queue values sent again, the dialog closed', async () => {
    const st = state();
    st.speedKbs = 512;
    st.paused = true;
    Object.assign(st.form, { host: 'h', username: 'u', port: '22', color: 'red' });
    const b = backend({
      connects: [{ status: 'connected', path: '/home/u/www', home: '/home/u', entries: [{ name: 'a' }, { name: 'b' }] }],
    });
    expect(await conn.connect(st, b)).toBe(true);
    expect(named(b, 'connect_session')[0]).toMatchObject({ trustFingerprint: null, form: { port: 22, host: 'h' } });
    expect(st.tabs).toEqual([expect.objectContaining({ id: 1, label: 'u@h', color: 'red' })]);
    expect(st.activeSession).toBe(1);
    expect(st.remote.listing.path).toBe('/home/u/www');
    expect(st.remote.home).toBe('/home/u');
    expect(st.dialogs.connect).toBe(false);
    expect(st.connecting).toBe(false);
    expect(st.conn.connecting).toBeNull();
    expect(named(b, 'set_speed_limit')).toEqual([{ kbs: 512 }]);
    expect(named(b, 'set_paused')).toEqual([{ paused: true }]);
    expect(st.status).toBe('Connected — 2 items');
  });

  it.each([
    [
      'unknown_host_key',
      { status: 'unknown_host_key', fingerprint: 'SHA256:x', host: 'h.example', port: 2222, key_type: 'ssh-ed25519' },
      { fingerprint: 'SHA256:x', mismatch: false, host: 'h.example', port: 2222, keyType: 'ssh-ed25519' },
      'Unknown host key — confirm to continue',
    ],
    [
      'host_key_mismatch',
      { status: 'host_key_mismatch', fingerprint: 'SHA256:y', host: 'h.example', port: 22, key_type: 'ecdsa-sha2-nistp256' },
      { fingerprint: 'SHA256:y', mismatch: true, host: 'h.example', port: 22, keyType: 'ecdsa-sha2-nistp256' },
      'HOST KEY MISMATCH',
    ],
    // an answer without the server's own names: the form's host and port
    ['a bare answer', { status: 'unknown_host_key', fingerprint: 'SHA256:z' }, { fingerprint: 'SHA256:z', mismatch: false, host: 'form.host', port: 2200, keyType: '' }, 'Unknown host key — confirm to continue'],
  ])('%s sets the prompt', async (_, answer, prompt, status) => {
    const st = state();
    Object.assign(st.form, { host: 'form.host', port: '2200' });
    const b = backend({ connects: [answer] });
    expect(await conn.connect(st, b)).toBe(false);
    expect(st.conn.prompt).toEqual(prompt);
    expect(st.status).toBe(status);
    expect(st.tabs).toEqual([]);
    expect(st.dialogs.connect).toBe(true);
  });

  it.each([
    ['an error answer', { status: 'error', message: 'authentication failed: x' }, 'authentication failed: x'],
    ['a failed call', new Error('[SFTP(3)] denied'), '[SFTP(3)] denied'],
  ])('%s opens "Connection failed" and sets the error text', async (_, answer, message) => {
    const st = state();
    Object.assign(st.form, { host: 'h', username: 'u' });
    expect(await conn.connect(st, backend({ connects: [answer] }))).toBe(false);
    expect(st.conn.failed).toEqual({ target: 'u@h:22', message, authMode: 'password' });
    expect(st.conn.error).toBe(message);
    // said once, in the dialog: the status bar only names the attempt
    expect(st.status).toBe('Could not connect to u@h:22');
    expect(st.connecting).toBe(false);
  });

  it('a failed second connection leaves the working session\'s status alone', async () => {
    const st = state();
    const b = backend({
      connects: [
        { status: 'connected', session_id: 1, path: '/srv', entries: [{ name: 'a' }] },
        { status: 'error', message: 'connection failed: nope' },
      ],
    });
    expect(await conn.connect(st, b)).toBe(true);
    st.status = '/srv — 1 item';
    Object.assign(st.form, { host: 'other' });
    expect(await conn.connect(st, b)).toBe(false);
    expect(st.conn.failed.message).toBe('connection failed: nope');
    expect(st.status).toBe('/srv — 1 item');
  });

  it('Cancel on the host-key question trusts nothing and says where things stand', async () => {
    const st = state();
    const b = backend({ connects: [{ status: 'unknown_host_key', fingerprint: 'SHA256:x' }] });
    await conn.connect(st, b);
    conn.declineKey(st);
    expect(st.conn.prompt).toBeNull();
    expect(st.status).toBe('Not connected');
    expect(named(b, 'connect_session')).toHaveLength(1);
  });

  it('aborted, then "connected": no tab, the late session is disconnected, the status stays', async () => {
    const st = state();
    let answer;
    const b = backend({ connects: [new Promise((r) => (answer = r))] });
    const p = conn.connect(st, b);
    expect(st.conn.connecting).toEqual({ target: 'h.example:22', seconds: 0 });
    expect(st.connecting).toBe(true);
    conn.abortConnect(st);
    expect(st.conn.connecting).toBeNull();
    expect(st.connecting).toBe(false);
    answer({ status: 'connected', session_id: 9, path: '/', entries: [] });
    expect(await p).toBe(false);
    expect(st.tabs).toEqual([]);
    expect(named(b, 'disconnect')).toEqual([{ sessionId: 9 }]);
    expect(st.status).toBe('Connection aborted');
  });

  it('a newer attempt supersedes an older one: only the newest answer counts', async () => {
    const st = state();
    let first;
    const b = backend({
      connects: [new Promise((r) => (first = r)), { status: 'connected', session_id: 2, path: '/', entries: [] }],
    });
    const p1 = conn.connect(st, b);
    const p2 = conn.connect(st, b);
    expect(await p2).toBe(true);
    first({ status: 'error', message: 'late failure' });
    expect(await p1).toBe(false);
    expect(st.conn.failed).toBeNull();
    expect(st.tabs.map((t) => t.id)).toEqual([2]);
  });

  it('the clock counts seconds while connecting and stops after', async () => {
    vi.useFakeTimers();
    const st = state();
    let answer;
    const b = backend({ connects: [new Promise((r) => (answer = r))] });
    const p = conn.connect(st, b);
    vi.advanceTimersByTime(4000);
    expect(conn.slowText(st.conn.connecting.seconds)).toBe('4 s');
    vi.advanceTimersByTime(1000);
    expect(conn.slowText(st.conn.connecting.seconds)).toBe('5 s — the server is slow to answer');
    answer({ status: 'error', message: 'x' });
    await p;
    expect(vi.getTimerCount()).toBe(0);
  });

  it('"Trust & Connect" sends the fingerprint; "Forget old key" names [host]:port first', async () => {
    const st = state();
    Object.assign(st.form, { host: 'h', port: 2222 });
    st.conn.prompt = { fingerprint: 'SHA256:new', mismatch: true };
    const b = backend();
    expect(await conn.forgetAndConnect(st, b)).toBe(true);
    expect(b.calls.map(([n]) => n).slice(0, 2)).toEqual(['known_hosts_remove', 'connect_session']);
    expect(named(b, 'known_hosts_remove')).toEqual([{ host: '[h]:2222' }]);
    expect(named(b, 'connect_session')[0].trustFingerprint).toBe('SHA256:new');

    st.conn.prompt = { fingerprint: 'SHA256:t', mismatch: false };
    const b2 = backend();
    await conn.trustAndConnect(st, b2);
    expect(named(b2, 'connect_session')[0].trustFingerprint).toBe('SHA256:t');
  });

  it('a failed known-hosts removal connects nothing', async () => {
    const st = state();
    Object.assign(st.form, { host: 'h', port: 22 });
    st.conn.prompt = { fingerprint: 'SHA256:new', mismatch: true };
    const b = backend({ fail: { known_hosts_remove: 'read-only' } });
    expect(await conn.forgetAndConnect(st, b)).toBe(false);
    expect(st.status).toBe('Could not update host key: read-only');
    expect(named(b, 'connect_session')).toEqual([]);
  });
});

describe('tabs', () => {
  async function threeTabs() {
    const st = state();
    const b = backend();
    for (const host of ['a', 'b', 'c']) {
      st.form.host = host;
      await conn.connect(st, b);
    }
    return { st, b };
  }

  it('closing the active middle tab activates the third; the last one leaves "Disconnected"', async () => {
    const { st, b } = await threeTabs();
    conn.switchTab(st, 2);
    await conn.closeTab(st, b, 2);
    expect(st.tabs.map((t) => t.id)).toEqual([1, 3]);
    expect(st.activeSession).toBe(3);
    await conn.closeTab(st, b, 1);
    await conn.closeTab(st, b, 3);
    expect(st.activeSession).toBeNull();
    expect(st.remote.listing).toEqual({ path: '', entries: [] });
    expect(st.status).toBe('Disconnected');
  });

  it('switching restores the other tab and reports its listing', async () => {
    const { st } = await threeTabs();
    st.remote.listing = { path: '/c/x', entries: [{ name: 'f' }] };
    conn.switchTab(st, 1);
    expect(st.status).toBe('/ — 0 items');
    conn.switchTab(st, 3);
    expect(st.status).toBe('/c/x — 1 item');
    expect(conn.switchTab(st, 3)).toBe(false);
  });
});

describe('links', () => {
  it.each([
    ['sftp://deploy@WEB.Example:2222/var/www', { host: 'WEB.Example', port: 2222, user: 'deploy', path: '/var/www' }],
    ['SFTP://h/', { host: 'h', port: null, user: '', path: '' }],
    ['sftp://a%20b:secret@[::1]/my%20dir', { host: '::1', port: null, user: 'a b', path: '/my dir' }],
    // A "%" without two hex digits stays and the rest is still decoded.
    ['sftp://h/100%/a%20b', { host: 'h', port: null, user: '', path: '/100%/a b' }],
    ['sftp://j%C3%BCrgen%@h/', { host: 'h', port: null, user: 'jürgen%', path: '' }],
    ['sftp://%zz%41:p%ss@h/a%2/%e2%82%ac%', { host: 'h', port: null, user: '%zzA', path: '/a%2/€%' }],
    ['sftp://u@h/%FF%41', { host: 'h', port: null, user: 'u', path: '/\uFFFDA' }],
    ['sftp://', null],
    ['ftp://h/x', null],
    ['not a link', null],
  ])('parses %j', (text, link) => expect(conn.parseLink(text)).toEqual(link));

  const list = [
    site('ftp-one', { protocol: 'ftp', host: 'web.example', port: 21 }),
    site('other', { host: 'web.example', username: 'root', port: 22 }),
    site('deploy', { host: 'web.example', username: 'deploy', port: 2222 }),
  ];

  it.each([
    ['sftp://deploy@WEB.EXAMPLE:2222/var/www', 'deploy'],
    ['sftp://web.example', 'other'],
    ['sftp://nobody@web.example', null],
    ['sftp://web.example:2200', null],
  ])('%s matches %j', (text, name) => {
    expect(conn.matchSite(list, conn.parseLink(text))?.name ?? null).toBe(name);
  });

  const agentFirst = [
    site('via-agent', { host: 'db.example', username: 'ops', auth_mode: 'agent' }),
    site('typed', { host: 'db.example', username: 'ops', auth_mode: 'password', save_password: false }),
    site('keyed', { host: 'db.example', username: 'ops', auth_mode: 'key', key_path: '/k/id' }),
  ];
  it.each([
    [true, agentFirst, 'via-agent'],
    [false, agentFirst, 'keyed'],
    [false, agentFirst.slice(0, 2), 'typed'],
    [false, agentFirst.slice(0, 1), 'via-agent'],
  ])('with an agent running %s, a link picks among %#', (agentRunning, sites, name) => {
    expect(conn.matchSite(sites, conn.parseLink('sftp://ops@db.example'), { agentRunning })?.name).toBe(name);
  });

  it('a matching link loads the site, sets its folder and connects; the changed folder is no saved tab', async () => {
    const st = state(list);
    const b = backend();
    await conn.openLink(st, b, 'sftp://deploy@WEB.EXAMPLE:2222/var/www');
    await vi.waitFor(() => expect(st.tabs).toHaveLength(1));
    expect(named(b, 'connect_session')[0].form).toMatchObject({ host: 'web.example', port: 2222, path: '/var/www' });
    expect(st.tabs[0]).toMatchObject({ label: 'deploy@web.example:2222', siteName: null });
  });

  it.each(['sftp://me@new.host', 'sftp://me@new.host/'])('%s without a folder opens in the login\'s home', async (text) => {
    const st = state(list);
    st.form.path = '/old';
    await conn.openLink(st, backend(), text);
    expect(st.form.path).toBe('');
  });

  it('no match fills the form and leaves the rest', async () => {
    const st = state(list);
    st.loaded = 'other';
    Object.assign(st.form, { color: 'blue', password: 'x', auth_mode: 'key', region: 'r' });
    await conn.openLink(st, backend(), 'sftp://me@new.host:2200/srv');
    expect(st.loaded).toBeNull();
    expect(st.form).toMatchObject({
      protocol: 'sftp',
      host: 'new.host',
      port: 2200,
      username: 'me',
      password: '',
      auth_mode: 'password',
      path: '/srv',
      use_jump: false,
      color: 'blue',
      region: 'r',
    });
    expect(st.dialogs.connect).toBe(true);
    expect(st.status).toBe('Opened sftp://me@new.host:2200/srv — check the details and press Connect');
  });

  it.each([
    ['sftp://me:secret@new.host:2200/srv', 'Opened sftp://me@new.host:2200/srv — check the details and press Connect'],
    ['sftp://me:p%ss%@new.host/', 'Opened sftp://me@new.host/ — check the details and press Connect'],
    ['sftp://:only@new.host/', 'Opened sftp://new.host/ — check the details and press Connect'],
    ['ftp://u:pw@h/', "Can't open ftp://u@h/"],
    ['sftp://u:pw@/', "Can't open sftp://u@/"],
  ])('the status line leaves the password of %s out', async (text, status) => {
    const st = state();
    await conn.openLink(st, backend(), text);
    expect(st.status).toBe(status);
    expect(st.form.password).toBe('');
  });

  it('a user name with a stray "%" reaches the form decoded', async () => {
    const st = state();
    await conn.openLink(st, backend(), 'sftp://j%C3%BCrgen%@new.host/100%/a%20b');
    expect(st.form).toMatchObject({ username: 'jürgen%', path: '/100%/a b' });
  });

  it('a text that is no link gives "Can\'t open"; a failed fetch is silent', async () => {
    const st = state();
    await conn.openLink(st, backend(), 'http://x');
    expect(st.status).toBe("Can't open http://x");
    st.status = 'kept';
    await conn.fetchLinks(st, backend({ fail: { take_pending_urls: 'boom' } }));
    expect(st.status).toBe('kept');
  });
});

describe('last session and reopening', () => {
  it('nothing is written before the first tab; afterwards every change, including no tabs', async () => {
    const st = state([site('web')]);
    localStorage.setItem('last-session', '{"tabs":[{"site":"old","path":"","active":true}],"local":"/x"}');
    expect(conn.writeLastSession(st)).toBe(false);
    expect(localStorage.getItem('last-session')).toContain('old');
    const b = backend();
    const { loadSite } = await import('../src/lib/sites.js');
    await loadSite(st, b, st.sites[0]);
    await conn.connect(st, b);
    st.form.host = 'unsaved';
    await conn.connect(st, b);
    st.local.listing.path = '/home/u';
    conn.writeLastSession(st);
    expect(JSON.parse(localStorage.getItem('last-session'))).toEqual({
      tabs: [{ site: 'web', path: '/', active: false }],
      local: '/home/u',
    });
    await conn.closeTab(st, b, 1);
    await conn.closeTab(st, b, 2);
    conn.writeLastSession(st);
    expect(JSON.parse(localStorage.getItem('last-session')).tabs).toEqual([]);
  });

  it.each([
    ['{"tabs":[]}', null],
    ['{', null],
    ['{"tabs":[{"site":"gone"}]}', null],
    ['{"tabs":[{"site":"a/one"},{"site":"gone"},{"site":"two"}]}', 'one, two'],
  ])('offer for %s', (stored, names) => {
    localStorage.setItem('last-session', stored);
    const st = state([site('a/one'), site('two')]);
    st.lastSession = conn.readLastSession();
    expect(conn.reopenOffer(st)).toBe(names);
  });

  it('reopening three stored tabs whose second site is gone reopens two and reports 3', async () => {
    const st = state([site('one'), site('three', { save_password: true })]);
    st.lastSession = {
      tabs: [
        { site: 'one', path: '/srv', active: false },
        { site: 'two', path: '', active: false },
        { site: 'three', path: '', active: false },
      ],
      local: '/home/u',
    };
    st.lastSession.tabs[0].active = true;
    const b = backend({ secrets: { three: 'pw' } });
    const local = vi.fn();
    expect(await conn.reopen(st, b, local)).toBe(true);
    const sent = named(b, 'connect_session');
    expect(sent.map((a) => a.form.path)).toEqual(['/srv', '/']);
    expect(sent[1].form.password).toBe('pw');
    expect(local).toHaveBeenCalledWith('/home/u');
    expect(st.activeSession).toBe(1);
    expect(st.status).toBe('Reopened 3 sessions');
    expect(conn.reopenOffer(st)).toBeNull();
  });

  it('a reopen that meets a host-key prompt stops and opens the dialog', async () => {
    const st = state([site('one'), site('two')]);
    st.lastSession = { tabs: [{ site: 'one', path: '' }, { site: 'two', path: '' }], local: '' };
    st.dialogs.connect = false;
    const b = backend({ connects: [{ status: 'unknown_host_key', fingerprint: 'SHA256:z' }] });
    expect(await conn.reopen(st, b)).toBe(false);
    expect(named(b, 'connect_session')).toHaveLength(1);
    expect(st.dialogs.connect).toBe(true);
  });
});
