// The overwrite question: which entries already exist at the destination,
// its text, and what each entry gets after the user's choice.
import { count } from './locale.js';

export function conflictsOf(entries, destEntries) {
  const dest = new Map(destEntries.map((e) => [e.name, e]));
  const hits = entries.filter((e) => dest.has(e.name));
  return {
    count: hits.length,
    files: hits
      .filter((e) => !e.is_dir)
      .map((e) => {
        const t = dest.get(e.name);
        return { name: e.name, srcSize: e.size ?? 0, srcTime: e.mtime ?? null, dstSize: t.size ?? 0, dstTime: t.mtime ?? null };
      }),
  };
}

export function existText(n) {
  return `${count(n, 'item')} already ${n === 1 ? 'exists' : 'exist'} at the destination. What should happen?`;
}

// "newer", "older" or "same" when both times are known.
export function compareTimes(src, dst) {
  if (src == null || dst == null) return null;
  return src > dst ? 'newer' : src < dst ? 'older' : 'same';
}

// What each entry gets after the choice: [entry, mode] pairs to send;
// skipped files are left out. "Newer" sends existing files, like folders, as
// only newer (mode 2): the backend compares the times by its one rule.
export function overwritePlan(entries, destEntries, choice) {
  if (choice === 'cancel') return [];
  const dest = new Map(destEntries.map((e) => [e.name, e]));
  const folderMode = { skip: 1, newer: 2, overwrite: 0 }[choice];
  const out = [];
  for (const e of entries) {
    if (e.is_dir) {
      out.push([e, folderMode]);
      continue;
    }
    const t = dest.get(e.name);
    if (!t) out.push([e, 0]);
    else if (choice === 'overwrite') out.push([e, 0]);
    else if (choice === 'newer') out.push([e, 2]);
  }
  return out;
}
