#!/usr/bin/env bash
# Builds the normal and the sanitizer configuration and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
"$root/scripts/setup.sh" --test

build() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir"
}
# Line tables only (-g1): enough for sanitizer stack traces, and much cheaper to compile.
build build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1"
build build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DVARNEL_SANITIZE=ON

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Leaks inside the desktop's system libraries (fonts, the script engine) are theirs, not ours.
export LSAN_OPTIONS=suppressions=$root/tests/lsan.supp
status=0
# Most tests wait on their servers rather than the processor, so run more than one per core.
# A test that fails is run once more: the window and timing tests can lose a race on a loaded machine.
# The retry hides a flaky test, so every test that failed and then passed is named at the end.
retried=()
run_tests() {
  local out rc=0
  out=$(mktemp)
  ctest --test-dir "$1" -j "$((jobs * 2))" --output-on-failure --repeat until-pass:2 2>&1 | tee "$out" || rc=1
  mapfile -t -O "${#retried[@]}" retried < <(passed_on_retry "$1" "$out")
  rm -f "$out"
  return $rc
}
# ctest prints one line per attempt: "Test #N: NAME ...   Passed" or "...***Failed" (or Timeout).
passed_on_retry() { # build dir, ctest output
  awk -v dir="$1" '
    /Test +#[0-9]+: / {
      rest = $0; sub(/.*Test +#[0-9]+: /, "", rest); split(rest, f, " "); name = f[1]
      if (rest ~ /\*\*\*/) failed[name] = 1; else if (rest ~ / Passed +[0-9.]+ sec/) passed[name] = 1
    }
    END { for (n in failed) if (n in passed) print dir ": " n }' "$2" | sort
}
echo "== tests"
run_tests build-test || status=1
echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
run_tests build-asan || status=1
if [ "${#retried[@]}" -gt 0 ]; then
  echo "== passed only on a retry (flaky):"
  printf '  %s\n' "${retried[@]}"
fi
if [ -f desktop/ui/package.json ]; then
  echo "== front-end tests"
  (cd desktop/ui && npm test --silent) || status=1
fi
exit $status
