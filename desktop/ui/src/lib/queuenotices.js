// Desktop notifications of the main window: the batch of finished
// transfers, synchronisation runs, and the one rule for sending one.
export const BATCH_MIN_MS = 3000;

export function batchNotice(batch) {
  const { finished, failed } = batch;
  if (failed > 0) {
    const title =
      finished > 0 ? `${failed} of ${finished + failed} transfers failed` : failed === 1 ? 'Transfer failed' : 'Transfers failed';
    const more = failed > 1 ? ` (and ${failed - 1} more)` : '';
    return { title, body: `${batch.failure}${more} — ${batch.site}` };
  }
  if (finished < 1 || batch.endedAt - batch.at < BATCH_MIN_MS) return null;
  const body =
    finished === 1
      ? `${batch.lastName} ${batch.upload ? 'uploaded to' : 'downloaded from'} ${batch.site}`
      : `${finished} items transferred — ${batch.site}`;
  return { title: 'Transfers finished', body };
}

// The one rule for desktop notifications of this window.
export function notifyByRule(st, bridge, env, title, body) {
  if (st.prefs?.notify_done === false || env.hasFocus()) return;
  bridge.callCommand('notify', { title, body }).catch(() => {});
}

export function syncNotice(p) {
  if (p?.event === 'done')
    return {
      title: 'Synchronization finished',
      body: `${p.copied} copied, ` + (p.deleted ? `${p.deleted} deleted, ` : '') + `${p.skipped} already up to date`,
    };
  if (p?.event === 'failed') return { title: 'Synchronization failed', body: String(p.message ?? '') };
  return null;
}
