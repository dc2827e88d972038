// The remote console (commands run on the current tab's server, saved
// command templates) and the trusted host keys.
import { readJSON, writeJSON } from './storage.js';

export const TEMPLATES_KEY = 'varnel-commands';

// One operand for a POSIX shell: single quotes, each quote inside as '\''.
export function shellQuote(text) {
  return `'${String(text).replaceAll("'", "'\\''")}'`;
}

// "{}" becomes the quoted names joined by spaces, "{dir}" the quoted
// folder; one pass, so inserted text is never searched again.
export function substitute(template, names, dir) {
  const all = (names ?? []).map(shellQuote).join(' ');
  return String(template).replace(/\{dir\}|\{\}/g, (m) => (m === '{}' ? all : shellQuote(dir)));
}

const isTemplate = (t) =>
  t != null &&
  typeof t === 'object' &&
  typeof t.label === 'string' &&
  typeof t.template === 'string' &&
  t.label.trim() !== '' &&
  t.template.trim() !== '';

export function readTemplates() {
  const list = readJSON(TEMPLATES_KEY, [], Array.isArray);
  return list.filter(isTemplate).map((t) => ({ label: t.label, template: t.template }));
}

export function writeTemplates(list) {
  writeJSON(
    TEMPLATES_KEY,
    list.map((t) => ({ label: t.label, template: t.template })),
  );
}

// The list with {label, template} appended, or null when either is blank.
export function addTemplate(list, label, template) {
  const l = String(label ?? '').trim();
  const t = String(template ?? '').trim();
  if (!l || !t) return null;
  return [...list, { label: l, template: t }];
}

export function removeTemplate(list, index) {
  return list.filter((_, i) => i !== index);
}

export function newConsole() {
  return { runs: [], running: false };
}

// Runs one command unless it is blank or another one is still running;
// `call` sends it, `cmd` is what the history shows.
async function runWith(con, cmd, call) {
  if (!cmd || con.running) return false;
  con.running = true;
  try {
    const r = await call();
    con.runs.push({
      cmd,
      code: Number(r?.exit_code ?? -1),
      stdout: String(r?.stdout ?? ''),
      stderr: String(r?.stderr ?? ''),
    });
  } catch (e) {
    con.runs.push({ cmd, error: String(e) });
  } finally {
    con.running = false;
  }
  return true;
}

export function run(con, bridge, sessionId, text) {
  const cmd = String(text ?? '').trim();
  return runWith(con, cmd, () => bridge.callCommand('remote_exec', { sessionId: sessionId ?? 0, cmd }));
}

// A template goes with the names and the folder beside it: the server runs
// one with placeholders under sh, which gets them as operands, so no login
// shell ever parses a name. The history shows it with the operands quoted
// as sh reads them.
export function runTemplate(con, bridge, sessionId, template, names, dir) {
  const cmd = String(template ?? '').trim();
  const args = { sessionId: sessionId ?? 0, cmd, names: [...(names ?? [])], dir: String(dir ?? '') };
  return runWith(con, substitute(cmd, names, dir).trim(), () => bridge.callCommand('remote_exec', args));
}

// ---- trusted host keys ----

export function removedText(n, host) {
  return n === 1 ? `Removed ${n} entry for ${host}` : `Removed ${n} entries for ${host}`;
}

export async function loadHosts(state, bridge) {
  try {
    const list = await bridge.callCommand('known_hosts_list');
    state.hosts = Array.isArray(list) ? list : [];
  } catch (e) {
    state.status = String(e);
  }
}

export async function forgetHost(state, bridge, host) {
  let n;
  try {
    n = Number(await bridge.callCommand('known_hosts_remove', { host }));
  } catch (e) {
    state.status = String(e);
    return false;
  }
  state.status = removedText(n, host);
  await loadHosts(state, bridge);
  return true;
}
