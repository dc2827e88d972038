#!/usr/bin/env bash
# Builds the normal and the sanitizer configuration and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
"$root/scripts/setup.sh" --test

build() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  ninja -C "$dir"
}
build build
build build-asan -DVARNEL_SANITIZE=ON -DVARNEL_BUILD_APP=OFF

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
echo "== tests"
ctest --test-dir build -j "$jobs" --output-on-failure || status=1
echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ctest --test-dir build-asan -j "$jobs" --output-on-failure || status=1
if [ -f desktop/ui/package.json ]; then
  echo "== front-end tests"
  (cd desktop/ui && npm test --silent) || status=1
fi
exit $status
