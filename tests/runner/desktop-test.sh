#!/usr/bin/env bash
# The Wine runner and Wine's desktop: a program that a test runs must not leave the test's output held by Wine's
# desktop process. Wine starts that process (explorer.exe /desktop) from the first program that needs the
# desktop, and it inherits that program's standard error; it stays while any program uses the desktop, and closes
# a second after the last one has gone. So, after a pause between tests, a test's program that needs the desktop
# (here Quiven.exe with an instruction file of nothing to do) while another test's program keeps using it (here
# Quiven.exe showing its error box) would leave the first test's output open until the second ends, and ctest
# would wait for it. The runner's keeper holds the desktop from the start instead.
#   desktop-test.sh WINE-RUN QUIVEN-EXE WORK-DIR
set -euo pipefail
wine_run=$1
quiven=$2
work=$3

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work/stays" "$work/quick"
cp "$quiven" "$work/stays/Quiven.exe"
cp "$quiven" "$work/quick/Quiven.exe"
: >"$work/quick/Quiven.lst"

# A fresh session, then the pause between two tests in which nothing runs.
"$wine_run" --stop
"$wine_run" --start
sleep 3

stays=
trap '[ -z "$stays" ] || kill "$stays" 2>/dev/null || true; "$wine_run" --stop; "$wine_run" --start' EXIT
# Started a moment after the quick program, so that the quick one is the first to need the desktop.
(sleep 0.5 && exec "$wine_run" "$work/stays/Quiven.exe" </dev/null >/dev/null 2>&1) &
stays=$!

# Both streams into one pipe, as ctest reads a test's output; the pipe ends once nobody holds it.
if ! timeout 120 bash -c '"$1" "$2" 2>&1 </dev/null | cat >/dev/null' _ "$wine_run" "$work/quick/Quiven.exe"; then
  fail "the quick program's output was still held after 120 s (by $(pgrep -a -f 'explorer.exe /desktop' || echo '?'))"
fi
[ -e "$work/quick/Quiven.lst" ] && fail "the quick program did not run: its Quiven.lst is still there"
pgrep -f 'stays.Quiven.exe' >/dev/null || fail "the program that uses the desktop had already ended: nothing was shown"
echo "the quick program's output closed while another program still used the desktop"
