#!/usr/bin/env bash
# Builds everything and runs the whole test suite: a plain build, then the
# same suite under AddressSanitizer and UndefinedBehaviorSanitizer, then each
# fuzz target briefly. Installs the Debian packages it needs.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)

"$repo/tools/deps.sh" cmake make g++ pkg-config libcurl4-openssl-dev \
  nlohmann-json3-dev ca-certificates libgtest-dev libssl-dev openssl \
  iproute2 util-linux mount clang libclang-rt-14-dev \
  libcpp-httplib-dev chromium fonts-dejavu-core fonts-noto-color-emoji

echo "== build and test"
cmake -S "$repo" -B "$repo/build" -DLEDBRIDGE_TESTS=ON >/dev/null
cmake --build "$repo/build" -j"$jobs"
ctest --test-dir "$repo/build" --output-on-failure -j"$jobs" --timeout 300

echo "== build and test under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S "$repo" -B "$repo/build/sanitize" -DLEDBRIDGE_TESTS=ON \
  -DLEDBRIDGE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$repo/build/sanitize" -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$repo/build/sanitize" --output-on-failure -j"$jobs" --timeout 600

if [ -x "$repo/tools/fuzz.sh" ]; then
  echo "== fuzz each target briefly"
  "$repo/tools/fuzz.sh" 20
fi
