// A failed connection in plain words: one sentence for the user, with the
// server's or the library's own text kept as the details underneath.

const AUTH = 'authentication failed: ';
const CONN = 'connection failed: ';

// [test on the text after the kind's prefix, plain sentence]
const AUTH_RULES = [
  [/wrong passphrase|unable to extract public key|unable to open private key|invalid\/unrecognized private key/i,
    () => 'The key file could not be read — check the file and its passphrase.'],
  [/is a PuTTY key/i, (m, rest) => rest],
  [/no identities found in the ssh agent/i, () => 'The SSH agent holds no keys.'],
  [/^no ssh agent is running/i, (m, rest) => rest],
];

const PLAIN_AUTH = {
  password: 'The server refused this user name or password.',
  key: 'The server refused this key for this user name.',
  agent: "The server accepted none of the SSH agent's keys for this user name.",
  s3: 'The server refused this access key or secret key.',
};

// The authentication a form uses, as `describeFailure` takes it.
export function authModeOf(form) {
  if (form?.protocol === 's3') return 's3';
  if (form?.protocol === 'sftp') return form.auth_mode || 'password';
  return 'password';
}

const CONN_RULES = [
  [/^cannot resolve host “([^”]*)”/, (m) => `The server name “${m[1]}” could not be found.`],
];

const capital = (t) => (t ? t[0].toUpperCase() + t.slice(1) : t);

// Library codes and the kinds' own prefixes say nothing to a user.
function tidy(text) {
  return capital(text.replace(/\[(Session|SFTP)\(-?\d+\)\]\s*/g, '').trim());
}

// Details only when they say more than the sentence: not for a text that
// lost no more than its kind's prefix.
const detailOf = (plain, rest, text) => (plain === rest || plain === capital(rest) ? '' : text);

// { plain, detail, auth }: `detail` is the whole text when it says more than
// `plain`, else empty; `auth` tells a refused login (trying the same again
// cannot help).
export function describeFailure(message, authMode = 'password') {
  const text = String(message ?? '').trim();
  if (text.startsWith(AUTH)) {
    const rest = text.slice(AUTH.length);
    const rule = AUTH_RULES.find(([re]) => re.test(rest));
    const plain = rule ? rule[1](rest.match(rule[0]), rest) : (PLAIN_AUTH[authMode] ?? PLAIN_AUTH.password);
    return { plain, detail: detailOf(plain, rest, text), auth: true };
  }
  const rest = text.startsWith(CONN) ? text.slice(CONN.length) : text;
  const rule = CONN_RULES.find(([re]) => re.test(rest));
  const plain = rule ? rule[1](rest.match(rule[0])) : tidy(rest) || 'The connection failed.';
  return { plain, detail: detailOf(plain, rest, text), auth: false };
}
