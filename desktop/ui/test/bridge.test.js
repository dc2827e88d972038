import { describe, it, expect, vi, afterEach } from 'vitest';
import {
  createBridge,
  detectPlatform,
  friendlyError,
  formatSize,
  formatSpeed,
  formatDuration,
  trackSpeed,
  joinPath,
  joinLocalName,
  parentPath,
  shownName,
  toWireText,
} from '../src/lib/bridge.js';

// A shell double that records calls and answers from a table.
function fakeShell(answers = {}) {
  const calls = [];
  return {
    calls,
    invoke(name, args) {
      calls.push([name, args]);
      const a = answers[name];
      if (a instanceof Error) return Promise.reject(a);
      if (typeof a === 'function') return a(args);
      return Promise.resolve(a ?? null);
    },
    listen: () => Promise.resolve(() => {}),
    emit: () => Promise.resolve(),
    appVersion: () => Promise.resolve('0.5.1'),
    setTitle: () => Promise.resolve(),
  };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('friendlyError', () => {
  it.each([
    ['[SFTP(2)] no such file', "Not found — the file or folder doesn't exist (any more) (SFTP error 2)"],
    ['io error: [SFTP(3)] denied', "Permission denied — this account isn't allowed to do that here (SFTP error 3)"],
    ['protocol error: [SFTP(4)] failure', 'The server refused the operation (SFTP error 4)'],
    ['[SFTP(11)]', 'It already exists on the server (SFTP error 11)'],
    ['[SFTP(14)]', "The server's disk is full (SFTP error 14)"],
    ['[SFTP(15)]', 'Your disk quota on the server is used up (SFTP error 15)'],
    ['[SFTP(21)]', "The folder isn't empty (SFTP error 21)"],
    ['[SFTP(5)] bad message', '[SFTP(5)] bad message'],
    ['[Session(-18)] auth', '[Session(-18)] auth'],
    ['not connected', 'not connected'],
  ])('%s', (input, out) => expect(friendlyError(input)).toBe(out));
});

describe('callCommand', () => {
  it('answers the JSON result and passes an empty object for no arguments', async () => {
    const sh = fakeShell({ home_local: '/home/u' });
    const b = createBridge(sh);
    expect(await b.callCommand('home_local')).toBe('/home/u');
    expect(sh.calls).toEqual([['home_local', {}]]);
  });

  it('rejects with the rewritten text and logs it once at warn', async () => {
    const sh = fakeShell({ list_remote: new Error('io error: [SFTP(2)] gone') });
    const b = createBridge(sh);
    const text = "Not found — the file or folder doesn't exist (any more) (SFTP error 2)";
    await expect(b.callCommand('list_remote', { sessionId: 1, path: '/x' })).rejects.toBe(text);
    await flush();
    expect(sh.calls[1]).toEqual(['log_event', { level: 'warn', message: `list_remote failed: ${text}` }]);
    expect(sh.calls).toHaveLength(2);
  });

  it.each(['check_update', 'log_event'])('does not log a failed %s', async (name) => {
    const sh = fakeShell({ [name]: new Error('offline') });
    const b = createBridge(sh);
    await expect(b.callCommand(name, {})).rejects.toBe('offline');
    await flush();
    expect(sh.calls).toHaveLength(1);
  });

  it('accepts a plain string rejection from the shell', async () => {
    const sh = fakeShell({ x: () => Promise.reject('plain text') });
    await expect(createBridge(sh).callCommand('x')).rejects.toBe('plain text');
  });

  it('cuts log messages to 2,000 code units, prefix included', async () => {
    const sh = fakeShell({ remote_exec: new Error('e'.repeat(5000)) });
    const b = createBridge(sh);
    await expect(b.callCommand('remote_exec', {})).rejects.toHaveLength(5000);
    await flush();
    const msg = sh.calls[1][1].message;
    expect(msg).toHaveLength(2000);
    expect(msg.startsWith('remote_exec failed: eee')).toBe(true);
  });

  it('a failing log call is dropped without further calls', async () => {
    const sh = fakeShell({ log_event: new Error('no log') });
    const b = createBridge(sh);
    b.logToBackend('warn', 'x');
    await flush();
    expect(sh.calls).toEqual([['log_event', { level: 'warn', message: 'x' }]]);
  });
});

describe('appVersion', () => {
  it('answers the empty text when the shell offers none', async () => {
    const sh = fakeShell();
    sh.appVersion = () => Promise.reject(new Error('nope'));
    expect(await createBridge(sh).appVersion()).toBe('');
  });
});

describe('platform', () => {
  it.each([
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit', 'mac'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'windows'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'linux'],
  ])('%s', (ua, p) => expect(detectPlatform(ua)).toBe(p));
});

describe('formatters', () => {
  it.each([
    [0, '0 B'],
    [512, '512 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048576, '1.0 MB'],
    [1024 ** 4, '1.0 TB'],
    [1024 ** 5, '1024.0 TB'],
  ])('formatSize(%s)', (n, t) => expect(formatSize(n)).toBe(t));

  it('formatSpeed', () => expect(formatSpeed(1536.4)).toBe('1.5 KB/s'));

  it.each([
    [null, ''],
    [undefined, ''],
    [Infinity, ''],
    [NaN, ''],
    [59.4, '59s'],
    [59.6, '1m 00s'],
    [65, '1m 05s'],
    [3599, '59m 59s'],
    [3600, '1h 00m'],
    [7380, '2h 03m'],
  ])('formatDuration(%s)', (s, t) => expect(formatDuration(s)).toBe(t));
});

describe('trackSpeed', () => {
  afterEach(() => vi.useRealTimers());

  it('smooths speed over reports and computes the remaining time', () => {
    vi.useFakeTimers();
    vi.setSystemTime(10_000);
    const r = { done: 0, total: 0, speed: 0, eta: null, lastAt: null, lastDone: 0 };
    trackSpeed(r, 0, 10_000);
    expect([r.speed, r.eta]).toEqual([0, null]);
    vi.setSystemTime(11_000);
    trackSpeed(r, 1000, 10_000);
    expect(r.speed).toBe(1000);
    expect(r.eta).toBe(9);
    vi.setSystemTime(12_000);
    trackSpeed(r, 3000, 10_000);
    expect(r.speed).toBeCloseTo(1300);
    trackSpeed(r, 4000, 10_000); // same millisecond
    expect(r.speed).toBeCloseTo(1300);
    expect([r.done, r.lastDone, r.lastAt]).toEqual([4000, 4000, 12_000]);
    trackSpeed(r, 10_000, 10_000);
    expect(r.eta).toBe(null);
  });
});

describe('paths', () => {
  it.each([
    ['/', 'a', '/a'],
    ['/a', 'b', '/a/b'],
    ['/a/', 'b', '/a/b'],
    ['/a/b/', '..', '/a'],
    ['/a', '..', '/'],
    ['/', '..', '/'],
    ['a', '..', '/'],
    ['/a/b//', '..', '/a'],
  ])('joinPath(%s, %s)', (base, name, out) => expect(joinPath(base, name, 'linux')).toBe(out));

  it('treats a backslash as a separator only on windows', () => {
    expect(parentPath('/a/b\\c', 'linux')).toBe('/a');
    expect(parentPath('C:\\a\\b', 'windows')).toBe('C:\\a');
    expect(joinPath('/x\\', '..', 'linux')).toBe('/');
  });

  it.each([
    ['ok.txt', '/d/ok.txt'],
    ['', null],
    ['.', null],
    ['..', null],
    ['a/b', null],
    ['../../etc', null],
    ['back\\slash', '/d/back\\slash'],
    ['\u0000FF\u0000FE.txt', '/d/\u0000FF\u0000FE.txt'],
    ['nul\u0000name', null],
    ['nul\u000000byte', null],
    ['cut\u0000F', null],
  ])('joinLocalName(/d, %j) on linux', (name, out) => expect(joinLocalName('/d', name, 'linux')).toBe(out));

  it('refuses a backslash in a local name on windows', () => {
    expect(joinLocalName('C:\\d', 'a\\b', 'windows')).toBe(null);
  });
});

// Names that are not UTF-8 come with each stray byte as U+0000 and two hex
// digits; they show the usual repair, one U+FFFD per ill-formed sequence.
describe('shownName', () => {
  it.each([
    ['plain.txt', 'plain.txt'],
    ['café 😀', 'café 😀'],
    ['\u0000FF\u0000FElatin.txt', '\uFFFD\uFFFDlatin.txt'],
    ['/srv/d\u0000E9j\u0000E0/x', '/srv/d\uFFFDj\uFFFD/x'],
    ['a\u0000E2\u000082', 'a\uFFFD'],
    ['caf\u0000C3\u0000A9', 'café'],
    ['odd\u0000zz', 'odd\u0000zz'],
    ['nul\u00000041', 'nul\u000041'],
    [null, ''],
  ])('%j shows as %j', (text, out) => expect(shownName(text)).toBe(out));
});

describe('toWireText', () => {
  it.each([
    ['plain', 'plain'],
    ['nul\u000041', 'nul\u00000041'],
    ['\u0000\u0000', '\u000000\u000000'],
  ])('%j is sent as %j', (text, out) => expect(toWireText(text)).toBe(out));
});
