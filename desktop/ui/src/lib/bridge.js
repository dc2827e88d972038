// The one module through which views call commands, hear and send events and
// format sizes, speeds and times. Views get a bridge and never reach the
// shell themselves.
import { shell as defaultShell } from './shell.js';

export function detectPlatform(ua) {
  const s = String(ua ?? '');
  if (s.includes('Macintosh') || s.includes('Mac OS X')) return 'mac';
  if (s.includes('Windows')) return 'windows';
  return 'linux';
}

export const platform = detectPlatform(globalThis.navigator?.userAgent);

const SFTP_TEXTS = {
  2: "Not found — the file or folder doesn't exist (any more)",
  3: "Permission denied — this account isn't allowed to do that here",
  4: "The server refused the operation",
  11: "It already exists on the server",
  14: "The server's disk is full",
  15: "Your disk quota on the server is used up",
  21: "The folder isn't empty",
};

const UNLOGGED = new Set(['log_event', 'check_update']);
const LOG_LIMIT = 2000;

export function friendlyError(error) {
  const text = String(error);
  for (const m of text.matchAll(/\[SFTP\((\d+)\)\]/g)) {
    const code = Number(m[1]);
    if (Object.hasOwn(SFTP_TEXTS, code)) return `${SFTP_TEXTS[code]} (SFTP error ${code})`;
  }
  return text;
}

function errorText(e) {
  if (e instanceof Error) return e.message;
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

export function formatSize(bytes) {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = Number(bytes);
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return i === 0 ? `${bytes} B` : `${v.toFixed(1)} ${units[i]}`;
}

export function formatSpeed(bps) {
  return `${formatSize(Math.round(bps))}/s`;
}

export function formatDuration(seconds) {
  if (seconds == null || !Number.isFinite(seconds)) return '';
  const s = Math.round(seconds);
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m ${String(s % 60).padStart(2, '0')}s`;
  return `${Math.floor(m / 60)}h ${String(m % 60).padStart(2, '0')}m`;
}

export function trackSpeed(record, done, total) {
  const now = Date.now();
  if (record.lastAt != null) {
    const elapsed = (now - record.lastAt) / 1000;
    if (elapsed > 0) {
      const rate = (done - record.lastDone) / elapsed;
      record.speed = record.speed ? record.speed * 0.7 + rate * 0.3 : rate;
    }
  }
  record.lastAt = now;
  record.lastDone = done;
  record.done = done;
  record.total = total;
  record.eta = record.speed > 0 && total > done ? (total - done) / record.speed : null;
  return record;
}

// "\" separates path pieces only on Windows; elsewhere it is a character of
// a name like any other.
export function isSeparator(ch, plat = platform) {
  return ch === '/' || (plat === 'windows' && ch === '\\');
}

export function trimSeparators(path, plat = platform) {
  let end = path.length;
  while (end > 0 && isSeparator(path[end - 1], plat)) end--;
  return path.slice(0, end);
}

export function parentPath(path, plat = platform) {
  const t = trimSeparators(String(path), plat);
  let i = t.length - 1;
  while (i >= 0 && !isSeparator(t[i], plat)) i--;
  return i <= 0 ? '/' : t.slice(0, i);
}

export function joinPath(base, name, plat = platform) {
  if (name === '..') return parentPath(base, plat);
  return base.endsWith('/') ? base + name : `${base}/${name}`;
}

// Names and paths that are not UTF-8 arrive with each stray byte written as
// U+0000 and two hex digits (a NUL byte as U+0000 "00"); sent back unchanged,
// they address those bytes.
const RAW_BYTE = /\u0000([0-9A-F]{2})/g;

// Text that did not come from the backend (a file the user picked), written
// the same way, so that a U+0000 in it is not taken for a byte written out.
export function toWireText(text) {
  return String(text).replaceAll('\u0000', '\u000000');
}

// The text to show for such a name or path: each ill-formed byte sequence
// becomes U+FFFD. Other text is returned as it is.
export function shownName(text) {
  const s = String(text ?? '');
  if (!s.includes('\u0000')) return s;
  const utf8 = new TextEncoder();
  const bytes = [];
  let at = 0;
  for (const m of s.matchAll(RAW_BYTE)) {
    bytes.push(...utf8.encode(s.slice(at, m.index)), parseInt(m[1], 16));
    at = m.index + m[0].length;
  }
  bytes.push(...utf8.encode(s.slice(at)));
  return new TextDecoder().decode(new Uint8Array(bytes));
}

// A name from a listing is joined to a local path only when it names one
// entry of that folder: never empty, ".", ".." or a name with a separator
// (a U+0000 only as part of a byte written out).
export function isPlainName(name, plat = platform) {
  if (typeof name !== 'string' || name === '' || name === '.' || name === '..') return false;
  for (const ch of name.replace(RAW_BYTE, (_, hex) => (hex === '00' ? '\0' : '')))
    if (isSeparator(ch, plat) || ch === '\0') return false;
  return true;
}

export function joinLocalName(base, name, plat = platform) {
  return isPlainName(name, plat) ? joinPath(base, name, plat) : null;
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    try {
      const ta = document.createElement('textarea');
      ta.value = text;
      ta.setAttribute('readonly', '');
      ta.style.position = 'fixed';
      ta.style.opacity = '0';
      ta.style.left = '0';
      ta.style.top = '0';
      document.body.appendChild(ta);
      ta.select();
      let ok = false;
      try {
        ok = document.execCommand('copy');
      } finally {
        ta.remove();
      }
      return !!ok;
    } catch {
      return false;
    }
  }
}

export function createBridge(shell = defaultShell) {
  function logToBackend(level, text) {
    const message = String(text).slice(0, LOG_LIMIT);
    try {
      Promise.resolve(shell.invoke('log_event', { level, message })).catch(() => {});
    } catch {
      // logging never fails its caller
    }
  }

  async function callCommand(name, args) {
    try {
      return await shell.invoke(name, args ?? {});
    } catch (e) {
      const text = friendlyError(errorText(e));
      if (!UNLOGGED.has(name)) logToBackend('warn', `${name} failed: ${text}`);
      throw text;
    }
  }

  function onEvent(name, handler) {
    return shell.listen(name, handler);
  }

  function emitEvent(name, payload) {
    return Promise.resolve(shell.emit(name, payload)).catch(() => {});
  }

  async function appVersion() {
    try {
      const v = await shell.appVersion();
      return typeof v === 'string' ? v : '';
    } catch {
      return '';
    }
  }

  // The home folder the local pane shows while its first listing loads.
  function startHome() {
    try {
      return shell.home?.() ?? '';
    } catch {
      return '';
    }
  }

  async function setWindowTitle(title) {
    try {
      await shell.setTitle(title);
    } catch {
      // the title is cosmetic
    }
  }

  return {
    platform,
    callCommand,
    friendlyError,
    logToBackend,
    onEvent,
    emitEvent,
    appVersion,
    startHome,
    setWindowTitle,
    formatSize,
    formatSpeed,
    formatDuration,
    trackSpeed,
    joinPath,
    joinLocalName,
    copyText,
  };
}

export const bridge = createBridge();
