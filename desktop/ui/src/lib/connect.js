// What surrounds a connection in the main window: the connect flow with its
// generation counter, the host-key prompt, session tabs, "sftp" links, the
// record of the last session and the offer to reopen it. Every operation
// takes the window state `st` and the bridge.
import * as nav from './nav.js';
import { readJSON, writeJSON } from './storage.js';
import { count } from './locale.js';
import { authModeOf } from './errors.js';
import { defaultForm, defaultPort, hasUnsavedChanges, leafOf, loadSite, listedSite } from './sites.js';

export const LAST_SESSION_KEY = 'last-session';
export const SLOW_SECONDS = 5;

export function initialConnectState() {
  return {
    form: defaultForm(),
    loaded: null,
    snapshot: null,
    sites: [],
    closed: [],
    formMessage: '',
    conn: { gen: 0, connecting: null, failed: null, prompt: null, error: '', errorAuth: 'password' },
    lastSession: null,
    offerHidden: false,
    tabSeen: false,
  };
}

// ---- texts ----

const num = (v) => {
  if (typeof v === 'number') return v;
  const t = String(v ?? '').trim();
  if (t === '') return 0;
  const n = Number(t);
  return Number.isFinite(n) ? n : 0;
};

// An S3 endpoint written as an address ("http://127.0.0.1:9000") is reached
// as written: the port field does not apply to it.
function addressOnly(form) {
  return form.protocol === 's3' && String(form.host ?? '').includes('://');
}

// ":port" after the host, where the port is one the connection uses.
function portSuffix(form, shown) {
  const port = num(form.port);
  return form.host && port && shown(port) && !addressOnly(form) ? `:${port}` : '';
}

export function targetText(form) {
  const user = form.username ? `${form.username}@` : '';
  const name = form.host || form.bucket || 'server';
  return `${user}${name}${portSuffix(form, () => true)}`;
}

export function whereText(form) {
  const user = form.username ? `${form.username}@` : '';
  const name = form.host || form.bucket || 'session';
  return `${user}${name}${portSuffix(form, (port) => port !== defaultPort(form.protocol))}`;
}

export function slowText(seconds) {
  return `${seconds} s${seconds >= SLOW_SECONDS ? ' — the server is slow to answer' : ''}`;
}

// A key type as its algorithm name says it ("ssh-ed25519" → "ED25519").
export function keyTypeLabel(type) {
  const t = String(type ?? '');
  if (!t) return '';
  if (t === 'ssh-ed25519') return 'ED25519';
  if (t === 'ssh-ed448') return 'ED448';
  if (t === 'ssh-rsa') return 'RSA';
  if (t === 'ssh-dss') return 'DSA';
  const ec = /^ecdsa-sha2-(nistp\d+)$/.exec(t);
  if (ec) return `ECDSA (${ec[1]})`;
  return t;
}

// The host as the known-hosts file names it.
export function knownHostsName(host, port) {
  const p = num(port);
  return p === 22 ? host : `[${host}]:${p}`;
}

// The form as `connect_session` takes it: ports as numbers.
export function connectForm(form, startPath) {
  return {
    ...form,
    port: num(form.port),
    jump_port: num(form.jump_port),
    path: startPath ?? form.path,
  };
}

// The labels the tab strip shows: a second tab of one label gets a number,
// so that two tabs to one server can be told apart.
export function tabLabels(tabs) {
  const seen = new Map();
  return tabs.map((t) => {
    const n = (seen.get(t.label) ?? 0) + 1;
    seen.set(t.label, n);
    return n === 1 ? t.label : `${t.label} (${n})`;
  });
}

export function buildTab(st, id) {
  const form = st.form;
  const where = whereText(form);
  const saved = st.loaded != null && listedSite(st) != null && !hasUnsavedChanges(st);
  return {
    id,
    label: saved ? leafOf(st.loaded) : where,
    where,
    siteName: saved ? st.loaded : null,
    color: form.color || '',
    proto: form.protocol,
    host: form.host,
    port: num(form.port),
    user: form.username,
    bucket: form.bucket,
  };
}

// ---- the connect flow ----

function sendQueueState(st, bridge) {
  bridge.callCommand('set_speed_limit', { kbs: Number(st.speedKbs) || 0 }).catch(() => {});
  bridge.callCommand('set_paused', { paused: st.paused === true }).catch(() => {});
}

// The failure is said in its dialog; the status bar keeps telling about the
// session that still works, or says only that the attempt failed.
// The failure keeps the login method of the attempt that made it: the form
// may be switched to another method before the text is read.
function failed(st, target, message, before, authMode) {
  st.conn.error = message;
  st.conn.errorAuth = authMode;
  st.conn.failed = { target, message, authMode };
  st.status = st.activeSession != null ? before : `Could not connect to ${target}`;
}

// The host-key question as the Connect dialog shows it.
function keyPrompt(answer, form, mismatch) {
  return {
    fingerprint: answer.fingerprint,
    mismatch,
    host: typeof answer.host === 'string' && answer.host ? answer.host : form.host,
    port: Number(answer.port) || num(form.port),
    keyType: typeof answer.key_type === 'string' ? answer.key_type : '',
  };
}

// Said before trying when the form names no server; an S3 form without an
// endpoint reaches AWS.
export const NEED_SERVER = 'Enter the name or address of the server under Host.';

export function missingServer(form) {
  return form.protocol !== 's3' && !String(form.host ?? '').trim();
}

// Answers whether a tab was opened.
export async function connect(st, bridge, { trust = null, startPath = null } = {}, timers = globalThis) {
  if (missingServer(st.form)) {
    st.conn.failed = null;
    st.conn.prompt = null;
    st.conn.error = NEED_SERVER;
    return false;
  }
  const g = ++st.conn.gen;
  const target = targetText(st.form);
  const before = st.activeSession != null ? st.status : '';
  st.conn.connecting = { target, seconds: 0 };
  st.conn.failed = null;
  const clock = timers.setInterval(() => {
    if (st.conn.gen === g && st.conn.connecting) st.conn.connecting.seconds += 1;
  }, 1000);
  st.connecting = true;
  st.conn.error = '';
  st.conn.prompt = null;
  st.status = 'Connecting…';
  const form = connectForm(st.form, startPath);
  const authMode = authModeOf(st.form);
  try {
    let answer;
    try {
      answer = await bridge.callCommand('connect_session', { form, trustFingerprint: trust ?? null });
    } catch (e) {
      if (st.conn.gen === g) failed(st, target, String(e), before, authMode);
      return false;
    }
    if (st.conn.gen !== g) {
      if (answer?.status === 'connected')
        bridge.callCommand('disconnect', { sessionId: answer.session_id }).catch(() => {});
      return false;
    }
    switch (answer?.status) {
      case 'connected': {
        st.conn.prompt = null;
        st.dialogs.connect = false;
        if (st.activeSession != null) st.savedRemote[st.activeSession] = nav.saveRemoteState(st);
        const tab = buildTab(st, answer.session_id);
        const entries = Array.isArray(answer.entries) ? answer.entries : [];
        st.tabs = [...st.tabs, tab];
        st.tabSeen = true;
        nav.restoreRemoteState(st, nav.remoteStateOfConnection(answer.path, entries, answer.home));
        st.activeSession = tab.id;
        sendQueueState(st, bridge);
        st.status = `Connected — ${count(nav.shownCount(st, entries), 'item')}`;
        return true;
      }
      case 'unknown_host_key':
        st.conn.prompt = keyPrompt(answer, form, false);
        st.status = 'Unknown host key — confirm to continue';
        return false;
      case 'host_key_mismatch':
        st.conn.prompt = keyPrompt(answer, form, true);
        st.status = 'HOST KEY MISMATCH';
        return false;
      case 'error':
        failed(st, target, String(answer.message ?? ''), before, authMode);
        return false;
      default:
        failed(st, target, 'unexpected answer from the backend', before, authMode);
        return false;
    }
  } finally {
    timers.clearInterval(clock);
    if (st.conn.gen === g) {
      st.conn.connecting = null;
      st.connecting = false;
    }
  }
}

export function abortConnect(st) {
  st.conn.gen++;
  st.conn.connecting = null;
  st.connecting = false;
  st.status = 'Connection aborted';
}

// Cancel on the host-key question: nothing is trusted and nothing connects.
export function declineKey(st) {
  st.conn.prompt = null;
  st.status = st.activeSession != null ? nav.listingStatus(st, st.remote.listing.path, st.remote.listing.entries) : 'Not connected';
}

export function trustAndConnect(st, bridge) {
  const fp = st.conn.prompt?.fingerprint ?? null;
  return connect(st, bridge, { trust: fp });
}

export async function forgetAndConnect(st, bridge) {
  const fp = st.conn.prompt?.fingerprint ?? null;
  try {
    await bridge.callCommand('known_hosts_remove', { host: knownHostsName(st.form.host, st.form.port) });
  } catch (e) {
    st.status = `Could not update host key: ${e}`;
    return false;
  }
  st.conn.prompt = null;
  return connect(st, bridge, { trust: fp });
}

// New connection: the form keeps its values, the loaded site is forgotten.
export function newConnection(st) {
  st.loaded = null;
  st.snapshot = null;
  st.conn.prompt = null;
  st.dialogs.connect = true;
}

export async function loadAndConnect(st, bridge, site) {
  st.dialogs.connect = true;
  await loadSite(st, bridge, site);
  return connect(st, bridge);
}

// ---- tabs ----

export function switchTab(st, id) {
  if (id === st.activeSession) return false;
  nav.switchTab(st, id);
  st.connecting = false;
  st.status = nav.listingStatus(st, st.remote.listing.path, st.remote.listing.entries);
  return true;
}

export function closeTab(st, bridge, id) {
  return nav.closeTab(st, bridge, id);
}

// ---- links ----

const isHex = (b) => (b >= 0x30 && b <= 0x39) || (b >= 0x41 && b <= 0x46) || (b >= 0x61 && b <= 0x66);

// Percent-decoding as the URL Standard does it: a "%" without two hex digits
// after it stays as it is and decodes nothing else away.
export function percentDecode(text) {
  const bytes = new TextEncoder().encode(text);
  const out = [];
  for (let i = 0; i < bytes.length; i++) {
    if (bytes[i] === 0x25 && i + 2 < bytes.length && isHex(bytes[i + 1]) && isHex(bytes[i + 2])) {
      out.push(parseInt(String.fromCharCode(bytes[i + 1], bytes[i + 2]), 16));
      i += 2;
    } else {
      out.push(bytes[i]);
    }
  }
  return new TextDecoder('utf-8', { ignoreBOM: true }).decode(new Uint8Array(out));
}

// The link as the status line may show it: without a password.
export function shownLink(text) {
  const s = String(text);
  try {
    const url = new URL(s);
    if (!url.password) return s;
    url.password = '';
    return url.href;
  } catch {
    // Not a URL, but it may still look like one that carries a password.
    return s.replace(/^([a-z][a-z0-9+.-]*:\/\/[^/?#@:]*):[^/?#]*@/i, '$1@');
  }
}

export function parseLink(text) {
  let url;
  try {
    url = new URL(String(text));
  } catch {
    return null;
  }
  if (url.protocol !== 'sftp:') return null;
  const host = url.hostname.replace(/^\[(.*)\]$/, '$1');
  if (!host) return null;
  const path = percentDecode(url.pathname);
  return {
    host,
    port: url.port ? Number(url.port) : null,
    user: url.username ? percentDecode(url.username) : '',
    path: path && path !== '/' ? path : '',
  };
}

// A saved site whose login can be made without asking: a key file, or a
// password kept in the keychain.
const loginReady = (s) => (s.auth_mode === 'key' ? !!s.key_path : s.auth_mode !== 'agent' && s.save_password === true);

// The saved SFTP sites that a link names. Without a running agent, a site
// whose login can be made goes before one that logs in through the agent.
export function matchSite(sites, link, { agentRunning = true } = {}) {
  const host = link.host.toLowerCase();
  const found = sites.filter(
    (s) =>
      s.protocol === 'sftp' &&
      String(s.host ?? '').toLowerCase() === host &&
      (!link.user || s.username === link.user) &&
      (link.port == null || Number(s.port) === link.port),
  );
  if (!agentRunning) return found.find(loginReady) ?? found.find((s) => s.auth_mode !== 'agent') ?? found[0] ?? null;
  return found[0] ?? null;
}

async function agentRunning(bridge) {
  try {
    return (await bridge.callCommand('ssh_agent_running')) !== false;
  } catch {
    return true;
  }
}

// Opens one link; a matching site's connect is not waited for.
export async function openLink(st, bridge, text) {
  const link = parseLink(text);
  if (!link) {
    st.status = `Can't open ${shownLink(text)}`;
    return;
  }
  const agentSites = st.sites.some((s) => s.auth_mode === 'agent');
  const site = matchSite(st.sites, link, { agentRunning: !agentSites || (await agentRunning(bridge)) });
  if (site) {
    await loadSite(st, bridge, site);
    if (link.path) st.form.path = link.path;
    st.dialogs.connect = true;
    connect(st, bridge);
    return;
  }
  st.loaded = null;
  st.snapshot = null;
  Object.assign(st.form, {
    protocol: 'sftp',
    host: link.host,
    port: link.port ?? 22,
    username: link.user,
    password: '',
    auth_mode: 'password',
    key_path: '',
    path: link.path,
    use_jump: false,
  });
  st.dialogs.connect = true;
  st.status = `Opened ${shownLink(text)} — check the details and press Connect`;
}

export async function fetchLinks(st, bridge) {
  try {
    const links = await bridge.callCommand('take_pending_urls');
    if (!Array.isArray(links)) return;
    for (const l of links) await openLink(st, bridge, l);
  } catch {
    // a failed fetch is silent; the links wait for the next announcement
  }
}

// ---- last session and reopening ----

export function readLastSession() {
  return readJSON(
    LAST_SESSION_KEY,
    null,
    (v) => v != null && typeof v === 'object' && Array.isArray(v.tabs) && v.tabs.length > 0,
  );
}

export function lastSessionValue(st) {
  const tabs = st.tabs
    .filter((t) => t.siteName)
    .map((t) => ({
      site: t.siteName,
      path: t.id === st.activeSession ? st.remote.listing.path : (st.savedRemote[t.id]?.remote?.path ?? ''),
      active: t.id === st.activeSession,
    }));
  return { tabs, local: st.local.listing.path };
}

// Nothing is written until the first tab of the run has existed.
export function writeLastSession(st) {
  if (!st.tabSeen) return false;
  writeJSON(LAST_SESSION_KEY, lastSessionValue(st));
  return true;
}

function storedTabs(st) {
  const tabs = st.lastSession?.tabs;
  return Array.isArray(tabs) ? tabs.filter((t) => t && typeof t.site === 'string') : [];
}

// The leaf names the offer shows, or null when there is no offer.
export function reopenOffer(st) {
  if (st.offerHidden || st.tabs.length) return null;
  const names = storedTabs(st)
    .filter((t) => listedSite(st, t.site))
    .map((t) => leafOf(t.site));
  return names.length ? names.join(', ') : null;
}

export async function reopen(st, bridge, loadLocalFolder = (p) => nav.loadLocal(st, bridge, p, true)) {
  st.offerHidden = true;
  const stored = storedTabs(st);
  let activeId = null;
  for (const t of stored) {
    const site = listedSite(st, t.site);
    if (!site) continue;
    await loadSite(st, bridge, site);
    st.status = `Reopening “${t.site}”…`;
    const ok = await connect(st, bridge, { startPath: t.path ? t.path : null });
    if (!ok) {
      st.dialogs.connect = true;
      return false;
    }
    if (t.active) activeId = st.activeSession;
  }
  const local = st.lastSession?.local;
  if (typeof local === 'string' && local) await loadLocalFolder(local);
  if (activeId != null) switchTab(st, activeId);
  st.status = `Reopened ${count(stored.length, 'session')}`;
  return true;
}

// The connect dialog's steps, bound to the window's state.
export function connectSteps(st, bridge) {
  return {
    connect: () => connect(st, bridge),
    connectSite: (site) => loadAndConnect(st, bridge, site),
    trust: () => trustAndConnect(st, bridge),
    forget: () => forgetAndConnect(st, bridge),
    decline: () => declineKey(st),
    reopen: () => reopen(st, bridge),
  };
}
