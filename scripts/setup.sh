#!/usr/bin/env bash
# Installs everything the build (and, with --test, the tests) need on Debian 12.
# Safe to run again: each step is skipped when its result is already there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deps=${VARNEL_DEPS:-$root/.deps}
want_test=0
[ "${1:-}" = "--test" ] && want_test=1

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }
pkgs() { grep -v '^\s*#' "$1" | grep -v '^\s*$'; }

missing=()
lists=("$root/scripts/packages.txt")
[ $want_test = 1 ] && lists+=("$root/scripts/packages-test.txt")
for l in "${lists[@]}"; do
  while read -r p; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done < <(pkgs "$l")
done
command -v node >/dev/null || missing+=(nodejs npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  as_root apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}"
fi

"$root/scripts/build-libssh2.sh" "$deps"
[ $want_test = 1 ] && "$root/scripts/unpack-ftpd.sh" "$deps"
# The sanitizer build of the tests links its own copy.
[ $want_test = 1 ] && "$root/scripts/build-libssh2.sh" "$deps" asan

if [ -f "$root/desktop/ui/package-lock.json" ] && [ ! -d "$root/desktop/ui/node_modules" ]; then
  (cd "$root/desktop/ui" && npm ci --no-audit --no-fund)
fi

# Servers that the tests start on loopback (npm packages).
# Installed again whenever the lock is newer than what npm last installed.
servers=$root/tests/servers
if [ $want_test = 1 ] && [ -f "$servers/package-lock.json" ] &&
  [ "$servers/package-lock.json" -nt "$servers/node_modules/.package-lock.json" ]; then
  (cd "$servers" && npm ci --no-audit --no-fund)
fi
