#!/usr/bin/env bash
# Makes sure the Debian packages named as arguments are installed: installs the
# missing ones with apt-get when run as root, otherwise says which to install.
set -euo pipefail

# One dpkg-query for all: it is slow to start on a busy machine.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "$@" 2>/dev/null || true)
missing=()
for pkg in "$@"; do
  if ! grep -qx "$pkg install ok installed" <<<"$installed"; then
    missing+=("$pkg")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if ! command -v apt-get >/dev/null 2>&1; then
  echo "Brakuje pakietów: ${missing[*]}. To nie jest Debian: zainstaluj ich odpowiedniki i zbuduj ręcznie (README)." >&2
  exit 1
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "Brakuje pakietów: ${missing[*]}" >&2
  echo "Zainstaluj je: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "Instaluję pakiety: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >&2
apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
