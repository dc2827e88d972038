// The only module that touches the desktop shell's script interface.
// Commands go to the shell's script message handler, which answers with a
// promise; events arrive through the global `dispatch(name, payloadJson)`
// that the shell calls on every window.

const HANDLER = 'varnel';

const listeners = new Map(); // event name -> Set of handlers

function handler() {
  const h = globalThis.window?.webkit?.messageHandlers?.[HANDLER];
  if (!h) throw new Error('the desktop shell is not available');
  return h;
}

function post(message) {
  try {
    return Promise.resolve(handler().postMessage(message));
  } catch (e) {
    return Promise.reject(e);
  }
}

export function deliver(name, payload) {
  const set = listeners.get(name);
  if (!set) return;
  for (const fn of [...set]) {
    try {
      fn(payload);
    } catch (e) {
      // A failing listener must not keep the others from hearing the event.
      queueMicrotask(() => {
        throw e;
      });
    }
  }
}

function dispatch(name, payloadJson) {
  let payload = payloadJson;
  if (typeof payloadJson === 'string') {
    try {
      payload = payloadJson === '' ? null : JSON.parse(payloadJson);
    } catch {
      payload = null;
    }
  }
  deliver(String(name), payload);
}

if (typeof globalThis.window !== 'undefined') globalThis.window.dispatch = dispatch;

export const shell = {
  invoke(name, args) {
    return post({ cmd: name, args: args ?? {} });
  },
  listen(name, fn) {
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    set.add(fn);
    return Promise.resolve(() => set.delete(fn));
  },
  emit(name, payload) {
    return post({ emit: name, payload: payload ?? null });
  },
  appVersion() {
    return post({ shell: 'app_version' });
  },
  setTitle(title) {
    return post({ shell: 'set_title', title });
  },
};
