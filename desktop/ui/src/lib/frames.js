// Work done once per drawn frame, however many events asked for it. A page
// that is not drawn (a hidden window gets no animation frames) still runs it
// within LATE_MS, so nothing waits on the window being shown.
const LATE_MS = 100;
const pending = new Set();
let armed = null;
// Work asked for with a least gap between its runs, and when each last ran.
const gaps = new WeakMap(); // fn -> ms
const ranAt = new WeakMap(); // fn -> time
// True while everything waiting runs at once (flushFrames).
let flushing = false;
const clock = () => globalThis.performance?.now?.() ?? Date.now();

function runPending(all = false) {
  if (armed) {
    armed.cancel();
    armed = null;
  }
  const jobs = [...pending];
  pending.clear();
  const now = clock();
  flushing = all;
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
  flushing = false;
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

// The share of a frame a burst of events may take, and the items handed
// over between two looks at the clock. Less lets a burst of 20,000 ends fall
// seconds behind the backend; the frame's drawing still fits beside it.
export const EVENTS_MS = 30;
const SLICE = 200;

// Collects items and hands them over in arrival order, once per frame.
// With `budgetMs`, a frame hands them over in slices until that much time
// has gone and leaves the rest to the next frame: a burst of thousands never
// holds one frame up. `prepare` sees everything waiting before each frame's
// share is taken (to drop what later items make stale). `flush` hands over
// everything at once.
export function frameBatch(apply, { budgetMs = 0, prepare = (list) => list } = {}) {
  let items = [];
  const drain = (all) => {
    if (!items.length) return;
    const list = prepare(items);
    items = [];
    const until = budgetMs > 0 && !all ? clock() + budgetMs : Infinity;
    let at = 0;
    while (at < list.length) {
      const end = Math.min(list.length, at + SLICE);
      apply(list.slice(at, end));
      at = end;
      if (clock() >= until) break;
    }
    if (at < list.length) {
      items = list.slice(at);
      onNextFrame(next);
    }
  };
  const next = () => drain(flushing);
  return {
    push(item) {
      items.push(item);
      onNextFrame(next);
    },
    flush: () => drain(true),
  };
}
