import { describe, it, expect, vi } from 'vitest';
import {
  transferIndicator,
  windowTitle,
  copyDiagnostics,
  openLogFolder,
  toggleHidden,
  backendErrorMessage,
  installErrorHooks,
  initialState,
} from '../src/lib/frame.js';

function bridgeWith(answers, copied = true) {
  const calls = [];
  return {
    calls,
    logs: [],
    callCommand: vi.fn(async (name, args) => {
      calls.push([name, args]);
      const a = answers[name];
      if (a instanceof Error) throw a.message;
      return a;
    }),
    copyText: vi.fn(async () => copied),
    logToBackend(level, text) {
      this.logs.push([level, text]);
    },
  };
}

describe('transfer indicator', () => {
  it.each([
    [[], ''],
    [[{ state: 'done', done: 1, total: 1 }], ''],
    [[{ state: 'active', done: 50, total: 200 }], ' Transferring 1 file — 25%'],
    [
      [
        { state: 'active', done: 0, total: 0 },
        { state: 'active', done: 0, total: 0 },
      ],
      ' Transferring 2 files — 0%',
    ],
    [
      [
        { state: 'active', done: 100, total: 100 },
        { state: 'active', done: 0, total: 200 },
        { state: 'failed', done: 0, total: 900 },
      ],
      ' Transferring 2 files — 33%',
    ],
  ])('%#', (q, text) => expect(transferIndicator(q)).toBe(text));
});

describe('window title', () => {
  it.each([
    [null, 'Varnel'],
    [{ label: 'prod' }, 'prod — Varnel'],
  ])('%o', (tab, t) => expect(windowTitle(tab)).toBe(t));
});

describe('diagnostics and log folder', () => {
  it.each([
    [{ diagnostics: 'Varnel 0.5.1' }, true, 'Varnel 0.5.1', 'Diagnostics copied — paste them into your bug report'],
    [{ diagnostics: new Error('boom') }, true, 'diagnostics unavailable: boom', 'Diagnostics copied — paste them into your bug report'],
    [{ diagnostics: 'x' }, false, 'x', 'Could not copy the diagnostics'],
  ])('copy %#', async (answers, copied, text, status) => {
    const st = initialState();
    const b = bridgeWith(answers, copied);
    await copyDiagnostics(st, b);
    expect(b.copyText).toHaveBeenCalledWith(text);
    expect(st.status).toBe(status);
  });

  it.each([
    [{ log_dir: '/var/log/varnel' }, [['log_dir', undefined], ['reveal_path', { path: '/var/log/varnel' }]], 'Not connected'],
    [{ log_dir: null }, [['log_dir', undefined]], 'Not connected'],
    [{ log_dir: new Error('x') }, [['log_dir', undefined]], 'Not connected'],
    [
      { log_dir: '/l', reveal_path: new Error('No such file or directory (os error 2)') },
      [['log_dir', undefined], ['reveal_path', { path: '/l' }]],
      'Could not open the log folder: No such file or directory (os error 2)',
    ],
  ])('log folder %#', async (answers, calls, status) => {
    const st = initialState();
    const b = bridgeWith(answers);
    await openLogFolder(st, b);
    expect(b.calls).toEqual(calls);
    expect(st.status).toBe(status);
  });
});

describe('hidden files switch', () => {
  it('flips on screen first and keeps the value when saving fails', async () => {
    const st = initialState();
    const b = bridgeWith({ save_prefs: new Error('disk full') });
    const p = toggleHidden(st, b);
    expect(st.prefs.show_hidden).toBe(true);
    await expect(p).rejects.toBe('disk full');
    expect(b.calls[0]).toEqual(['save_prefs', { prefs: { ...st.prefs } }]);
    expect(st.prefs.show_hidden).toBe(true);
  });
});

describe('backend errors and script errors', () => {
  it.each([
    [{ message: 'worker panicked' }, 'worker panicked'],
    [{}, 'unknown error'],
    [null, 'unknown error'],
    [{ message: '' }, 'unknown error'],
  ])('%j', (p, m) => expect(backendErrorMessage(p)).toBe(m));

  it('forwards uncaught errors and unhandled failures until removed', () => {
    const b = bridgeWith({});
    const target = new EventTarget();
    const remove = installErrorHooks(b, target);
    const err = new Event('error');
    Object.assign(err, { message: 'x is undefined', filename: 'index.js', lineno: 12 });
    target.dispatchEvent(err);
    const rej = new Event('unhandledrejection');
    rej.reason = 'open_transfers_window failed';
    target.dispatchEvent(rej);
    const rej2 = new Event('unhandledrejection');
    rej2.reason = { stack: 'Error: y\n at f' };
    target.dispatchEvent(rej2);
    remove();
    target.dispatchEvent(rej);
    expect(b.logs).toEqual([
      ['error', 'script: x is undefined (index.js:12)'],
      ['error', 'unhandled: open_transfers_window failed'],
      ['error', 'unhandled: Error: y\n at f'],
    ]);
  });
});
