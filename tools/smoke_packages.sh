#!/usr/bin/env bash
# Checks the packages that tools/package.sh made, as an operator would get
# them: installs the .deb with apt-get (then removes it again) and runs the
# installed programs through their end-to-end dialogue and polling cases;
# unzips the ZIP and runs its .exe files the same way under Wine. Needs root
# and the test build (build/, configured by tools/test.sh).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out="$repo/build/packages"
bin="$repo/build/bin"
deb=$(ls "$out"/ledbridge_*_amd64.deb)
zip=$(ls "$out"/ledbridge-*-windows-x64.zip)
cases='FeedtapStartupTest.UnreadableFilesEndWithOneErrorLine:FeedtapPollerTest.ChangedTextIsSentOnceAndRecorded'
live='StreamtapLiveTest.RelaysCommandsInOrderUntilTheChatEnds'

if dpkg-query -W ledbridge >/dev/null 2>&1; then
  echo "ledbridge is already installed here; the .deb is not tried" >&2
else
  trap 'apt-get remove -y -qq ledbridge >/dev/null 2>&1 || true' EXIT
  apt-get install -y -qq -o DPkg::Lock::Timeout=600 "$deb" >/dev/null
  echo "== installed $(basename "$deb"): $(dpkg-query -W -f='${Depends}' ledbridge)"
  LEDBRIDGE_FEEDTAP=/usr/bin/feedtap "$bin/feedtap_tests" --gtest_brief=1 --gtest_filter="$cases"
  LEDBRIDGE_STREAMTAP=/usr/bin/streamtap "$bin/streamtap_tests" --gtest_brief=1 --gtest_filter="$live"
  apt-get remove -y -qq ledbridge >/dev/null
  trap - EXIT
fi

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
unzip -q "$zip" -d "$unpacked"
unpacked="$unpacked/$(basename "$zip" .zip)"
echo "== unzipped $(basename "$zip"): $(cd "$unpacked" && ls | tr '\n' ' ')"
LEDBRIDGE_FEEDTAP="$unpacked/feedtap.exe" "$bin/feedtap_wine_tests" --gtest_brief=1 --gtest_filter="$cases"
LEDBRIDGE_STREAMTAP="$unpacked/streamtap.exe" "$bin/streamtap_wine_tests" --gtest_brief=1 --gtest_filter="$live"
