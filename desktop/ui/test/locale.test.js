import { describe, it, expect } from 'vitest';
import { uiLocales, nameComparer, dateTimeFormatter, timeFormatter, formatMtime, count } from '../src/lib/locale.js';
import { visibleEntries } from '../src/lib/files.js';

describe('uiLocales', () => {
  it.each([
    [{ languages: ['de-DE', 'en-US'], language: 'de-DE' }, ['de-DE', 'en-US']],
    // The C locale's POSIX variant sorts by code points: it is left out.
    [{ languages: ['en-US-u-va-posix'], language: 'en-US-u-va-posix' }, ['en-US']],
    [{ languages: [], language: 'C' }, ['en']],
    [{ languages: ['POSIX'], language: 'c.UTF-8' }, ['en']],
    [{ language: 'pt_BR' }, ['pt-BR']],
    [{ languages: ['not a tag!'], language: '' }, ['en']],
    [null, ['en']],
  ])('%o → %o', (nav, out) => expect(uiLocales(nav)).toEqual(out));
});

describe('name order', () => {
  const sorted = (names, locales = ['en-US']) => [...names].sort(nameComparer(locales));

  it.each([
    ['case does not split the list', ['New Folder A', 'docs', 'Zeta', 'alpha'], ['alpha', 'docs', 'New Folder A', 'Zeta']],
    ['numbers compare by value', ['s10', 's2', 's11', 's1'], ['s1', 's2', 's10', 's11']],
    ['longer numbers and zeros', ['file100.txt', 'file20.txt', 'file3.txt'], ['file3.txt', 'file20.txt', 'file100.txt']],
    ['accents sort with their letter', ['zebra', 'éclair', 'eagle'], ['eagle', 'éclair', 'zebra']],
    ['names equal but for case stay in one stable order', ['README', 'readme', 'ReadMe'], ['readme', 'ReadMe', 'README']],
  ])('%s', (_, names, out) => {
    expect(sorted(names)).toEqual(out);
    expect(sorted([...names].reverse())).toEqual(out);
  });

  it('follows the locale: Swedish puts ä after z', () => {
    expect(sorted(['ä', 'z', 'a'], ['sv'])).toEqual(['a', 'z', 'ä']);
    expect(sorted(['ä', 'z', 'a'], ['de'])).toEqual(['a', 'ä', 'z']);
  });

  it('panes list folders first, then files in natural order, both ways', () => {
    const e = (name, is_dir = false) => ({ name, is_dir, is_symlink: false, size: 0, mtime: null });
    const entries = [e('s10'), e('S2'), e('docs', true), e('New Folder A', true), e('s1')];
    const names = (dir) => visibleEntries(entries, { sortKey: 'name', sortDir: dir }).map((x) => x.name);
    expect(names(1)).toEqual(['docs', 'New Folder A', 's1', 'S2', 's10']);
    expect(names(-1)).toEqual(['New Folder A', 'docs', 's10', 'S2', 's1']);
  });
});

describe('one date-time format', () => {
  const at = Date.UTC(2026, 11, 16, 15, 17, 42);
  it.each([
    ['en-US', '12/16/2026, 03:17 PM', '03:17 PM'],
    ['de-DE', '16.12.2026, 15:17', '15:17'],
    ['en-GB', '16/12/2026, 15:17', '15:17'],
  ])('%s', (loc, both, time) => {
    // Intl may join with a narrow no-break space; compare the visible text.
    const plain = (s) => s.replace(/[\u202f\u00a0]/g, ' ');
    expect(plain(dateTimeFormatter([loc], 'UTC')(at))).toBe(both);
    expect(plain(timeFormatter([loc], 'UTC')(at))).toBe(time);
    expect(plain(formatMtime(at / 1000, dateTimeFormatter([loc], 'UTC')))).toBe(both);
  });

  it.each([null, undefined, 0, NaN, 'x'])('an unknown time %s gives the empty text', (v) => expect(formatMtime(v)).toBe(''));
});

describe('count', () => {
  it.each([
    [0, 'item', undefined, '0 items'],
    [1, 'item', undefined, '1 item'],
    [2, 'item', undefined, '2 items'],
    [1, 'new folder', undefined, '1 new folder'],
    [3, 'new folder', undefined, '3 new folders'],
    [1, 'match', 'matches', '1 match'],
    [5, 'match', 'matches', '5 matches'],
  ])('%i %s', (n, one, many, out) => expect(count(n, one, many)).toBe(out));
});
