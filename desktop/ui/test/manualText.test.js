import { describe, it, expect, vi } from 'vitest';
import { render, fireEvent, screen } from '@testing-library/svelte';
import { renderManual } from '../src/lib/manual.js';
import UserManual from '../src/components/UserManual.svelte';
import manualText from '../src/manual/manual.md?raw';

// The views render the whole manual; allow for a loaded machine.
vi.setConfig({ testTimeout: 20000 });

describe('UserManual view', () => {
  it('opens with contents, searches, clears on Escape and then closes', async () => {
    let closed = 0;
    const outer = [];
    const onOuter = (e) => outer.push(e.key);
    window.addEventListener('keydown', onOuter);
    const { container } = render(UserManual, { onClose: () => closed++ });
    const toc = container.querySelectorAll('.toc button');
    expect(toc.length).toBe(17);
    expect(toc[10].textContent).toBe('11. The quick switcher (Ctrl+K)');
    const search = screen.getByLabelText('Search the manual');
    await fireEvent.input(search, { target: { value: 'a' } });
    expect(screen.getByText('Nothing found for “a”.')).toBeTruthy();
    await fireEvent.input(search, { target: { value: 'jump host' } });
    const hits = container.querySelectorAll('.hit');
    expect(hits.length).toBeGreaterThan(0);
    for (const h of hits) expect(h.textContent.toLowerCase()).toContain('jump');
    await fireEvent.keyDown(search, { key: 'Escape' });
    expect(search.value).toBe('');
    expect(closed).toBe(0);
    expect(container.querySelectorAll('.toc button').length).toBe(17);
    await fireEvent.keyDown(search, { key: 'Escape' });
    expect(closed).toBe(1);
    expect(outer).toEqual([]);
    window.removeEventListener('keydown', onOuter);
  });

  it('takes over every link in the article', async () => {
    const { container } = render(UserManual, {});
    const article = container.querySelector('article');
    const links = [...article.querySelectorAll('a')];
    expect(links.length).toBeGreaterThan(17);
    for (const a of links) {
      const ev = new MouseEvent('click', { bubbles: true, cancelable: true });
      a.dispatchEvent(ev);
      expect(ev.defaultPrevented).toBe(true);
      const href = a.getAttribute('href');
      expect(href.startsWith('#'), href).toBe(true);
      expect(article.querySelector(`[id="${href.slice(1)}"]`), href).toBeTruthy();
    }
  });
});

describe('the manual text', () => {
  const { html, contents } = renderManual(manualText, {});
  const doc = new DOMParser().parseFromString(html, 'text/html');
  const chapters = [
    'Installing and updating',
    'First start',
    'Connecting to a server',
    'Saved sites',
    'The main window',
    'Browsing',
    'Selecting files',
    'Transferring files',
    'Working with files',
    'Keeping folders in sync',
    'The quick switcher (Ctrl+K)',
    'Several servers at once',
    'Tools',
    'Preferences',
    'Keyboard shortcuts',
    'Troubleshooting',
    'Your data and security',
  ];

  it('has the seventeen chapters in order, each after a rule', () => {
    expect(doc.querySelector('h1').textContent).toBe('Varnel — User Manual');
    expect(contents.map((c) => c.title)).toEqual(chapters.map((c, i) => `${i + 1}. ${c}`));
    expect(manualText.match(/^---$/gm)).toHaveLength(17);
  });

  it('places the nine pictures in their chapters, each with its alternative text', () => {
    const where = {};
    let chapter = 0;
    for (const el of doc.body.querySelectorAll('h2, img')) {
      if (el.tagName === 'H2') chapter++;
      else {
        where[el.getAttribute('src')] = chapter;
        expect(el.getAttribute('alt').length).toBeGreaterThan(20);
      }
    }
    expect(where).toEqual({
      'img/connect.webp': 3,
      'img/main.webp': 5,
      'img/transfer.webp': 8,
      'img/history.webp': 8,
      'img/menu.webp': 9,
      'img/viewer.webp': 9,
      'img/compare.webp': 10,
      'img/sync.webp': 10,
      'img/palette.webp': 11,
    });
  });

  it('has the required sub-headings', () => {
    const subs = {};
    let cur = null;
    for (const el of doc.body.querySelectorAll('h2, h3')) {
      if (el.tagName === 'H2') subs[(cur = el.textContent)] = [];
      else subs[cur].push(el.textContent);
    }
    expect(subs['3. Connecting to a server']).toEqual(['While connecting', "The server's key (SFTP)", 'Through a jump host (bastion)']);
    expect(subs['4. Saved sites']).toEqual(['Saving', 'Folders', 'Organising', 'Site colours', 'Importing sites']);
    expect(subs['6. Browsing']).toEqual(['The path bar', 'Bookmarks']);
    expect(subs['8. Transferring files']).toEqual(['When files already exist', 'The transfer queue', 'Transfer history', 'Notifications']);
    expect(subs['10. Keeping folders in sync']).toEqual([
      'Compare folders',
      'Synchronize…',
      'Keep remote folder up to date…',
      'Synchronized browsing',
      'Excluding files',
    ]);
    expect(subs['1. Installing and updating'].at(-1)).toBe("What's new after an update");
    for (const n of [2, 5, 7, 9, 11, 12, 13, 14, 15, 16, 17]) {
      expect(subs[`${n}. ${chapters[n - 1]}`], `chapter ${n}`).toEqual([]);
    }
  });

  it('quotes the interface with real values, never with its placeholders', () => {
    // Code spans are the console's own template syntax and stay literal.
    const prose = [...doc.body.querySelectorAll('p, li, td')].map((el) => {
      const copy = el.cloneNode(true);
      copy.querySelectorAll('code').forEach((c) => c.remove());
      return copy.textContent;
    });
    const left = prose.filter((t) => /\{[a-z]*\}|\w\((s|es)\)/.test(t));
    expect(left).toEqual([]);
  });

  it('lists the Linux habits among the shortcuts', () => {
    const rows = [...doc.querySelectorAll('h2 ~ table tr')].map((tr) => tr.firstElementChild.textContent);
    for (const key of ['Alt+← / Alt+→', 'Ctrl+Q', 'Enter / Escape']) expect(rows, key).toContain(key);
  });

  it('links the chapters to each other', () => {
    const targets = new Set([...doc.querySelectorAll('h2 ~ * a, h2 ~ a')].map((a) => a.getAttribute('href')));
    for (const t of ['#importing-sites', '#site-colours', '#11-the-quick-switcher-ctrlk', '#14-preferences', '#the-servers-key-sftp']) {
      expect(targets.has(t), t).toBe(true);
    }
  });
});
