// Release notes: the built-in notes text, the notes bar and the update
// offer. Notes are read line by line by the parser below; only code spans
// and emphasis are interpreted, and everything reaches the page as text.
import { readText, writeText } from './storage.js';

const BULLET = /^\s*[-*]\s+(?:\*\*(.+?)\*\*\s*[—–-]?\s*)?(.*)$/;

export function noteEntries(text) {
  if (typeof text !== 'string') return [];
  const out = [];
  for (const line of text.split('\n')) {
    const m = BULLET.exec(line);
    if (!m) continue;
    const title = m[1] ?? '';
    const body = m[2].trim();
    if (title || body) out.push({ title, text: body });
  }
  return out;
}

const VERSION_HEADING = /^##\s+(v?)(\S+)/;

export function versionSection(text, version) {
  if (!version || typeof text !== 'string') return [];
  const lines = text.split('\n');
  const at = lines.findIndex((l) => {
    const m = VERSION_HEADING.exec(l);
    return m && (m[2] === version || m[1] + m[2] === version);
  });
  if (at < 0) return [];
  let end = at + 1;
  while (end < lines.length && !lines[end].startsWith('## ')) end++;
  return noteEntries(lines.slice(at + 1, end).join('\n'));
}

// Pieces of an entry's text: {kind: 'code' | 'em' | 'text', text}.
export function inlinePieces(text) {
  // The split keeps the spans at odd indices.
  return String(text ?? '')
    .split(/(`[^`]+`|\*[^*]+\*)/)
    .map((p, i) => {
      if (i % 2 === 0) return { kind: 'text', text: p };
      return { kind: p[0] === '`' ? 'code' : 'em', text: p.slice(1, -1) };
    })
    .filter((p) => p.text !== '' || p.kind !== 'text');
}

export const SEEN_KEY = 'notes-seen';

// A fresh install has nothing stored: it records the running version
// without offering its notes, since nothing was updated.
export function notesUnseen(version, entries, seen = readText(SEEN_KEY)) {
  if (!version || entries.length === 0) return false;
  if (seen == null) {
    markNotesSeen(version);
    return false;
  }
  return seen !== version;
}

export function markNotesSeen(version) {
  writeText(SEEN_KEY, version);
}

export function updateOffer(info) {
  if (!info || typeof info !== 'object') return null;
  return {
    version: String(info.version ?? ''),
    notes: typeof info.notes === 'string' ? info.notes : '',
    busy: false,
    error: '',
  };
}

// On success the program restarts and the promise never settles.
export async function installUpdate(offer, bridge) {
  offer.busy = true;
  offer.error = '';
  try {
    await bridge.callCommand('install_update');
  } catch (e) {
    offer.busy = false;
    offer.error = bridge.friendlyError ? bridge.friendlyError(e) : String(e);
  }
}
