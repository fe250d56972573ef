#!/usr/bin/env bash
# Builds everything and runs the whole test suite: the Windows programs and
# their unit tests under Wine, a plain build whose end-to-end tests also drive
# the Windows programs under Wine, the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, each fuzz target briefly, and (as root) the
# packages, installed and tried. Installs the Debian packages it needs.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)

"$repo/tools/deps.sh" cmake make g++ pkg-config libcurl4-openssl-dev \
  nlohmann-json3-dev ca-certificates libgtest-dev libssl-dev openssl \
  iproute2 util-linux mount clang libclang-rt-14-dev \
  libcpp-httplib-dev chromium fonts-dejavu-core fonts-noto-color-emoji \
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest wine wine64 \
  dpkg-dev file unzip libutf8proc-dev xfonts-base pcf2bdf lintian

echo "== build for Windows and run the unit tests under Wine"
"$repo/tools/build_windows.sh" --tests
export WINEDEBUG=-all WINEPREFIX="$repo/.cache/wine"
# The first start creates the prefix (once); a wineserver kept running makes
# each later start of a program quick.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wine cmd /c exit
  wineserver -w
fi
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
wine cmd /c exit
ctest --test-dir "$repo/build/windows" --output-on-failure -j"$jobs" --timeout 300

echo "== build and test"
cmake -S "$repo" -B "$repo/build" -DLEDBRIDGE_TESTS=ON \
  -DLEDBRIDGE_WINDOWS_BIN="$repo/build/windows/bin" >/dev/null
cmake --build "$repo/build" -j"$jobs"
ctest --test-dir "$repo/build" --output-on-failure -j"$jobs" --timeout 300 -LE wine

echo "== the end-to-end tests again, against the Windows programs under Wine"
# Wine 8's wineserver now and then aborts on an assertion about socket polls
# (server/sock.c), taking the programs under test with it: a case that fails
# under Wine gets one more run.
ctest --test-dir "$repo/build" --output-on-failure -j"$jobs" --timeout 300 -L wine \
  --repeat until-pass:2

echo "== build and test under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S "$repo" -B "$repo/build/sanitize" -DLEDBRIDGE_TESTS=ON \
  -DLEDBRIDGE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DLEDBRIDGE_WINDOWS_BIN= >/dev/null
cmake --build "$repo/build/sanitize" -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$repo/build/sanitize" --output-on-failure -j"$jobs" --timeout 600

if [ -x "$repo/tools/fuzz.sh" ]; then
  echo "== fuzz each target briefly"
  "$repo/tools/fuzz.sh" 20
fi

if [ "$(id -u)" -eq 0 ]; then
  echo "== packages: build, install the .deb and run the ZIP's programs under Wine"
  "$repo/tools/package.sh"
  "$repo/tools/smoke_packages.sh"
fi
