import { describe, it, expect } from 'vitest';
import {
  planHead,
  runArgs,
  resultText,
  itemReason,
  newerCount,
  winsLabel,
  orderedPlan,
  planInSync,
  syncPercent,
  syncEvent,
  compareListings,
  compareFolders,
  appliedText,
  underJob,
  onKeepUp,
  openFolder,
  goUp,
} from '../src/lib/sync.js';
import { filterHistory, whenText, speedCell, resultCell, rowTitle, canShow, sizeCell } from '../src/lib/history.js';
import { initialState } from '../src/lib/frame.js';
import { formatTime } from '../src/lib/locale.js';
import { formatChanged } from '../src/lib/files.js';
import { formatSize } from '../src/lib/bridge.js';
import { fakeBridge } from './support.js';

const file = (name, size, mtime = null) => ({ name, is_dir: false, size, mtime });
const dir = (name) => ({ name, is_dir: true, size: 0, mtime: null });

const flush = async () => {
  for (let i = 0; i < 6; i++) await Promise.resolve();
};

describe('sync plan and run', () => {
  it.each([
    [{ items: [], dirs: ['a', 'b'], deletes: [] }, '0 to copy · 2 new folders ', true],
    [{ items: [], dirs: ['a'], deletes: [] }, '0 to copy · 1 new folder ', true],
    [{ items: [{ rel: 'x', size: 1, reason: 'missing' }], dirs: [], deletes: ['old', 'older'] }, '1 to copy · 0 new folders · 2 to delete', false],
    [{ items: [], dirs: [], deletes: ['z'] }, '0 to copy · 0 new folders · 1 to delete', false],
  ])('head of %j', (plan, head, inSync) => {
    expect(planHead(plan)).toBe(head);
    expect(planInSync(plan)).toBe(inSync);
  });

  it('lists the preview in the panes\' name order, whatever the server sent', () => {
    const item = (rel) => ({ rel, size: 1, reason: 'missing' });
    const plan = {
      items: ['sub/b.txt', 's10.txt', 'a.txt', 'Sub2/x', 's2.txt', 'sub/a/deep', 'B.txt', 'sub-2/c', 'sub'].map(item),
      dirs: ['sub'],
      deletes: ['old10', 'Old2', 'old1'],
    };
    const o = orderedPlan(plan);
    expect(o.items.map((i) => i.rel)).toEqual([
      'a.txt',
      'B.txt',
      's2.txt',
      's10.txt',
      'sub',
      'sub/a/deep',
      'sub/b.txt',
      'sub-2/c',
      'Sub2/x',
    ]);
    expect(o.deletes).toEqual(['old1', 'Old2', 'old10']);
    // the answer itself is left as received
    expect(plan.items[0].rel).toBe('sub/b.txt');
  });

  it.each([
    [0, 0, 0],
    [1, 3, 33],
    [2, 3, 67],
    [5, 5, 100],
  ])('%i of %i is %i%', (d, t, p) => expect(syncPercent(d, t)).toBe(p));

  it('runs the preview it holds, and lets the source win only when asked', () => {
    const args = { sessionId: 1, local: '/l', remote: '/r', direction: 'upload', mirror: true, exclude: '' };
    expect(runArgs(args, { planId: 4 }, false)).toEqual({ ...args, planId: 4, sourceWins: false });
    expect(runArgs(args, null, true)).toEqual({ ...args, sourceWins: true });
    const plan = {
      items: [
        { rel: 'a', size: 1, reason: 'missing' },
        { rel: 'b', size: 2, reason: 'replaces newer' },
      ],
      dirs: [],
      deletes: [],
    };
    expect(newerCount(plan)).toBe(1);
    expect(winsLabel(plan)).toBe('Replace 1 newer file of another size');
    expect(planHead(plan)).toBe('1 to copy · 0 new folders ');
    expect(planHead(plan, true)).toBe('2 to copy · 0 new folders ');
    expect(itemReason(plan.items[1], false)).toBe('kept, newer there');
    expect(itemReason(plan.items[1], true)).toBe('replaces newer');
    expect(itemReason(plan.items[0], false)).toBe('missing');
  });

  it.each([
    [{ copied: 2, skipped: 312, bytes: 2458, deleted: 1 }, 'Done — copied 2, deleted 1, skipped 312, 2.4 KB transferred.'],
    [{ copied: 2, skipped: 3, bytes: 10, deleted: 0 }, 'Done — copied 2, skipped 3, 10 B transferred.'],
  ])('result line of %j', (r, text) => expect(resultText(r, formatSize)).toBe(text));

  it("filters the dialog's events by session", () => {
    const s = { running: true, progress: { done: 0, total: 0 }, result: null, error: '' };
    expect(syncEvent(s, 1, { event: 'progress', session: 2, done: 5, total: 9 })).toBe(false);
    expect(s.progress).toEqual({ done: 0, total: 0 });
    syncEvent(s, 1, { event: 'progress', session: 1, done: 5, total: 9 });
    expect(s.progress).toEqual({ done: 5, total: 9 });
    syncEvent(s, 1, { event: 'done', session: 1, copied: 2, skipped: 3, bytes: 10 });
    expect(s).toMatchObject({ running: false, result: { copied: 2, skipped: 3, bytes: 10, deleted: 0, changed: [], errors: [] } });
    syncEvent(s, 1, { event: 'done', session: 1, copied: 2, skipped: 3, bytes: 10, deleted: 1, changed: ['x'] });
    expect(s.result).toMatchObject({ deleted: 1, changed: ['x'] });
    // Entries the run passed over come with the result.
    syncEvent(s, 1, { event: 'done', session: 1, copied: 1, skipped: 0, bytes: 1, errors: ['io error: /l/x: skipped'] });
    expect(s.result.errors).toEqual(['io error: /l/x: skipped']);
    s.running = true;
    syncEvent(s, 1, { event: 'failed', session: 1, message: 'io error: x' });
    expect(s).toMatchObject({ running: false, error: 'io error: x' });
  });
});

describe('compare folders', () => {
  it('selects what differs by presence or file size, never by time or folder contents', () => {
    const st = initialState();
    st.local.listing = {
      path: '/l',
      entries: [file('a.txt', 10, 1), file('same', 4, 1), file('.hidden', 1), dir('src'), dir('mixed'), file('only-local', 1)],
    };
    st.remote.listing = {
      path: '/r',
      entries: [file('a.txt', 12, 1), file('same', 4, 999), dir('src'), file('mixed', 3), file('only-remote', 1)],
    };
    st.local.focus = 2;
    const d = compareFolders(st);
    expect(d).toEqual({ local: ['a.txt', '.hidden', 'only-local'], remote: ['a.txt', 'only-remote'] });
    expect(st.local.sel).toEqual(['a.txt', '.hidden', 'only-local']);
    expect(st.local.focus).toBe(2);
    expect(st.status).toBe('Compare — 3 local, 2 remote differing');
  });

  it('tells letter case apart', () => {
    expect(compareListings([file('A', 1)], [file('a', 1)])).toEqual({ local: ['A'], remote: ['a'] });
  });
});

describe('keep-up', () => {
  it.each([
    [{ uploaded: ['a'], deleted: [], errors: [] }, 'Keep up to date: ↑ a'],
    [{ uploaded: ['a', 'b', 'c'], deleted: [], errors: ['io error: x'] }, 'Keep up to date: ↑ 3 items · ⚠ io error: x'],
    [{ uploaded: [], deleted: ['d', 'e'], errors: ['e1', 'e2', 'e3'] }, 'Keep up to date: ✕ 2 items · ⚠ e1 (+2 more)'],
    [{ uploaded: ['docs/'], deleted: ['x'], errors: [] }, 'Keep up to date: ↑ docs/ · ✕ x'],
  ])('applied %j', (p, text) => expect(appliedText(p)).toBe(text));

  it.each([
    ['/srv', '/srv', true],
    ['/srv', '/srv/a/b', true],
    ['/srv', '/srvx', false],
    ['/', '/', true],
    ['/', '/srv', false],
  ])('job %s, shown %s: re-list %s', (job, shown, want) => expect(underJob(job, shown)).toBe(want));

  it('follows started, applied and stopped', async () => {
    const st = initialState();
    st.activeSession = 1;
    st.remote.listing = { path: '/srv/sub', entries: [] };
    const b = fakeBridge({ list_remote: [file('n', 1)] });
    const notes = [];
    const notify = (t, body) => notes.push([t, body]);
    onKeepUp(st, b, { event: 'started', session: 1, local: '/l', remote: '/srv' }, notify);
    expect(st.keepUp).toEqual({ session: 1, local: '/l', remote: '/srv' });
    expect(st.status).toBe('Keeping /srv up to date with /l');
    onKeepUp(st, b, { event: 'applied', session: 1, uploaded: ['a', 'b', 'c'], deleted: [], errors: ['bad'] }, notify);
    expect(st.status).toBe('Keep up to date: ↑ 3 items · ⚠ bad');
    expect(notes).toEqual([['Keep up to date: upload failed', 'bad']]);
    await flush();
    expect(b.named('list_remote')).toEqual([{ sessionId: 1, path: '/srv/sub' }]);
    expect(st.remote.back).toEqual([]);
    // another tab active: no re-list
    st.activeSession = 2;
    onKeepUp(st, b, { event: 'applied', session: 1, uploaded: ['a'], deleted: [], errors: [] }, notify);
    expect(b.named('list_remote')).toHaveLength(1);
    onKeepUp(st, b, { event: 'stopped', session: 1, reason: 'stopped' }, notify);
    expect([st.keepUp, st.status]).toEqual([null, 'Stopped keeping the remote folder up to date']);
    onKeepUp(st, b, { event: 'stopped', session: 1, reason: 'disconnected' }, notify);
    expect(st.status).toBe('Keep up to date stopped: disconnected');
  });
});

describe('synchronized browsing', () => {
  function state(on) {
    const st = initialState();
    st.syncBrowsing = on;
    st.activeSession = 1;
    st.local.listing = { path: '/l', entries: [dir('docs'), dir('src')] };
    st.remote.listing = { path: '/r', entries: [file('docs', 1), dir('src')] };
    return st;
  }
  const answers = { list_local: [], list_remote: [], parent_local: '/' };

  it.each([
    ['local src, on', true, 'local', 'src', [{ path: '/l/src' }], [{ sessionId: 1, path: '/r/src' }]],
    ['local docs: remote has only a file', true, 'local', 'docs', [{ path: '/l/docs' }], []],
    ['remote src, on', true, 'remote', 'src', [{ path: '/l/src' }], [{ sessionId: 1, path: '/r/src' }]],
    ['local src, off', false, 'local', 'src', [{ path: '/l/src' }], []],
  ])('open %s', async (_, on, kind, name, local, remote) => {
    const st = state(on);
    const b = fakeBridge(answers);
    openFolder(st, b, kind, st[kind].listing.entries.find((e) => e.name === name));
    await flush();
    expect(b.named('list_local')).toEqual(local);
    expect(b.named('list_remote')).toEqual(remote);
  });

  it.each([
    [true, 'remote', 1],
    [true, 'local', 1],
    [false, 'remote', 0],
  ])('up (on %s) from %s follows %i', async (on, kind, n) => {
    const st = state(on);
    const b = fakeBridge(answers);
    goUp(st, b, kind);
    await flush();
    const other = kind === 'local' ? 'list_remote' : 'parent_local';
    expect(b.named(other)).toHaveLength(n);
  });
});

describe('history dialog', () => {
  const rec = (over) => ({ at: 0, name: 'a.txt', upload: true, bytes: 2048, ms: 1000, site: 'box', local: '/l/a.txt', remote: '/r/a.txt', ok: true, error: '', ...over });
  const list = [
    rec({ name: 'report.pdf', site: 'alpha' }),
    rec({ name: 'photo.png', site: 'beta', ok: false, error: 'Permission denied' }),
    rec({ name: 'notes.txt', site: 'alpha', remote: '/srv/beta/notes.txt' }),
  ];

  it.each([
    ['', false, ['report.pdf', 'photo.png', 'notes.txt']],
    ['ALPHA', false, ['report.pdf', 'notes.txt']],
    ['alpha  beta', false, ['notes.txt']],
    ['denied', false, ['photo.png']],
    ['', true, ['photo.png']],
    ['nothing', false, []],
  ])('filter %j (only failed %s)', (text, onlyFailed, names) => {
    expect(filterHistory(list, text, onlyFailed).map((r) => r.name)).toEqual(names);
  });

  it('draws the cells', () => {
    const now = new Date(2026, 5, 10, 15, 30).getTime();
    const today = new Date(2026, 5, 10, 9, 5).getTime();
    const yesterday = new Date(2026, 5, 9, 9, 5).getTime();
    expect(whenText(today, now)).toBe(formatTime(today));
    expect(whenText(today, now)).toMatch(/09:05/);
    // Another day: the same date-time format as the panes.
    expect(whenText(yesterday, now)).toBe(formatChanged(yesterday / 1000));
    expect(whenText(yesterday, now)).toMatch(/2026/);
    expect(speedCell(rec())).toBe('2.0 KB/s');
    expect(speedCell(rec({ ok: false }))).toBe('');
    expect(speedCell(rec({ ms: 0 }))).toBe('');
    expect(sizeCell(rec({ bytes: 0 }))).toBe('');
    expect(resultCell(rec())).toBe('✓ Done');
    expect(resultCell(rec({ ok: false, error: '' }))).toBe('✕ Failed');
    expect(resultCell(rec({ ok: false, error: 'x [SFTP(2)]' }))).toBe("✕ Not found — the file or folder doesn't exist (any more) (SFTP error 2)");
    expect(rowTitle(rec())).toBe('/l/a.txt → /r/a.txt');
    expect(rowTitle(rec({ upload: false }))).toBe('/r/a.txt → /l/a.txt');
    expect([canShow(rec()), canShow(rec({ ok: false })), canShow(rec({ local: '' }))]).toEqual([true, false, false]);
  });
});
