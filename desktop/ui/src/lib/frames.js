// Work done once per drawn frame, however many events asked for it. A page
// that is not drawn (a hidden window gets no animation frames) still runs it
// within LATE_MS, so nothing waits on the window being shown.
const LATE_MS = 100;
const pending = new Set();
let armed = null;
// Work asked for with a least gap between its runs, and when each last ran.
const gaps = new WeakMap(); // fn -> ms
const ranAt = new WeakMap(); // fn -> time

function runPending(all = false) {
  if (armed) {
    armed.cancel();
    armed = null;
  }
  const jobs = [...pending];
  pending.clear();
  const now = globalThis.performance?.now?.() ?? Date.now();
  for (const fn of jobs) {
    const gap = gaps.get(fn);
    if (gap && !all && now - (ranAt.get(fn) ?? -Infinity) < gap) {
      // Its gap is not over: a later frame runs it.
      pending.add(fn);
      continue;
    }
    if (gap) ranAt.set(fn, now);
    try {
      fn();
    } catch (e) {
      setTimeout(() => {
        throw e;
      });
    }
  }
  if (pending.size && !armed) armed = arm();
}

function arm() {
  const g = globalThis;
  let frame = null;
  const timer = g.setTimeout(() => runPending(), LATE_MS);
  if (typeof g.requestAnimationFrame === 'function') frame = g.requestAnimationFrame(() => runPending());
  return {
    cancel() {
      g.clearTimeout(timer);
      if (frame != null) g.cancelAnimationFrame?.(frame);
    },
  };
}

// Runs `fn` at the next frame; asking again before then runs it once. With
// `every`, at the first frame at least that many milliseconds after its last
// run: a redraw that costs much need not come every frame while changes pour in.
export function onNextFrame(fn, every = 0) {
  if (every > 0) gaps.set(fn, every);
  pending.add(fn);
  if (!armed) armed = arm();
}

// Runs what waits for the next frame now (tests; a window about to close).
export function flushFrames() {
  if (pending.size) runPending(true);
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
