#!/usr/bin/env bash
# Builds and tests. With no argument, everything, in this order: the Linux
# suite, the Windows programs (their unit tests and every end-to-end test
# again under Wine), the suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, each fuzz target briefly, and (as root) the
# packages, made and tried. Each stage installs the Debian packages it needs
# (tools/deps.sh: as root; otherwise it says which are missing).
#
# One stage alone: tools/test.sh STAGE, where STAGE is
#   quick     the Linux suite without the soak, Wine, sandbox and browser
#             cases (ctest labels): the loop while changing code; needs only
#             the compiler, the libraries and GoogleTest
#   linux     the whole Linux suite
#   windows   the Windows build, its unit tests and the end-to-end tests
#             under Wine
#   sanitize  the Linux suite under the sanitizers (build/sanitize)
#   fuzz      each fuzz target briefly
#   packages  the ZIP and the amd64 and arm64 .deb files, made and tried
#             (root only; the arm64 programs under qemu-user)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
stage=${1:-all}
case "$stage" in
  all|quick|linux|windows|sanitize|fuzz|packages) ;;
  *) echo "Usage: $0 [quick|linux|windows|sanitize|fuzz|packages]" >&2; exit 2 ;;
esac

# The packages the stages need, in groups; each stage names the groups it needs.
# The programs: a compiler, the libraries, ledsim's font.
build_packages=(cmake make g++ pkg-config libcurl4-openssl-dev nlohmann-json3-dev
  libutf8proc-dev ca-certificates xfonts-base pcf2bdf)
# The test build: GoogleTest, OpenSSL for the fakes' TLS.
test_packages=(libgtest-dev libssl-dev openssl)
# The cases quick leaves out: network namespaces, headless Chromium.
sandbox_packages=(iproute2 util-linux mount)
browser_packages=(chromium fonts-dejavu-core fonts-noto-color-emoji)
# The Windows build and Wine.
windows_packages=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest wine wine64)
fuzz_packages=(clang libclang-rt-14-dev)
# The .deb and ZIP, lintian, the arm64 cross build and qemu-user, the units'
# check.
package_packages=(dpkg-dev file unzip lintian adduser systemd g++-aarch64-linux-gnu
  libcurl4-openssl-dev:arm64 libutf8proc-dev:arm64 libstdc++6:arm64 qemu-user)

deps() { "$repo/tools/deps.sh" "$@"; }

# build/ is configured the same way by every stage, so that none of them
# makes another rebuild.
build_linux() {
  cmake -S "$repo" -B "$repo/build" -DLEDBRIDGE_TESTS=ON \
    -DLEDBRIDGE_WINDOWS_BIN="$repo/build/windows/bin" >/dev/null
  cmake --build "$repo/build" -j"$jobs"
}

# Wine's first start creates the prefix (once); a wineserver kept running
# makes each later start of a program quick. It lives for one stage only:
# stop_wine ends it and every Wine process of the run, so that no later stage
# runs beside it.
wine_started=0
start_wine() {
  [ "$wine_started" -eq 0 ] || return 0
  wine_started=1
  export WINEDEBUG=-all WINEPREFIX="$repo/.cache/wine"
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wine cmd /c exit
    wineserver -w
  fi
  wineserver -p
  trap stop_wine EXIT
  wine cmd /c exit
}

# Wine's processes of this run: its server and every program it started
# (services, the test .exe files), found by the prefix they were started in.
wine_pids() {
  local prefix="$repo/.cache/wine" pid
  for pid in $(pgrep -f 'wineserver|\.exe' 2>/dev/null || true); do
    # A process may end between pgrep and the read: the shell's own message
    # about the gone file is no news.
    if { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$prefix"; then
      echo "$pid"
    fi
  done
}

stop_wine() {
  [ "$wine_started" -eq 1 ] || return 0
  wine_started=0
  wineserver -k 2>/dev/null || true
  # -k asks; what is still there after a grace period is killed.
  for _ in $(seq 50); do
    [ -z "$(wine_pids)" ] && break
    sleep 0.2
  done
  local left
  left=$(wine_pids)
  [ -z "$left" ] || kill -9 $left 2>/dev/null || true
  trap - EXIT
}

# A stage after the Windows one must not share the machine with Wine.
check_no_wine() {
  local left
  left=$(wine_pids)
  if [ -n "$left" ]; then
    echo "Wine processes still alive before the $1 stage:" >&2
    ps -o pid,pcpu,cputime,args -p $(echo $left | tr ' ' ',') >&2 || true
    return 1
  fi
}

quick() {
  echo "== build and test: the Linux suite without soak, Wine, sandbox and browser cases"
  deps "${build_packages[@]}" "${test_packages[@]}"
  build_linux
  # These cases mostly wait (real polls, time-outs on loopback), not compute:
  # four at a time a core keep it busy.
  ctest --test-dir "$repo/build" --output-on-failure -j"$((jobs * 4))" --timeout 300 \
    -LE 'soak|wine|sandbox|browser'
}

linux() {
  echo "== build and test: the Linux suite"
  deps "${build_packages[@]}" "${test_packages[@]}" "${sandbox_packages[@]}" \
    "${browser_packages[@]}"
  build_linux
  ctest --test-dir "$repo/build" --output-on-failure -j"$jobs" --timeout 300 -LE wine
}

windows() {
  echo "== build for Windows and run the unit tests under Wine"
  deps "${build_packages[@]}" "${test_packages[@]}" "${sandbox_packages[@]}" "${windows_packages[@]}"
  "$repo/tools/build_windows.sh" --tests
  start_wine
  ctest --test-dir "$repo/build/windows" --output-on-failure -j"$jobs" --timeout 300

  echo "== the end-to-end tests again, against the Windows programs under Wine"
  build_linux
  # Wine 8's wineserver now and then aborts on an assertion about socket polls
  # (server/sock.c), taking the programs under test with it: a case that fails
  # under Wine gets one more run.
  ctest --test-dir "$repo/build" --output-on-failure -j"$jobs" --timeout 300 -L wine \
    --repeat until-pass:2
  stop_wine
}

sanitize() {
  echo "== build and test under AddressSanitizer and UndefinedBehaviorSanitizer"
  deps "${build_packages[@]}" "${test_packages[@]}" "${sandbox_packages[@]}" \
    "${browser_packages[@]}"
  cmake -S "$repo" -B "$repo/build/sanitize" -DLEDBRIDGE_TESTS=ON \
    -DLEDBRIDGE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DLEDBRIDGE_WINDOWS_BIN= >/dev/null
  cmake --build "$repo/build/sanitize" -j"$jobs"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$repo/build/sanitize" --output-on-failure -j"$jobs" --timeout 600
}

fuzz() {
  echo "== fuzz each target briefly"
  deps "${build_packages[@]}" "${fuzz_packages[@]}"
  "$repo/tools/fuzz.sh" 20
}

packages() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "The packages are installed and tried as root only." >&2
    return 1
  fi
  echo "== packages: build (amd64, arm64, Windows), check with lintian, install the .deb, run"
  echo "   its units' commands, the arm64 programs under qemu-user and the ZIP's under Wine"
  deps "${build_packages[@]}" "${test_packages[@]}" "${sandbox_packages[@]}" \
    "${windows_packages[@]}" "${package_packages[@]}"
  # The smoke test drives the packaged programs with the test binaries.
  build_linux
  "$repo/tools/package.sh"
  start_wine
  "$repo/tools/smoke_packages.sh"
  stop_wine
}

# One line a stage at the end of a full run, so that a slow one shows.
timings=()
timed() {
  local stage=$1 start=$SECONDS
  [ "$stage" = linux ] || [ "$stage" = windows ] || check_no_wine "$stage"
  "$stage"
  timings+=("$(printf '%-9s %4d s' "$stage" $((SECONDS - start)))")
}

case "$stage" in
  all)
    timed linux
    timed windows
    timed sanitize
    timed fuzz
    if [ "$(id -u)" -eq 0 ]; then
      timed packages
      check_no_wine "end of the run"
    fi
    echo "== time a stage"
    printf '%s\n' "${timings[@]}"
    ;;
  *) "$stage" ;;
esac
