// The queue at scale: rows found by pair, changes drawn once per frame, the
// stored queue written in batches, only the rows in view drawn, and the
// stored queue set right after the app was ended mid-way.
import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';
import { render, fireEvent } from '@testing-library/svelte';
import { createQueue, RowList, newRow, latestProgress, storedForm, QUEUE_KEY, INTERRUPTED } from '../src/lib/queue.js';
import { frameBatch, flushFrames } from '../src/lib/frames.js';
import { initialState } from '../src/lib/frame.js';
import { readHistory } from '../src/lib/history.js';
import TransferQueue from '../src/components/TransferQueue.svelte';
import TransferHistory from '../src/components/TransferHistory.svelte';
import { HISTORY_KEY, HISTORY_MAX } from '../src/lib/history.js';
import { started, settle, fakeBridge, eachJob, enqueued } from './support.js';

const TAB = { id: 1, label: 'box', where: 'u@box', proto: 'sftp', user: 'u', host: 'box', port: 22, bucket: '' };

// Gives queued jobs 1, 2, ... unless told otherwise.
function bridgeWith(answers = {}) {
  let ids = 0;
  return fakeBridge({ enqueue: () => ++ids, enqueue_many: eachJob(() => ++ids), ...answers });
}

function setup(answers) {
  const st = initialState();
  st.tabs = [TAB];
  st.activeSession = 1;
  st.local.listing = { path: '/home/u', entries: [] };
  st.remote.listing = { path: '/srv', entries: [] };
  const bridge = bridgeWith(answers);
  const q = createQueue(st, bridge, { now: () => 1000, reload: () => Promise.resolve(), hasFocus: () => true });
  return { st, bridge, q };
}


beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

describe('the row list', () => {
  it('tells its readers at the next frame, and while changes pour in at most every 150 ms', () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame', 'performance'] });
    try {
      const list = new RowList();
      let told = 0;
      list.listen(() => told++);
      list.add(newRow({ id: 1, session: 1, name: 'a', state: 'active' }));
      expect(told).toBe(0);
      vi.advanceTimersByTime(20);
      expect(told).toBe(1);
      for (let i = 0; i < 5; i++) {
        list.changed();
        vi.advanceTimersByTime(20);
      }
      expect(told).toBe(1);
      vi.advanceTimersByTime(60);
      expect(told).toBe(2);
      // a window about to close (and a test) draws what waits at once
      list.changed();
      flushFrames();
      expect(told).toBe(3);
    } finally {
      vi.useRealTimers();
    }
  });

  it('finds rows by pair and counts them by state through every change', () => {
    const list = new RowList();
    const a = list.add(newRow({ session: 1, id: 1, state: 'active' }));
    const b = list.add(newRow({ session: 1, id: 2, state: 'active' }));
    // a restored row answers to no pair, a mirrored restored row to its main key
    list.add(newRow({ session: 1, id: 1, state: 'failed', restored: true }));
    const m = list.add(newRow({ session: 1, id: 1, state: 'failed', restored: true, mainKey: 77 }));
    expect(list.byPair(1, 1)).toBe(a);
    expect(list.byMainKey(77)).toBe(m);
    expect([list.activeCount(), list.failedCount()]).toEqual([2, 2]);
    list.setState(a, 'done');
    list.setState(b, 'failed');
    expect([list.activeCount(), list.failedCount()]).toEqual([0, 3]);
    list.remove(b);
    expect(list.byPair(1, 2)).toBe(null);
    list.keepOnly((r) => r.state !== 'failed');
    expect(list.map((r) => r.id)).toEqual([1]);
    expect([list.activeCount(), list.failedCount(), list.byPair(1, 1)]).toEqual([0, 0, a]);
    list.replaceAll([]);
    expect([list.length, list.byPair(1, 1)]).toEqual([0, null]);
  });

  it('tells its readers once per frame, however many changes came', () => {
    const list = new RowList();
    const heard = vi.fn();
    list.listen(heard);
    for (let i = 1; i <= 500; i++) list.add(newRow({ session: 1, id: i, state: 'active' }));
    expect(heard).not.toHaveBeenCalled();
    flushFrames();
    expect(heard).toHaveBeenCalledTimes(1);
  });

  it('with a budget, hands a burst over a share per frame, in order, and all of it on a flush', () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame'] });
    let t = 0;
    vi.spyOn(performance, 'now').mockImplementation(() => t);
    try {
      // each slice of 200 takes 4 ms: a 10 ms budget stops after three
      const got = [];
      const inbox = frameBatch(
        (l) => {
          t += 4;
          got.push(...l);
        },
        { budgetMs: 10 },
      );
      for (let i = 0; i < 2000; i++) inbox.push(i);
      const frames = [];
      while (got.length < 2000 && frames.length < 20) {
        const before = got.length;
        t += 16;
        vi.advanceTimersToNextTimer();
        frames.push(got.length - before);
      }
      expect(frames).toEqual([600, 600, 600, 200]);
      expect(got).toEqual(Array.from({ length: 2000 }, (_, i) => i));
      // a flush hands over everything at once
      for (let i = 0; i < 2000; i++) inbox.push(i);
      flushFrames();
      expect(got).toHaveLength(4000);
    } finally {
      vi.useRealTimers();
    }
  });

  it('hands a burst of events over once, keeping only the last progress of each transfer', () => {
    const got = [];
    const inbox = frameBatch((l) => got.push(l), { prepare: latestProgress });
    const evs = [
      { event: 'progress', session: 1, id: 1, done: 1 },
      { event: 'progress', session: 1, id: 2, done: 1 },
      { event: 'progress', session: 1, id: 1, done: 2 },
      { event: 'done', session: 1, id: 1 },
      { event: 'progress', session: 1, id: 2, done: 5 },
    ];
    for (const e of evs) inbox.push(e);
    expect(got).toEqual([]);
    flushFrames();
    expect(got).toHaveLength(1);
    expect(got[0]).toEqual([evs[2], evs[3], evs[4]]);
  });
});

describe('thousands of transfers', () => {
  const N = 3000;

  it('every row ends right, and the stored queue and history are written in a few batches', () => {
    const { st, q } = setup();
    const writes = vi.spyOn(Storage.prototype, 'setItem');
    for (let i = 1; i <= N; i++) q.onXfer(started(i));
    for (let i = 1; i <= N; i++) q.onXfer({ event: 'progress', session: 1, id: i, done: 512, total: 1024 });
    for (let i = 1; i <= N; i++) {
      if (i % 100 === 0) q.onXfer({ event: 'failed', session: 1, id: i, message: 'no room' });
      else q.onXfer({ event: 'done', session: 1, id: i, name: `f${i}`, upload: true });
    }
    expect(st.queue).toHaveLength(N);
    expect(st.queue.activeCount()).toBe(0);
    expect(st.queue.filter((r) => r.state === 'done')).toHaveLength(N - N / 100);
    expect(st.queue.byPair(1, 200)).toMatchObject({ name: 'f200', state: 'failed', error: 'no room' });
    expect(st.queue.byPair(1, 201)).toMatchObject({ name: 'f201', state: 'done', done: 1024 });
    flushFrames();
    // the frame after the last end wrote once: the queue (its failed rows only) and the history
    const keys = writes.mock.calls.map(([k]) => k);
    expect(keys.filter((k) => k === QUEUE_KEY)).toHaveLength(1);
    expect(keys.filter((k) => k === 'xfer-history')).toHaveLength(1);
    expect(JSON.parse(localStorage.getItem(QUEUE_KEY))).toHaveLength(N / 100);
    expect(readHistory()[0]).toMatchObject({ name: `f${N}`, ok: false, error: 'no room' });
    expect(readHistory()[1]).toMatchObject({ name: `f${N - 1}`, ok: true });
    expect(st.status).toBe(`Transfers finished — ${N / 100} failed (see the queue)`);
  });

  it('a long stored queue waits longer between writes, by the length of the last one', () => {
    const clock = { t: 0 };
    const timers = [];
    const st = initialState();
    st.tabs = [TAB];
    st.activeSession = 1;
    const q = createQueue(st, bridgeWith(), {
      now: () => clock.t,
      reload: () => Promise.resolve(),
      setTimeout: (fn, ms) => timers.push([fn, ms]),
      clearTimeout: () => {},
    });
    const writes = () => timers.filter(([fn]) => fn.name === 'persist');
    for (let i = 1; i <= N; i++) q.onXfer(started(i));
    flushFrames();
    expect(writes().map(([, ms]) => ms)).toEqual([400]);
    writes()[0][0]();
    const length = localStorage.getItem(QUEUE_KEY).length;
    expect(length).toBeGreaterThan(400 * 1000);
    timers.length = 0;
    q.onXfer({ event: 'failed', session: 1, id: 1, message: 'x' });
    flushFrames();
    expect(writes().map(([, ms]) => ms)).toEqual([length / 1000]);
    // the wait counts from the last write
    writes()[0][0]();
    timers.length = 0;
    clock.t += 60_000;
    q.onXfer({ event: 'failed', session: 1, id: 2, message: 'x' });
    flushFrames();
    expect(writes().map(([, ms]) => ms)).toEqual([400]);
  });

  it('makes the rows of answers and applies events in the order they came, however many wait', async () => {
    const { st, q } = setup();
    const files = Array.from({ length: N }, (_, i) => ({ name: `f${i + 1}`, is_dir: false, size: 1024 }));
    const sent = q.start(files, true);
    // the first file ends before any answer; the rest after theirs
    q.push(started(1));
    q.push({ event: 'done', session: 1, id: 1, name: 'f1', upload: true });
    await sent;
    for (let i = 2; i <= N; i++) {
      q.push(started(i));
      q.push({ event: 'progress', session: 1, id: i, done: 100, total: 1024 });
      q.push({ event: 'done', session: 1, id: i, name: `f${i}`, upload: true });
    }
    expect(st.queue).toHaveLength(0);
    expect(st.status).not.toBe('✓ All transfers complete');
    flushFrames();
    // no end came before its row: every row is finished, once each
    expect(st.queue).toHaveLength(N);
    expect(st.queue.activeCount()).toBe(0);
    expect(new Set(st.queue.map((r) => r.id)).size).toBe(N);
    expect(st.queue.byPair(1, 2)).toMatchObject({ total: 1024, done: 1024, state: 'done', siteLabel: 'box' });
    expect(st.status).toBe('✓ All transfers complete');
  });

  it('sends every file of a selection of thousands at once, and says nothing is complete before the last answer', async () => {
    const { st, bridge, q } = setup();
    const files = Array.from({ length: 1000 }, (_, i) => ({ name: `s${i}`, is_dir: false, size: 1 }));
    const all = q.start(files, true);
    // in this task, in one command: a kill cannot leave part of the selection unknown to the backend
    expect(bridge.named('enqueue')).toHaveLength(0);
    expect(bridge.named('enqueue_many')).toHaveLength(1);
    expect(enqueued(bridge).map((j) => j.name)).toEqual(files.map((f) => f.name));
    // the first ones end before the others' answers came
    for (let id = 1; id <= 100; id++) {
      q.onXfer(started(id));
      q.onXfer({ event: 'done', session: 1, id, name: `s${id}`, upload: true });
    }
    expect(st.status).not.toBe('✓ All transfers complete');
    await all;
    // answered, but its rows are still to be made: nothing is complete yet
    expect(st.status).not.toBe('✓ All transfers complete');
    flushFrames();
    for (let id = 101; id <= 1000; id++) q.onXfer({ event: 'done', session: 1, id, name: `s${id}`, upload: true });
    expect(st.status).toBe('✓ All transfers complete');
  });

  it('retry all sends every failed row once and drops them in one pass', () => {
    const { st, bridge, q } = setup();
    for (let i = 1; i <= N; i++) {
      q.onXfer(started(i));
      q.onXfer({ event: 'failed', session: 1, id: i, message: 'x' });
    }
    for (const r of st.queue) r.site = 'sftp://u@box:22/';
    expect(q.retryAll()).toBe(0);
    expect(bridge.named('enqueue_many')).toHaveLength(Math.ceil(N / 1000));
    expect(enqueued(bridge).map((j) => j.name)).toEqual(Array.from({ length: N }, (_, i) => `f${i + 1}`));
    expect(enqueued(bridge).every((j) => j.resume === true && j.sessionId === 1)).toBe(true);
    expect(st.queue).toHaveLength(0);
  });

  it('the queue panel draws only the rows in view, and follows the scroll', async () => {
    const rows = new RowList();
    // the first two run, the rest wait for a worker
    for (let i = 1; i <= 5000; i++)
      rows.add(newRow({ id: i, session: 1, name: `n${i}`, upload: true, state: 'active', total: 10, started: i <= 2 }));
    const q = { togglePause() {}, setSpeed() {}, retryAll() {}, clearFinished() {}, cancel() {}, retry() {}, remove() {} };
    const { container } = render(TransferQueue, { rows, q });
    await settle();
    const drawn = () => [...container.querySelectorAll('.qrow')].map((r) => r.dataset.name);
    expect(drawn().length).toBeGreaterThan(5);
    expect(drawn().length).toBeLessThan(100);
    expect(drawn()[0]).toBe('n1');
    // a row changed in place is redrawn at the next frame
    rows.byPair(1, 2).done = 5;
    rows.changed();
    await settle();
    expect(container.querySelector('.qrow[data-name=n2] .stat').textContent).toBe('5 B / 10 B');
    expect(container.querySelector('.qrow[data-name=n3] .stat').textContent).toBe('waiting');
    const list = container.querySelector('.vlist');
    const elements = [...container.querySelectorAll('.qrow')];
    list.scrollTop = 22 * 4000;
    await fireEvent.scroll(list);
    await settle();
    expect(drawn()).toContain('n4000');
    expect(drawn()).not.toContain('n1');
    expect(drawn().length).toBeLessThan(100);
    // the same rows show other items: none was made anew
    expect([...container.querySelectorAll('.qrow')]).toEqual(elements);
    // and a reused row shows its new item's state, not the last one's
    rows.setState(rows.byPair(1, 4000), 'failed');
    rows.byPair(1, 4000).error = 'no room';
    await settle();
    expect(container.querySelector('.qrow[data-name=n4000] .stat').textContent).toBe('failed: no room');
  });
});

describe('the newest running row', () => {
  it('comes into view when a new job starts below many finished rows', async () => {
    const rows = new RowList();
    for (let i = 1; i <= 3000; i++) rows.add(newRow({ id: i, session: 1, name: `n${i}`, upload: true, state: 'done', total: 10 }));
    const q = { togglePause() {}, setSpeed() {}, retryAll() {}, clearFinished() {}, cancel() {}, retry() {}, remove() {} };
    const { container } = render(TransferQueue, { rows, q });
    await settle();
    const drawn = () => [...container.querySelectorAll('.qrow')].map((r) => r.dataset.name);
    expect(drawn()[0]).toBe('n1');
    rows.add(newRow({ id: 3001, session: 1, name: 'new', upload: true, state: 'active', total: 10, started: false }));
    await settle();
    // a waiting row is not followed
    expect(drawn()).not.toContain('new');
    rows.byPair(1, 3001).started = true;
    rows.changed();
    await settle();
    expect(drawn()).toContain('new');
  });
});

describe('the history', () => {
  it(`draws only the records in view of ${HISTORY_MAX}, after writing those on their way`, async () => {
    const old = Array.from({ length: HISTORY_MAX - 1 }, (_, i) => ({ at: i, name: `n${i}`, ok: true, upload: true }));
    localStorage.setItem(HISTORY_KEY, JSON.stringify(old));
    const before = vi.fn(() => localStorage.setItem(HISTORY_KEY, JSON.stringify([{ at: 9, name: 'newest', ok: true }, ...old])));
    render(TransferHistory, { before });
    await settle();
    expect(before).toHaveBeenCalledTimes(1);
    const drawn = [...document.querySelectorAll('tr.rec .name')].map((c) => c.textContent.trim());
    expect(drawn[0]).toBe('newest');
    expect(drawn.length).toBeLessThan(100);
    expect(document.body.textContent).toContain(`Only failed (0)`);
  });
});

describe('restore after the app was ended mid-way', () => {
  // The stored queue as the last batch left it: 2,000 rows of run R stored
  // while running. The backend's record says how 1,800 of them ended.
  const RUN = '000001700000000-42';
  const stored = Array.from({ length: 2000 }, (_, k) => ({
    id: k + 1,
    session: 1,
    name: `f${k + 1}`,
    upload: true,
    site: 's',
    siteLabel: 'box',
    local: `/l/f${k + 1}`,
    remote: `/r/f${k + 1}`,
    is_dir: false,
    total: 1024,
    overwrite: 0,
    state: 'active',
    run: RUN,
  }));
  // Every job was recorded as queued, also the 50 the page had no time to store.
  const ended = [];
  for (let id = 1; id <= 2050; id++)
    ended.push({ session: 1, id, state: 'queued', job: { name: `f${id}`, local: `/l/f${id}`, remote: `/r/f${id}`, upload: true } });
  for (let id = 1; id <= 1800; id++)
    ended.push(
      id % 300 === 0
        ? { session: 1, id, state: 'failed', message: 'raw [SFTP(4)]' }
        : id % 250 === 0
          ? { session: 1, id, state: 'cancelled' }
          : { session: 1, id, state: 'done' },
    );

  it('shows as interrupted only the transfers that had not ended', async () => {
    localStorage.setItem(QUEUE_KEY, JSON.stringify([...stored, { ...stored[0], id: 1, run: '5-1', name: 'older run' }]));
    const { st, bridge, q } = setup({ ended_transfers: ({ run }) => (run === RUN ? ended : []), transfer_run: '9-9' });
    const done = q.restore();
    // nothing is written before the backend has answered
    expect(q.persist()).toBe(false);
    await done;
    expect(bridge.named('ended_transfers').map((a) => a.run).sort()).toEqual(['5-1', RUN].sort());
    const interrupted = st.queue.filter((r) => r.error === INTERRUPTED).map((r) => r.name);
    expect(interrupted).toHaveLength(251);
    expect(interrupted[0]).toBe('f1801');
    expect(interrupted).toContain('older run');
    // the ones never stored come back with their paths, retried like the others
    expect(st.queue.at(-1)).toMatchObject({ name: 'f2050', local: '/l/f2050', remote: '/r/f2050', site: 's', state: 'failed' });
    const failed = st.queue.filter((r) => r.error !== INTERRUPTED);
    expect(failed.map((r) => r.name)).toEqual(['f300', 'f600', 'f900', 'f1200', 'f1500', 'f1800']);
    expect(failed[0].error).toBe('The server refused the operation (SFTP error 4)');
    // finished and cancelled ones are left out, as a restore leaves out such rows
    expect(st.queue.find((r) => r.name === 'f1')).toBeUndefined();
    expect(st.queue.find((r) => r.name === 'f250')).toBeUndefined();
    // and the stored queue says so now, each row with the run it came from
    const again = JSON.parse(localStorage.getItem(QUEUE_KEY));
    expect(again).toHaveLength(257);
    expect(again.every((r) => r.state === 'failed')).toBe(true);
    expect(again.find((r) => r.name === 'f1801').run).toBe(RUN);
  });

  it('the last run is asked after even when none of its rows was stored', async () => {
    localStorage.setItem('xfer-run', RUN);
    const { st, q } = setup({ ended_transfers: ({ run }) => (run === RUN ? ended : []), transfer_run: '9-9' });
    await q.restore();
    expect(st.queue.filter((r) => r.error === INTERRUPTED)).toHaveLength(250);
    // a job that ended and is not stored stays out: its row may have been removed or retried
    expect(st.queue).toHaveLength(250);
    expect(localStorage.getItem('xfer-run')).toBe('9-9');
  });

  it('new rows are stored with this run', async () => {
    const { st, q } = setup({ transfer_run: '123-4' });
    await q.restore();
    await Promise.resolve();
    q.onXfer(started(1));
    expect(storedForm(st.queue, '123-4')[0].run).toBe('123-4');
    q.persist();
    expect(JSON.parse(localStorage.getItem(QUEUE_KEY))[0]).toMatchObject({ id: 1, state: 'active', run: '123-4' });
  });

  it('without an answer from the backend the rows stay interrupted and are written', async () => {
    localStorage.setItem(QUEUE_KEY, JSON.stringify(stored.slice(0, 3)));
    const { st, q } = setup({
      ended_transfers: () => {
        throw new Error('unknown command');
      },
    });
    await q.restore();
    expect(st.queue.map((r) => r.error)).toEqual([INTERRUPTED, INTERRUPTED, INTERRUPTED]);
    expect(JSON.parse(localStorage.getItem(QUEUE_KEY)).map((r) => r.state)).toEqual(['failed', 'failed', 'failed']);
  });
});
