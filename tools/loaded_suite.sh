#!/usr/bin/env bash
# Runs the Linux suite (soaks and Wine aside) twice in a row, then the same
# under AddressSanitizer and UndefinedBehaviorSanitizer, while four busy loops
# load the machine: a test that passes only on an idle machine fails here.
#
#   tools/loaded_suite.sh [plain] [sanitize]    (both when none is named)
#
# Builds first, in the folders tools/test.sh uses (BUILD_DIR and SANITIZE_DIR
# name others; SKIP_BUILD=1 takes them as they are). Exits non-zero when any
# run fails.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$repo/build}
sanitize=${SANITIZE_DIR:-$repo/build/sanitize}
jobs=$(nproc)
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(plain sanitize)

dirs=()
for stage in "${stages[@]}"; do
  case $stage in
    plain)
      dirs+=("$build")
      if [ "${SKIP_BUILD:-0}" != 1 ]; then
        cmake -S "$repo" -B "$build" -DLEDBRIDGE_TESTS=ON >/dev/null
        cmake --build "$build" -j"$jobs"
      fi
      ;;
    sanitize)
      dirs+=("$sanitize")
      if [ "${SKIP_BUILD:-0}" != 1 ]; then
        cmake -S "$repo" -B "$sanitize" -DLEDBRIDGE_TESTS=ON -DLEDBRIDGE_SANITIZE=ON \
          -DCMAKE_BUILD_TYPE=Debug -DLEDBRIDGE_WINDOWS_BIN= >/dev/null
        cmake --build "$sanitize" -j"$jobs"
      fi
      ;;
    *)
      echo "usage: $0 [plain] [sanitize]" >&2
      exit 2
      ;;
  esac
done

loops=()
stop_loops() {
  for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap stop_loops EXIT
trap 'exit 130' INT TERM
for _ in 1 2 3 4; do
  (while :; do :; done) &
  loops+=("$!")
done

failed=0
for dir in "${dirs[@]}"; do
  for round in 1 2; do
    echo "== $dir: round $round of 2, with four busy loops"
    if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600 -LE 'soak|wine'; then
      failed=1
    fi
  done
done
exit "$failed"
