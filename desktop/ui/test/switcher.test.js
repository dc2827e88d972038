import { describe, it, expect, vi } from 'vitest';
import { buildEntries, rankEntries, moveCursor } from '../src/lib/switcher.js';

function ctx(over = {}) {
  const calls = [];
  const act = new Proxy({}, { get: (_, k) => (...a) => calls.push([k, ...a]) });
  return {
    calls,
    ctx: {
      tabs: [
        { id: 1, label: 'prod', where: 'deploy@prod.example' },
        { id: 2, label: 'stage', where: 'ci@stage' },
      ],
      activeSession: 2,
      activeTab: { id: 2, label: 'stage', proto: 'sftp' },
      connected: true,
      sites: [{ name: 'Work/db' }, { name: 'home' }],
      siteSummary: (s) => `sum:${s.name}`,
      localBookmarks: ['/home/u/docs'],
      remoteBookmarks: ['/srv/www'],
      syncBrowsing: false,
      keepUp: false,
      showHidden: false,
      hasNotes: true,
      act,
      ...over,
    },
  };
}

const labels = (list) => list.map((e) => e.label);

describe('quick switcher entries', () => {
  it('lists tabs, sites, bookmarks and actions in order', () => {
    const { ctx: c } = ctx();
    const e = buildEntries(c);
    expect(e.slice(0, 5).map((x) => [x.group, x.label, x.detail])).toEqual([
      ['Open tabs', 'prod', 'deploy@prod.example'],
      ['Saved sites', 'Work/db', 'sum:Work/db'],
      ['Saved sites', 'home', 'sum:home'],
      ['Bookmarks', '/home/u/docs', 'local'],
      ['Bookmarks', '/srv/www', 'stage'],
    ]);
    expect(labels(e.filter((x) => x.group === 'Actions'))).toEqual([
      'New connection…',
      'New site…',
      'Synchronize…',
      'Compare folders',
      'Turn on synchronized browsing',
      'Keep remote folder up to date…',
      'Find files…',
      'Console…',
      'Open in Terminal',
      'Disconnect',
      'Transfers window',
      'Transfer history…',
      'Show hidden files',
      'Trusted host keys…',
      'Preferences…',
      'Keyboard shortcuts',
      'User manual',
      "What's new",
      'Copy diagnostics',
    ]);
    const detail = Object.fromEntries(e.map((x) => [x.label, x.detail]));
    expect(detail['Disconnect']).toBe('stage');
    expect(detail['User manual']).toBe('F1');
    expect(detail['Copy diagnostics']).toBe('for a bug report');
    expect(detail['New site…']).toBe('empty Connect form');
  });

  it('without a session: no session actions, no remote bookmarks; states flip labels', () => {
    const { ctx: c } = ctx({ connected: false, activeSession: null, activeTab: null, tabs: [], showHidden: true, hasNotes: false });
    const e = labels(buildEntries(c));
    expect(e).not.toContain('Synchronize…');
    expect(e).not.toContain('/srv/www');
    expect(e).not.toContain("What's new");
    expect(e).toContain('Hide hidden files');
    const on = labels(buildEntries(ctx({ syncBrowsing: true, keepUp: true, activeTab: { label: 's', proto: 'ftp' } }).ctx));
    expect(on).toContain('Turn off synchronized browsing');
    expect(on).toContain('Stop keeping remote up to date');
    expect(on).not.toContain('Open in Terminal');
  });

  it('bookmarks and actions close the Connect dialog first; tabs and sites do not', () => {
    const { ctx: c, calls } = ctx();
    const e = buildEntries(c);
    const run = (label) => e.find((x) => x.label === label).run();
    run('/srv/www');
    run('Preferences…');
    run('prod');
    run('home');
    expect(calls).toEqual([
      ['closeConnect'],
      ['openRemote', '/srv/www'],
      ['closeConnect'],
      ['prefs'],
      ['switchTab', 1],
      ['openSite', { name: 'home' }],
    ]);
  });
});

describe('quick switcher ranking', () => {
  const { ctx: c } = ctx();
  const all = buildEntries(c);
  it.each([
    ['', null],
    ['sync', ['Synchronize…', 'Turn on synchronized browsing']],
    ['keys host', ['Trusted host keys…']],
    ['  HOST   keys ', ['Trusted host keys…']],
    ['zzz', []],
  ])('query %j', (q, expected) => {
    const got = labels(rankEntries(all, q));
    expect(got).toEqual(expected ?? labels(all));
  });

  it('a group match scores 2 and keeps the built order', () => {
    const got = rankEntries(all, 'actions');
    expect(got).toEqual(all.filter((e) => e.group === 'Actions'));
  });

  it('label prefix (0) before label substring (1) before detail or group (2)', () => {
    const es = [
      { group: 'Actions', label: 'zeta', detail: 'alpha' },
      { group: 'Actions', label: 'the alpha', detail: '' },
      { group: 'Actions', label: 'alphabet', detail: '' },
    ];
    expect(labels(rankEntries(es, 'alpha'))).toEqual(['alphabet', 'the alpha', 'zeta']);
  });

  it.each([
    [0, 1, 3, 1],
    [2, 1, 3, 2],
    [0, -1, 3, 0],
    [1, 1, 0, 0],
  ])('cursor %i moved by %i in %i entries → %i', (c0, d, n, want) => {
    expect(moveCursor(c0, d, n)).toBe(want);
  });
});
