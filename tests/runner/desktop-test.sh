#!/usr/bin/env bash
# The Wine runner and Wine's desktop: a program that a test runs must not leave the test's output held by Wine's
# desktop process. Wine starts that process (explorer.exe /desktop) from the first program that needs the
# desktop, and it inherits that program's standard error; it stays while any program uses the desktop, and closes
# a second after the last one has gone. So after a pause between tests, test A's program that needs the desktop
# first, while test B's program uses it too, would leave A's output open until B's program ends, and ctest would
# wait for it. The runner's keeper holds the desktop from the start instead.
#
# A and B are both the keeper program itself (tests/helpers/DesktopKeeper.cpp): it needs the desktop, tells when
# it has it, and stays until it is ended, so the order is certain: A has the desktop, then B, then A ends.
#   desktop-test.sh WINE-RUN DESKTOP-KEEPER-EXE WORK-DIR
set -euo pipefail
wine_run=$1
program=$2
work=$3

fail() {
  echo "FAILED: $*" >&2
  exit 1
}
wait_for() {  # $1: tenths of a second at most; the rest: a command that succeeds once the wait is over
  local tenths=$1 i
  shift
  for ((i = 0; i < tenths; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}
end_program() {  # $1: its ready file, which its command line names
  pkill -f -- "$1" 2>/dev/null || true
}

rm -rf "$work"
mkdir -p "$work"
cleanup() {
  end_program "$work/a.ready"
  end_program "$work/b.ready"
  # The session as the other tests expect it.
  "$wine_run" --stop
  "$wine_run" --start
}
trap cleanup EXIT

# A fresh session, then a pause between two tests in which nothing runs: long enough for Wine to close a desktop
# that nobody kept open.
"$wine_run" --stop
"$wine_run" --start
sleep 3

# A's output as ctest reads a test's: both streams into one pipe, which ends once nobody holds it.
( "$wine_run" "$program" "Z:$work/a.ready" 2>&1 </dev/null | cat >/dev/null || true; touch "$work/a.output-closed" ) &
wait_for 600 test -e "$work/a.ready" || fail "A did not get the desktop"
"$wine_run" "$program" "Z:$work/b.ready" </dev/null >/dev/null 2>&1 &
wait_for 600 test -e "$work/b.ready" || fail "B did not get the desktop"

end_program "$work/a.ready"
if ! wait_for 600 test -e "$work/a.output-closed"; then
  fail "A's output was still held 60 s after A ended (by $(pgrep -a -f 'explorer.exe /desktop' || echo '?'))"
fi
pgrep -f -- "$work/b.ready" >/dev/null || fail "B had ended too: the test showed nothing"
echo "A's output closed as A ended, while B still used the desktop"
