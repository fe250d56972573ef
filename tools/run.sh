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
  nlohmann-json3-dev ca-certificates libutf8proc-dev xfonts-base pcf2bdf
if [ ! -x "$repo/build/bin/$program" ]; then
  echo "Pierwsze uruchomienie: buduję $program, to potrwa kilka minut..." >&2
fi
cmake -S "$repo" -B "$repo/build" >/dev/null
# The build's progress goes to the error stream, and only while there is
# something to build: an up-to-date build says nothing before the program.
cmake --build "$repo/build" -j"$(nproc)" --target "$program" \
  | { grep --line-buffered -v -e 'Built target' -e 'Consolidate compiler generated dependencies' || true; } >&2
exec "$repo/build/bin/$program" "$@"
