#!/usr/bin/env bash
# Makes the packages into build/packages: ledbridge-VERSION-windows-x64.zip
# (the Windows programs, a .cmd each to start one without console input, a
# Polish README.txt and an example rules.txt), and ledbridge_VERSION_amd64.deb
# and ledbridge_VERSION_arm64.deb (the programs in /usr/bin, systemd unit
# templates and the system user they run as, dependencies from the libraries
# they link, the READMEs, the example rules.txt, copyright and changelog in
# /usr/share/doc/ledbridge). The arm64 one is cross-built with Debian's
# cross compiler and arm64 libraries (cmake/aarch64-linux-gnu.cmake). Each
# .deb is checked with lintian, which must report no error.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
out="$repo/build/packages"
mkdir -p "$out"

"$repo/tools/deps.sh" cmake make g++ pkg-config libcurl4-openssl-dev \
  nlohmann-json3-dev libutf8proc-dev xfonts-base pcf2bdf dpkg-dev file lintian \
  g++-aarch64-linux-gnu libcurl4-openssl-dev:arm64 libutf8proc-dev:arm64 libstdc++6:arm64 qemu-user

# One .deb: Debian's hardening flags for its architecture (stack protector,
# fortified functions, read-only relocations bound at start-up), as a Debian
# package build would set them.
make_deb() {
  local arch=$1 build=$2
  shift 2
  flags() {
    (cd "$repo" && DEB_HOST_ARCH=$arch DEB_BUILD_MAINT_OPTIONS=hardening=+all \
      dpkg-buildflags --get "$1" 2>/dev/null)
  }
  cmake -S "$repo" -B "$build" "$@" -DCMAKE_BUILD_TYPE=Release -DLEDBRIDGE_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" >/dev/null
  cmake --build "$build" -j"$jobs" >/dev/null
  (cd "$build" && cpack -B "$out" >/dev/null)
}

rm -f "$out"/ledbridge_*.deb "$out"/ledbridge-*.zip
make_deb amd64 "$repo/build/package"
start=$SECONDS
make_deb arm64 "$repo/build/package-arm64" \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/aarch64-linux-gnu.cmake"
echo "== the arm64 .deb took $((SECONDS - start)) s to build"

# build/windows keeps the tests on if tools/test.sh turned them on: switching
# them off here would have the next test run build them all again. The ZIP
# takes only the programs either way.
windows_tests=()
if grep -qx 'LEDBRIDGE_TESTS:BOOL=ON' "$repo/build/windows/CMakeCache.txt" 2>/dev/null; then
  windows_tests=(--tests)
fi
"$repo/tools/build_windows.sh" "${windows_tests[@]}" >/dev/null
(cd "$repo/build/windows" && cpack -B "$out" >/dev/null)

rm -rf "$out/_CPack_Packages"
ls -l "$out"/*.zip "$out"/*.deb

# Errors fail the run; warnings and notes are shown.
for deb in "$out"/ledbridge_*_amd64.deb "$out"/ledbridge_*_arm64.deb; do
  echo "== lintian $(basename "$deb")"
  status=0
  report=$(lintian --fail-on error "$deb" 2>&1) || status=$?
  printf '%s\n' "$report" | sed 's/running with root privileges is not recommended!//' | grep . || true
  if [ "$status" -ne 0 ]; then
    echo "lintian finds errors in $(basename "$deb") (status $status)" >&2
    exit 1
  fi
done
