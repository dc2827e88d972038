import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import {
  createQueue,
  restoreQueue,
  storedForm,
  storedText,
  overwritePlan,
  conflictsOf,
  batchNotice,
  droppedName,
  applySnapshot,
  mirrorXfer,
  siteKey,
  aggregates,
  rowStatus,
  rowPercent,
  filesText,
  QUEUE_KEY,
  SPEED_KEY,
  INTERRUPTED,
  queueSummary,
  PAUSED_EVENT,
} from '../src/lib/queue.js';
import { transferIndicator } from '../src/lib/frame.js';
import { readHistory, addHistory, HISTORY_MAX, sizeCell, speedCell } from '../src/lib/history.js';
import { initialState } from '../src/lib/frame.js';
import { started, eachJob, enqueued } from './support.js';
import { formatSize, formatSpeed, formatDuration } from '../src/lib/bridge.js';

const TAB = { id: 1, label: 'box', where: 'u@box', proto: 'sftp', user: 'u', host: 'box', port: 22, bucket: '' };
const file = (name, size = 10, mtime = null) => ({ name, is_dir: false, size, mtime });
const dir = (name) => ({ name, is_dir: true, size: 0, mtime: null });

// A bridge whose answers the test decides; queued jobs get 1, 2, ... per
// session, a command's answer held back while `hold` is set.
function fakeBridge(answers = {}) {
  const calls = [];
  const emitted = [];
  const ids = {};
  const held = [];
  return {
    calls,
    emitted,
    held,
    hold: false,
    callCommand(name, args) {
      calls.push([name, args]);
      if (name === 'enqueue_many' && !(name in answers) && 'enqueue' in answers)
        return eachJob((a) => (typeof answers.enqueue === 'function' ? answers.enqueue(a) : answers.enqueue))(args);
      if (name in answers) {
        try {
          const v = typeof answers[name] === 'function' ? answers[name](args) : answers[name];
          return v instanceof Promise ? v : Promise.resolve(v);
        } catch (e) {
          return Promise.reject(e);
        }
      }
      if (name === 'enqueue' || name === 'enqueue_many') {
        const next = () => (ids[args.sessionId] = (ids[args.sessionId] ?? 0) + 1);
        const id = name === 'enqueue' ? next() : args.jobs.map(next);
        if (this.hold) return new Promise((res) => held.push(() => res(id)));
        return Promise.resolve(id);
      }
      return Promise.resolve(null);
    },
    emitEvent(name, payload) {
      emitted.push([name, payload]);
      return Promise.resolve();
    },
    named(n) {
      return calls.filter(([c]) => c === n).map(([, a]) => a);
    },
  };
}

const flush = async () => {
  for (let i = 0; i < 6; i++) await Promise.resolve();
};

function setup({ answers, focus = false, prefs = {}, connected = true } = {}) {
  const st = initialState();
  st.prefs = { ...st.prefs, ...prefs };
  if (connected) {
    st.tabs = [TAB];
    st.activeSession = 1;
  }
  st.local.listing = { path: '/home/u', entries: [file('a.txt', 5, 100), dir('docs')] };
  st.remote.listing = { path: '/srv', entries: [] };
  const bridge = fakeBridge(answers);
  const clock = { t: 1_000_000 };
  const reloads = [];
  const q = createQueue(st, bridge, {
    now: () => clock.t,
    hasFocus: () => focus,
    reload: (kind, name) => reloads.push([kind, name ?? null]),
    elementAt: () => null,
    pixelRatio: () => 2,
  });
  return { st, bridge, q, clock, reloads };
}


beforeEach(() => localStorage.clear());
afterEach(() => vi.useRealTimers());

describe('rows and the enqueue answer', () => {
  it.each([
    ['started before the answer', true],
    ['started after the answer', false],
  ])('%s makes one row', async (_, startedFirst) => {
    const { st, bridge, q } = setup();
    bridge.hold = true;
    q.start([file('a.txt', 5)], true);
    await flush();
    if (startedFirst) q.onXfer(started(1, { name: 'a.txt' }));
    bridge.held.shift()();
    await flush();
    if (!startedFirst) q.onXfer(started(1, { name: 'a.txt' }));
    expect(st.queue).toHaveLength(1);
    const r = st.queue[0];
    expect(r).toMatchObject({ id: 1, session: 1, name: 'a.txt', state: 'active', site: siteKey(TAB), siteLabel: 'box' });
    expect(r.startedAt).toBe(1_000_000);
    // the answer's row carries the listed size; a row from "started" the payload's 0
    expect(r.total).toBe(startedFirst ? 0 : 5);
    expect(st.status).toBe('Uploading 1 item…');
  });

  it('sends the paths and mode, and names a failed start', async () => {
    const { st, bridge, q } = setup({ answers: { enqueue: () => Promise.reject('not connected') } });
    q.start([file('a.txt'), dir('docs')], true);
    expect(st.status).toBe('Uploading 2 items…');
    await flush();
    expect(enqueued(bridge)).toEqual([
      { sessionId: 1, upload: true, isDir: false, name: 'a.txt', local: '/home/u/a.txt', remote: '/srv/a.txt', overwrite: 0 },
      { sessionId: 1, upload: true, isDir: true, name: 'docs', local: '/home/u/docs', remote: '/srv/docs', overwrite: 0 },
    ]);
    expect(st.status).toBe('Could not start upload of 2 items: not connected');
    expect(st.queue).toEqual([]);
  });

  it('sends a file download its listed size, for the backend to judge it small', async () => {
    const { bridge, q } = setup();
    q.start([file('b.txt', 7), dir('pics')], false);
    await flush();
    expect(enqueued(bridge)).toEqual([
      { sessionId: 1, upload: false, isDir: false, name: 'b.txt', local: '/home/u/b.txt', remote: '/srv/b.txt', overwrite: 0, size: 7 },
      { sessionId: 1, upload: false, isDir: true, name: 'pics', local: '/home/u/pics', remote: '/srv/pics', overwrite: 0 },
    ]);
  });

  it('downloads no device, pipe or socket', async () => {
    const { st, bridge, q } = setup();
    q.start([{ ...file('fifo', 0), special: 'p' }, file('b.txt')], false);
    await flush();
    expect(enqueued(bridge).map((c) => c.name)).toEqual(['b.txt']);
    q.start([{ ...file('sock', 0), special: 's' }], false);
    await flush();
    expect(enqueued(bridge)).toHaveLength(1);
    expect(st.status).toBe('Not downloaded: sock (Socket)');
  });

  it('does nothing without a tab or entries', () => {
    const { st, bridge, q } = setup({ connected: false });
    q.start([file('a.txt')], true);
    setup().q.start([], true);
    expect(bridge.calls).toEqual([]);
    expect(st.status).toBe('Not connected');
  });

  it('follows progress, done and the status when the last one ends', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(5000);
    const { st, q, reloads, clock } = setup();
    q.onXfer(started(1));
    q.onXfer(started(2));
    q.onXfer({ event: 'progress', session: 1, id: 1, done: 50, total: 100 });
    clock.t += 1000;
    vi.setSystemTime(6000);
    q.onXfer({ event: 'progress', session: 1, id: 1, done: 150, total: 200 });
    expect(st.queue[0]).toMatchObject({ done: 150, total: 200, speed: 100 });
    expect(aggregates(st.queue)).toMatchObject({ count: 2, done: 150, total: 200, percent: 75 });
    q.onXfer({ event: 'done', session: 1, id: 1, name: 'f1', upload: true });
    expect(st.queue[0]).toMatchObject({ state: 'done', done: 200 });
    expect(reloads).toEqual([['remote', 'f1']]);
    q.onXfer({ event: 'failed', session: 1, id: 2, message: 'io error: [SFTP(3)] denied' });
    expect(st.queue[1].error).toBe("Permission denied — this account isn't allowed to do that here (SFTP error 3)");
    expect(st.status).toBe('Transfers finished — 1 failed (see the queue)');
    q.onXfer(started(3));
    q.onXfer({ event: 'done', session: 1, id: 3, name: 'f3', upload: true, errors: ['io error: /l/f3/x: skipped'] });
    expect(st.status).toBe('✓ All transfers complete');
    expect(st.queue[2].passedOver).toEqual(['io error: /l/f3/x: skipped']);
  });

  it.each([
    ['a cancel alone', [['cancelled', 1]], 'Transfer cancelled'],
    ['two cancels', [['cancelled', 1], ['cancelled', 2]], '2 transfers cancelled'],
    ['one done, one cancelled', [['done', 1], ['cancelled', 2]], 'Transfers finished — 1 cancelled'],
    ['a failure wins', [['cancelled', 1], ['failed', 2]], 'Transfers finished — 1 failed (see the queue)'],
    ['all done', [['done', 2], ['done', 1]], '✓ All transfers complete'],
  ])('the completion message after %s', (_, ends, text) => {
    const { st, q } = setup();
    st.status = 'before';
    for (const [, id] of ends) q.onXfer(started(id));
    for (const [event, id] of ends) q.onXfer({ event, session: 1, id, name: `f${id}`, upload: true, message: 'x' });
    expect(st.status).toBe(text);
  });

  it('a new transfer takes away an outdated "complete"; rows wait until a worker takes them', async () => {
    const f = { formatSize, formatSpeed, formatDuration };
    const { st, q } = setup();
    q.onXfer(started(9));
    q.onXfer({ event: 'done', session: 1, id: 9, name: 'f9', upload: true });
    expect(st.status).toBe('✓ All transfers complete');
    // a Retry's transfer arrives as its "started" event
    q.onXfer(started(10));
    expect(st.status).toBe('');
    q.onXfer({ event: 'done', session: 1, id: 10, name: 'f10', upload: true });
    q.start([file('a.txt'), file('b.txt'), file('c.txt')], true);
    await flush();
    const [, , a, b, c] = st.queue;
    q.onXfer(started(a.id, { name: 'a.txt' }));
    expect([a, b, c].map((r) => rowStatus(r, f))).toEqual([rowStatus(a, f), 'waiting', 'waiting']);
    expect(aggregates(st.queue)).toMatchObject({ count: 3, running: 1, waiting: 2 });
    expect(queueSummary(aggregates(st.queue), f, false, false)).toBe('1 active · 2 waiting · 0%');
    expect(transferIndicator(st.queue)).toMatch(/^ Transferring 1 file — \d+% · 2 waiting$/);
  });

  it('a cancelled download says it keeps a partial copy, which goes with its row but not with a Retry', () => {
    const f = { formatSize, formatSpeed, formatDuration };
    const { st, bridge, q } = setup();
    for (const id of [1, 2, 3]) {
      q.onXfer(started(id, { upload: false, local: `/home/u/f${id}` }));
      q.onXfer({ event: 'cancelled', session: 1, id, part: `/home/u/.f${id}.varnel-part` });
    }
    q.onXfer(started(4, { upload: false }));
    q.onXfer({ event: 'cancelled', session: 1, id: 4 });
    expect(rowStatus(st.queue[0], f)).toBe('cancelled · partial copy kept for Retry');
    expect(rowStatus(st.queue[3], f)).toBe('cancelled');
    q.remove(st.queue[0]);
    expect(bridge.named('discard_part')).toEqual([{ local: '/home/u/f1' }]);
    st.tabs = [{ ...TAB }];
    q.retry(st.queue[0]);
    expect(bridge.named('discard_part')).toHaveLength(1);
    q.clearFinished();
    expect(bridge.named('discard_part')).toEqual([{ local: '/home/u/f1' }, { local: '/home/u/f3' }]);
    expect(st.queue).toHaveLength(0);
  });

  it('says nothing is complete while a transfer is still being sent', async () => {
    const { st, bridge, q } = setup();
    q.start([file('a.txt')], true);
    await flush();
    bridge.hold = true;
    q.start([file('b.txt')], true);
    // the first one ends before the second one's id has come back
    q.onXfer({ event: 'done', session: 1, id: 1, name: 'a.txt', upload: true });
    expect(st.status).toBe('Uploading 1 item…');
    bridge.held.shift()();
    await flush();
    expect(st.queue.map((r) => [r.name, r.state])).toEqual([
      ['a.txt', 'done'],
      ['b.txt', 'active'],
    ]);
    expect(st.status).toBe('Uploading 1 item…');
    q.onXfer({ event: 'done', session: 1, id: 2, name: 'b.txt', upload: true });
    expect(st.status).toBe('✓ All transfers complete');
  });

  it('pausing drops speeds and times left; rows, header and transfers window say paused', () => {
    const f = { formatSize, formatSpeed, formatDuration };
    const { st, bridge, q } = setup();
    q.onXfer(started(1));
    Object.assign(st.queue[0], { done: 1024, total: 2048, speed: 512, eta: 2, lastAt: 1 });
    q.togglePause();
    expect(st.queue[0]).toMatchObject({ speed: 0, eta: null, lastAt: null, done: 1024 });
    expect(rowStatus(st.queue[0], f, 'done', st.paused)).toBe('1.0 KB / 2.0 KB · paused');
    expect(queueSummary(aggregates(st.queue), f, st.paused)).toBe('1 paused · 1.0 KB / 2.0 KB · 50%');
    expect(transferIndicator(st.queue, st.paused)).toBe(' Paused — 1 file at 50%');
    expect(bridge.emitted.filter(([n]) => n === PAUSED_EVENT)).toEqual([[PAUSED_EVENT, { paused: true }]]);
    // the transfers window that opens now learns it with the snapshot
    q.snapshot();
    expect(bridge.emitted.at(-1)).toEqual([PAUSED_EVENT, { paused: true }]);
    q.togglePause();
    expect(rowStatus({ ...st.queue[0], speed: 512, eta: 2 }, f, 'done', st.paused)).toBe('1.0 KB / 2.0 KB · 512 B/s · 2s left');
    expect(transferIndicator(st.queue, st.paused)).toBe(' Transferring 1 file — 50%');
    expect(st.status).toBe('Transfers resumed');
  });

  it('shows row texts', () => {
    const f = { formatSize, formatSpeed, formatDuration };
    expect(rowStatus({ state: 'active', done: 1024, total: 2048, speed: 512, eta: 2 }, f)).toBe('1.0 KB / 2.0 KB · 512 B/s · 2s left');
    expect(rowStatus({ state: 'active', done: 0, total: 0, speed: 0, eta: null }, f)).toBe('0 B');
    expect(rowStatus({ state: 'done', done: 7, total: 0 }, f)).toBe('done · 7 B');
    expect(rowStatus({ state: 'done', done: 7, total: 0, passedOver: ['a', 'b'] }, f)).toBe('done · 7 B · 2 passed over');
    expect(rowStatus({ state: 'failed', error: 'x' }, f)).toBe('failed: x');
    expect(rowStatus({ state: 'cancelled' }, f)).toBe('cancelled');
  });
});

describe('a selection in one command', () => {
  const many = (n) => Array.from({ length: n }, (_, i) => file(`s${i}`, i + 1));

  it('sends thousands of files in a few commands, all in one task, and makes their rows in order', async () => {
    const { st, bridge, q } = setup();
    bridge.hold = true;
    const sent = q.start(many(2500), true);
    // every chunk is out before any answer: none of the selection is left unsent by a kill
    expect(bridge.named('enqueue_many').map((a) => a.jobs.length)).toEqual([1000, 1000, 500]);
    expect(enqueued(bridge).map((j) => j.name)).toEqual(many(2500).map((f) => f.name));
    expect(enqueued(bridge)[7]).toEqual({
      sessionId: 1,
      upload: true,
      isDir: false,
      name: 's7',
      local: '/home/u/s7',
      remote: '/srv/s7',
      overwrite: 0,
    });
    // a "started" that overtakes its answer makes the row once
    q.onXfer(started(1001, { name: 's1000', local: '/home/u/s1000', remote: '/srv/s1000' }));
    while (bridge.held.length) bridge.held.shift()();
    expect(await sent).toEqual(Array.from({ length: 2500 }, (_, i) => i + 1));
    expect(st.queue).toHaveLength(2500);
    expect(st.queue.map((r) => r.id)).toEqual([1001, ...Array.from({ length: 2500 }, (_, i) => i + 1).filter((i) => i !== 1001)]);
    expect(st.queue.byPair(1, 8)).toMatchObject({ name: 's7', total: 8, state: 'active', started: false, siteLabel: 'box' });
    expect(st.queue.activeCount()).toBe(2500);
  });

  it('cancels, fails and retries single rows of a batch without touching the others', async () => {
    const { st, bridge, q } = setup();
    await q.start(many(3), true);
    const [a, b, c] = st.queue;
    q.cancel(b);
    expect(bridge.named('cancel_transfer')).toEqual([{ sessionId: 1, id: 2 }]);
    q.onXfer({ event: 'cancelled', session: 1, id: 2 });
    q.onXfer({ event: 'failed', session: 1, id: 3, message: 'no room' });
    expect([a, b, c].map((r) => r.state)).toEqual(['active', 'cancelled', 'failed']);
    expect(q.retry(c)).toBe(true);
    expect(bridge.named('enqueue')).toEqual([
      { sessionId: 1, upload: true, isDir: false, name: 's2', local: '/home/u/s2', remote: '/srv/s2', overwrite: 0, resume: true },
    ]);
    expect(st.queue).toEqual([a, b]);
    q.remove(b);
    expect(st.queue).toEqual([a]);
    q.onXfer({ event: 'done', session: 1, id: 1, name: 's0', upload: true });
    expect(a.state).toBe('done');
  });

  it('a chunk the backend refuses makes no rows and says how many; the others keep theirs', async () => {
    let calls = 0;
    const { st, q } = setup({
      answers: { enqueue_many: ({ jobs }) => (++calls === 2 ? Promise.reject('not connected') : jobs.map((_, i) => i + 1)) },
    });
    const ids = await q.start(many(1500), false);
    expect(ids.filter((id) => id === null)).toHaveLength(500);
    expect(st.queue).toHaveLength(1000);
    expect(st.status).toBe('Could not start download of 500 items: not connected');
  });

  it('the overwrite answer sends each file with its own mode in one command', async () => {
    const { st, bridge, q } = setup();
    st.remote.listing.entries = [file('s0', 9, 1), file('s1', 1, 999)];
    q.start([...many(3), dir('docs')], true);
    expect(st.overwriteAsk).toMatchObject({ count: 2 });
    await q.answerOverwrite('newer');
    expect(bridge.named('enqueue_many')).toHaveLength(1);
    expect(enqueued(bridge).map((j) => [j.name, j.overwrite, j.isDir])).toEqual([
      ['s0', 2, false],
      ['s1', 2, false],
      ['s2', 0, false],
      ['docs', 2, true],
    ]);
    expect(st.queue.map((r) => [r.name, r.overwrite])).toEqual([
      ['s0', 2],
      ['s1', 2],
      ['s2', 0],
      ['docs', 2],
    ]);
  });
});

describe('pane reloads after transfers end', () => {
  it('thousands of ends into one folder list it once more after the running reload, later the longer it took', async () => {
    const st = initialState();
    st.tabs = [TAB];
    st.activeSession = 1;
    const clock = { t: 0 };
    const reloads = [];
    const timers = [];
    let finish = null;
    const q = createQueue(st, fakeBridge(), {
      now: () => clock.t,
      reload: (kind, name) => {
        reloads.push([kind, name]);
        return new Promise((res) => (finish = res));
      },
      setTimeout: (fn, ms) => timers.push([fn, ms]),
      clearTimeout: () => {},
    });
    for (let id = 1; id <= 2000; id++) {
      q.onXfer(started(id));
      q.onXfer({ event: 'done', session: 1, id, name: `f${id}`, upload: true });
    }
    expect(reloads).toEqual([['remote', 'f1']]);
    clock.t = 2500; // the folder took 2.5 s to list and draw
    finish(true);
    await flush();
    // (the stored queue's 400 ms write timer aside)
    const waits = timers.filter(([, ms]) => ms >= 1000);
    expect(waits.map(([, ms]) => ms)).toEqual([7500]);
    expect(reloads).toHaveLength(1);
    waits[0][0]();
    expect(reloads).toEqual([
      ['remote', 'f1'],
      ['remote', 'f2000'],
    ]);
    // nothing ended meanwhile: no third
    finish(true);
    await flush();
    expect(timers.filter(([, ms]) => ms >= 1000)).toHaveLength(1);
    expect(reloads).toHaveLength(2);
  });
});

describe('folder jobs', () => {
  const f = { formatSize, formatSpeed, formatDuration };
  const folder = (id) => started(id, { name: 'site', is_dir: true, local: '/home/u/site', remote: '/srv/site' });
  // `files_final`: the walk is over, `files_total` counts every file.
  const prog = (done, total, files_done, files_total, speed, files_final = true) => ({
    event: 'progress',
    session: 1,
    id: 1,
    done,
    total,
    files_done,
    files_total,
    files_final,
    ...(speed == null ? {} : { speed }),
  });

  // The main window's queue and the transfers window's mirror read the same payloads.
  const appliers = [
    ['the main queue', () => {
      const { st, q } = setup();
      return { rows: st.queue, apply: (p) => q.onXfer(p) };
    }],
    ['the transfers window', () => {
      const rows = [];
      return { rows, apply: (p) => mirrorXfer(rows, p) };
    }],
  ];

  it.each(appliers)('%s shows the job’s bytes, speed and files, and its whole size at the end', (_, make) => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(5000);
    const { rows, apply } = make();
    apply(folder(1));
    apply(prog(0, 0, 0, 0, null, false));
    expect(rowStatus(rows[0], f)).toBe('0 B · 0 of 0+ files found');
    apply(prog(1024, 4096, 1, 3, null, false));
    // while the walk still finds files, the count grows and no share or time left is known
    expect(rowStatus(rows[0], f)).toBe('1.0 KB / 4.0 KB · 1 of 3+ files found');
    expect(rowPercent(rows[0])).toBe(0);
    expect(transferIndicator(rows)).toBe(' Transferring 1 file · 1 of 3+ files found');
    vi.setSystemTime(6000);
    // the walk found more files meanwhile, and then it ended
    apply(prog(3072, 8192, 4, 8));
    expect(rows[0]).toMatchObject({ done: 3072, total: 8192, speed: 2048, files_done: 4, files_total: 8 });
    expect(rowStatus(rows[0], f)).toBe('3.0 KB / 8.0 KB · 4 of 8 files · 2.0 KB/s · 3s left');
    expect(aggregates(rows)).toMatchObject({ count: 1, done: 3072, total: 8192 });
    apply(prog(8192, 8192, 8, 8));
    apply({ event: 'done', session: 1, id: 1, name: 'site', upload: true });
    expect(rowStatus(rows[0], f)).toBe('done · 8.0 KB');
  });

  it.each(appliers)('%s says what a compared job copied and left', (_, make) => {
    const { rows, apply } = make();
    apply({ ...folder(1), overwrite: 2 });
    apply({ event: 'done', session: 1, id: 1, name: 'site', upload: true, copied: 1, skipped: 313 });
    expect(rowStatus(rows[0], f)).toBe('done · 1 copied, 313 skipped (not newer)');
    apply({ ...folder(2), overwrite: 1 });
    apply({ event: 'done', session: 1, id: 2, name: 'site', upload: true, copied: 0, skipped: 1 });
    expect(rowStatus(rows[1], f)).toBe('done · 0 copied, 1 skipped (already there)');
    // nothing left as it was: the size, as before
    apply({ ...folder(3), overwrite: 2 });
    apply({ event: 'done', session: 1, id: 3, name: 'site', upload: true, copied: 1, skipped: 0 });
    expect(rowStatus(rows[2], f)).toBe('done · 0 B');
  });

  it('both windows show the speed the backend measured, whenever its reports arrive', () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    const windows = appliers.map(([, make]) => make());
    for (const w of windows) w.apply(folder(1));
    // The same reports reach the windows at different moments, the second in a burst.
    const reports = [prog(1 << 20, 10 << 20, 1, 10, 5 << 20), prog(2 << 20, 10 << 20, 2, 10, 5 << 20)];
    vi.setSystemTime(1000);
    windows[0].apply(reports[0]);
    vi.setSystemTime(1200);
    windows[0].apply(reports[1]);
    vi.setSystemTime(3000);
    windows[1].apply(reports[0]);
    windows[1].apply(reports[1]);
    const shown = windows.map(({ rows }) => [rows[0].speed, rows[0].eta, rowStatus(rows[0], f)]);
    expect(shown[0]).toEqual([5 << 20, 1.6, '2.0 MB / 10.0 MB · 2 of 10 files · 5.0 MB/s · 2s left']);
    expect(shown[1]).toEqual(shown[0]);
    expect(transferIndicator(windows[0].rows)).toBe(' Transferring 1 file — 20% · 2 of 10 files · 5.0 MB/s · 2s left');
  });

  it.each([
    ['a folder job before its first count', [{ is_dir: true, done: 0, total: 0 }], ' Transferring 1 file — 0%'],
    [
      'a folder job and a file',
      [
        { is_dir: true, done: 300, total: 1000, files_done: 3, files_total: 9, files_final: true, speed: 100 },
        { is_dir: false, done: 100, total: 1000, speed: 100 },
      ],
      ' Transferring 2 files — 20% · 3 of 10 files · 200 B/s · 8s left',
    ],
    [
      'a folder job still finding files and a file',
      [
        { is_dir: true, done: 300, total: 1000, files_done: 3, files_total: 9, speed: 100 },
        { is_dir: false, done: 100, total: 1000, speed: 100 },
      ],
      ' Transferring 2 files · 3 of 10+ files found · 200 B/s',
    ],
    ['a file without a speed yet', [{ is_dir: false, done: 0, total: 1000 }], ' Transferring 1 file — 0%'],
  ])('the status bar counts %s', (_, rows, want) => {
    expect(transferIndicator(rows.map((r) => ({ state: 'active', ...r })))).toBe(want);
  });

  it.each([
    ['a folder that has counted files', { is_dir: true, files_done: 2, files_total: 5, files_final: true }, '2 of 5 files'],
    ['a folder still finding files', { is_dir: true, files_done: 2, files_total: 5 }, '2 of 5+ files found'],
    ['one file found', { is_dir: true, files_done: 0, files_total: 1, files_final: true }, '0 of 1 file'],
    ['a folder before its first count', { is_dir: true }, ''],
    ['a single file', { is_dir: false, files_done: 1, files_total: 1 }, ''],
  ])('%s', (_, row, want) => {
    expect(filesText(row)).toBe(want);
  });

  it('a single-file payload leaves the row without file counts', () => {
    const { st, q } = setup();
    q.onXfer(started(1));
    q.onXfer({ event: 'progress', session: 1, id: 1, done: 5, total: 10 });
    expect(st.queue[0].files_total).toBeUndefined();
    expect(rowStatus(st.queue[0], f)).toBe('5 B / 10 B');
  });

  it('the history keeps the folder’s size, and its speed counts only the bytes moved', () => {
    const { q, clock } = setup();
    q.onXfer(folder(1));
    // one of the files was skipped by the overwrite rule: done stays below total
    q.onXfer(prog(2000, 3000, 3, 3));
    clock.t += 2000;
    q.onXfer({ event: 'done', session: 1, id: 1, name: 'site', upload: true });
    q.flushHistory();
    const [rec] = readHistory();
    expect(rec).toMatchObject({ name: 'site', bytes: 3000, moved: 2000, ms: 2000, ok: true });
    expect(sizeCell(rec)).toBe('2.9 KB');
    expect(speedCell(rec)).toBe('1000 B/s');
  });
});

describe('restore and storage', () => {
  const stored = [
    { id: 1, session: 1, name: 'a', upload: true, site: 'k', siteLabel: 'box', local: '/l/a', remote: '/r/a', is_dir: false, total: 9, overwrite: 0, state: 'active' },
    { id: 2, session: 1, name: 'b', upload: false, site: 'k', siteLabel: 'box', local: '/l/b', remote: '/r/b', is_dir: false, total: 3, overwrite: 0, state: 'failed', error: 'old' },
    { id: 3, session: 1, name: 'c', upload: true, state: 'done' },
    { id: 4, session: 1, name: 'd', upload: true, state: 'cancelled' },
  ];

  it('keeps active and failed rows as failed', () => {
    localStorage.setItem(QUEUE_KEY, JSON.stringify(stored));
    localStorage.setItem(SPEED_KEY, '1024');
    const { st, q } = setup();
    q.restore();
    expect(st.queue.map((r) => [r.name, r.state, r.error, r.total, r.done])).toEqual([
      ['a', 'failed', INTERRUPTED, 9, 0],
      ['b', 'failed', 'old', 3, 0],
    ]);
    expect(st.speedKbs).toBe(1024);
  });

  it.each([['not json {'], ['{"a":1}'], ['5']])('reads %s as an empty queue', (raw) => {
    localStorage.setItem(QUEUE_KEY, raw);
    const { st, q } = setup();
    q.restore();
    expect(st.queue).toEqual([]);
    expect(st.speedKbs).toBe(0);
  });

  it('keeps restored rows apart from a new transfer with the same pair', async () => {
    localStorage.setItem(QUEUE_KEY, JSON.stringify([{ ...stored[0], site: siteKey(TAB) }]));
    const { st, q } = setup();
    q.restore();
    q.onXfer(started(1));
    q.onXfer({ event: 'done', session: 1, id: 1, name: 'f1', upload: true });
    expect(st.queue.map((r) => [r.name, r.state])).toEqual([
      ['a', 'failed'],
      ['f1', 'done'],
    ]);
    // a finished row is not stored: a restore would leave it out
    expect(storedForm(st.queue).map((r) => r.name)).toEqual(['a']);
  });

  it('stores the thirteen fields in order and rewrites only on stored changes', () => {
    const { st, q } = setup();
    q.onXfer(started(1));
    expect(q.persist()).toBe(true);
    expect(Object.keys(JSON.parse(localStorage.getItem(QUEUE_KEY))[0])).toEqual([
      'id', 'session', 'name', 'upload', 'site', 'siteLabel', 'local', 'remote', 'is_dir', 'total', 'overwrite', 'state',
    ]);
    q.onXfer({ event: 'progress', session: 1, id: 1, done: 5, total: 0 });
    expect(q.persist()).toBe(false);
    q.onXfer({ event: 'progress', session: 1, id: 1, done: 5, total: 10 });
    expect(q.persist()).toBe(true);
    expect(storedText(st.queue)).toBe(localStorage.getItem(QUEUE_KEY));
  });

  it('the stored text of each row follows every stored change, whichever write saw the row before', () => {
    const { st, q } = setup();
    for (const id of [1, 2, 3]) q.onXfer(started(id));
    const same = (run) => expect(storedText(st.queue, run)).toBe(JSON.stringify(storedForm(st.queue, run)));
    same(null);
    q.onXfer({ event: 'progress', session: 1, id: 1, done: 5, total: 10 });
    same(null);
    q.onXfer({ event: 'failed', session: 1, id: 2, message: 'no room' });
    same(null);
    // the backend's run became known after the first writes
    same('7-7');
    q.onXfer({ event: 'done', session: 1, id: 3, name: 'f3', upload: true });
    same('7-7');
    expect(JSON.parse(storedText(st.queue, '7-7')).map((r) => [r.id, r.state, r.total, r.error, r.run])).toEqual([
      [1, 'active', 10, undefined, '7-7'],
      [2, 'failed', 0, 'no room', '7-7'],
    ]);
  });

  it('reports the unfinished count and pushes the speed limit', () => {
    const { st, bridge, q } = setup();
    q.onXfer(started(1));
    q.reportUnfinished();
    q.setSpeed(256);
    q.pushSpeed();
    expect(bridge.named('set_unfinished_transfers')).toEqual([{ n: 1 }]);
    expect(bridge.named('set_speed_limit')).toEqual([{ kbs: 256 }]);
    expect(localStorage.getItem(SPEED_KEY)).toBe('256');
    q.togglePause();
    expect(bridge.named('set_paused')).toEqual([{ paused: true }]);
    expect(st.status).toBe('Transfers paused');
  });
});

describe('notification batches', () => {
  // steps: [ms after start, event]; the batch ends with the last event.
  const cases = [
    { name: 'a short success sends nothing', steps: [[0, 's1'], [1000, 'd1']], want: null },
    { name: 'a long single upload names it', steps: [[0, 's1'], [3000, 'd1']], want: ['Transfers finished', 'f1 uploaded to box'] },
    {
      name: 'a long batch counts items',
      steps: [[0, 's1'], [10, 's2'], [2000, 'd1'], [3500, 'd2']],
      want: ['Transfers finished', '2 items transferred — box'],
    },
    { name: 'a short failure still notifies', steps: [[0, 's1'], [500, 'x1']], want: ['Transfer failed', 'f1: boom — box'] },
    {
      name: 'failures with successes',
      steps: [[0, 's1'], [0, 's2'], [0, 's3'], [10, 'x1'], [20, 'd2'], [30, 'x3']],
      want: ['2 of 3 transfers failed', 'f1: boom (and 1 more) — box'],
    },
    { name: 'two failures', steps: [[0, 's1'], [0, 's2'], [1, 'x1'], [2, 'x2']], want: ['Transfers failed', 'f1: boom (and 1 more) — box'] },
    { name: 'focused window', focus: true, steps: [[0, 's1'], [5000, 'x1']], want: null },
    { name: 'preference off', prefs: { notify_done: false }, steps: [[0, 's1'], [5000, 'd1']], want: null },
    { name: 'cancel only', steps: [[0, 's1'], [5000, 'c1']], want: null },
  ];

  it.each(cases)('$name', ({ steps, want, focus = false, prefs = {} }) => {
    const { bridge, q, clock } = setup({ focus, prefs });
    const t0 = clock.t;
    for (const [at, code] of steps) {
      clock.t = t0 + at;
      const id = Number(code.slice(1));
      const ev = {
        s: started(id),
        d: { event: 'done', session: 1, id, name: `f${id}`, upload: true },
        x: { event: 'failed', session: 1, id, message: 'boom' },
        c: { event: 'cancelled', session: 1, id },
      }[code[0]];
      q.onXfer(ev);
    }
    const sent = bridge.named('notify');
    expect(sent).toEqual(want ? [{ title: want[0], body: want[1] }] : []);
  });

  it('direction and site come from the transfer that opened the batch', () => {
    expect(batchNotice({ at: 0, endedAt: 3000, finished: 1, failed: 0, lastName: 'x', upload: false, site: 's' })).toEqual({
      title: 'Transfers finished',
      body: 'x downloaded from s',
    });
  });

  it('sends the sync notices by the same rule', () => {
    const { bridge, q } = setup();
    q.onSync({ event: 'progress', session: 1, done: 1, total: 2 });
    q.onSync({ event: 'done', session: 1, copied: 3, skipped: 4, bytes: 9 });
    q.onSync({ event: 'done', session: 1, copied: 1, skipped: 0, bytes: 9, deleted: 2 });
    q.onSync({ event: 'failed', session: 1, message: 'nope' });
    expect(bridge.named('notify')).toEqual([
      { title: 'Synchronization finished', body: '3 copied, 4 already up to date' },
      { title: 'Synchronization finished', body: '1 copied, 2 deleted, 0 already up to date' },
      { title: 'Synchronization failed', body: 'nope' },
    ]);
  });
});

describe('after a synchronisation run', () => {
  it.each([
    ['an upload reloads the remote pane', 'upload', 1, 'done', [['remote', null]]],
    ['a download reloads the local pane', 'download', 1, 'done', [['local', null]]],
    ['a failed upload still reloads what it may have changed', 'upload', 1, 'failed', [['remote', null]]],
    ["an upload of another tab's session leaves the shown server's pane", 'upload', 2, 'done', []],
  ])('%s', (_, direction, session, event, want) => {
    const { q, reloads } = setup();
    q.syncStarted(session, direction);
    q.onSync({ event: 'progress', session, done: 1, total: 2 });
    expect(reloads).toEqual([]);
    q.onSync({ event, session, copied: 1, skipped: 0, bytes: 5, message: 'x' });
    expect(reloads).toEqual(want);
    // one reload per run
    q.onSync({ event, session, copied: 1, skipped: 0, bytes: 5, message: 'x' });
    expect(reloads).toEqual(want);
  });
});

describe('history records', () => {
  it('records done and failed, not cancelled, newest first', () => {
    const { q, clock } = setup();
    q.onXfer(started(1));
    q.onXfer({ event: 'progress', session: 1, id: 1, done: 40, total: 40 });
    clock.t += 2000;
    q.onXfer({ event: 'done', session: 1, id: 1, name: 'f1', upload: true });
    q.onXfer(started(2));
    q.onXfer({ event: 'cancelled', session: 1, id: 2 });
    // an event without a row still records
    q.onXfer({ event: 'failed', session: 7, id: 9, message: 'gone' });
    // written with the stored queue, not once per event
    q.persist();
    expect(readHistory()).toEqual([
      { at: clock.t, name: '', upload: true, bytes: 0, ms: 0, site: 'that server', local: '', remote: '', ok: false, error: 'gone' },
      { at: clock.t, name: 'f1', upload: true, bytes: 40, ms: 2000, site: 'box', local: '/home/u/f1', remote: '/srv/f1', ok: true, error: '' },
    ]);
  });

  it(`keeps at most ${HISTORY_MAX} records`, () => {
    const old = Array.from({ length: HISTORY_MAX }, (_, i) => ({ at: i, name: `n${i}` }));
    localStorage.setItem('xfer-history', JSON.stringify(old));
    const list = addHistory({ at: 999, name: 'new' });
    expect(list).toHaveLength(HISTORY_MAX);
    expect(list[0].name).toBe('new');
    expect(list.at(-1).name).toBe(`n${HISTORY_MAX - 2}`);
    expect(readHistory()).toEqual(list);
  });
});

describe('overwrite question', () => {
  const dest = [file('same', 1, 100), file('old', 1, 200), file('nodate', 1, null), dir('docs')];
  const entries = [file('same', 2, 100), file('old', 2, 300), file('nodate', 2, 50), file('fresh', 1, 1), dir('docs'), dir('newdir')];

  it.each([
    ['overwrite', [['same', 0], ['old', 0], ['nodate', 0], ['fresh', 0], ['docs', 0], ['newdir', 0]]],
    // existing files go as only newer too: the backend's rule decides, never the page's clock
    ['newer', [['same', 2], ['old', 2], ['nodate', 2], ['fresh', 0], ['docs', 2], ['newdir', 2]]],
    ['skip', [['fresh', 0], ['docs', 1], ['newdir', 1]]],
    ['cancel', []],
  ])('%s', (choice, want) => {
    expect(overwritePlan(entries, dest, choice).map(([e, m]) => [e.name, m])).toEqual(want);
  });

  it('asks instead of sending, and sends the choice', async () => {
    const { st, bridge, q } = setup();
    st.remote.listing.entries = [file('a.txt', 9, 50)];
    q.start([file('a.txt', 5, 100), file('b.txt')], true);
    expect(bridge.calls).toEqual([]);
    expect(st.overwriteAsk).toMatchObject({ count: 1, upload: true, files: [{ name: 'a.txt', srcSize: 5, srcTime: 100, dstSize: 9, dstTime: 50 }] });
    q.answerOverwrite('skip');
    await flush();
    expect(st.overwriteAsk).toBe(null);
    expect(enqueued(bridge).map((a) => a.name)).toEqual(['b.txt']);
  });

  it('skips the question for a drop target or with the preference off', async () => {
    for (const [opts, prefs] of [[{ target: '/srv/sub' }, {}], [{}, { confirm_overwrite: false }]]) {
      const { st, bridge, q } = setup({ prefs });
      st.remote.listing.entries = [file('a.txt')];
      q.start([file('a.txt')], true, opts);
      await flush();
      expect(st.overwriteAsk).toBe(null);
      expect(enqueued(bridge)).toHaveLength(1);
    }
  });

  it('counts folders but lists only files', () => {
    expect(conflictsOf([dir('docs'), file('a')], [dir('docs'), file('a')])).toMatchObject({ count: 2, files: [{ name: 'a' }] });
  });
});

describe('moves', () => {
  const F = { formatSize: (n) => `${n} B`, formatSpeed: () => '', formatDuration: () => '' };
  const doneEv = (id, name, extra = {}) => ({ event: 'done', session: 1, id, name, upload: true, ...extra });

  // The page asks the backend to move and deletes nothing itself, whatever the
  // mode, the masks or the outcome: the job knows which files arrived.
  it.each([
    { what: 'a file', entry: file('a.txt'), choice: null, masks: '' },
    { what: 'a folder', entry: dir('docs'), choice: null, masks: '' },
    { what: 'a folder with masks', entry: dir('docs'), choice: null, masks: '*.tmp' },
    { what: 'a folder sent as only newer', entry: dir('docs'), choice: 'newer', masks: '' },
  ])('$what: sent as a move, never deleted by the page', async ({ entry, choice, masks }) => {
    const { st, bridge, q } = setup({ prefs: { exclude_masks: masks } });
    if (choice) st.remote.listing.entries = [dir(entry.name)];
    q.start([entry], true, { move: true });
    if (choice) q.answerOverwrite(choice);
    await flush();
    expect(enqueued(bridge)).toEqual([expect.objectContaining({ name: entry.name, move: true })]);
    q.onXfer(started(1, { name: entry.name }));
    q.onXfer(doneEv(1, entry.name, { moved: 3, kept: 0, kept_entries: [] }));
    await flush();
    expect(bridge.named('local_delete')).toEqual([]);
    expect(bridge.named('remote_delete')).toEqual([]);
  });

  it('a copy is no move', async () => {
    const { bridge, q } = setup();
    q.start([file('a.txt')], true);
    await flush();
    expect(enqueued(bridge)[0]).not.toHaveProperty('move');
  });

  it('a move the only-newer rule left alone keeps its source: the page deletes nothing and the row says what stayed', async () => {
    const { st, bridge, q } = setup();
    st.remote.listing.entries = [file('a.txt')];
    q.start([file('a.txt')], true, { move: true });
    q.answerOverwrite('newer');
    await flush();
    expect(enqueued(bridge)[0]).toMatchObject({ overwrite: 2, move: true });
    q.onXfer(started(1, { name: 'a.txt', overwrite: 2 }));
    q.onXfer({
      ...doneEv(1, 'a.txt', { moved: 0, kept: 1, kept_entries: ['a.txt (skipped by the overwrite choice)'] }),
      copied: 0,
      skipped: 1,
    });
    await flush();
    expect(bridge.named('local_delete')).toEqual([]);
    expect(st.queue[0].counts).toEqual({ copied: 0, skipped: 1 });
    expect(rowStatus(st.queue[0], F)).toBe('Moved 0 of 1 item; kept 1: a.txt (skipped by the overwrite choice)');
  });

  it.each([
    [
      'everything moved',
      { moved: 314, kept: 0, kept_entries: [] },
      'Moved 314 items · 2000 B',
      '✓ All transfers complete',
    ],
    [
      'two kept',
      { moved: 312, kept: 2, kept_entries: ['secret.txt (it cannot be read: Permission denied (os error 13))', 'fifo (a device, pipe or socket is not copied)'] },
      'Moved 312 of 314 items; kept 2: secret.txt (it cannot be read: Permission denied (os error 13)), fifo (a device, pipe or socket is not copied)',
      'Transfers finished — 2 items kept at the source (see the queue)',
    ],
    [
      'more kept than named',
      { moved: 1, kept: 5, kept_entries: ['a (x)', 'b (x)', 'c (x)', 'd (x)'] },
      'Moved 1 of 6 items; kept 5: a (x), b (x), c (x), …',
      'Transfers finished — 5 items kept at the source (see the queue)',
    ],
    [
      'a single file whose source changed',
      { moved: 0, kept: 1, kept_entries: ['a.txt (changed during the move)'] },
      'Moved 0 of 1 item; kept 1: a.txt (changed during the move)',
      'Transfers finished — 1 item kept at the source (see the queue)',
    ],
  ])('%s: the row and the status say so', async (_, counts, rowText, status) => {
    const { st, q, reloads } = setup();
    q.start([dir('docs')], true, { move: true });
    await flush();
    q.onXfer(started(1, { name: 'docs', is_dir: true }));
    q.onXfer({ event: 'progress', session: 1, id: 1, done: 2000, total: 2000 });
    q.onXfer(doneEv(1, 'docs', counts));
    await flush();
    expect(rowStatus(st.queue[0], F)).toBe(rowText);
    expect(st.status).toBe(status);
    // Both panes changed: the target's and the source's.
    expect(reloads).toContainEqual(['remote', 'docs']);
    expect(reloads).toContainEqual(['local', null]);
  });

  it('the transfers window shows the same row text', () => {
    const list = [];
    mirrorXfer(list, started(4, { name: 'docs', is_dir: true }));
    mirrorXfer(list, doneEv(4, 'docs', { moved: 1, kept: 1, kept_entries: ['new.txt (it holds entries the move did not copy)'] }));
    expect(rowStatus(list[0], F, 'done')).toBe('Moved 1 of 2 items; kept 1: new.txt (it holds entries the move did not copy)');
  });

  it.each([
    ['the enqueue answer', false],
    ['"started"', true],
  ])('a retried move is a move again when %s made the row', async (_, startedFirst) => {
    const { st, bridge, q } = setup();
    bridge.hold = true;
    q.start([file('a.txt')], true, { move: true });
    if (startedFirst) q.onXfer(started(1, { name: 'a.txt', move: true }));
    bridge.held.shift()();
    await flush();
    q.onXfer({ event: 'failed', session: 1, id: 1, message: 'x' });
    bridge.hold = false;
    expect(q.retry(st.queue[0])).toBe(true);
    await flush();
    expect(enqueued(bridge)[1]).toMatchObject({ name: 'a.txt', resume: true, move: true });
  });
});

describe('retry, cancel and the panel', () => {
  it('retries on a tab of the same server and removes the row at once', async () => {
    localStorage.setItem(
      QUEUE_KEY,
      JSON.stringify([
        { id: 4, session: 9, name: 'a', upload: true, site: siteKey(TAB), siteLabel: 'box', local: '/l/a', remote: '/r/a', is_dir: false, total: 1, overwrite: 2, state: 'active' },
        { id: 5, session: 9, name: 'b', upload: true, site: 'ftp://x@y:21/', siteLabel: 'y', local: '/l/b', remote: '/r/b', is_dir: false, total: 1, overwrite: 0, state: 'failed' },
        { id: 6, session: 9, name: 'c', upload: true, local: '/l/c', remote: '/r/c', state: 'failed' },
      ]),
    );
    const { st, bridge, q } = setup();
    q.restore();
    expect(q.retryAll()).toBe(2);
    expect(enqueued(bridge)).toEqual([
      { sessionId: 1, upload: true, isDir: false, name: 'a', local: '/l/a', remote: '/r/a', overwrite: 2, resume: true },
    ]);
    expect(st.queue.map((r) => r.name)).toEqual(['b', 'c']);
    expect(st.status).toBe('2 transfers left: reconnect to their server to retry');
    q.retry(st.queue[1]);
    expect(st.status).toBe('Cannot retry c: connect to its server first');
    q.retry(st.queue[0]);
    expect(st.status).toBe('Cannot retry b: connect to y first');
  });

  it('names a failed retry', async () => {
    const { st, q } = setup({ answers: { enqueue: () => Promise.reject('not connected') } });
    q.onXfer(started(1));
    q.onXfer({ event: 'failed', session: 1, id: 1, message: 'x' });
    q.retry(st.queue[0]);
    await flush();
    expect(st.status).toBe('Retry failed: not connected');
    expect(st.queue).toEqual([]);
  });

  it('cancel waits for the event; clear finished keeps active rows', () => {
    const { st, bridge, q } = setup();
    q.onXfer(started(1));
    q.onXfer(started(2));
    q.cancel(st.queue[0]);
    expect(bridge.named('cancel_transfer')).toEqual([{ sessionId: 1, id: 1 }]);
    expect(st.queue[0].state).toBe('active');
    q.onXfer({ event: 'cancelled', session: 1, id: 1 });
    q.clearFinished();
    expect(st.queue.map((r) => r.id)).toEqual([2]);
  });
});

describe('the transfers window', () => {
  it('answers the snapshot with every row', () => {
    const { bridge, q } = setup();
    q.onXfer(started(1));
    const rows = q.snapshot();
    expect(bridge.emitted).toEqual([
      ['xfer-snapshot', rows],
      [PAUSED_EVENT, { paused: false }],
    ]);
    expect(rows[0]).toMatchObject({ id: 1, session: 1, site: siteKey(TAB), siteLabel: 'box', state: 'active' });
  });

  it('merges a snapshot without replacing rows made by events', () => {
    const list = [];
    mirrorXfer(list, started(1));
    mirrorXfer(list, { event: 'progress', session: 1, id: 1, done: 7, total: 9 });
    applySnapshot(list, [
      { id: 1, session: 1, name: 'stale', state: 'active', done: 0, total: 9, site: 'k', siteLabel: 'l', key: 50 },
      { id: 2, session: 1, name: 'two', state: 'done', done: 3, total: 3, key: 51 },
      { id: 1, session: 1, name: 'old run', state: 'failed', restored: true, key: 52 },
      { id: 1, session: 1, name: 'old run 2', state: 'failed', restored: true, key: 53 },
    ]);
    applySnapshot(list, [{ id: 1, session: 1, name: 'old run', state: 'failed', restored: true, key: 52 }]);
    expect(list.map((r) => [r.name, r.done, r.state])).toEqual([
      ['f1', 7, 'active'],
      ['two', 3, 'done'],
      ['old run', 0, 'failed'],
      ['old run 2', 0, 'failed'],
    ]);
    expect(list[1].site).toBeUndefined();
    mirrorXfer(list, { event: 'failed', session: 1, id: 1, message: 'raw [SFTP(2)]' });
    expect(list.map((r) => r.state)).toEqual(['failed', 'done', 'failed', 'failed']);
    // The same text the main window's row shows.
    expect(list[0].error).toBe("Not found — the file or folder doesn't exist (any more) (SFTP error 2)");
    mirrorXfer(list, { event: 'done', session: 5, id: 5 });
    expect(list).toHaveLength(4);
  });
});

describe('dropped files, copy and paste', () => {
  it.each([
    ['/a/b/', 'b'],
    ['C:\\x\\y.txt', 'y.txt'],
    ['/', ''],
    ['plain', 'plain'],
  ])('name of %s is %s', (p, n) => expect(droppedName(p)).toBe(n));

  it('uploads drops on the remote pane only', async () => {
    const { st, bridge, q } = setup({ answers: { local_is_dir: (a) => a.path.includes('dir') } });
    const inside = { closest: (s) => (s === '.pane[data-kind=remote]' ? {} : null) };
    let seen = null;
    const q2 = createQueue(st, bridge, {
      elementAt: (x, y) => ((seen = [x, y]), inside),
      pixelRatio: () => 2,
      now: () => 0,
    });
    await q2.onDrop({ paths: ['/tmp/f.txt', '/tmp/dir/', '/'], position: { x: 200, y: 100 } });
    expect(seen).toEqual([100, 50]);
    expect(enqueued(bridge)).toEqual([
      { sessionId: 1, upload: true, isDir: false, name: 'f.txt', local: '/tmp/f.txt', remote: '/srv/f.txt', overwrite: 0 },
      { sessionId: 1, upload: true, isDir: true, name: 'dir', local: '/tmp/dir/', remote: '/srv/dir', overwrite: 0 },
    ]);
    expect(st.status).toBe('Uploading 3 dropped items…');
    expect(st.queue.map((r) => [r.name, r.total])).toEqual([['f.txt', 0], ['dir', 0]]);
    // the local pane (no remote pane at the point) and no session: nothing
    expect(await q.onDrop({ paths: ['/tmp/x'], position: { x: 1, y: 1 } })).toBe(false);
    const idle = setup({ connected: false });
    expect(await idle.q.onDrop({ paths: ['/tmp/x'] })).toBe(false);
    expect(idle.bridge.calls).toEqual([]);
  });

  it.each([
    { name: 'same side', from: 'local', to: 'local', status: 'Paste in the remote pane — copy and paste transfer between the panes' },
    { name: 'remote to remote', from: 'remote', to: 'remote', status: 'Paste in the local pane — copy and paste transfer between the panes' },
    { name: 'other tab', from: 'remote', to: 'local', otherTab: true, status: "Those remote files are on another tab's server — switch back to it to paste" },
    { name: 'not connected', from: 'local', to: 'remote', disconnect: true, status: 'Connect to a server to paste' },
    { name: 'upload', from: 'local', to: 'remote', status: 'Uploading 1 item…', sends: { upload: true, local: '/home/u/a.txt' } },
    { name: 'download', from: 'remote', to: 'local', status: 'Downloading 1 item…', sends: { upload: false, remote: '/srv/r.txt' } },
  ])('paste: $name', async ({ from, to, otherTab, disconnect, status, sends }) => {
    const { st, bridge, q } = setup();
    st.remote.listing.entries = [file('r.txt')];
    q.copySelection(from, [from === 'local' ? file('a.txt') : file('r.txt')]);
    expect(st.status).toBe(`Copied 1 item — paste (Ctrl/⌘ V) in the ${from === 'local' ? 'remote' : 'local'} pane to transfer`);
    if (otherTab) {
      st.tabs = [TAB, { ...TAB, id: 2 }];
      st.activeSession = 2;
    }
    if (disconnect) st.activeSession = null;
    // panes move on after the copy; the copied folder is the source
    st.local.listing = { path: '/elsewhere', entries: [] };
    st.remote.listing = { path: '/other', entries: [] };
    q.paste(to);
    await flush();
    expect(st.status).toBe(status);
    const e = enqueued(bridge);
    if (sends) expect(e).toEqual([expect.objectContaining(sends)]);
    else expect(e).toEqual([]);
  });

  it('quit question counts the active rows and confirms with quit_app', () => {
    const { st, bridge, q } = setup();
    q.onXfer(started(1));
    q.onXfer(started(2));
    q.onQuitRequested();
    expect(st.quitAsk).toEqual({ n: 2 });
    q.quitAnyway();
    expect(bridge.named('quit_app')).toEqual([undefined]);
  });
});
