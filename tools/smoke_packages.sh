#!/usr/bin/env bash
# Checks the packages that tools/package.sh made, as an operator would get
# them. Needs root and the test build (build/, configured by tools/test.sh).
# - The amd64 .deb: installed with apt-get (then purged): its files, its
#   system user, its units (systemd-analyze verify), the installed programs
#   through their end-to-end cases, and each unit's command line started by
#   hand as the unit would start it (its user, its folder, no input), since
#   no systemd runs here: feedtap sends a local feed's text to ledsim,
#   streamtap starts with its stored channel and the example rules.txt.
# - The arm64 .deb: unpacked, its programs run under qemu-user: --help, the
#   end-to-end cases of both, and the start of each with stored values,
#   feedtap's text reaching the amd64 ledsim over loopback.
# - The ZIP: unzipped, its .exe files under Wine through the same cases, each
#   .cmd started with no console input, and ledsim.exe taking a request.
# streamtap never reaches YouTube here: it runs in a network namespace of
# its own (the end-to-end cases: with a fake YouTube in it; the start-up
# checks: with no network at all).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out="$repo/build/packages"
bin="$repo/build/bin"
deb=$(ls "$out"/ledbridge_*_amd64.deb)
deb_arm64=$(ls "$out"/ledbridge_*_arm64.deb)
zip=$(ls "$out"/ledbridge-*-windows-x64.zip)
cases='FeedtapStartupTest.UnreadableFilesEndWithOneErrorLine:FeedtapStartupTest.HelpShowsTheUsageAndTouchesNoFile:FeedtapPollerTest.ChangedTextIsSentOnceAndRecorded'
live='StreamtapSandboxTest.RelaysCommandsInOrderUntilTheChatEnds:StreamtapTest.HelpShowsTheUsageAndTouchesNoFile'

work=$(mktemp -d "$out/smoke.XXXXXX")
chmod 755 "$work"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "$1" >&2
  shift
  local log
  for log in "$@"; do echo "--- $log:" >&2; cat "$log" >&2 || true; done
  exit 1
}

# Waits up to 30 s for a line of `file` holding `text`.
wait_for() {
  local file=$1 text=$2
  for _ in $(seq 300); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Starts a command in the background in a process group of its own, so that
# it ends with everything it started; its pid (the group's) is in $started.
# Its input is the caller's (a background command's would be /dev/null).
start() {
  setsid "$@" <&0 &
  started=$!
  pids+=("$started")
}
stop() {
  kill -- "-$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# The amd64 ledsim of the test build on loopback; sets $ledsim (host:port),
# $ledsim_log and $ledsim_pid.
start_ledsim() {
  ledsim_log="$work/ledsim-$1.log"
  start "$bin/ledsim" --listen 127.0.0.1:0 >"$ledsim_log" 2>&1
  ledsim_pid=$started
  wait_for "$ledsim_log" " pod 127.0.0.1:" || fail "ledsim did not start" "$ledsim_log"
  ledsim=$(sed -n 's/.* pod \(127\.0\.0\.1:[0-9]*\) .*/\1/p' "$ledsim_log" | head -n 1)
}

# feedtap in `dir` ($@: the command that starts it there) set up once with
# typed answers, then started again with no input: it takes the stored
# address and feed and sends the feed's new text to ledsim. The feed is a
# local file in the folder.
feedtap_set_up_then_unattended() {
  local dir=$1 as=$2
  shift 2
  printf '{"message": "Pierwszy tekst %s"}\n' "$as" >"$dir/text.json"
  local log="$work/feedtap-$as-typed.log"
  start "$@" <<<"$ledsim"$'\n'"text.json" >"$log" 2>&1
  wait_for "$ledsim_log" "Odebrano: Pierwszy tekst $as" ||
    fail "feedtap ($as) with typed answers sent nothing to ledsim" "$log" "$ledsim_log"
  stop "$started"
  printf '{"message": "Zażółć bez konsoli %s"}\n' "$as" >"$dir/text.json"
  log="$work/feedtap-$as-unattended.log"
  start "$@" </dev/null >"$log" 2>&1
  wait_for "$ledsim_log" "Odebrano: Zażółć bez konsoli $as" ||
    fail "feedtap ($as) with no input did not take its stored values" "$log" "$ledsim_log"
  stop "$started"
  # Each prompt answered at the end of input ends its own line.
  grep -q $'^Wpisz URL do pliku text.json .*: *\r\\?$' "$log" ||
    fail "feedtap ($as): the prompt answered by the stored feed does not end its line" "$log"
  echo "== feedtap ($as): set up once, then started with no input, sent the feed's text to ledsim"
}

# streamtap in `dir` ($@: the command that starts it there) with a stored
# channel and the example rules.txt, no input, no network: it takes the
# stored values and the rules, and starts following the channel.
streamtap_unattended() {
  local dir=$1 as=$2 rules_example="$work/rules-$2.txt"
  cp "$3" "$rules_example"
  shift 3
  printf '@kanal\n127.0.0.1:9\n' >"$dir/config.txt"
  cp "$rules_example" "$dir/rules.txt"
  local log="$work/streamtap-$as.log"
  start unshare --net "$@" </dev/null >"$log" 2>&1
  wait_for "$log" "Zasady: piszą: wszyscy;" ||
    fail "streamtap ($as) did not start with its stored values and the example rules.txt" "$log"
  stop "$started"
  grep -q '^Śledzę kanał @kanal' "$log" ||
    fail "streamtap ($as) does not follow its stored channel" "$log"
  # Every setting of the example, uncommented, is a valid rule.
  sed 's/^# \([a-z_]* = \)/\1/' "$rules_example" >"$dir/rules.txt"
  log="$work/streamtap-$as-rules.log"
  start unshare --net "$@" </dev/null >"$log" 2>&1
  wait_for "$log" "Zasady: piszą: członkowie, moderatorzy i właściciel oraz każdy z Super Chatem; odstęp dla widza: 60 s; zakazane słowa: 3; zablokowani widzowie: 2; limit długości: 80 znaków; czas na ledomacie: 8 s; kolejka: do 10 tekstów" ||
    fail "streamtap ($as) does not take the example rules.txt uncommented" "$log"
  stop "$started"
  rm -f "$dir/config.txt" "$dir/rules.txt"
  echo "== streamtap ($as): started with no input on its stored channel, the example rules.txt read"
}

# A unit's setting from the installed template, for instance `instance`.
unit_value() {
  sed -n "s/^$2=//p" "/lib/systemd/system/$1@.service" | sed "s/%i/$3/g" | tail -n 1
}

# Runs a unit's command line as systemd would: its user, its folder, its
# umask, no new privileges, no input, a bare environment.
unit_command() {
  local unit=$1 instance=$2 user home dir umask_value
  user=$(unit_value "$unit" User "$instance")
  home=$(getent passwd "$user" | cut -d: -f6)
  dir=$(unit_value "$unit" WorkingDirectory "$instance")
  umask_value=$(unit_value "$unit" UMask "$instance")
  [ "$(unit_value "$unit" StandardInput "$instance")" = null ] || fail "$unit@.service reads input"
  read -ra exec_start <<<"$(unit_value "$unit" ExecStart "$instance")"
  unit_run=(env -C "$dir" sh -c "umask $umask_value && exec \"\$@\"" sh
    setpriv --reuid="$user" --regid="$user" --init-groups --no-new-privs --
    env -i PATH=/usr/bin:/bin HOME="$home" USER="$user" LOGNAME="$user" "${exec_start[@]}")
}

try_deb() {
  apt-get install -y -qq -o DPkg::Lock::Timeout=600 "$deb" >/dev/null
  echo "== installed $(basename "$deb"): $(dpkg-query -W -f='${Depends}' ledbridge)"
  for doc in man/man1/streamtap.1.gz man/man1/feedtap.1.gz man/man1/ledsim.1.gz \
      doc/ledbridge/README.md.gz doc/ledbridge/README.txt.gz doc/ledbridge/rules.txt; do
    [ -s "/usr/share/$doc" ] || fail "the .deb installed no /usr/share/$doc"
  done
  zcat /usr/share/man/man1/feedtap.1.gz | grep -q 'README.txt.gz' ||
    fail "feedtap's manual page does not point to the Polish README.txt"
  zcat /usr/share/doc/ledbridge/README.txt.gz | grep -q 'systemctl enable --now feedtap@' ||
    fail "the .deb's README.txt does not tell how to start feedtap with the system"
  getent passwd ledbridge | grep -q ':/var/lib/ledbridge:/usr/sbin/nologin$' ||
    fail "the .deb made no system user ledbridge: $(getent passwd ledbridge || true)"
  if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify streamtap@smoke.service feedtap@smoke.service ||
      fail "systemd-analyze verify finds faults in the units"
    echo "== systemd-analyze verify: streamtap@.service and feedtap@.service"
  fi

  LEDBRIDGE_FEEDTAP=/usr/bin/feedtap "$bin/feedtap_tests" --gtest_brief=1 --gtest_filter="$cases"
  LEDBRIDGE_STREAMTAP=/usr/bin/streamtap "$bin/streamtap_tests" --gtest_brief=1 --gtest_filter="$live"

  # The units' command lines by hand, in the folder systemd would make
  # (StateDirectory: the unit's user owns it).
  local dir
  dir=$(unit_value feedtap WorkingDirectory smoke)
  install -d -o ledbridge -g ledbridge -m 0750 "$dir"
  start_ledsim unit
  unit_command feedtap smoke
  feedtap_set_up_then_unattended "$dir" "unit" "${unit_run[@]}"
  [ "$(stat -c %U "$dir/config.txt")" = ledbridge ] ||
    fail "feedtap@smoke did not write its config.txt as ledbridge"
  stop "$ledsim_pid"
  unit_command streamtap smoke
  streamtap_unattended "$dir" "unit" /usr/share/doc/ledbridge/rules.txt "${unit_run[@]}"

  apt-get purge -y -qq ledbridge >/dev/null
  [ ! -e /var/lib/ledbridge ] || fail "purging the .deb left /var/lib/ledbridge"
}

if dpkg-query -W -f='${Status}' ledbridge 2>/dev/null | grep -q 'ok installed'; then
  echo "ledbridge is already installed here; the .deb is not tried" >&2
else
  trap 'apt-get purge -y -qq ledbridge >/dev/null 2>&1 || true; cleanup' EXIT
  try_deb
  trap cleanup EXIT
fi

# The arm64 .deb, unpacked: its programs under qemu-user, each started
# through a script that the test binaries take for the program.
arm64="$work/arm64"
[ "$(dpkg-deb -f "$deb_arm64" Architecture)" = arm64 ] || fail "$(basename "$deb_arm64") is not arm64"
dpkg-deb -x "$deb_arm64" "$arm64"
file -L "$arm64/usr/bin/feedtap" | grep -q 'ARM aarch64' || fail "feedtap of the arm64 .deb is not aarch64"
# The programs' loader and C library are the arm64 system's (libc6:arm64, in
# /lib): the cross compiler's copy in /usr/aarch64-linux-gnu is another build
# of the C library, and its loader paired with the system's libc.so.6 hangs
# at the first thread.
for program in streamtap feedtap ledsim; do
  printf '#!/bin/sh\nexec qemu-aarch64 -L / %s "$@"\n' \
    "$arm64/usr/bin/$program" >"$arm64/$program"
  chmod 755 "$arm64/$program"
  "$arm64/$program" --help >"$work/help-$program.txt" ||
    fail "$program --help (arm64) failed" "$work/help-$program.txt"
  grep -q '^Użycie: ' "$work/help-$program.txt" ||
    fail "$program --help (arm64) shows no usage" "$work/help-$program.txt"
done
echo "== unpacked $(basename "$deb_arm64"): --help of each program under qemu-aarch64"
LEDBRIDGE_FEEDTAP="$arm64/feedtap" "$bin/feedtap_tests" --gtest_brief=1 --gtest_filter="$cases"
LEDBRIDGE_STREAMTAP="$arm64/streamtap" "$bin/streamtap_tests" --gtest_brief=1 --gtest_filter="$live"
sign="$work/arm64-sign"
mkdir -m 0755 "$sign"
start_ledsim arm64
feedtap_set_up_then_unattended "$sign" arm64 env -C "$sign" "$arm64/feedtap"
stop "$ledsim_pid"
streamtap_unattended "$sign" arm64 "$arm64/usr/share/doc/ledbridge/rules.txt" \
  env -C "$sign" "$arm64/streamtap"

unpacked="$work/zip"
unzip -q "$zip" -d "$unpacked"
unpacked="$unpacked/$(basename "$zip" .zip)"
echo "== unzipped $(basename "$zip"): $(cd "$unpacked" && ls | tr '\n' ' ')"
for file in rules.txt streamtap.cmd feedtap.cmd ledsim.cmd; do
  [ -s "$unpacked/$file" ] || fail "the ZIP holds no $file"
  grep -qv $'\r$' "$unpacked/$file" && fail "$file in the ZIP has a line without CR LF"
done
[ "$(head -c 3 "$unpacked/rules.txt")" = $'\xef\xbb\xbf' ] || fail "rules.txt in the ZIP has no byte-order mark"
LEDBRIDGE_FEEDTAP="$unpacked/feedtap.exe" "$bin/feedtap_wine_tests" --gtest_brief=1 --gtest_filter="$cases"
LEDBRIDGE_STREAMTAP="$unpacked/streamtap.exe" "$bin/streamtap_wine_tests" --gtest_brief=1 --gtest_filter="$live"

# Each .cmd as a shortcut in shell:startup starts it: from another folder,
# with no console input.
start_ledsim wine
feedtap_set_up_then_unattended "$unpacked" Wine env -C "$unpacked" wine feedtap.exe
# The same unattended start through feedtap.cmd, called from elsewhere.
printf '{"message": "Przez feedtap.cmd"}\n' >"$unpacked/text.json"
log="$work/feedtap-cmd.log"
start env -C / wine cmd /c "$(winepath -w "$unpacked/feedtap.cmd")" </dev/null >"$log" 2>&1
wait_for "$ledsim_log" "Odebrano: Przez feedtap.cmd" ||
  fail "feedtap.cmd under Wine did not send the stored feed's text" "$log" "$ledsim_log"
stop "$started"
stop "$ledsim_pid"
echo "== feedtap.cmd under Wine: started elsewhere with no input, sent the feed's text"
streamtap_unattended "$unpacked" Wine "$unpacked/rules.txt" \
  env -C / wine cmd /c "$(winepath -w "$unpacked/streamtap.cmd")"

# ledsim.exe from the ZIP: it takes a display request under Wine and says so.
log="$unpacked/ledsim.log"
(cd "$unpacked" && exec wine ./ledsim.exe --listen 127.0.0.1:0 >"$log" 2>&1) &
ledsim_exe_pid=$!
trap 'kill "$ledsim_exe_pid" 2>/dev/null || true; cleanup' EXIT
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
