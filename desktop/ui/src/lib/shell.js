// The only module that touches the desktop shell's script interface: the
// frozen global `varnel` that the shell injects before any page script.

function api() {
  const v = globalThis.window?.varnel;
  if (!v) throw new Error('the desktop shell is not available');
  return v;
}

function call(fn) {
  try {
    return Promise.resolve(fn(api()));
  } catch (e) {
    return Promise.reject(e);
  }
}

export const shell = {
  invoke: (name, args) => call((v) => v.invoke(name, args ?? {})),
  listen: (name, handler) => call((v) => v.listen(name, handler)),
  emit: (name, payload) => call((v) => v.emit(name, payload ?? null)),
  appVersion: () => call((v) => v.appVersion()),
  setTitle: (title) => call((v) => v.setTitle(title)),
  // Known before the page asks for anything; empty where the shell gives none.
  home: () => {
    const h = globalThis.window?.varnel?.home;
    return typeof h === 'string' ? h : '';
  },
};
