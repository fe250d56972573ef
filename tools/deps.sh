#!/usr/bin/env bash
# Makes sure the Debian packages named as arguments (NAME, or NAME:ARCH for
# another architecture's) are installed. As root, installs the missing ones
# with apt-get, first adding a foreign architecture to dpkg where one is
# asked for. Otherwise says which are missing and how to install them, and
# lets the caller go on: a developer may have them from elsewhere, and what
# is really missing fails the build or the test that needs it.
set -euo pipefail

native=$(dpkg --print-architecture 2>/dev/null || true)
# One dpkg-query for all: it is slow to start on a busy machine. A package of
# several architectures is listed once for each, qualified by it.
installed=$(dpkg-query -W -f='${binary:Package} ${Status}\n' "$@" 2>/dev/null |
  sed -n "s/^\([^ ]*\) install ok installed\$/\1/p" | sed "s/:$native\$//" || true)
missing=()
for pkg in "$@"; do
  grep -qxF "${pkg%:"$native"}" <<<"$installed" || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

# Foreign architectures that the missing packages need and dpkg lacks.
foreign=()
for pkg in "${missing[@]}"; do
  case "$pkg" in
    *:*)
      arch=${pkg##*:}
      if [ "$arch" != "$native" ] && ! dpkg --print-foreign-architectures | grep -qxF "$arch" &&
          [[ " ${foreign[*]} " != *" $arch "* ]]; then
        foreign+=("$arch")
      fi
      ;;
  esac
done

if ! command -v apt-get >/dev/null 2>&1; then
  echo "Brakuje pakietów: ${missing[*]}. To nie jest Debian: zainstaluj ich odpowiedniki (README)." >&2
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "Brakuje pakietów: ${missing[*]}" >&2
  for arch in "${foreign[@]}"; do
    echo "Dodaj architekturę: sudo dpkg --add-architecture $arch && sudo apt-get update" >&2
  done
  echo "Zainstaluj je: sudo apt-get install ${missing[*]}" >&2
  exit 0
fi
for arch in "${foreign[@]}"; do
  echo "Dodaję architekturę $arch do dpkg" >&2
  dpkg --add-architecture "$arch"
done
echo "Instaluję pakiety: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 update -qq >&2
apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >&2
