"""A scripted SFTP server whose listings hold names that try to leave the folder, and whose
open files named "claims-N..." report N as their size, whatever they hold. A real folder whose
name begins with "empty-name" lists an entry with an empty name first, then what it holds. Writes
to a file whose name holds "fail-write" are refused.

Usage: python3 hostile_sftp.py PORT_FILE
Listens on 127.0.0.1 on a free port, writes the port to PORT_FILE, accepts the password "pw".
"""
import asyncio
import os
import re
import sys

import asyncssh

NAMES = [b".", b"..", b"good.txt", b"../escape", b"sub/evil", b"/etc/passwd", b"nul\x00name",
         b"\xff\xfeinvalid", b"after"]


class Server(asyncssh.SSHServer):
    def begin_auth(self, username):
        return True

    def password_auth_supported(self):
        return True

    def validate_password(self, username, password):
        return password == "pw"


class HostileSFTP(asyncssh.SFTPServer):
    def listdir(self, path):
        if os.path.basename(path.rstrip(b"/")).startswith(b"empty-name"):
            empty = asyncssh.SFTPName(b"", attrs=asyncssh.SFTPAttrs.from_local(os.stat(path)))
            return [empty] + [n for n in os.listdir(path)]
        attrs = asyncssh.SFTPAttrs(permissions=0o100644, size=3, atime=1600000000, mtime=1600000000)
        return [asyncssh.SFTPName(n, attrs=attrs) for n in NAMES]

    def write(self, file_obj, offset, data):
        if "fail-write" in os.path.basename(str(file_obj.name)):
            raise asyncssh.SFTPFailure("write refused")
        return super().write(file_obj, offset, data)

    def fstat(self, file_obj):
        st = os.fstat(file_obj.fileno())
        claim = re.search(r"claims-(\d+)", os.path.basename(str(file_obj.name)))
        size = int(claim.group(1)) if claim else st.st_size
        return asyncssh.SFTPAttrs(permissions=st.st_mode, size=size, atime=int(st.st_atime), mtime=int(st.st_mtime))


async def main(port_file):
    key = asyncssh.generate_private_key("ssh-ed25519")
    server = await asyncssh.listen("127.0.0.1", 0, server_host_keys=[key], server_factory=Server,
                                   sftp_factory=HostileSFTP, allow_scp=False)
    port = server.sockets[0].getsockname()[1]
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, port_file)
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
