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
cases='FeedtapStartupTest.UnreadableFilesEndWithOneErrorLine:FeedtapStartupTest.HelpShowsTheUsageAndTouchesNoFile:FeedtapPollerTest.ChangedTextIsSentOnceAndRecorded'
live='StreamtapSandboxTest.RelaysCommandsInOrderUntilTheChatEnds:StreamtapTest.HelpShowsTheUsageAndTouchesNoFile'

if dpkg-query -W ledbridge >/dev/null 2>&1; then
  echo "ledbridge is already installed here; the .deb is not tried" >&2
else
  trap 'apt-get remove -y -qq ledbridge >/dev/null 2>&1 || true' EXIT
  apt-get install -y -qq -o DPkg::Lock::Timeout=600 "$deb" >/dev/null
  echo "== installed $(basename "$deb"): $(dpkg-query -W -f='${Depends}' ledbridge)"
  LEDBRIDGE_FEEDTAP=/usr/bin/feedtap "$bin/feedtap_tests" --gtest_brief=1 --gtest_filter="$cases"
  LEDBRIDGE_STREAMTAP=/usr/bin/streamtap "$bin/streamtap_tests" --gtest_brief=1 --gtest_filter="$live"
  for doc in man/man1/streamtap.1.gz man/man1/feedtap.1.gz man/man1/ledsim.1.gz \
      doc/ledbridge/README.md.gz; do
    [ -s "/usr/share/$doc" ] || { echo "the .deb installed no /usr/share/$doc" >&2; exit 1; }
  done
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

# ledsim.exe from the ZIP: it takes a display request under Wine and says so.
log="$unpacked/ledsim.log"
(cd "$unpacked" && exec wine ./ledsim.exe --listen 127.0.0.1:0 >"$log" 2>&1) &
ledsim_pid=$!
trap 'kill "$ledsim_pid" 2>/dev/null || true; rm -rf "$(dirname "$unpacked")"' EXIT
authority=""
for _ in $(seq 100); do
  authority=$(sed -n 's/.* pod \(127\.0\.0\.1:[0-9]*\) .*/\1/p' "$log" | head -n 1)
  [ -n "$authority" ] && break
  sleep 0.1
done
[ -n "$authority" ] || { echo "ledsim.exe did not start: $(cat "$log")" >&2; exit 1; }
exec 3<>"/dev/tcp/${authority%:*}/${authority#*:}"
printf 'GET //&MSG=Za%%C5%%BC%%C3%%B3%%C5%%82%%C4%%87%%201%%2B1/& HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n' \
  "$authority" >&3
status=$(head -n 1 <&3 | tr -d '\r')
exec 3<&-
for _ in $(seq 50); do grep -q "Odebrano: Zażółć 1+1" "$log" && break; sleep 0.1; done
if [ "$status" != "HTTP/1.1 200 OK" ] || ! grep -q "Odebrano: Zażółć 1+1" "$log"; then
  echo "ledsim.exe under Wine: answer '$status', console: $(cat "$log")" >&2
  exit 1
fi
echo "== ledsim.exe under Wine took a display request: $status"
