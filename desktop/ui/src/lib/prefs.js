// Preferences as the window edits them, and the colour theme, which lives
// in local storage rather than in the preferences file.
import { readText, writeText } from './storage.js';

export const THEMES = ['system', 'light', 'dark'];

export function parallelValue(entered) {
  const n = typeof entered === 'number' ? entered : entered === '' || entered == null ? NaN : Number(entered);
  const v = Number.isFinite(n) && n !== 0 ? n : 1;
  return Math.min(8, Math.max(1, v));
}

// The dialog's Save: the record takes effect in the window at once; the
// limit follows only once the backend has stored it.
export async function savePrefs(st, bridge, copy, entered) {
  const prefs = { ...copy, max_parallel: parallelValue(entered) };
  st.prefs = prefs;
  try {
    await bridge.callCommand('save_prefs', { prefs: { ...prefs } });
  } catch {
    return false;
  }
  bridge.callCommand('set_max_parallel', { n: prefs.max_parallel }).catch(() => {});
  return true;
}

export function readTheme() {
  const t = readText('theme', 'system');
  return THEMES.includes(t) ? t : 'system';
}

export function applyTheme(theme, root = globalThis.document?.documentElement) {
  const t = THEMES.includes(theme) ? theme : 'system';
  if (root) {
    root.style.colorScheme = t === 'system' ? 'light dark' : t;
    root.classList.toggle('light', t === 'light');
    root.classList.toggle('dark', t === 'dark');
  }
  writeText('theme', t);
  return t;
}
