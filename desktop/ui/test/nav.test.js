import { describe, it, expect, vi, afterEach } from 'vitest';
import * as nav from '../src/lib/nav.js';
import { initialState } from '../src/lib/frame.js';

// A bridge whose commands answer from a folder table, or wait for the test
// to release them.
function fakeBridge(folders = {}) {
  const calls = [];
  const held = [];
  let hold = false;
  const answer = (name, args) => {
    switch (name) {
      case 'list_local':
      case 'list_remote':
        if (!(args.path in folders)) throw `io error: no such folder ${args.path}`;
        return folders[args.path];
      case 'home_local':
        return '/home/u';
      case 'parent_local':
        return args.path.replace(/\/[^/]+\/?$/, '') || '/';
      default:
        return null;
    }
  };
  return {
    calls,
    held,
    holdNext() {
      hold = true;
    },
    callCommand(name, args = {}) {
      calls.push([name, args]);
      const run = () => Promise.resolve().then(() => answer(name, args));
      if (hold) {
        hold = false;
        return new Promise((resolve, reject) => held.push(() => run().then(resolve, reject)));
      }
      return run();
    },
  };
}

const ents = (...names) => names.map((name) => ({ name, is_dir: true, is_symlink: false, size: 0, mtime: null }));

describe('local loading and history', () => {
  it('records history only for recorded loads to another folder', async () => {
    const st = initialState();
    const b = fakeBridge({ '/home/u': ents('a'), '/home/u/a': ents(), '/tmp': ents('x') });
    await nav.home(st, b, 'local');
    expect(st.local.listing.path).toBe('/home/u');
    expect(st.local.back).toEqual([]); // previous path was empty
    await nav.openFolder(st, b, 'local', { name: 'a', is_dir: true });
    await nav.loadLocal(st, b, '/tmp', true);
    expect(st.local.back).toEqual(['/home/u', '/home/u/a']);
    await nav.loadLocal(st, b, '/tmp', true);
    expect(st.local.back).toEqual(['/home/u', '/home/u/a']);
    await nav.back(st, b, 'local');
    expect([st.local.listing.path, st.local.back, st.local.fwd]).toEqual(['/home/u/a', ['/home/u'], ['/tmp']]);
    await nav.back(st, b, 'local');
    await nav.forward(st, b, 'local');
    expect([st.local.listing.path, st.local.back, st.local.fwd]).toEqual(['/home/u/a', ['/home/u'], ['/tmp']]);
    expect(st.local.recents.slice(0, 3)).toEqual(['/home/u/a', '/home/u', '/tmp']);
  });

  it('a failed load keeps listing, history and recents and says why', async () => {
    const st = initialState();
    const b = fakeBridge({ '/a': ents('x') });
    await nav.loadLocal(st, b, '/a');
    st.local.sel = ['x'];
    await nav.loadLocal(st, b, '/missing');
    expect(st.status).toBe('Local: io error: no such folder /missing');
    expect([st.local.listing.path, st.local.recents, st.local.sel]).toEqual(['/a', ['/a'], ['x']]);
  });

  it('an answer that is not a list is reported, not drawn', async () => {
    const st = initialState();
    const b = fakeBridge({ '/a': ents('x'), '/odd': undefined });
    await nav.loadLocal(st, b, '/a');
    await nav.loadLocal(st, b, '/odd');
    expect([st.local.listing.path, st.status]).toEqual(['/a', 'Local: unexpected answer from the backend']);
  });

  it('back and forward change the stacks even when the load fails', async () => {
    const st = initialState();
    const b = fakeBridge({ '/a': [], '/b': [] });
    await nav.loadLocal(st, b, '/a');
    await nav.loadLocal(st, b, '/b');
    st.local.back = ['/gone'];
    await nav.back(st, b, 'local');
    expect([st.local.back, st.local.fwd, st.local.listing.path]).toEqual([[], ['/b'], '/b']);
  });

  it('every load empties the selection', async () => {
    const st = initialState();
    const b = fakeBridge({ '/a': ents('x') });
    await nav.loadLocal(st, b, '/a');
    Object.assign(st.local, { sel: ['x'], anchor: 0, focus: 0 });
    await nav.refreshButton(st, b, 'local');
    expect([st.local.sel, st.local.anchor, st.local.focus]).toEqual([[], -1, -1]);
  });

  it('keeps 12 recent locations without duplicates', async () => {
    const st = initialState();
    const folders = Object.fromEntries(Array.from({ length: 13 }, (_, i) => [`/d${i}`, []]));
    const b = fakeBridge(folders);
    for (let i = 0; i < 13; i++) await nav.loadLocal(st, b, `/d${i}`);
    expect(st.local.recents).toHaveLength(12);
    expect(st.local.recents[0]).toBe('/d12');
    expect(st.local.recents).not.toContain('/d0');
    await nav.loadLocal(st, b, '/d5');
    expect(st.local.recents).toHaveLength(12);
    expect(st.local.recents.filter((p) => p === '/d5')).toHaveLength(1);
    expect(st.local.recents[0]).toBe('/d5');
  });

  it('a slow local load answered after a newer one is dropped', async () => {
    const st = initialState();
    const b = fakeBridge({ '/slow': ents('s'), '/quick': ents('q') });
    b.holdNext();
    const slow = nav.loadLocal(st, b, '/slow');
    await nav.loadLocal(st, b, '/quick');
    b.held[0]();
    expect(await slow).toBe(false);
    expect(st.local.listing.path).toBe('/quick');
  });

  it('parent and home go through the backend and are recorded', async () => {
    const st = initialState();
    const b = fakeBridge({ '/home/u': [], '/home': [], '/home/u/x': [] });
    await nav.loadLocal(st, b, '/home/u/x');
    await nav.parent(st, b, 'local');
    expect(st.local.listing.path).toBe('/home/u');
    expect(b.calls).toContainEqual(['parent_local', { path: '/home/u/x' }]);
    await nav.home(st, b, 'local');
    expect(st.local.back).toEqual(['/home/u/x']); // home is the same folder
  });

  it('never joins an unsafe name into a local path', async () => {
    const st = initialState();
    const b = fakeBridge({ '/a': [] });
    await nav.loadLocal(st, b, '/a');
    for (const name of ['..', '.', '', 'x/../../etc']) {
      expect(await nav.openFolder(st, b, 'local', { name, is_dir: true })).toBe(false);
    }
    expect(b.calls.filter(([n]) => n === 'list_local')).toHaveLength(1);
  });
});

describe('remote loading', () => {
  function connected(b, path = '/srv') {
    const st = initialState();
    st.activeSession = 1;
    nav.restoreRemoteState(st, nav.remoteStateOfConnection(path, ents('a')));
    return st;
  }

  it('sets status, history and busy mark for a recorded load', async () => {
    const b = fakeBridge({ '/srv/a': ents('x', 'y') });
    const st = connected(b);
    const p = nav.openFolder(st, b, 'remote', { name: 'a', is_dir: true });
    expect(st.remoteBusy).toBe(1);
    await p;
    expect(b.calls[0]).toEqual(['list_remote', { sessionId: 1, path: '/srv/a' }]);
    expect([st.status, st.remoteBusy, st.remote.back, st.remote.recents]).toEqual([
      '/srv/a — 2 items',
      null,
      ['/srv'],
      ['/srv/a', '/srv'],
    ]);
  });

  it('the refresh button leaves the status text alone', async () => {
    const b = fakeBridge({ '/srv': ents('a') });
    const st = connected(b);
    st.status = 'before';
    await nav.refreshButton(st, b, 'remote');
    expect(st.status).toBe('before');
    await nav.refresh(st, b, 'remote');
    expect(st.status).toBe('/srv — 1 item');
  });

  it('parent joins "..", home goes to the session home', async () => {
    const b = fakeBridge({ '/': ents('srv'), '/srv': ents('a') });
    const st = connected(b);
    await nav.parent(st, b, 'remote');
    expect(st.remote.listing.path).toBe('/');
    await nav.home(st, b, 'remote');
    expect(st.remote.listing.path).toBe('/srv');
  });

  // [opened in, home the connect answer names, where Home goes]
  it.each([
    ['/home/alex', '/home/alex', '/home/alex'],
    ['/var/www', '/home/alex', '/home/alex'],
    ['/', '/home/alex', '/home/alex'],
    ['/', '/', '/'],
    ['/srv', undefined, '/srv'],
    ['/srv', '', '/srv'],
    ['/srv', null, '/srv'],
  ])('opened in %s with the home %s: Home goes to %s', async (path, home, target) => {
    const b = fakeBridge({ [path]: ents('a'), [target]: ents('b'), '/elsewhere': [] });
    const st = initialState();
    st.activeSession = 1;
    nav.restoreRemoteState(st, nav.remoteStateOfConnection(path, ents('a'), home));
    await nav.loadRemote(st, b, '/elsewhere');
    await nav.home(st, b, 'remote');
    expect(st.remote.listing.path).toBe(target);
    expect(st.remote.back).toEqual([path, '/elsewhere']);
  });

  it('a listing answered after a tab switch is dropped and leaves the busy mark', async () => {
    const b = fakeBridge({ '/srv/a': ents('late') });
    const st = connected(b);
    b.holdNext();
    const p = nav.loadRemote(st, b, '/srv/a');
    // switch to tab 2, which is busy with its own listing
    st.activeSession = 2;
    nav.restoreRemoteState(st, nav.remoteStateOfConnection('/other', ents('mine')));
    st.remoteBusy = 2;
    b.held[0]();
    expect(await p).toBe(false);
    expect(st.remote.listing).toEqual({ path: '/other', entries: ents('mine') });
    expect(st.remoteBusy).toBe(2);
  });

  it('a failure after a tab switch shows nothing', async () => {
    const b = fakeBridge({});
    const st = connected(b);
    st.status = 'kept';
    b.holdNext();
    const p = nav.loadRemote(st, b, '/nope');
    st.activeSession = 2;
    b.held[0]();
    await p;
    expect(st.status).toBe('kept');
    st.activeSession = 1;
    await nav.loadRemote(st, b, '/nope');
    expect(st.status).toBe('Error: io error: no such folder /nope');
  });

  it('saves and restores the remote side per tab', async () => {
    const b = fakeBridge({ '/srv/a': ents() });
    const st = connected(b);
    await nav.openFolder(st, b, 'remote', { name: 'a', is_dir: true });
    st.remote.sel = ['q'];
    const saved = nav.saveRemoteState(st);
    expect(saved).toEqual({
      remote: { path: '/srv/a', entries: [] },
      remoteSel: ['q'],
      remoteNav: { back: ['/srv'], fwd: [] },
      remoteRecents: ['/srv/a', '/srv'],
      remoteHome: '/srv',
    });
    nav.clearRemote(st);
    expect(st.remote.listing).toEqual({ path: '', entries: [] });
    nav.restoreRemoteState(st, saved);
    expect([st.remote.listing.path, st.remote.sel, st.remote.home]).toEqual(['/srv/a', ['q'], '/srv']);
  });
});

describe('local folder watch', () => {
  it('sends watch_local once per new folder and ignores failures', async () => {
    const b = fakeBridge();
    b.callCommand = vi.fn(() => Promise.reject('watch failed'));
    const watched = { path: '' };
    nav.watchLocal(b, '', watched);
    nav.watchLocal(b, '/a', watched);
    nav.watchLocal(b, '/a', watched);
    nav.watchLocal(b, '/b', watched);
    expect(b.callCommand.mock.calls).toEqual([
      ['watch_local', { path: '/a' }],
      ['watch_local', { path: '/b' }],
    ]);
  });

  it('reloads the shown folder, keeps history and drops vanished names', async () => {
    const folders = { '/a': ents('x', 'y'), '/b': [] };
    const b = fakeBridge(folders);
    const st = initialState();
    await nav.loadLocal(st, b, '/b');
    await nav.loadLocal(st, b, '/a');
    st.local.sel = ['x', 'y'];
    st.status = 'unchanged';
    folders['/a'] = ents('y', 'z');
    expect(await nav.onLocalChanged(st, b, { path: '/a' })).toBe(true);
    expect([st.local.listing.entries.map((e) => e.name), st.local.sel]).toEqual([['y', 'z'], ['y']]);
    expect([st.local.back, st.local.recents, st.status]).toEqual([['/b'], ['/a', '/b'], 'unchanged']);
  });

  it.each([[{ path: '/other' }], [{}], [null]])('ignores %j', async (payload) => {
    const b = fakeBridge({ '/a': ents('x') });
    const st = initialState();
    await nav.loadLocal(st, b, '/a');
    const n = b.calls.length;
    expect(await nav.onLocalChanged(st, b, payload)).toBe(false);
    expect(b.calls.length).toBe(n);
  });

  it('drops a reload answered after the folder changed', async () => {
    const b = fakeBridge({ '/a': ents('x'), '/b': ents('b') });
    const st = initialState();
    await nav.loadLocal(st, b, '/a');
    b.holdNext();
    const p = nav.onLocalChanged(st, b, { path: '/a' });
    await nav.loadLocal(st, b, '/b');
    b.held[0]();
    expect(await p).toBe(false);
    expect(st.local.listing.path).toBe('/b');
  });
});

describe('name flash', () => {
  afterEach(() => vi.useRealTimers());
  it('clears after 2,400 ms; a new flash restarts the timer', () => {
    vi.useFakeTimers();
    const st = initialState();
    nav.flashName(st, 'remote', 'a');
    vi.advanceTimersByTime(2000);
    nav.flashName(st, 'remote', 'b');
    vi.advanceTimersByTime(2000);
    expect(st.remote.flash).toBe('b');
    vi.advanceTimersByTime(400);
    expect(st.remote.flash).toBe('');
  });
});

describe('session tabs', () => {
  it('stores the active tab and restores the other', async () => {
    const b = fakeBridge({ '/one/sub': ents('s') });
    const st = initialState();
    st.tabs = [{ id: 1 }, { id: 2 }];
    st.activeSession = 1;
    nav.restoreRemoteState(st, nav.remoteStateOfConnection('/one', ents('a')));
    await nav.loadRemote(st, b, '/one/sub');
    nav.switchTab(st, 2);
    expect(st.remote.listing).toEqual({ path: '', entries: [] });
    nav.restoreRemoteState(st, nav.remoteStateOfConnection('/two', ents('b')));
    nav.switchTab(st, 1);
    expect([st.remote.listing.path, st.remote.back, st.remote.home]).toEqual(['/one/sub', ['/one'], '/one']);
    nav.switchTab(st, 2);
    expect(st.remote.listing.path).toBe('/two');
  });

  it('closing the active middle tab activates the next; the last leaves "Disconnected"', async () => {
    const b = fakeBridge({});
    const st = initialState();
    st.tabs = [{ id: 1 }, { id: 2 }, { id: 3 }];
    for (const id of [1, 3, 2]) {
      nav.switchTab(st, id);
      nav.restoreRemoteState(st, nav.remoteStateOfConnection(`/t${id}`, []));
    }
    expect(await nav.closeTab(st, b, 2)).toBe(true);
    expect(b.calls.at(-1)).toEqual(['disconnect', { sessionId: 2 }]);
    expect([st.tabs.map((t) => t.id), st.activeSession, st.remote.listing.path]).toEqual([[1, 3], 3, '/t3']);
    await nav.closeTab(st, b, 1); // inactive: nothing else changes
    expect([st.activeSession, st.remote.listing.path]).toEqual([3, '/t3']);
    await nav.closeTab(st, b, 3);
    expect([st.tabs, st.activeSession, st.remote.listing.path, st.status]).toEqual([[], null, '', 'Disconnected']);
  });

  it('a failed disconnect keeps the tab', async () => {
    const b = fakeBridge({});
    b.callCommand = async () => {
      throw 'busy';
    };
    const st = initialState();
    st.tabs = [{ id: 1 }];
    st.activeSession = 1;
    expect(await nav.closeTab(st, b, 1)).toBe(false);
    expect([st.tabs.length, st.activeSession]).toEqual([1, 1]);
  });
});
