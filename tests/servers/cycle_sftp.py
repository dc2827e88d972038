#!/usr/bin/python3
"""An SFTP server whose every folder holds a real folder named "loop": a listing cycle.

Usage: cycle_sftp.py PORT. Listens on 127.0.0.1 only, accepts any password, changes nothing.
"""
import asyncio
import sys

import asyncssh

DIR = asyncssh.SFTPAttrs(permissions=0o040755, size=0, uid=0, gid=0, atime=0, mtime=0)


class CycleSFTP(asyncssh.SFTPServer):
    def listdir(self, path):
        return [asyncssh.SFTPName(b".", attrs=DIR), asyncssh.SFTPName(b"..", attrs=DIR),
                asyncssh.SFTPName(b"loop", attrs=DIR)]

    def stat(self, path):
        return DIR

    def lstat(self, path):
        return DIR

    def _refuse(self, *args):
        raise asyncssh.SFTPError(asyncssh.FX_PERMISSION_DENIED, "read-only")

    open = remove = rmdir = mkdir = rename = setstat = symlink = posix_rename = _refuse


class Login(asyncssh.SSHServer):
    def begin_auth(self, username):
        return True

    def password_auth_supported(self):
        return True

    def validate_password(self, username, password):
        return True


async def main(port):
    key = asyncssh.generate_private_key("ssh-ed25519")
    await asyncssh.listen("127.0.0.1", port, server_host_keys=[key], server_factory=Login,
                          sftp_factory=CycleSFTP, allow_scp=False)
    print("ready", flush=True)
    await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1])))
