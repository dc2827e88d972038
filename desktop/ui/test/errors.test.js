import { describe, it, expect } from 'vitest';
import { describeFailure } from '../src/lib/errors.js';

describe('a failed connection in plain words', () => {
  const kbd = 'authentication failed: [Session(-18)] Authentication failed (keyboard-interactive)';
  it.each([
    // a refused password reads the same whatever method the library tried last
    [kbd, 'password', 'The server refused this user name or password.', kbd, true],
    ['authentication failed: [Session(-18)] Username/PublicKey combination invalid', 'key', 'The server refused this key for this user name.', 'authentication failed: [Session(-18)] Username/PublicKey combination invalid', true],
    ['authentication failed: 530 Login incorrect.', 'password', 'The server refused this user name or password.', 'authentication failed: 530 Login incorrect.', true],
    ['authentication failed: [Session(-34)] no identities found in the ssh agent', 'agent', 'The SSH agent holds no keys.', 'authentication failed: [Session(-34)] no identities found in the ssh agent', true],
    [
      'authentication failed: [Session(-16)] Unable to extract public key from private key file: Wrong passphrase or invalid/unrecognized private key file format',
      'key',
      'The key file could not be read — check the file and its passphrase.',
      'authentication failed: [Session(-16)] Unable to extract public key from private key file: Wrong passphrase or invalid/unrecognized private key file format',
      true,
    ],
    // already plain: said once, no details
    [
      'connection failed: 127.0.0.1:2 refused the connection — nothing is listening on port 2',
      'password',
      '127.0.0.1:2 refused the connection — nothing is listening on port 2',
      '',
      false,
    ],
    ['connection failed: cannot resolve host “nohost.invalid”: Name or service not known', 'password', 'The server name “nohost.invalid” could not be found.', 'connection failed: cannot resolve host “nohost.invalid”: Name or service not known', false],
    // library codes go to the details
    ['connection failed: [Session(-5)] Unable to exchange encryption keys', 'password', 'Unable to exchange encryption keys', 'connection failed: [Session(-5)] Unable to exchange encryption keys', false],
    ['not connected', 'password', 'Not connected', '', false],
    ['', 'password', 'The connection failed.', '', false],
  ])('%s (%s)', (message, mode, plain, detail, auth) => {
    expect(describeFailure(message, mode)).toEqual({ plain, detail, auth });
  });
});
