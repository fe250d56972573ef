#!/usr/bin/env bash
# Makes the packages into build/packages: ledbridge-VERSION-windows-x64.zip
# (the Windows programs and a Polish README.txt) and ledbridge_VERSION_amd64.deb
# (the programs in /usr/bin, dependencies from the libraries they link).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
out="$repo/build/packages"
mkdir -p "$out"

"$repo/tools/deps.sh" cmake make g++ pkg-config libcurl4-openssl-dev \
  nlohmann-json3-dev libcpp-httplib-dev xfonts-base pcf2bdf dpkg-dev file

build="$repo/build/package"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLEDBRIDGE_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" >/dev/null
(cd "$build" && cpack -B "$out" >/dev/null)

"$repo/tools/build_windows.sh" >/dev/null
(cd "$repo/build/windows" && cpack -B "$out" >/dev/null)

rm -rf "$out/_CPack_Packages"
ls -l "$out"/*.zip "$out"/*.deb
