#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for the given
# number of seconds (default 20), from its seeds; the YouTube readers also
# start from the hand-written answers and pages in streamtap/youtube/testdata
# and from the captured samples beside the repository when they are there. A crash
# fails the run and leaves the input that caused it in build/fuzz/. So does
# memory: no input of up to 1 MB may take a target past rss_limit_mb, which a
# parser costing 80 times its input would pass.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-20}
# About 50 MB of libFuzzer and sanitizers and up to 40 MB of allocator churn
# over a 1 MB input stay below it; 80 MB more, and the sanitizers' share of
# it, do not.
rss_limit_mb=128
# Freed memory waits in AddressSanitizer's quarantine (256 MB by default) and
# counts as resident: a smaller one keeps the limit about the parsers.
export ASAN_OPTIONS="quarantine_size_mb=16${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
build="$repo/build/fuzz"
testdata="$repo/streamtap/youtube/testdata"

CC=clang CXX=clang++ cmake -S "$repo" -B "$build" -DLEDBRIDGE_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Where the build looks for the captured samples (LEDBRIDGE_SAMPLES_DIR).
samples=$(cmake -L -N "$build" 2>/dev/null | sed -n 's/^LEDBRIDGE_SAMPLES_DIR:PATH=//p')
if [ ! -d "$samples" ]; then
  echo "== captured YouTube samples not found at '$samples'; fuzzing without them"
fi
cmake --build "$build" -j"$(nproc)" --target text_fuzz display_target_fuzz \
  feed_message_fuzz chat_page_fuzz chat_answer_fuzz stream_page_fuzz ledsim_request_fuzz

for target in text display_target feed_message chat_page chat_answer stream_page ledsim_request; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  inputs=("$corpus" "$repo/fuzz/seeds/$target")
  case "$target" in
    chat_page|chat_answer|stream_page)
      inputs+=("$testdata")
      if [ -d "$samples" ]; then inputs+=("$samples"); fi
      ;;
  esac
  limit=$rss_limit_mb
  # A whole server with its 28 threads, each with the sanitizers' own
  # allocator cache: about 60 MB more at rest, with the same headroom.
  [ "$target" = ledsim_request ] && limit=$((rss_limit_mb + 72))
  log="$build/$target.log"
  echo "== fuzz $target for ${seconds}s"
  if ! (cd "$build" && "$build/bin/${target}_fuzz" -max_total_time="$seconds" \
        -max_len=1048576 -rss_limit_mb="$limit" -print_final_stats=1 "${inputs[@]}" \
        >"$log" 2>&1); then
    tail -n 40 "$log"
    echo "fuzz target $target failed; the input is in $build" >&2
    exit 1
  fi
  grep -E "^#[0-9]+[[:space:]]+DONE|^stat::number_of_executed_units|^stat::peak_rss_mb" "$log" || true
done
