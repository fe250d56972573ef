#!/usr/bin/env bash
# Builds the programs (installing what they need) and starts the one named,
# in the current working directory, where it keeps its files.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
program=${1:-}
case "$program" in
  streamtap|feedtap|ledsim) ;;
  *) echo "Użycie: $0 streamtap|feedtap|ledsim [opcje ledsim]" >&2; exit 2 ;;
esac
shift

"$repo/tools/deps.sh" cmake make g++ pkg-config libcurl4-openssl-dev \
  nlohmann-json3-dev ca-certificates libcpp-httplib-dev xfonts-base pcf2bdf
cmake -S "$repo" -B "$repo/build" >/dev/null
cmake --build "$repo/build" -j"$(nproc)" --target "$program" >/dev/null
exec "$repo/build/bin/$program" "$@"
