import { describe, it, expect, beforeEach } from 'vitest';
import {
  typeName,
  compareEntries,
  visibleEntries,
  nextSort,
  formatChanged,
  virtualWindow,
  scrollToRow,
  crumbsOf,
  nextTrail,
  childPath,
  completePath,
  folderNames,
  pendingRows,
  percentOf,
  footerText,
  readWidths,
  writeWidths,
  resizedWidth,
  readBookmarks,
  writeBookmarks,
  toggleBookmark,
} from '../src/lib/files.js';
import { dateTimeFormatter } from '../src/lib/locale.js';
import { RowList, newRow } from '../src/lib/queuerows.js';

const f = (name, size = 0, mtime = null, extra = {}) => ({ name, is_dir: false, is_symlink: false, size, mtime, ...extra });
const d = (name, extra = {}) => ({ name, is_dir: true, is_symlink: false, size: 0, mtime: null, ...extra });

describe('typeName', () => {
  it.each([
    [f('archive.tar.gz'), 'Gzip archive'],
    [f('.bashrc'), 'File'],
    [f('photo.JPG'), 'JPEG image'],
    [f('a.tgz'), 'TGZ file'],
    [f('README'), 'File'],
    [f('notes.md'), 'Markdown'],
    [f('x.yaml'), 'YAML'],
    [f('id.pem'), 'Key file'],
    [f('trailing.'), ' file'],
    [f('constructor.toString'), 'TOSTRING file'],
    [d('src'), 'Folder'],
    [f('link', 0, null, { is_symlink: true }), 'Symbolic link'],
    [d('dirlink', { is_symlink: true }), 'Symbolic link'],
    [f('null.txt', 0, null, { special: 'c' }), 'Character device'],
    [f('fifo', 0, null, { special: 'p' }), 'Named pipe'],
  ])('%o → %s', (e, t) => expect(typeName(e)).toBe(t));
});

describe('sorting', () => {
  const entries = [f('b.txt', 10, 5), f('a.txt', 10, 7), d('zeta'), f('c.log', 5), d('alpha'), f('big.bin', 99, 1)];
  const names = (key, dir) => visibleEntries(entries, { sortKey: key, sortDir: dir }).map((e) => e.name);

  it.each([
    ['name', 1, ['alpha', 'zeta', 'a.txt', 'b.txt', 'big.bin', 'c.log']],
    ['name', -1, ['zeta', 'alpha', 'c.log', 'big.bin', 'b.txt', 'a.txt']],
    ['size', 1, ['alpha', 'zeta', 'c.log', 'a.txt', 'b.txt', 'big.bin']],
    // folders stay first; equal sizes come in reverse name order
    ['size', -1, ['zeta', 'alpha', 'big.bin', 'b.txt', 'a.txt', 'c.log']],
    // no mtime sorts as 0
    ['mtime', 1, ['alpha', 'zeta', 'c.log', 'big.bin', 'b.txt', 'a.txt']],
    ['type', 1, ['alpha', 'zeta', 'big.bin', 'c.log', 'a.txt', 'b.txt']],
  ])('%s dir %i', (key, dir, out) => expect(names(key, dir)).toEqual(out));

  it('header clicks toggle the same key and start another ascending', () => {
    let s = { key: 'name', dir: 1 };
    s = nextSort(s, 'name');
    expect(s).toEqual({ key: 'name', dir: -1 });
    s = nextSort(s, 'size');
    expect(s).toEqual({ key: 'size', dir: 1 });
  });

  it('compareEntries puts a folder before a file in both directions', () => {
    expect(compareEntries(d('z'), f('a'), 'name', -1)).toBeLessThan(0);
    expect(compareEntries(f('a'), d('z'), 'size', 1)).toBeGreaterThan(0);
  });
});

describe('hiding and filtering', () => {
  const entries = [f('.env'), f('Readme.MD'), f('main.rs'), d('.git')];
  it.each([
    [{ showHidden: false }, ['Readme.MD', 'main.rs']],
    [{ showHidden: true }, ['.git', '.env', 'main.rs', 'Readme.MD']],
    [{ showHidden: true, filter: '  ME ' }, ['Readme.MD']],
    [{ showHidden: false, filter: 'env' }, []],
  ])('%o', (opts, out) => expect(visibleEntries(entries, opts).map((e) => e.name).sort()).toEqual([...out].sort()));
});

describe('formatChanged', () => {
  it("writes the locale's one date-time format", () => {
    const t = new Date(2025, 2, 14, 9, 5).getTime() / 1000;
    expect(formatChanged(t)).toBe(dateTimeFormatter()(t * 1000));
    expect(formatChanged(t)).toMatch(/2025/);
  });
  it.each([null, 0, undefined])('is empty for %s', (v) => expect(formatChanged(v)).toBe(''));
});

describe('virtual rows', () => {
  it.each([
    // scrollTop, h, H, n → first, last
    [0, 20, 640, 10_000, 0, 56],
    [2000, 20, 640, 10_000, 88, 144],
    [0, 20, 640, 10, 0, 10],
    [199_380, 20, 640, 10_000, 9956, 10_000], // at the end: its last screen and the rows above it
    [199_900, 20, 640, 10_000, 9956, 10_000],
    [5000, 20, 640, 5, 0, 5], // scrolled beyond a list that shrank: its rows are drawn
    [5000, 20, 640, 1, 0, 1],
  ])('s=%i h=%i H=%i n=%i', (s, h, H, n, first, last) => {
    const w = virtualWindow(s, h, H, n);
    expect([w.first, w.last]).toEqual([first, last]);
    expect(w.top).toBe(first * h);
    expect(w.bottom).toBe((n - last) * h);
  });

  it.each([
    // row above the view → scroll so it sits under the header
    [{ index: 0, rowH: 20, headerH: 24, pending: 0, scrollTop: 400, viewH: 300 }, 20],
    // row below → its bottom at the bottom edge
    [{ index: 50, rowH: 20, headerH: 24, pending: 2, scrollTop: 0, viewH: 300 }, 24 + 20 + 40 + 1000 + 20 - 300],
    // already visible
    [{ index: 3, rowH: 20, headerH: 24, pending: 0, scrollTop: 0, viewH: 300 }, null],
  ])('scrollToRow %o', (args, out) => expect(scrollToRow(args)).toBe(out));
});

describe('crumbs and trail', () => {
  const paths = (cs) => cs.map((c) => [c.label, c.path]);
  it.each([
    ['/', 'linux', [['/', '/']]],
    ['', 'linux', [['/', '/']]],
    ['/a/b', 'linux', [['/', '/'], ['a', '/a'], ['b', '/a/b']]],
    ['/a//b/', 'linux', [['/', '/'], ['a', '/a'], ['b', '/a/b']]],
    ['/a\\b', 'linux', [['/', '/'], ['a\\b', '/a\\b']]],
    ['C:\\Users\\me', 'windows', [['C:', 'C:\\'], ['Users', 'C:\\Users'], ['me', 'C:\\Users\\me']]],
    ['C:', 'windows', [['C:', 'C:\\']]],
    ['/a\\b', 'windows', [['/', '/'], ['a', '/a'], ['b', '/a/b']]],
  ])('%s on %s', (p, plat, out) => expect(paths(crumbsOf(p, plat))).toEqual(out));

  it('going up keeps deeper crumbs; going elsewhere replaces them', () => {
    let t = nextTrail([], '/a/b/c', 'linux');
    expect(t.pos).toBe(3);
    t = nextTrail(t.trail, '/a', 'linux');
    expect(t.trail.map((c) => c.label)).toEqual(['/', 'a', 'b', 'c']);
    expect(t.pos).toBe(1);
    t = nextTrail(t.trail, '/a/b', 'linux');
    expect(t.trail).toHaveLength(4);
    t = nextTrail(t.trail, '/x', 'linux');
    expect(t.trail.map((c) => c.label)).toEqual(['/', 'x']);
  });

  it.each([
    ['/', 'a', '/a'],
    ['/usr', 'lib', '/usr/lib'],
    ['C:\\', 'x', 'C:\\x'],
    ['C:\\a', 'x', 'C:\\a\\x'],
  ])('childPath(%s, %s)', (folder, name, out) => expect(childPath(folder, name, 'windows')).toBe(out));
});

describe('completion', () => {
  const tree = {
    '/usr': ['local', 'lib', 'libexec', 'share'],
    '/': ['Users', 'usr', 'etc'],
    'C:\\': ['Windows'],
  };
  const lister = async (p) => {
    if (!(p in tree)) throw 'no such folder';
    return tree[p];
  };
  it.each([
    ['/usr/lo', { kind: 'text', text: '/usr/local/', closeMenu: true }],
    ['/usr/l', { kind: 'menu', names: ['local', 'lib', 'libexec'], folder: '/usr/', sep: '/' }],
    ['/usr/li', { kind: 'text', text: '/usr/lib' }],
    ['/us', { kind: 'text', text: '/usr/', closeMenu: true }],
    ['/US', { kind: 'menu', names: ['Users', 'usr'], folder: '/', sep: '/' }],
    ['/usr/x', { kind: 'none' }],
    ['/nope/a', { kind: 'none' }],
    ['usr', { kind: 'none' }],
  ])('%s', async (text, out) => expect(await completePath(text, lister, 'linux')).toEqual(out));

  it('lists a drive root itself on windows', async () => {
    expect(await completePath('C:\\Win', lister, 'windows')).toEqual({ kind: 'text', text: 'C:\\Windows\\', closeMenu: true });
  });

  it('offers folders only, hidden ones when shown, sorted ignoring case and accents', () => {
    const entries = [d('beta'), d('.cache'), f('afile'), d('Alpha'), d('éclair'), f('dirlink', 0, null, { is_symlink: true })];
    expect(folderNames(entries, false)).toEqual(['Alpha', 'beta', 'éclair']);
    expect(folderNames(entries, true)).toEqual(['.cache', 'Alpha', 'beta', 'éclair']);
  });
});

describe('pending rows', () => {
  const rows = () => [
    { session: 1, id: 1, name: 'up.bin', upload: true, state: 'active', remote: '/srv/up.bin', local: '/h/up.bin', done: 50, total: 200 },
    { session: 2, id: 1, name: 'other.bin', upload: true, state: 'active', remote: '/srv/other.bin', local: '/h/o' },
    { session: 1, id: 2, name: 'done.bin', upload: true, state: 'done', remote: '/srv/done.bin', local: '/h/d' },
    { session: 1, id: 3, name: 'listed', upload: true, state: 'active', remote: '/srv/listed', local: '/h/l' },
    { session: 1, id: 4, name: 'down.iso', upload: false, state: 'active', remote: '/r/down.iso', local: '/h/dl/down.iso', is_dir: false },
  ];
  describe.each([
    ['a plain list', (list) => list],
    ['the queue', (list) => RowList.of(...list)],
  ])('from %s', (_, make) => {
    it('remote pane: active uploads of the active session into the shown folder, not listed', () => {
      const got = pendingRows(make(rows()), { kind: 'remote', path: '/srv/', session: 1, entries: [f('listed')] }, 'linux');
      expect(got).toEqual([{ name: 'up.bin', is_dir: false, upload: true, done: 50, total: 200 }]);
    });
    it('local pane: downloads into the shown folder from any session', () => {
      const q = make(rows());
      expect(pendingRows(q, { kind: 'local', path: '/h/dl', session: 2, entries: [] }, 'linux').map((r) => r.name)).toEqual(['down.iso']);
      expect(pendingRows(q, { kind: 'local', path: '/h', session: 1, entries: [] }, 'linux')).toEqual([]);
    });
    it('a target in the root folder matches "/"', () => {
      const r = make([{ session: 1, name: 'x', upload: true, state: 'active', remote: '/x' }]);
      expect(pendingRows(r, { kind: 'remote', path: '/', session: 1, entries: [] }, 'linux')).toHaveLength(1);
    });
  });

  it('gives the same list while nothing of the shown folder changed, a new one when it did', () => {
    const q = RowList.of(...rows());
    const entries = [f('listed')];
    const pane = { kind: 'remote', path: '/srv', session: 1, entries };
    const first = pendingRows(q, pane, 'linux');
    const [up, other, , , down] = q;

    // Elsewhere: another session's upload and a download progress, a row
    // into another folder comes and a download ends; the pane is asked again.
    other.done = 10;
    down.done = 5;
    q.add(newRow({ session: 1, id: 9, name: 'far', upload: true, state: 'active', remote: '/elsewhere/far' }));
    q.setState(down, 'done');
    expect(pendingRows(q, pane, 'linux')).toBe(first);
    expect(pendingRows(q, { ...pane, path: '/srv/' }, 'linux')).toBe(first);

    const cases = [
      ['progress of a shown row', () => (up.done = 60), ['up.bin']],
      ['a new row into the folder', () => q.add(newRow({ session: 1, id: 7, name: 'new.bin', upload: true, state: 'active', remote: '/srv/new.bin' })), ['up.bin', 'new.bin']],
      ['a shown row ends', () => q.setState(up, 'done'), ['new.bin']],
      ['the listing changes', () => (pane.entries = [f('listed'), f('new.bin')]), []],
    ];
    let last = first;
    for (const [what, change, names] of cases) {
      change();
      const now = pendingRows(q, pane, 'linux');
      expect(now, what).not.toBe(last);
      expect(now.map((r) => r.name), what).toEqual(names);
      expect(pendingRows(q, pane, 'linux'), `${what}, asked again`).toBe(now);
      // Rows whose progress stayed keep their entry.
      for (const p of now) if (last.some((o) => o.name === p.name && o.done === p.done)) expect(last).toContain(p);
      last = now;
    }
    expect(last.length).toBe(0);
  });
  it.each([
    [0, 0, 0],
    [50, 200, 25],
    [1, 3, 33],
    [300, 200, 100],
  ])('percentOf(%i, %i)', (done, total, p) => expect(percentOf(done, total)).toBe(p));
});

describe('footer', () => {
  const vis = [d('a'), d('b'), f('c', 1024), f('d', 512), f('e'), f('f'), f('g'), f('h'), f('i')];
  it.each([
    [[], '9 items'],
    [['a', 'b'], '2 of 9 selected'],
    [['a', 'c', 'd'], '3 of 9 selected · 1.5 KB'],
    [['c', 'hidden-by-filter'], '1 of 9 selected · 1.0 KB'],
    [['e'], '1 of 9 selected'],
  ])('selected %j', (sel, text) => expect(footerText(vis, sel)).toBe(text));
  it.each([
    [[f('x')], '1 item'],
    [[], '0 items'],
  ])('no selection %#', (v, text) => expect(footerText(v, [])).toBe(text));
});

describe('local storage of widths and bookmarks', () => {
  beforeEach(() => localStorage.clear());

  it.each([
    [null, {}],
    ['not json', {}],
    ['[1,2]', {}],
    ['{"size":120,"type":"wide","bogus":7}', { size: 120, bogus: 7 }],
  ])('colw value %s', (raw, over) => {
    if (raw != null) localStorage.setItem('colw.remote', raw);
    expect(readWidths('remote')).toEqual({ size: 84, type: 96, changed: 170, owner: 56, group: 56, rights: 92, ...over });
  });

  it('keeps widths per pane and stops resizing at 40', () => {
    expect(resizedWidth(84, 100, 20)).toBe(40);
    expect(resizedWidth(84, 100, 130)).toBe(114);
    writeWidths('local', { ...readWidths('local'), size: 40 });
    expect(readWidths('local').size).toBe(40);
    expect(readWidths('remote').size).toBe(84);
  });

  it.each([
    [null, []],
    ['{"a":1}', []],
    ['["/a", 3]', []],
    ['["/a","/b"]', ['/a', '/b']],
  ])('bm value %s', (raw, out) => {
    if (raw != null) localStorage.setItem('bm.remote', raw);
    expect(readBookmarks('remote')).toEqual(out);
  });

  it('toggles a bookmark at the end of the list', () => {
    let list = toggleBookmark(['/a'], '/b');
    expect(list).toEqual(['/a', '/b']);
    writeBookmarks('remote', list);
    expect(JSON.parse(localStorage.getItem('bm.remote'))).toEqual(['/a', '/b']);
    expect(toggleBookmark(list, '/a')).toEqual(['/b']);
  });

  it('a failing write is skipped', () => {
    const orig = Storage.prototype.setItem;
    Storage.prototype.setItem = () => {
      throw new Error('QuotaExceededError');
    };
    try {
      expect(() => writeBookmarks('local', ['/x'])).not.toThrow();
    } finally {
      Storage.prototype.setItem = orig;
    }
  });
});
