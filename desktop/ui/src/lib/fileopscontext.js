// The context every file operation takes, { st, bridge, tab(),
// startTransfer(entries, upload, opts) }, and the small helpers on it.

import * as nav from './nav.js';

export function fo(ctx) {
  return ctx.st.fo;
}

export function session(ctx) {
  return ctx.st.activeSession;
}

export function sid(ctx) {
  return session(ctx) ?? 0;
}

export function setStatus(ctx, text) {
  ctx.st.status = text;
}

// After a change: a recorded reload on success; after a failure the
// message stays (the reload is not recorded, so it does not replace it).
export function reload(ctx, kind, ok = true) {
  return ok ? nav.refresh(ctx.st, ctx.bridge, kind) : nav.refreshButton(ctx.st, ctx.bridge, kind);
}

export function cmd(kind, local, remote) {
  return kind === 'local' ? local : remote;
}

// The opening right-click must not reach the window, where the open menu
// would take it as a request to close.
export function keepFromWindow(ev) {
  ev?.stopPropagation?.();
}
