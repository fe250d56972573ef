#!/usr/bin/env bash
# Compiles every shipped source for Windows with MinGW-w64 (syntax and types
# only: the Windows libcurl is not linked), so that code built on Linux keeps
# building for the operators who run Windows.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$repo/tools/deps.sh" g++-mingw-w64-x86-64-posix libcurl4-openssl-dev nlohmann-json3-dev

# Only the library headers: the Linux system headers must not mix in.
headers=$(mktemp -d)
trap 'rm -rf "$headers"' EXIT
ln -s /usr/include/x86_64-linux-gnu/curl "$headers/curl"
ln -s /usr/include/nlohmann "$headers/nlohmann"

cd "$repo"
status=0
for source in $(git ls-files 'shared/*.cc' 'streamtap/*.cc' 'feedtap/*.cc' |
                grep -v -e '_test\.cc$' -e 'platform_posix\.cc$'); do
  x86_64-w64-mingw32-g++-posix -std=c++17 -fsyntax-only -Wall -Wextra -Werror \
    -I"$repo" -I"$headers" "$source" || status=1
done
[ $status -eq 0 ] && echo "Windows: every shipped source compiles"
exit $status
