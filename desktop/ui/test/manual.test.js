import { describe, it, expect } from 'vitest';
import { tick } from 'svelte';
import { slug, renderManual, searchArticle, snippet, currentEntry, linkTarget, pictureMap, escapeAttr } from '../src/lib/manual.js';

describe('slugs', () => {
  it.each([
    ['11. The quick switcher (Ctrl+K)', '11-the-quick-switcher-ctrlk'],
    ["The server's key (SFTP)", 'the-servers-key-sftp'],
    ['  Keep remote folder up to date…  ', 'keep-remote-folder-up-to-date'],
    ['Größe und Ärger', 'größe-und-ärger'],
    ['snake_case and-dash', 'snake_case-and-dash'],
    ['a  b', 'a--b'],
    ['Синхронизация 2', 'синхронизация-2'],
  ])('%j → %j', (text, want) => {
    expect(slug(text)).toBe(want);
  });
});

describe('rendering', () => {
  const md = [
    '# Title',
    '## 1. First',
    '### Sub *one*',
    '## 1. First',
    '![Say "hi" <b>](img/main.webp)',
    '![x](img/other.webp)',
    '![y](img/nine.png)',
    '',
    '---',
    '',
    'Line one',
    'line two',
  ].join('\n');
  const { html, contents } = renderManual(md, { main: 'assets/main-abc.webp' });
  const doc = new DOMParser().parseFromString(`<div>${html}</div>`, 'text/html');

  it('gives every heading its slug and lists the level-2 headings', () => {
    expect([...doc.querySelectorAll('h1,h2,h3')].map((h) => [h.tagName, h.id])).toEqual([
      ['H1', 'title'],
      ['H2', '1-first'],
      ['H3', 'sub-one'],
      ['H2', '1-first'],
    ]);
    expect(doc.querySelector('h3 em').textContent).toBe('one');
    expect(contents).toEqual([
      { id: '1-first', title: '1. First' },
      { id: '1-first', title: '1. First' },
    ]);
  });

  it('points pictures at the packed files, escapes their texts and loads them lazily', () => {
    const imgs = [...doc.querySelectorAll('img')];
    expect(imgs.map((i) => i.getAttribute('src'))).toEqual(['assets/main-abc.webp', 'img/other.webp', 'img/nine.png']);
    expect(imgs[0].getAttribute('alt')).toBe('Say "hi" <b>');
    expect(imgs[0].getAttribute('title')).toBe('Say "hi" <b>');
    expect(imgs[0].getAttribute('loading')).toBe('lazy');
    expect(html).toContain('alt="Say &quot;hi&quot; &lt;b&gt;"');
    expect(doc.querySelectorAll('b')).toHaveLength(0);
  });

  it('keeps single line breaks as spaces', () => {
    expect(doc.querySelector('p:last-of-type').innerHTML).toBe('Line one\nline two');
    expect(doc.querySelector('br')).toBe(null);
  });

  it('escapes every attribute character that matters', () => {
    expect(escapeAttr(`a&"<>'`)).toBe('a&amp;&quot;&lt;&gt;&#39;');
  });

  it('maps the packed screenshots by name', () => {
    expect(pictureMap({ '../manual/img/main.webp': 'a.webp', '../manual/img/sync.webp': 'b.webp' })).toEqual({
      main: 'a.webp',
      sync: 'b.webp',
    });
  });
});

describe('search', () => {
  const root = document.createElement('div');
  root.innerHTML = `
    <p>Intro about servers and keys.</p>
    <h2>1. Alpha</h2><p>The server key is checked.</p>
    <ul><li>outer server key<ul><li>inner server key</li></ul></li><li><p>para server key</p></li></ul>
    <h3>Sub   server key</h3>
    <table><tr><td>F5</td><td>server key copy</td></tr></table>
    <h2>2. Beta</h2><p>Only the server here.</p>`;

  it('finds elements with every word, in document order, under their chapter', () => {
    const hits = searchArticle(root, 'KEY server');
    expect(hits.map((h) => [h.el.tagName, h.section])).toEqual([
      ['P', ''],
      ['P', '1. Alpha'],
      ['LI', '1. Alpha'],
      ['P', '1. Alpha'],
      ['H3', '1. Alpha'],
      ['TR', '1. Alpha'],
    ]);
    expect(hits[2].el.textContent).toBe('inner server key');
    expect(hits[4].snippet).toBe('Sub server key');
  });

  it.each([['a'], [''], ['   '], ['x y']])('%j has no words and no hits', (q) => {
    expect(searchArticle(root, q)).toEqual([]);
  });

  it('stops after 50 hits', () => {
    const big = document.createElement('div');
    big.innerHTML = Array.from({ length: 60 }, (_, i) => `<p>word ${i}</p>`).join('');
    const hits = searchArticle(big, 'word');
    expect(hits).toHaveLength(50);
    expect(hits[49].snippet).toBe('word 49');
  });

  it.each([
    ['short text here', 'text', 'short text here'],
    ['x'.repeat(100) + 'needle' + 'y'.repeat(200), 'needle', '…' + 'x'.repeat(40) + 'needle' + 'y'.repeat(94) + '…'],
    ['needle' + 'z'.repeat(134), 'needle', 'needle' + 'z'.repeat(134)],
    ['needle' + 'z'.repeat(135), 'needle', 'needle' + 'z'.repeat(134) + '…'],
  ])('snippet of %#', (text, w, want) => {
    expect(snippet(text, w)).toBe(want);
  });
});

describe('position and links', () => {
  it.each([
    [[0, 500, 900], 0, 0],
    [[100, 500, 900], 0, 0],
    [[0, 500, 900], 460, 1],
    [[0, 500, 900], 459, 0],
    [[0, 500, 900], 5000, 2],
  ])('tops %j at %i → entry %i', (tops, top, want) => {
    expect(currentEntry(tops, top)).toBe(want);
  });

  it.each([
    ['#a-b', 'a-b'],
    ['#gr%C3%B6%C3%9Fe', 'größe'],
    ['#bad%E0', 'bad%E0'],
    ['https://example.com', null],
    ['other.html#x', null],
  ])('%j → %j', (href, want) => {
    expect(linkTarget(href)).toBe(want);
  });
});

