// The user's locale as the interface uses it: name order, the one date and
// time format, and counted words. A desktop started under the C/POSIX
// locale reports a "posix" variant whose collation is plain code-point
// order; such tags fall back to English so that names still sort naturally.

function usable(tag) {
  const t = String(tag ?? '').trim();
  if (!t || /^(c|posix)([.@_-]|$)/i.test(t)) return null;
  const clean = t.replace(/-u-va-posix\b/i, '').replace(/_/g, '-');
  try {
    return Intl.getCanonicalLocales(clean)[0] ?? null;
  } catch {
    return null;
  }
}

// The locales to format with, best first; never empty.
export function uiLocales(nav = globalThis.navigator) {
  const tags = [...(nav?.languages ?? []), nav?.language];
  const out = [];
  for (const tag of tags) {
    const t = usable(tag);
    if (t && !out.includes(t)) out.push(t);
  }
  if (!out.length) out.push('en');
  return out;
}

// Natural, case-insensitive name order: "s2" before "s10", "docs" before
// "New Folder". Names equal at that level keep a stable order by case,
// then by code points.
export function nameComparer(locales = uiLocales()) {
  const loose = new Intl.Collator(locales, { numeric: true, sensitivity: 'base' });
  const strict = new Intl.Collator(locales, { numeric: true, sensitivity: 'variant', caseFirst: 'lower' });
  return (a, b) => {
    const x = String(a);
    const y = String(b);
    return loose.compare(x, y) || strict.compare(x, y) || (x < y ? -1 : x > y ? 1 : 0);
  };
}

export const compareNames = nameComparer();

// One date-time format everywhere: the locale's numeric date with the hour
// and minute ("12/16/2026, 03:17 PM", "16.12.2026, 15:17").
export function dateTimeFormatter(locales = uiLocales(), timeZone = undefined) {
  const f = new Intl.DateTimeFormat(locales, {
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    timeZone,
  });
  return (ms) => f.format(new Date(ms));
}

export function timeFormatter(locales = uiLocales(), timeZone = undefined) {
  const f = new Intl.DateTimeFormat(locales, { hour: '2-digit', minute: '2-digit', timeZone });
  return (ms) => f.format(new Date(ms));
}

const dateTimeOf = dateTimeFormatter();
const timeOf = timeFormatter();

// A modification time in whole seconds since the epoch; "" when unknown.
export function formatMtime(seconds, format = dateTimeOf) {
  if (seconds == null || !Number.isFinite(Number(seconds)) || Number(seconds) === 0) return '';
  return format(Number(seconds) * 1000);
}

export function formatDateTime(ms, format = dateTimeOf) {
  return format(ms);
}

export function formatTime(ms, format = timeOf) {
  return format(ms);
}

// "1 item", "2 items"; `many` defaults to `one` followed by "s".
export function count(n, one, many = `${one}s`) {
  return `${n} ${n === 1 ? one : many}`;
}
