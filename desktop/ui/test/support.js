// Fixtures shared by the queue and transfer tests.
import { tick } from 'svelte';
import { flushFrames } from '../src/lib/frames.js';

// A backend "started" event for upload job `id`.
export const started = (id, extra = {}) => ({
  event: 'started',
  session: 1,
  id,
  name: `f${id}`,
  upload: true,
  total: 0,
  local: `/home/u/f${id}`,
  remote: `/srv/f${id}`,
  is_dir: false,
  overwrite: 0,
  ...extra,
});

// Events and redraws wait for the next frame; the test draws it at once.
export const settle = async () => {
  for (let i = 0; i < 6; i++) {
    flushFrames();
    await Promise.resolve();
    await tick();
  }
};

// A bridge that records every command and answers from `answers` (a value, or a function of the
// arguments), else null.
export function fakeBridge(answers = {}) {
  const calls = [];
  return {
    calls,
    callCommand(name, args) {
      calls.push([name, args]);
      const a = answers[name];
      return Promise.resolve(typeof a === 'function' ? a(args) : (a ?? null));
    },
    emitEvent: () => Promise.resolve(),
    named: (n) => calls.filter(([c]) => c === n).map(([, a]) => a),
  };
}

// The answer of `enqueue_many` made of an answer for one job (called with
// `enqueue`'s arguments): the ids in order, or the first failure.
export const eachJob = (one) => (args) =>
  Promise.all((args.jobs ?? []).map((job) => one({ sessionId: args.sessionId, ...job })));

// Every job a bridge was asked to queue, by either command, as `enqueue`'s arguments.
export function enqueued(bridge) {
  const out = [];
  for (const [name, args] of bridge.calls) {
    if (name === 'enqueue') out.push(args);
    else if (name === 'enqueue_many') for (const job of args.jobs) out.push({ sessionId: args.sessionId, ...job });
  }
  return out;
}
