import { describe, it, expect, vi, beforeEach } from 'vitest';
import { render, fireEvent, screen } from '@testing-library/svelte';
import TransfersView from '../src/views/TransfersView.svelte';
import TransferQueue from '../src/components/TransferQueue.svelte';
import OverwriteDialog from '../src/components/OverwriteDialog.svelte';
import QuitDialog from '../src/components/QuitDialog.svelte';
import TransferHistory from '../src/components/TransferHistory.svelte';
import SyncDialog from '../src/components/SyncDialog.svelte';
import KeepUpDialog from '../src/components/KeepUpDialog.svelte';
import { newRow } from '../src/lib/queue.js';
import { settle } from './support.js';

function fakeBridge(answers = {}) {
  const calls = [];
  const order = [];
  const listeners = new Map();
  return {
    calls,
    order,
    callCommand: vi.fn(async (name, args) => {
      calls.push([name, args]);
      const a = answers[name];
      if (typeof a === 'function') return a(args);
      return a ?? null;
    }),
    onEvent: async (name, fn) => {
      order.push(`listen ${name}`);
      listeners.set(name, fn);
      return () => listeners.delete(name);
    },
    emitEvent: async (name) => order.push(`emit ${name}`),
    fire: (name, p) => listeners.get(name)?.(p),
    named(n) {
      return calls.filter(([c]) => c === n).map(([, a]) => a);
    },
  };
}


beforeEach(() => localStorage.clear());

describe('transfers window', () => {
  it('subscribes to both events before asking for the snapshot, then mirrors', async () => {
    const b = fakeBridge();
    const { container } = render(TransfersView, { bridge: b });
    await settle();
    expect(b.order).toEqual(['listen xfer', 'listen xfer-snapshot', 'listen xfer-paused', 'emit request-xfer-snapshot']);
    expect(container.textContent).toContain('No transfers yet.');
    expect(container.textContent).toContain('idle');
    b.fire('xfer', { event: 'started', session: 1, id: 3, name: 'live', upload: true, total: 0, local: '/l', remote: '/r', is_dir: false, overwrite: 0 });
    b.fire('xfer-snapshot', [
      { id: 3, session: 1, name: 'stale', state: 'active', upload: true, done: 0, total: 0, key: 1 },
      { id: 1, session: 1, name: 'gone', state: 'failed', upload: false, error: 'x', done: 0, total: 0, key: 2 },
    ]);
    await settle();
    const names = [...container.querySelectorAll('.qrow')].map((r) => r.dataset.name);
    expect(names).toEqual(['live', 'gone']);
    expect(container.textContent).toContain('1 active · 0%');
    await fireEvent.click(container.querySelector('.qrow[data-name=gone] button[title=Retry]'));
    expect(b.named('enqueue')).toEqual([
      { sessionId: 1, upload: false, isDir: false, name: 'gone', local: undefined, remote: undefined, overwrite: 0, resume: true },
    ]);
    await fireEvent.click(container.querySelector('.qrow[data-name=live] button[title=Cancel]'));
    expect(b.named('cancel_transfer')).toEqual([{ sessionId: 1, id: 3 }]);
    b.fire('xfer', { event: 'done', session: 1, id: 3, name: 'live', upload: true });
    await settle();
    expect(container.querySelector('.qrow[data-name=live] .stat').textContent).toBe('done');
    await fireEvent.click(screen.getByText('Clear finished'));
    await settle();
    expect(container.querySelectorAll('.qrow')).toHaveLength(0);
  });
});

describe('queue panel', () => {
  const q = { togglePause: vi.fn(), setSpeed: vi.fn(), retryAll: vi.fn(), clearFinished: vi.fn(), cancel: vi.fn(), retry: vi.fn(), remove: vi.fn() };
  const row = (over) => newRow({ id: 1, session: 1, name: 'a', upload: true, state: 'active', total: 0, ...over });

  it('is hidden while empty', () => {
    const { container } = render(TransferQueue, { rows: [], q });
    expect(container.querySelector('.tqueue')).toBe(null);
  });

  it('shows the summary, buttons and controls', async () => {
    const rows = [
      row({ id: 1, done: 512, total: 1024, speed: 100 }),
      row({ id: 2, name: 'b', state: 'failed', error: 'boom' }),
      row({ id: 3, name: 'c', state: 'done', total: 2048, upload: false }),
    ];
    const { container } = render(TransferQueue, { rows, paused: true, speedKbs: 1024, q });
    // paused: no speed in the header, the running row says so
    expect(container.querySelector('.sum').textContent.replace(/\s+/g, ' ')).toBe('1 paused · 512 B / 1.0 KB · 50%');
    expect(container.querySelector('.qrow[data-name=a] .stat').textContent).toBe('512 B / 1.0 KB · paused');
    expect(screen.getByTitle('Resume transfers').textContent).toBe('▶ Resume');
    expect(screen.getByTitle('Transfer speed limit').value).toBe('1024');
    expect([...container.querySelectorAll('.glyph')].map((g) => g.textContent)).toEqual(['↑', '✕', '✓']);
    expect(container.querySelector('.qrow[data-name=c] .stat').textContent).toBe('done · 2.0 KB');
    expect(container.querySelector('.qrow[data-name=b] .stat').textContent).toBe('failed: boom');
    await fireEvent.click(screen.getByText('↻ Retry all (1)'));
    expect(q.retryAll).toHaveBeenCalled();
    await fireEvent.change(screen.getByTitle('Transfer speed limit'), { target: { value: '5120' } });
    expect(q.setSpeed).toHaveBeenCalledWith(5120);
  });

  it('disables Clear finished while every row is active', () => {
    render(TransferQueue, { rows: [row({})], q });
    expect(screen.getByText('Clear finished').disabled).toBe(true);
    expect(screen.getByTitle('Pause transfers').textContent).toBe('❚❚ Pause');
  });
});

describe('dialogs', () => {
  it('asks about existing files', async () => {
    const files = Array.from({ length: 10 }, (_, i) => ({ name: `f${i}`, srcSize: 1, srcTime: 200, dstSize: 2, dstTime: i ? 100 : null }));
    const onAnswer = vi.fn();
    const { container } = render(OverwriteDialog, { ask: { count: 11, files }, onAnswer });
    expect(container.textContent).toContain('11 items already exist at the destination. What should happen?');
    expect(container.querySelectorAll('tbody tr')).toHaveLength(8);
    expect(container.textContent).toContain('…and 2 more.');
    expect(container.querySelector('tr[data-name=f1] td.newer').textContent).toContain('· newer');
    expect(container.querySelector('tr[data-name=f0] td:nth-child(3)').textContent).toBe('2 B · —');
    await fireEvent.click(screen.getByText('Only newer'));
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(onAnswer.mock.calls).toEqual([['newer'], ['cancel']]);
  });

  it.each([
    [1, '1 transfer is not finished.'],
    [3, '3 transfers are not finished.'],
  ])('quit question for %i', async (n, text) => {
    const onQuit = vi.fn();
    const { container } = render(QuitDialog, { n, onQuit });
    expect(container.textContent).toContain(text);
    expect(container.querySelector('.backdrop').style.zIndex).toBe('80');
    await fireEvent.click(screen.getByText('Quit anyway'));
    expect(onQuit).toHaveBeenCalled();
  });

  it('history: empty, filter, clear', async () => {
    const { unmount } = render(TransferHistory, {});
    expect(screen.getByText('No transfers yet. Finished and failed transfers are listed here.')).toBeTruthy();
    expect(screen.getByText('Clear history').disabled).toBe(true);
    unmount();
    localStorage.setItem(
      'xfer-history',
      JSON.stringify([
        { at: Date.now(), name: 'a.txt', upload: true, bytes: 10, ms: 0, site: 'box', local: '/l/a.txt', remote: '/r/a.txt', ok: true, error: '' },
        { at: Date.now(), name: 'b.txt', upload: false, bytes: 0, ms: 0, site: 'box', local: '/l/b.txt', remote: '/r/b.txt', ok: false, error: '' },
      ]),
    );
    const onShow = vi.fn();
    const { container } = render(TransferHistory, { onShow });
    expect(container.textContent).toContain('Only failed (1)');
    expect(container.querySelectorAll('tbody tr')).toHaveLength(2);
    expect(container.querySelectorAll('.show')).toHaveLength(1);
    await fireEvent.click(screen.getByText('Show'));
    expect(onShow).toHaveBeenCalledWith('/l/a.txt');
    await fireEvent.input(container.querySelector('.filter'), { target: { value: 'zzz' } });
    expect(container.textContent).toContain('Nothing matches.');
    await fireEvent.click(screen.getByText('Clear history'));
    expect(localStorage.getItem('xfer-history')).toBe(null);
    expect(container.textContent).toContain('No transfers yet.');
  });

  it('synchronize: preview, exclude drops the plan, run with events of its session', async () => {
    const plan = { items: [{ rel: 'a/b.txt', size: 2048, reason: 'missing' }], dirs: ['a'], deletes: ['old'] };
    const b = fakeBridge({ sync_plan: plan });
    const { container } = render(SyncDialog, { bridge: b, session: 2, local: '/l', remote: '/r', defaultExclude: '*.tmp' });
    await settle();
    expect(container.querySelector('.paths').textContent).toBe('/l → /r');
    await fireEvent.click(screen.getByText('Preview'));
    await settle();
    expect(b.named('sync_plan')).toEqual([{ sessionId: 2, local: '/l', remote: '/r', direction: 'upload', mirror: false, exclude: '*.tmp' }]);
    expect(container.querySelector('.head').textContent).toBe('1 to copy · 1 new folder · 1 to delete');
    expect([...container.querySelectorAll('.item')].map((r) => r.textContent)).toEqual(['a/b.txtmissing2.0 KB', 'olddelete']);
    await fireEvent.input(container.querySelector('.exclude'), { target: { value: '*.tmp ' } });
    expect(container.querySelector('.plan')).toBe(null);
    await fireEvent.click(screen.getByRole('button', { name: 'Synchronize' }));
    await settle();
    expect(b.named('sync_run')[0]).toMatchObject({ sessionId: 2, exclude: '*.tmp ' });
    expect(screen.getByRole('button', { name: 'Synchronize' }).disabled).toBe(true);
    b.fire('sync', { event: 'progress', session: 1, done: 9, total: 10 });
    b.fire('sync', { event: 'progress', session: 2, done: 1, total: 4 });
    await settle();
    expect(container.querySelector('.ptext').textContent).toBe('1 B / 4 B (25%)');
    b.fire('sync', { event: 'done', session: 2, copied: 1, skipped: 0, bytes: 2048 });
    await settle();
    expect(container.querySelector('.ok').textContent.trim()).toBe('Done — copied 1, skipped 0, 2.0 KB transferred.');
  });

  it('synchronize: a refusal shows in the error line', async () => {
    const b = fakeBridge({
      sync_plan: () => {
        throw 'not connected';
      },
    });
    const { container } = render(SyncDialog, { bridge: b, session: 1, local: '/l', remote: '/r' });
    await fireEvent.click(screen.getByText('Preview'));
    await settle();
    expect(container.querySelector('.error').textContent).toBe('not connected');
    expect(screen.getByText('Preview').disabled).toBe(false);
  });

  it('keep-up: start closes; a refusal stays', async () => {
    let refuse = true;
    const b = fakeBridge({
      start_keep_up: () => {
        if (refuse) throw "can't watch /l: nope";
        return null;
      },
    });
    const onClose = vi.fn();
    const { container } = render(KeepUpDialog, { bridge: b, session: 1, local: '/l', remote: '/r', where: 'u@h', onClose });
    expect(container.textContent).toContain('Changes you make in /l are uploaded to /r on u@h as they happen, until you stop it.');
    expect(container.querySelector('.backdrop').style.zIndex).toBe('60');
    await fireEvent.click(screen.getByText('Start'));
    await settle();
    expect(container.querySelector('.error').textContent).toBe("can't watch /l: nope");
    expect(onClose).not.toHaveBeenCalled();
    refuse = false;
    await fireEvent.click(screen.getByText('Start'));
    await settle();
    expect(b.named('start_keep_up').at(-1)).toEqual({ sessionId: 1, local: '/l', remote: '/r', mirror: false, syncFirst: true, exclude: '' });
    expect(onClose).toHaveBeenCalled();
  });

  it.each([
    [KeepUpDialog, '/home/u/webshop', '/srv/webshop/src', '“webshop” here, “src” on the server'],
    [SyncDialog, '/home/u/webshop/', '/srv/webshop', ''],
    [SyncDialog, '/home/u/site', '/', '“site” here, the top folder on the server'],
  ])('%o warns before it starts when the folders are named apart (%s, %s)', (Dialog, local, remote, said) => {
    render(Dialog, { bridge: fakeBridge({}), session: 1, local, remote });
    const alert = screen.queryByRole('alert');
    if (said) expect(alert.textContent).toContain(said);
    else expect(alert).toBeNull();
  });
});

describe('in the main window', async () => {
  const MainView = (await import('../src/views/MainView.svelte')).default;
  const real = await import('../src/lib/bridge.js');

  function mainBridge() {
    const b = fakeBridge({
      home_local: '/home/u',
      list_local: [{ name: 'a.txt', is_dir: false, is_symlink: false, size: 3, mtime: 100 }],
      list_remote: [{ name: 'a.txt', is_dir: false, is_symlink: false, size: 9, mtime: 50 }],
      load_prefs: { notify_done: true },
      enqueue: () => 1,
      enqueue_many: ({ jobs }) => jobs.map((_, i) => i + 1),
    });
    const emitted = [];
    return Object.assign({ ...real.createBridge({}) }, b, {
      emitted,
      emitEvent: async (name, payload) => emitted.push([name, payload]),
      appVersion: async () => '0.5.1',
      setWindowTitle() {},
      logToBackend() {},
    });
  }

  it('F5 asks first, the queue fills from events, snapshot and quit question', async () => {
    localStorage.setItem('speed-kbs', '256');
    const b = mainBridge();
    const { component, container } = render(MainView, { bridge: b });
    await settle();
    expect(b.named('set_speed_limit')).toEqual([{ kbs: 256 }]);
    expect(b.named('set_unfinished_transfers')).toEqual([{ n: 0 }]);
    expect(container.querySelector('.tqueue')).toBe(null);
    const { st } = component.frame();
    st.dialogs.connect = false; // open at start; it keeps keys from the panes
    st.tabs = [{ id: 1, label: 'prod', where: 'u@prod', proto: 'sftp', user: 'u', host: 'prod', port: 22, bucket: '' }];
    st.activeSession = 1;
    st.remote.listing = { path: '/srv', entries: [{ name: 'a.txt', is_dir: false, size: 9, mtime: 50 }] };
    st.local.sel = ['a.txt'];
    await settle();
    await fireEvent.keyDown(window, { key: 'F5' });
    await settle();
    expect(screen.getByRole('dialog', { name: 'Files already exist' })).toBeTruthy();
    await fireEvent.click(screen.getByText('Overwrite'));
    await settle();
    expect(b.named('enqueue_many')).toEqual([
      { sessionId: 1, jobs: [{ upload: true, isDir: false, name: 'a.txt', local: '/home/u/a.txt', remote: '/srv/a.txt', overwrite: 0 }] },
    ]);
    expect(container.querySelector('.tqueue .qrow[data-name="a.txt"]')).toBeTruthy();
    expect(b.named('set_unfinished_transfers').at(-1)).toEqual({ n: 1 });
    // written within a moment, not on every change
    await vi.waitFor(() => expect(JSON.parse(localStorage.getItem('xfer-queue'))).toHaveLength(1), { timeout: 5000 });
    b.fire('request-xfer-snapshot', null);
    expect(b.emitted[0][0]).toBe('xfer-snapshot');
    expect(b.emitted[0][1][0]).toMatchObject({ id: 1, session: 1, name: 'a.txt', siteLabel: 'prod' });
    b.fire('quit-requested', null);
    await settle();
    expect(container.ownerDocument.body.textContent).toContain('1 transfer is not finished.');
    await fireEvent.click(screen.getByText('Keep running'));
    b.fire('xfer', { event: 'done', session: 1, id: 1, name: 'a.txt', upload: true });
    await settle();
    expect(st.status).toBe('✓ All transfers complete');
    // the last transfer's end is written at once: nothing is left to store
    expect(JSON.parse(localStorage.getItem('xfer-queue'))).toEqual([]);
    expect(b.named('set_unfinished_transfers').at(-1)).toEqual({ n: 0 });
    expect(b.named('list_remote').at(-1)).toEqual({ sessionId: 1, path: '/srv' });
    expect(JSON.parse(localStorage.getItem('xfer-history'))[0]).toMatchObject({ name: 'a.txt', ok: true, site: 'prod' });
    // the whole window is drawn several times over; slow on a busy machine
  }, 30000);
});
