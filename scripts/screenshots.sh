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
# The pictures show the server by a name a reader would use, on the standard port: the run gets a
# network of its own (only loopback, so port 22 is free) and, in a mount of its own, a hosts file
# that gives that name to loopback. The machine's own network and hosts file stay as they are.
SHOT_HOST=www.example.com
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1; then
  HOSTS=$(mktemp)
  trap 'rm -f "$HOSTS"' EXIT
  { cat /etc/hosts; echo "127.0.0.1 $SHOT_HOST"; } >"$HOSTS"
  VARNEL_SCREENSHOT_DIR=$OUT VARNEL_SCREENSHOT_HOST=$SHOT_HOST unshare --mount --net --propagation private sh -c \
    'ip link set lo up && mount --bind "$1" /etc/hosts && exec "$2" --gtest_filter="Screenshots.*"' \
    sh "$HOSTS" "$BUILD/tests/ui_tests"
else
  echo "screenshots: not root or no unshare: the pictures show the server as 127.0.0.1" >&2
  VARNEL_SCREENSHOT_DIR=$OUT "$BUILD/tests/ui_tests" --gtest_filter='Screenshots.*'
fi

# Packs the new pictures into the program.
ninja -C "$BUILD" ${JOBS:+-j "$JOBS"} varnel_app
ls -l "$OUT"
