#!/usr/bin/env bash
# Builds libssh2 1.11 from Debian 13's source package into DEPS/libssh2 (static, OpenSSL backend).
# Debian 12 ships 1.10, which cannot sign with RSA SHA-2. The machine's apt sources are left alone:
# a private sources file and private state folders name only trixie's deb-src.
# With "asan" as second argument it builds into DEPS/libssh2-asan with AddressSanitizer, for the
# sanitizer build: memory errors inside the library are then reported where they happen.
set -euo pipefail
deps=$1
variant=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
case "$variant" in
  "") prefix=$deps/libssh2; flavour=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan)
    prefix=$deps/libssh2-asan
    flavour=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1 -fsanitize=address -fno-omit-frame-pointer") ;;
  *) echo "build-libssh2: unknown variant $variant" >&2; exit 1 ;;
esac
# Our own changes to the library, applied over Debian's; a build made with other patches is redone.
patches=("$here"/libssh2-*.patch)
stamp=$(cat "${patches[@]}" | sha256sum | cut -d' ' -f1)
if [ -n "$variant" ]; then stamp=$(echo "$stamp ${flavour[*]}" | sha256sum | cut -d' ' -f1); fi
if [ -f "$prefix/lib/libssh2.a" ] && grep -q 'LIBSSH2_VERSION "1\.11\.' "$prefix/include/libssh2.h" 2>/dev/null &&
  [ "$(cat "$prefix/patches.sha256" 2>/dev/null)" = "$stamp" ]; then
  exit 0
fi
mkdir -p "$deps"
work=$(mktemp -d "$deps/libssh2-src.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial"
uri=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
[ -n "$uri" ] || uri=$(awk '$1=="deb"{print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
[ -n "$uri" ] || { echo "build-libssh2: no Debian archive found in the apt sources" >&2; exit 1; }
cat > "$work/src.sources" <<X
Types: deb-src
URIs: $uri
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
X
O=(-o "Dir::Etc::sourcelist=$work/src.sources" -o Dir::Etc::sourceparts=/nonexistent -o "Dir::State::Lists=$work/lists" -o Dir::Cache=$work/cache)
mkdir -p "$work/cache/archives/partial"
apt-get "${O[@]}" update -q
(cd "$work" && apt-get "${O[@]}" source -q libssh2)
src=$(ls -d "$work"/libssh2-1.11.* 2>/dev/null | head -n 1)
[ -n "$src" ] || { echo "build-libssh2: the source package is not of the 1.11 series" >&2; exit 1; }
for p in "${patches[@]}"; do patch -d "$src" -p1 --forward --quiet < "$p"; done
cmake -S "$src" -B "$work/build" -G Ninja "${flavour[@]}" -DBUILD_SHARED_LIBS=OFF \
  -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF -DCRYPTO_BACKEND=OpenSSL -DENABLE_ZLIB_COMPRESSION=ON \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib
ninja -C "$work/build" install
grep -q 'LIBSSH2_VERSION "1\.11\.' "$prefix/include/libssh2.h"
echo "$stamp" > "$prefix/patches.sha256"
echo "build-libssh2: $(grep 'define LIBSSH2_VERSION ' "$prefix/include/libssh2.h")"
