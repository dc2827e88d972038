import { describe, it, expect, vi, beforeEach } from 'vitest';
import { render, fireEvent, screen } from '@testing-library/svelte';
import { tick } from 'svelte';
import FilePane from '../src/components/FilePane.svelte';

const file = (name, size = 0, extra = {}) => ({ name, is_dir: false, is_symlink: false, size, mtime: null, ...extra });
const dir = (name) => ({ name, is_dir: true, is_symlink: false, size: 0, mtime: null });
const rowNames = (c) => [...c.querySelectorAll('tr[data-name]')].map((r) => r.dataset.name);

beforeEach(() => localStorage.clear());

describe('rows', () => {
  it('renders only the window of a 10,000-entry folder, with spacers for the rest', async () => {
    const entries = Array.from({ length: 10_000 }, (_, i) => file(`f${String(i).padStart(5, '0')}`));
    const { container } = render(FilePane, { path: '/big', entries });
    expect(rowNames(container)).toHaveLength(56);
    const spacers = container.querySelectorAll('tr.spacer');
    expect(spacers).toHaveLength(1);
    expect(spacers[0].style.height).toBe(`${(10_000 - 56) * 20}px`);
    const rows = container.querySelector('.rows');
    const drawn = [...container.querySelectorAll('tr[data-name]')];
    rows.scrollTop = 100_000;
    await fireEvent.scroll(rows);
    const names = rowNames(container);
    expect(names[0]).toBe('f04988');
    expect(names).toHaveLength(56);
    // a jump of many screens fills the same rows with other entries: none is made anew
    expect([...container.querySelectorAll('tr[data-name]')]).toEqual(drawn);
    expect(drawn[0].querySelector('.label').textContent).toBe('f04988');
    expect(container.querySelectorAll('tr.spacer')).toHaveLength(2);
    // striping follows the index in the whole list
    expect(container.querySelector('tr[data-name="f04989"]').classList.contains('odd')).toBe(true);
  });

  it('scrolls a selected row that is not rendered into view, and renders it', async () => {
    const entries = Array.from({ length: 10_000 }, (_, i) => file(`f${String(i).padStart(5, '0')}`));
    const { container, rerender } = render(FilePane, { entries, selected: [] });
    await rerender({ selected: ['f09000'] });
    const rows = container.querySelector('.rows');
    // header (20 until measured) + ".." row + 9,000 rows, bottom edge at the viewport's bottom
    expect(rows.scrollTop).toBe(20 + 20 + 9000 * 20 + 20 - 640);
    await tick();
    expect(container.querySelector('tr[data-name="f09000"]').classList.contains('sel')).toBe(true);
  });

  it('marks the flashed row', () => {
    const { container } = render(FilePane, { entries: [file('a'), file('b')], flashName: 'b' });
    expect([...container.querySelectorAll('tr.flash')].map((r) => r.dataset.name)).toEqual(['b']);
  });

  it.each([
    [[], '', 'Empty folder'],
    [[file('.hidden')], '', 'Empty folder'],
    [[file('a')], 'zzz', 'No matching items'],
  ])('empty table text %#', async (entries, filter, text) => {
    const { container } = render(FilePane, { entries, showHidden: false });
    if (filter) await fireEvent.input(container.querySelector('.filter'), { target: { value: filter } });
    expect(container.querySelector('tr.empty').textContent.trim()).toBe(text);
  });

  it('sorts by header and shows the arrow; owner, group and rights cannot sort', async () => {
    const { container, getByText } = render(FilePane, {
      entries: [file('b', 1), file('a', 2), dir('z')],
      showRights: true,
      showOwnerGroup: true,
    });
    expect(getByText('Name ▲')).toBeTruthy();
    await fireEvent.click(getByText('Size'));
    expect(rowNames(container)).toEqual(['z', 'b', 'a']);
    await fireEvent.click(getByText('Size ▲'));
    expect(rowNames(container)).toEqual(['z', 'a', 'b']);
    expect(getByText('Size ▼')).toBeTruthy();
    for (const h of ['Owner', 'Group', 'Rights']) expect(getByText(h).disabled).toBe(true);
  });

  it('reports visible names and shows cells as text', async () => {
    const onView = vi.fn();
    const { container } = render(FilePane, {
      entries: [file('<b>x</b>.txt', 2048), file('.env')],
      showHidden: false,
      onView,
    });
    await tick();
    expect(onView).toHaveBeenLastCalledWith(['<b>x</b>.txt']);
    const row = container.querySelector('tr[data-name]');
    expect(row.querySelector('.label').textContent).toBe('<b>x</b>.txt');
    expect(row.querySelector('b')).toBe(null);
    expect([...row.cells].slice(1).map((c) => c.textContent)).toEqual(['2.0 KB', 'Text', '']);
  });

  it('footer counts visible selected rows', () => {
    render(FilePane, { entries: [dir('a'), dir('b'), file('c', 1536)], selected: ['a', 'c', 'gone'] });
    expect(screen.getByText('2 of 3 selected · 1.5 KB')).toBeTruthy();
  });

  it('shows pending rows and hides "Empty folder" while they run', async () => {
    const pend = (name, done) => ({ name, is_dir: false, upload: true, done, total: 4 });
    const { container, rerender } = render(FilePane, { entries: [], pending: [pend('up.bin', 1), pend('b.bin', 0)] });
    const row = container.querySelector('tr.pending');
    expect(row.title).toBe('Uploading — in progress');
    expect(row.textContent).toContain('↑ 25%');
    expect(container.querySelector('tr.empty')).toBe(null);
    // the first ends, others come: the same rows show them
    await rerender({ pending: [pend('b.bin', 2), pend('c.bin', 0)] });
    const rows = [...container.querySelectorAll('tr.pending')];
    expect(rows[0]).toBe(row);
    expect(rows.map((r) => r.textContent.trim().split(/\s+/)[0])).toEqual(['b.bin', 'c.bin']);
    expect(row.textContent).toContain('↑ 50%');
  });

  it('routes clicks: row click, folder double-click, file double-click, ".." double-click', async () => {
    const cb = { onRowClick: vi.fn(), onOpen: vi.fn(), onTransferOne: vi.fn(), onUp: vi.fn() };
    const { container } = render(FilePane, { entries: [dir('d'), file('f')], ...cb });
    const [d, f] = container.querySelectorAll('tr[data-name]');
    await fireEvent.click(f, { ctrlKey: true });
    expect(cb.onRowClick.mock.calls[0][0].name).toBe('f');
    expect(cb.onRowClick.mock.calls[0][1]).toBe(1);
    expect(cb.onRowClick.mock.calls[0][2].ctrlKey).toBe(true);
    await fireEvent.dblClick(d);
    await fireEvent.dblClick(f);
    await fireEvent.dblClick(container.querySelector('tr.up'));
    expect([cb.onOpen.mock.calls[0][0].name, cb.onTransferOne.mock.calls[0][0].name, cb.onUp.mock.calls.length]).toEqual(['d', 'f', 1]);
  });

  it('toolbar enabling follows the selection and the history', () => {
    const { getByTitle } = render(FilePane, {
      entries: [file('a')],
      selected: [],
      canTransfer: true,
      transferLabel: 'Download',
      canBack: true,
    });
    expect(getByTitle('Back').disabled).toBe(false);
    expect(getByTitle('Forward').disabled).toBe(true);
    expect(getByTitle('Download (F5)').disabled).toBe(true);
    expect(getByTitle('Delete').disabled).toBe(true);
    expect(getByTitle('Properties').disabled).toBe(true);
  });
});

describe('column widths', () => {
  it('resizes with a 40 px floor and stores the whole object', async () => {
    const { container } = render(FilePane, { kind: 'remote', entries: [] });
    const grip = container.querySelectorAll('.grip')[0];
    await fireEvent.pointerDown(grip, { clientX: 300 });
    await fireEvent.pointerMove(window, { clientX: 100 });
    await fireEvent.pointerUp(window, { clientX: 100 });
    expect(JSON.parse(localStorage.getItem('colw.remote'))).toEqual({
      size: 40,
      type: 96,
      changed: 170,
      owner: 56,
      group: 56,
      rights: 92,
    });
    expect(container.querySelectorAll('col')[1].style.width).toBe('40px');
  });

  it('reads stored widths when created', () => {
    localStorage.setItem('colw.local', '{"changed":200}');
    const { container } = render(FilePane, { kind: 'local', entries: [] });
    expect(container.querySelectorAll('col')[3].style.width).toBe('200px');
  });
});

describe('path bar', () => {
  it('drops the deeper crumbs when the pane shows another server', async () => {
    const { container, rerender } = render(FilePane, { path: '/srv/www/site', place: 1 });
    await rerender({ path: '/srv', place: 2 });
    expect([...container.querySelectorAll('.crumb')].map((c) => c.textContent)).toEqual(['/', 'srv']);
    await rerender({ path: '/srv/www/site', place: 2 });
    await rerender({ path: '/srv', place: 2 });
    expect(container.querySelectorAll('.crumb.beyond')).toHaveLength(2);
  });

  it('navigates by crumb and keeps deeper crumbs dimmed after going up', async () => {
    const onNavigate = vi.fn();
    const { container, rerender } = render(FilePane, { path: '/a/b/c', onNavigate });
    await rerender({ path: '/a' });
    const crumbs = [...container.querySelectorAll('.crumb')];
    expect(crumbs.map((c) => c.textContent)).toEqual(['/', 'a', 'b', 'c']);
    expect(crumbs[1].disabled).toBe(true);
    expect(crumbs.slice(2).every((c) => c.classList.contains('beyond'))).toBe(true);
    await fireEvent.click(crumbs[3]);
    expect(onNavigate).toHaveBeenCalledWith('/a/b/c');
    await rerender({ path: '/x' });
    expect([...container.querySelectorAll('.crumb')].map((c) => c.textContent)).toEqual(['/', 'x']);
  });

  it('edit mode: Enter navigates to the typed text, Escape leaves', async () => {
    const onNavigate = vi.fn();
    const { container } = render(FilePane, { path: '/a', onNavigate });
    await fireEvent.click(container.querySelector('.crumbs'));
    const input = container.querySelector('.path-input');
    expect(input.value).toBe('/a');
    await fireEvent.input(input, { target: { value: '/etc' } });
    await fireEvent.keyDown(input, { key: 'Enter' });
    expect(onNavigate).toHaveBeenCalledWith('/etc');
    expect(container.querySelector('.path-input')).toBe(null);
  });

  it('Escape closes an open folder menu before it leaves edit mode', async () => {
    const { container, findByText, queryByText } = render(FilePane, { path: '/usr', listDirs: async () => ['a1', 'a2'] });
    await fireEvent.click(container.querySelector('.crumbs'));
    const input = container.querySelector('.path-input');
    await fireEvent.input(input, { target: { value: '/usr/a' } });
    await fireEvent.keyDown(input, { key: 'Tab' });
    await findByText('a2');
    await fireEvent.keyDown(input, { key: 'Escape' });
    expect(queryByText('a2')).toBe(null);
    expect(container.querySelector('.path-input')).not.toBe(null);
    await fireEvent.keyDown(container.querySelector('.path-input'), { key: 'Escape' });
    expect(container.querySelector('.path-input')).toBe(null);
    expect([...container.querySelectorAll('.crumb')].map((c) => c.textContent)).toEqual(['/', 'usr']);
  });

  it('Tab completes through listDirs; several matches open the menu', async () => {
    const listDirs = vi.fn(async () => ['lib', 'libexec', 'local']);
    const { container, findByText } = render(FilePane, { path: '/usr', listDirs });
    await fireEvent.click(container.querySelector('.crumbs'));
    const input = container.querySelector('.path-input');
    await fireEvent.input(input, { target: { value: '/usr/l' } });
    await fireEvent.keyDown(input, { key: 'Tab' });
    await findByText('libexec');
    await fireEvent.click(await findByText('local'));
    expect(container.querySelector('.path-input').value).toBe('/usr/local/');
    expect(listDirs).toHaveBeenCalledWith('/usr');
  });

  it('enters edit mode on a raised request only while focused, and only once', async () => {
    const { container, rerender } = render(FilePane, { path: '/a', focusPathReq: 3, focused: false });
    await rerender({ focusPathReq: 4 });
    expect(container.querySelector('.path-input')).toBe(null);
    await rerender({ focused: true });
    expect(container.querySelector('.path-input')).toBe(null);
    await rerender({ focusPathReq: 5 });
    expect(container.querySelector('.path-input')).not.toBe(null);
  });

  it('a folder menu shows its own answer only', async () => {
    const answers = {};
    const listDirs = (p) => new Promise((resolve, reject) => (answers[p] = { resolve, reject }));
    const { container, findByText, queryByText } = render(FilePane, { path: '/a', listDirs });
    const seps = container.querySelectorAll('.crumb-sep');
    await fireEvent.click(seps[0]);
    expect(await findByText('Loading…')).toBeTruthy();
    await fireEvent.click(seps[1]); // replaces the menu for "/"
    answers['/'].resolve(['stale']);
    answers['/a'].resolve([]);
    expect(await findByText('No subfolders')).toBeTruthy();
    expect(queryByText('stale')).toBe(null);
    await fireEvent.click(seps[1]); // second click closes
    expect(queryByText('No subfolders')).toBe(null);
    await fireEvent.click(seps[1]);
    answers['/a'].reject('Permission denied (os error 13)');
    expect(await findByText('Permission denied (os error 13)')).toBeTruthy();
  });

  it('choosing a folder-menu item navigates below the crumb', async () => {
    const onNavigate = vi.fn();
    const { container, findByText } = render(FilePane, { path: '/', listDirs: async () => ['etc'], onNavigate });
    await fireEvent.click(container.querySelector('.crumb-sep'));
    await fireEvent.click(await findByText('etc'));
    expect(onNavigate).toHaveBeenCalledWith('/etc');
  });

  it('recent locations navigate and return to the first option', async () => {
    const onNavigate = vi.fn();
    const { getByTitle } = render(FilePane, { path: '/a', recents: ['/a', '/b'], onNavigate });
    const select = getByTitle('Recent locations');
    await fireEvent.change(select, { target: { value: '/b' } });
    expect(onNavigate).toHaveBeenCalledWith('/b');
    expect(select.value).toBe('');
  });
});

describe('bookmarks', () => {
  it('adds and removes the current folder, keeping the menu open', async () => {
    localStorage.setItem('bm.remote', '["/srv"]');
    const onNavigate = vi.fn();
    const { getByTitle, getByText, queryByText, getByLabelText } = render(FilePane, { kind: 'remote', path: '/var', onNavigate });
    await fireEvent.click(getByTitle('Bookmarks'));
    await fireEvent.click(getByText('Bookmark this directory'));
    expect(JSON.parse(localStorage.getItem('bm.remote'))).toEqual(['/srv', '/var']);
    expect(getByText('Remove this directory')).toBeTruthy();
    expect(getByTitle('Bookmarks').classList.contains('on')).toBe(true);
    await fireEvent.click(getByText('Remove this directory'));
    expect(JSON.parse(localStorage.getItem('bm.remote'))).toEqual(['/srv']);
    await fireEvent.click(getByTitle('/srv'));
    expect(onNavigate).toHaveBeenCalledWith('/srv');
    expect(queryByText('Bookmark this directory')).toBe(null);
    await fireEvent.click(getByTitle('Bookmarks'));
    await fireEvent.click(getByLabelText('Close'));
    expect(queryByText('Bookmark this directory')).toBe(null);
  });

  it('says so when there are none', async () => {
    const { getByTitle, getByText } = render(FilePane, { kind: 'local', path: '/' });
    await fireEvent.click(getByTitle('Bookmarks'));
    expect(getByText('No bookmarks')).toBeTruthy();
  });
});

// Names that are not UTF-8 arrive with each stray byte as U+0000 and two hex
// digits: the pane shows them repaired and hands back the name as it came.
describe('names that are not UTF-8', () => {
  const latin = '\u0000E9t\u0000E9.txt';
  const other = '\u0000E8t\u0000E8.txt';

  it('shows each readably and keeps them apart', async () => {
    const cb = { onTransferOne: vi.fn(), onView: vi.fn() };
    const { container } = render(FilePane, { entries: [file(latin), file(other)], ...cb });
    const rows = [...container.querySelectorAll('tr[data-name]')];
    expect(rows.map((r) => r.querySelector('.label').textContent)).toEqual(['\uFFFDt\uFFFD.txt', '\uFFFDt\uFFFD.txt']);
    expect(new Set(rows.map((r) => r.dataset.name))).toEqual(new Set([latin, other]));
    await fireEvent.dblClick(rows.find((r) => r.dataset.name === other));
    expect(cb.onTransferOne.mock.calls[0][0].name).toBe(other);
    // The filter matches what is shown.
    await fireEvent.input(container.querySelector('.filter'), { target: { value: '\uFFFDt' } });
    expect(container.querySelectorAll('tr[data-name]')).toHaveLength(2);
  });

  it('shows the folder path readably and goes back to the real one', async () => {
    const onNavigate = vi.fn();
    const path = '/srv/d\u0000E9j\u0000E0';
    const { container } = render(FilePane, { path, onNavigate });
    expect([...container.querySelectorAll('.crumb')].map((c) => c.textContent)).toEqual(['/', 'srv', 'd\uFFFDj\uFFFD']);
    await fireEvent.click(container.querySelector('.crumbs'));
    const input = container.querySelector('.path-input');
    expect(input.value).toBe('/srv/d\uFFFDj\uFFFD');
    await fireEvent.keyDown(input, { key: 'Enter' });
    expect(onNavigate).toHaveBeenLastCalledWith(path);
    await fireEvent.click(container.querySelector('.crumbs'));
    await fireEvent.input(container.querySelector('.path-input'), { target: { value: '/srv' } });
    await fireEvent.keyDown(container.querySelector('.path-input'), { key: 'Enter' });
    expect(onNavigate).toHaveBeenLastCalledWith('/srv');
  });
});

describe('names', () => {
  it.each(['a  b', ' lead', 'trail '])('shows %j with every space it holds', (name) => {
    const { container } = render(FilePane, { entries: [file(name)] });
    const cell = container.querySelector(`tr[data-name="${name}"] td`);
    expect(cell.textContent).toContain(name);
    expect(getComputedStyle(cell).whiteSpace).toBe('pre');
  });
});
