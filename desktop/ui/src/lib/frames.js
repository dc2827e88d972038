// Work done once per drawn frame, however many events asked for it. A page
// that is not drawn (a hidden window gets no animation frames) still runs it
// within LATE_MS, so nothing waits on the window being shown.
const LATE_MS = 100;
const pending = new Set();
let armed = null;

function runPending() {
  if (armed) {
    armed.cancel();
    armed = null;
  }
  const jobs = [...pending];
  pending.clear();
  for (const fn of jobs) {
    try {
      fn();
    } catch (e) {
      setTimeout(() => {
        throw e;
      });
    }
  }
}

function arm() {
  const g = globalThis;
  let frame = null;
  const timer = g.setTimeout(runPending, LATE_MS);
  if (typeof g.requestAnimationFrame === 'function') frame = g.requestAnimationFrame(runPending);
  return {
    cancel() {
      g.clearTimeout(timer);
      if (frame != null) g.cancelAnimationFrame?.(frame);
    },
  };
}

// Runs `fn` at the next frame; asking again before then runs it once.
export function onNextFrame(fn) {
  pending.add(fn);
  if (!armed) armed = arm();
}

// Runs what waits for the next frame now (tests; a window about to close).
export function flushFrames() {
  if (pending.size) runPending();
}

// Collects items and hands them over in one call per frame, in arrival order.
export function frameBatch(apply) {
  let items = [];
  const drain = () => {
    const list = items;
    items = [];
    if (list.length) apply(list);
  };
  return {
    push(item) {
      items.push(item);
      onNextFrame(drain);
    },
    flush: drain,
  };
}
