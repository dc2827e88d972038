import { describe, it, expect, vi, beforeEach } from 'vitest';
import * as con from '../src/lib/console.js';

beforeEach(() => localStorage.clear());

function bridgeWith(answers = {}) {
  const calls = [];
  return {
    calls,
    callCommand: vi.fn(async (name, args) => {
      calls.push([name, args]);
      const a = answers[name];
      return typeof a === 'function' ? a(args) : a ?? null;
    }),
  };
}

describe('placeholder quoting', () => {
  it.each([
    ['du -sh {}', ['a b', "it's"], '/srv', "du -sh 'a b' 'it'\\''s'"],
    ['ls {dir}', [], "/srv/bob's files", "ls '/srv/bob'\\''s files'"],
    ['echo {}', ['{dir}'], '/x', "echo '{dir}'"],
    ['echo {} {dir}', ['{}'], '{}', "echo '{}' '{}'"],
    ['rm -f {}', [], '/x', 'rm -f '],
    ['cd {dir} && tar -czf out.tgz {}', ['-rf', '$(reboot)', '`x`'], '/a', "cd '/a' && tar -czf out.tgz '-rf' '$(reboot)' '`x`'"],
    ['{}{}', ['a'], '/', "'a''a'"],
    ['echo {dirs} {x}', ['a'], '/', 'echo {dirs} {x}'],
    ['echo "{}"', ['a"b'], '/', "echo \"'a\"b'\""],
  ])('%s with %j in %s', (template, names, dir, out) => {
    expect(con.substitute(template, names, dir)).toBe(out);
  });

  it('quotes for a POSIX shell', () => {
    expect(con.shellQuote('')).toBe("''");
    expect(con.shellQuote("''")).toBe("''\\'''\\'''");
  });
});

describe('templates', () => {
  it('adds trimmed templates, refuses blank parts and persists in order', () => {
    let list = con.readTemplates();
    expect(list).toEqual([]);
    expect(con.addTemplate(list, '', 'ls')).toBe(null);
    expect(con.addTemplate(list, 'x', '   ')).toBe(null);
    list = con.addTemplate(list, ' Disk ', ' df -h ');
    list = con.addTemplate(list, 'Size', 'du -sh {}');
    con.writeTemplates(list);
    expect(JSON.parse(localStorage.getItem('varnel-commands'))).toEqual([
      { label: 'Disk', template: 'df -h' },
      { label: 'Size', template: 'du -sh {}' },
    ]);
    list = con.removeTemplate(con.readTemplates(), 0);
    con.writeTemplates(list);
    expect(con.readTemplates()).toEqual([{ label: 'Size', template: 'du -sh {}' }]);
  });

  it.each([['{bad json'], ['{"label":"a"}'], ['[1, null, {"label":"a","template":"b"}, {"label":"","template":"x"}]']])(
    'reads %s safely',
    (raw) => {
      localStorage.setItem('varnel-commands', raw);
      const list = con.readTemplates();
      expect(Array.isArray(list)).toBe(true);
      expect(list.every((t) => t.label && t.template)).toBe(true);
    },
  );
});

describe('running commands', () => {
  it('records exit codes, output and failures, one command at a time', async () => {
    let finish;
    const b = bridgeWith({ remote_exec: () => new Promise((r) => (finish = r)) });
    const c = con.newConsole();
    const first = con.run(c, b, 3, '  ls -l  ');
    expect(c.running).toBe(true);
    expect(await con.run(c, b, 3, 'pwd')).toBe(false);
    expect(await con.runTemplate(c, b, 3, 'du {}', ['a'], '/')).toBe(false);
    finish({ exit_code: 2, stdout: 'out\n', stderr: 'err\n' });
    await first;
    expect(b.calls).toEqual([['remote_exec', { sessionId: 3, cmd: 'ls -l' }]]);
    expect(c.runs).toEqual([{ cmd: 'ls -l', code: 2, stdout: 'out\n', stderr: 'err\n' }]);
    expect(await con.run(c, b, 3, '   ')).toBe(false);

    const f = bridgeWith({
      remote_exec: () => {
        throw 'not implemented: exec is not supported on this protocol';
      },
    });
    await con.run(c, f, 3, 'ls');
    expect(c.runs.at(-1)).toEqual({ cmd: 'ls', error: 'not implemented: exec is not supported on this protocol' });
    expect(c.running).toBe(false);
  });

  it('sends a template with its names and folder beside it, and shows it quoted', async () => {
    const b = bridgeWith({ remote_exec: { exit_code: 0, stdout: 'ok', stderr: '' } });
    const c = con.newConsole();
    await con.runTemplate(c, b, 1, ' du -sh {} ', ['a b', "it's"], '/srv');
    expect(b.calls[0]).toEqual([
      'remote_exec',
      { sessionId: 1, cmd: 'du -sh {}', names: ['a b', "it's"], dir: '/srv' },
    ]);
    expect(c.runs.at(-1)).toEqual({ cmd: "du -sh 'a b' 'it'\\''s'", code: 0, stdout: 'ok', stderr: '' });
    await con.runTemplate(c, b, 1, 'ls {}', [], '/');
    expect(b.calls[1][1]).toEqual({ sessionId: 1, cmd: 'ls {}', names: [], dir: '/' });
    expect(c.runs.at(-1).cmd).toBe('ls');
  });
});

describe('trusted host keys', () => {
  it('forgets every line of a host and fetches the list again', async () => {
    let list = [
      { host: 'h', key_type: 'ssh-ed25519' },
      { host: 'h', key_type: 'ecdsa-sha2-nistp256' },
      { host: '[h]:2222', key_type: 'ssh-ed25519' },
    ];
    const b = bridgeWith({
      known_hosts_list: () => list,
      known_hosts_remove: ({ host }) => {
        const n = list.filter((e) => e.host === host).length;
        list = list.filter((e) => e.host !== host);
        return n;
      },
    });
    const s = { hosts: [], status: '' };
    await con.loadHosts(s, b);
    expect(s.hosts).toHaveLength(3);
    await con.forgetHost(s, b, 'h');
    expect(s.status).toBe('Removed 2 entries for h');
    expect(s.hosts).toEqual([{ host: '[h]:2222', key_type: 'ssh-ed25519' }]);
    await con.forgetHost(s, b, '[h]:2222');
    expect(s.status).toBe('Removed 1 entry for [h]:2222');
    await con.forgetHost(s, b, 'none');
    expect(s.status).toBe('Removed 0 entries for none');
  });

  it('keeps the list when removal fails', async () => {
    const b = bridgeWith({
      known_hosts_list: [{ host: 'h', key_type: 't' }],
      known_hosts_remove: () => {
        throw 'Permission denied (os error 13)';
      },
    });
    const s = { hosts: [], status: '' };
    await con.loadHosts(s, b);
    await con.forgetHost(s, b, 'h');
    expect(s.status).toBe('Permission denied (os error 13)');
    expect(s.hosts).toEqual([{ host: 'h', key_type: 't' }]);
    expect(b.calls.filter(([n]) => n === 'known_hosts_list')).toHaveLength(1);
  });
});
