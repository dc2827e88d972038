// The row side of "xfer" events, one applier for the main window's queue
// and the transfers window's mirror, plus the mirror's snapshot and retry.
import { friendlyError } from './bridge.js';
import { RowList, applyProgress, findRow, newRow, rowChanged, setRowState } from './queuerows.js';

// The fields of the row a "started" event adds.
export function startedFields(p) {
  return {
    id: p.id,
    session: p.session,
    name: p.name,
    upload: !!p.upload,
    total: p.total ?? 0,
    state: 'active',
    local: p.local,
    remote: p.remote,
    is_dir: !!p.is_dir,
    overwrite: p.overwrite ?? 0,
    started: true,
    ...(p.move ? { move: true } : {}),
  };
}

// The fields of a row for a job the backend recorded as queued.
export function unsentFields(e) {
  return startedFields({ ...(e.job ?? {}), id: e.id, session: e.session });
}

// The row side of an "xfer" event, shared by the main window's queue and the transfers window's
// mirror: `add(p)` makes the row of a "started" event that has none yet, `restarted(row)` sees a
// "started" event for a row already listed. Answers the event's row as it was found and, for
// "failed", the text the row shows; null for an event that is not one of the five.
export function applyXfer(list, p, { add, restarted = null }) {
  const row = findRow(list, p.session, p.id);
  let message = null;
  switch (p.event) {
    case 'started':
      if (!row) add(p);
      else {
        // A worker has taken it: the row runs, no longer waits.
        row.started = true;
        if (restarted) restarted(row);
      }
      break;
    case 'progress':
      if (row) applyProgress(row, p);
      break;
    case 'done':
      if (row) {
        // What a folder job moved, before the count is raised to its size.
        if (row.is_dir) row.moved = row.done ?? 0;
        setRowState(list, row, 'done');
        if (row.total > 0) row.done = row.total;
        row.eta = null;
        if (Array.isArray(p.errors) && p.errors.length) row.passedOver = p.errors;
        // A move says what it removed of its source and what stays.
        if (typeof p.moved === 'number')
          row.moveResult = { moved: p.moved, kept: p.kept ?? 0, entries: Array.isArray(p.kept_entries) ? p.kept_entries : [] };
      }
      break;
    case 'failed':
      message = friendlyError(String(p.message ?? ''));
      if (row) {
        row.error = message;
        setRowState(list, row, 'failed');
      }
      break;
    case 'cancelled':
      if (row) {
        setRowState(list, row, 'cancelled');
        if (typeof p.part === 'string' && p.part) row.part = p.part;
      }
      break;
    default:
      return null;
  }
  if (row) rowChanged(list);
  return { row, message };
}

// A batch of events without the progress reports a later report of the
// same transfer makes stale; everything else stays, in order.
export function latestProgress(list) {
  const seen = new Set();
  const out = [];
  for (let i = list.length - 1; i >= 0; i--) {
    const p = list[i];
    if (p?.event === 'progress') {
      const k = `${p.session}:${p.id}`;
      if (seen.has(k)) continue;
      seen.add(k);
    }
    out.push(p);
  }
  return out.reverse();
}

// ---- the transfers window's mirror ----

function mirrorRow(fields) {
  return newRow(fields);
}

// Rows of the snapshot whose pair is not listed yet; restored rows are
// matched by the main window's own row key.
export function applySnapshot(list, rows) {
  if (!Array.isArray(rows)) return list;
  const seen = (r) =>
    list instanceof RowList
      ? r.restored
        ? list.byMainKey(r.key)
        : list.byPair(r.session, r.id)
      : r.restored
        ? list.some((x) => x.restored && x.mainKey === r.key)
        : list.some((x) => !x.restored && x.session === r.session && x.id === r.id);
  for (const r of rows) {
    if (!r || typeof r !== 'object' || seen(r)) continue;
    const { site: _s, siteLabel: _l, key, ...rest } = r;
    addTo(list, { ...mirrorRow(rest), mainKey: key });
  }
  return list;
}

function addTo(list, row) {
  if (list instanceof RowList) list.add(row);
  else list.push(row);
}

export function mirrorXfer(list, p) {
  if (!p || typeof p !== 'object') return;
  applyXfer(list, p, { add: (ev) => addTo(list, mirrorRow(startedFields(ev))) });
}

// A retry sends the row's transfer again on the given session, resuming what is there.
export function retryArgs(sessionId, row) {
  return {
    sessionId,
    upload: !!row.upload,
    isDir: !!row.is_dir,
    name: row.name,
    local: row.local,
    remote: row.remote,
    overwrite: row.overwrite ?? 0,
    resume: true,
    ...(row.move ? { move: true } : {}),
  };
}

export function mirrorRetry(bridge, list, row) {
  bridge
    .callCommand('enqueue', retryArgs(row.session, row))
    .catch(() => {});
  removeFrom(list, row);
}

export function removeFrom(list, row) {
  if (list instanceof RowList) return list.remove(row);
  const i = list.findIndex((r) => r.key === row.key);
  if (i >= 0) list.splice(i, 1);
  return i >= 0;
}
