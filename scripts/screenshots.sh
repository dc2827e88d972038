#!/bin/sh
# Renews the user manual's nine screenshots: builds the application, drives each scene in the real
# window under Xvfb (the harness's login "alex", made on this machine when missing, whose home
# /home/alex is emptied and seeded; the test harness's sshd on loopback), writes
# 1280 x 820 lossy WebP pictures into desktop/ui/src/manual/img and builds again so they are packed.
# Needs the packages of scripts/packages-test.txt (Xvfb, webkit2gtk-driver, openssh-server, webp).
set -eu
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${BUILD:-build}
DEPS=${VARNEL_DEPS:-$ROOT/.deps}

for tool in cwebp Xvfb WebKitWebDriver sshd; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || {
    echo "screenshots: $tool is missing (install scripts/packages-test.txt)" >&2
    exit 1
  }
done

[ -f "$BUILD/build.ninja" ] ||
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNEL_DEPS="$DEPS"
ninja -C "$BUILD" ${JOBS:+-j "$JOBS"} varnel_app ui_tests

OUT=$ROOT/desktop/ui/src/manual/img
mkdir -p "$OUT"
VARNEL_SCREENSHOT_DIR=$OUT "$BUILD/tests/ui_tests" --gtest_filter='Screenshots.*'

# Packs the new pictures into the program.
ninja -C "$BUILD" ${JOBS:+-j "$JOBS"} varnel_app
ls -l "$OUT"
