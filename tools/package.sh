#!/usr/bin/env bash
# Makes the packages into build/packages: ledbridge-VERSION-windows-x64.zip
# (the Windows programs and a Polish README.txt) and ledbridge_VERSION_amd64.deb
# (the programs in /usr/bin, dependencies from the libraries they link, the
# copyright file and changelog in /usr/share/doc/ledbridge), and checks the
# .deb with lintian, which must report no error.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
out="$repo/build/packages"
mkdir -p "$out"

"$repo/tools/deps.sh" cmake make g++ pkg-config libcurl4-openssl-dev \
  nlohmann-json3-dev libutf8proc-dev xfonts-base pcf2bdf dpkg-dev file lintian

# Debian's hardening flags (stack protector, fortified functions, read-only
# relocations bound at start-up), as a Debian package build would set them.
build="$repo/build/package"
flags() { (cd "$repo" && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"); }
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLEDBRIDGE_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" >/dev/null
cmake --build "$build" -j"$jobs" >/dev/null
(cd "$build" && cpack -B "$out" >/dev/null)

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
deb=$(ls "$out"/ledbridge_*_amd64.deb)
echo "== lintian $(basename "$deb")"
status=0
report=$(lintian --fail-on error "$deb" 2>&1) || status=$?
printf '%s\n' "$report" | sed 's/running with root privileges is not recommended!//' | grep . || true
if [ "$status" -ne 0 ]; then
  echo "lintian finds errors in $(basename "$deb") (status $status)" >&2
  exit 1
fi
