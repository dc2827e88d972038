#!/usr/bin/env bash
# Unpacks proftpd and pure-ftpd into DEPS/ftpd for the FTP tests. As Debian packages they conflict
# with vsftpd, so they are not installed: the tests run the binaries from this folder, with the
# libraries proftpd needs beside them (on LD_LIBRARY_PATH).
set -euo pipefail
deps=$1
dest=$deps/ftpd
pkgs=(proftpd-core proftpd-mod-crypto pure-ftpd libhiredis0.14 libmemcached11 libmemcachedutil2 libhashkit2)
stamp=${pkgs[*]}
if [ -x "$dest/usr/sbin/proftpd" ] && [ -x "$dest/usr/sbin/pure-ftpd" ] &&
  [ "$(cat "$dest/packages" 2>/dev/null)" = "$stamp" ]; then
  exit 0
fi
mkdir -p "$deps"
work=$(mktemp -d "$deps/ftpd-src.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get download -q "${pkgs[@]}")
for deb in "$work"/*.deb; do dpkg -x "$deb" "$work/root"; done
echo "$stamp" > "$work/root/packages"
rm -rf "$dest"
mv "$work/root" "$dest"
echo "unpack-ftpd: $(LD_LIBRARY_PATH=$dest/usr/lib/x86_64-linux-gnu "$dest/usr/sbin/proftpd" -v 2>&1)"
