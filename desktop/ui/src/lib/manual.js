// The user manual: rendering the built-in Markdown with heading slugs and
// packed pictures, the contents, and the search over the rendered article.
import { Marked } from 'marked';

export function slug(text) {
  return String(text)
    .toLowerCase()
    .trim()
    .replace(/[^\p{L}\p{N}\s_-]/gu, '')
    .replace(/\s/g, '-');
}

export function escapeAttr(text) {
  return String(text)
    .replace(/&/g, '&amp;')
    .replace(/"/g, '&quot;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/'/g, '&#39;');
}

const PICTURE = /^img\/([a-z]+)\.webp$/;

// `pictures` maps a screenshot's name to its packed address.
export function renderManual(markdown, pictures = {}) {
  const contents = [];
  const marked = new Marked({
    gfm: true,
    breaks: false,
    pedantic: false,
    renderer: {
      heading({ tokens, depth, text }) {
        const id = slug(text);
        if (depth === 2) contents.push({ id, title: text });
        return `<h${depth} id="${escapeAttr(id)}">${this.parser.parseInline(tokens)}</h${depth}>\n`;
      },
      image({ href, text }) {
        const m = PICTURE.exec(href ?? '');
        const src = m && Object.hasOwn(pictures, m[1]) ? pictures[m[1]] : href;
        const alt = escapeAttr(text);
        return `<img src="${escapeAttr(src)}" alt="${alt}" title="${alt}" loading="lazy">`;
      },
    },
  });
  const html = marked.parse(String(markdown ?? ''));
  return { html, contents };
}

// The packed screenshots by name ("main", "connect", …).
export function pictureMap(modules) {
  const out = {};
  for (const [path, url] of Object.entries(modules)) {
    const m = /([a-z]+)\.webp$/.exec(path);
    if (m) out[m[1]] = url;
  }
  return out;
}

export function searchWords(query) {
  return String(query ?? '')
    .toLowerCase()
    .split(/\s+/)
    .filter((w) => w.length > 1);
}

export function snippet(text, firstWord) {
  const at = text.toLowerCase().indexOf(firstWord);
  const start = Math.max(0, at - 40);
  const end = start + 140;
  return (start > 0 ? '…' : '') + text.slice(start, end) + (text.length > end ? '…' : '');
}

const flat = (el) => (el.textContent ?? '').replace(/\s+/g, ' ').trim();

export const HIT_LIMIT = 50;

export function searchArticle(root, query) {
  const words = searchWords(query);
  if (!words.length || !root) return [];
  const hits = [];
  let section = '';
  for (const el of root.querySelectorAll('h2, h3, p, li, tr')) {
    const tag = el.tagName;
    if (tag === 'H2') section = flat(el);
    if (tag === 'LI' && el.querySelector('li, p')) continue;
    const text = flat(el);
    const lower = text.toLowerCase();
    if (!words.every((w) => lower.includes(w))) continue;
    hits.push({ el, section, snippet: snippet(text, words[0]) });
    if (hits.length >= HIT_LIMIT) break;
  }
  return hits;
}

// The current contents entry: the last whose heading's top lies at most
// 40 px below the article's scroll position; the first before any.
export function currentEntry(tops, scrollTop) {
  let cur = 0;
  tops.forEach((t, i) => {
    if (t <= scrollTop + 40) cur = i;
  });
  return cur;
}

export function linkTarget(href) {
  if (typeof href !== 'string' || !href.startsWith('#')) return null;
  try {
    return decodeURIComponent(href.slice(1));
  } catch {
    return href.slice(1);
  }
}
