#!/usr/bin/env bash
# Builds every program (and, with --tests, the portable unit tests) for 64-bit
# Windows with MinGW-w64 into build/windows/bin. The Windows libraries are
# built once into .cache/windows-deps and reused: static libcurl from Debian's
# curl source (Schannel, HTTP and HTTPS only), static utf8proc from Debian's
# utf8proc source, GoogleTest from /usr/src/googletest and nlohmann/json's
# headers. Sources are fetched through a private apt configuration; the
# machine's own is left as it is.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tests=OFF
[ "${1:-}" = "--tests" ] && tests=ON
jobs=$(nproc)
cache="$repo/.cache/windows-deps"
prefix="$cache/prefix"
toolchain="$repo/cmake/mingw-w64-x86_64.cmake"

"$repo/tools/deps.sh" cmake make g++-mingw-w64-x86-64-posix libz-mingw-w64-dev \
  nlohmann-json3-dev googletest dpkg-dev ca-certificates xfonts-base pcf2bdf

# What the cached build came from; a change rebuilds it.
stamp_text="deps 4 (curl, utf8proc, googletest, nlohmann)
$(dpkg-query -W -f='${Package} ${Version}\n' g++-mingw-w64-x86-64-posix \
    libz-mingw-w64-dev googletest nlohmann-json3-dev)
$(sha256sum "$toolchain" | cut -d' ' -f1)"

# Fetches and unpacks Debian source packages into $cache/src.
fetch_sources() {
  local apt="$cache/apt"
  rm -rf "$apt"
  mkdir -p "$apt/sources.list.d" "$apt/lists/partial" "$apt/cache/archives/partial" "$cache/src"
  # Source twins of the machine's binary package sources.
  : >"$apt/sources.list"
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list >"$apt/sources.list"
  fi
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sed 's/^Types:.*/Types: deb-src/' "$f" >"$apt/sources.list.d/$(basename "$f")"
  done
  for f in /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && sed -n 's/^deb \(.*\)/deb-src \1/p' "$f" >"$apt/sources.list.d/$(basename "$f")"
  done
  local options=(-o "Dir::Etc::SourceList=$apt/sources.list"
                 -o "Dir::Etc::SourceParts=$apt/sources.list.d"
                 -o "Dir::State::Lists=$apt/lists"
                 -o "Dir::Cache=$apt/cache"
                 -o "APT::Sandbox::User=$(id -un)" -qq)
  apt-get "${options[@]}" update
  (cd "$cache/src" && apt-get "${options[@]}" source "$@" >/dev/null)
  rm -rf "$apt"
}

build_deps() {
  echo "== Windows libraries (once): libcurl, utf8proc, GoogleTest, nlohmann/json" >&2
  rm -rf "$cache/src"
  fetch_sources curl utf8proc
  local curl_src
  curl_src=$(find "$cache/src" -mindepth 1 -maxdepth 1 -type d -name 'curl-*' | head -n1)
  [ -n "$curl_src" ] || { echo "no curl source unpacked" >&2; exit 1; }
  rm -rf "$prefix" "$cache/build"
  cmake -S "$curl_src" -B "$cache/build/curl" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DHTTP_ONLY=ON \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBPSL=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DCURL_USE_GSSAPI=OFF \
    -DENABLE_UNIX_SOCKETS=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none >"$cache/curl-configure.log"
  grep -E "Protocols:|SSL backends:" "$cache/curl-configure.log" >&2 || true
  cmake --build "$cache/build/curl" -j"$jobs" >/dev/null
  cmake --install "$cache/build/curl" >/dev/null

  local utf8proc_src
  utf8proc_src=$(find "$cache/src" -mindepth 1 -maxdepth 1 -type d -name 'utf8proc-*' | head -n1)
  [ -n "$utf8proc_src" ] || { echo "no utf8proc source unpacked" >&2; exit 1; }
  cmake -S "$utf8proc_src" -B "$cache/build/utf8proc" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DUTF8PROC_ENABLE_TESTING=OFF -DUTF8PROC_INSTALL=ON >/dev/null
  cmake --build "$cache/build/utf8proc" -j"$jobs" >/dev/null
  cmake --install "$cache/build/utf8proc" >/dev/null

  cmake -S /usr/src/googletest -B "$cache/build/googletest" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=OFF \
    -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$cache/build/googletest" -j"$jobs" >/dev/null
  cmake --install "$cache/build/googletest" >/dev/null

  # Only these headers and their CMake files: the Linux system headers must
  # not mix into the Windows build.
  mkdir -p "$prefix/include" "$prefix/share/cmake"
  cp -r /usr/include/nlohmann "$prefix/include/"
  cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"

  rm -rf "$cache/build" "$cache/src"
  printf '%s\n' "$stamp_text" >"$cache/stamp"
}

if [ ! -f "$cache/stamp" ] || [ "$(cat "$cache/stamp")" != "$stamp_text" ]; then
  build_deps
fi

build="$repo/build/windows"
cmake -S "$repo" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DLEDBRIDGE_TESTS=$tests >/dev/null
cmake --build "$build" -j"$jobs"

# Each program must start on a bare Windows: only system DLLs may be imported.
status=0
for exe in "$build"/bin/*.exe; do
  for dll in $(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p'); do
    case "${dll,,}" in
      kernel32.dll|user32.dll|advapi32.dll|bcrypt.dll|crypt32.dll|ws2_32.dll|msvcrt.dll|secur32.dll|iphlpapi.dll|shell32.dll|ole32.dll|normaliz.dll|wldap32.dll) ;;
      *) echo "$exe imports $dll, which Windows does not ship" >&2; status=1 ;;
    esac
  done
done
exit $status
