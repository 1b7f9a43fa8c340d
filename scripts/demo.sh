#!/usr/bin/env bash
# Quiven's demo on a Debian 12 machine: installs what is missing, builds the x64 and x86 programs, then carries
# out one real update under Wine while you watch: an old App.exe runs, Quiven ends it, shows its notice (a
# watcher presses OK after a moment; a picture of the notice goes to docs/notice.png), replaces App.exe with the
# new version and starts it again. Shown on your DISPLAY when one is set, else on a private Xvfb display.
#   QUIVEN_DEMO_X64_DIR, QUIVEN_DEMO_X86_DIR   build folders (default: those of the presets)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
x64=${QUIVEN_DEMO_X64_DIR:-build/windows-x64}
x86=${QUIVEN_DEMO_X86_DIR:-build/windows-x86}

step() { printf '\n==> %s\n' "$*"; }
say() { printf '    %s\n' "$*"; }
fail() { printf '\nDEMO FAILED: %s\n' "$*" >&2; exit 1; }
# A Unix path as a Windows program sees it: Wine maps / to drive Z:.
winpath() { printf 'Z:%s' "$1" | tr '/' '\\'; }
alive() { kill -0 "$1" 2>/dev/null; }

step "Installing the tools that are missing"
bash scripts/install-deps.sh

step "Building Quiven.exe for Windows x64 ($x64) and x86 ($x86)"
cmake --preset windows-x64 -B "$x64" >/dev/null
cmake --build "$x64" --target Quiven quiven_standin_v1 quiven_standin_v2 quiven_notice_watcher
cmake --preset windows-x86 -B "$x86" >/dev/null
cmake --build "$x86" --target Quiven
say "$x64/Quiven.exe: $(stat -c %s "$x64/Quiven.exe") bytes; $x86/Quiven.exe: $(stat -c %s "$x86/Quiven.exe") bytes"

wine_run="$root/$x64/wine-run"
own_display=${DISPLAY-}
step "Starting Wine (the first start of a fresh prefix takes a few seconds)"
eval "$("$wine_run" --env)"
if [ -n "$own_display" ]; then say "on your display $DISPLAY"; else say "on a private Xvfb display $DISPLAY"; fi

demo="$root/$x64/demo"
signals="$demo/signals"
rm -rf "$demo"
mkdir -p "$demo/novo" "$signals"
cp "$x64/helpers/StandInV1.exe" "$demo/App.exe"
cp "$x64/helpers/StandInV2.exe" "$demo/novo/App.exe"
cp "$x64/Quiven.exe" "$demo/Quiven.exe"

pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do alive "$pid" && kill "$pid" 2>/dev/null || true; done
  # Ends every program of the demo's Wine session, the new App.exe among them.
  "$wine_run" --stop >/dev/null 2>&1 || true
}
trap cleanup EXIT

step "Starting the old App.exe (version 1)"
"$wine_run" "$demo/App.exe" &
old=$!
pids+=("$old")
for _ in $(seq 1 300); do
  [ -s "$demo/App.exe.starts" ] && break
  sleep 0.1
done
[ -s "$demo/App.exe.starts" ] || fail "the old App.exe did not start"
say "running: $(winpath "$demo/App.exe"), its start recorded as \"$(head -n1 "$demo/App.exe.starts")\" (version, process id)"

step "Writing Quiven.lst beside Quiven.exe: replace App.exe with novo\\App.exe; K end it, V tell the user, R restart it"
{
  printf '\xEF\xBB\xBF'
  printf '[OR]%s\r\n' "$(winpath "$demo/novo/App.exe")"
  printf '[DE]%s\r\n' "$(winpath "$demo/App.exe")"
  printf '[K]\r\n[V]\r\n[R]\r\n'
} >"$demo/Quiven.lst"
sed 's/^\xEF\xBB\xBF//; s/\r$//; s/^/      /' "$demo/Quiven.lst"

step "Starting the notice watcher and Quiven"
"$wine_run" "$x64/helpers/NoticeWatcher.exe" "$(winpath "$signals")" &
watcher=$!
pids+=("$watcher")
"$wine_run" "$demo/Quiven.exe" &
quiven=$!
pids+=("$quiven")
say "Quiven.exe started"

old_reported=no
notice_reported=no
for _ in $(seq 1 1200); do
  if [ $old_reported = no ] && ! alive "$old"; then
    say "the old App.exe has been ended"
    old_reported=yes
  fi
  if [ $notice_reported = no ] && [ -f "$signals/notice.txt" ]; then
    read -r left top right bottom <"$signals/notice.txt"
    say "the notice is shown, captioned \"$(sed -n 2p "$signals/notice.txt")\":"
    say "  \"$(sed -n '3,$p' "$signals/notice.txt")\""
    # Only the box: on your own display the rest of the screen is none of the demo's business. Without a window
    # manager (Xvfb) the box has no title bar, so a thin frame marks its edge.
    /usr/bin/import -display "$DISPLAY" -window root "$signals/screen.png"
    /usr/bin/convert "$signals/screen.png" -crop "$((right - left))x$((bottom - top))+$left+$top" +repage \
      -bordercolor '#7a7a7a' -border 1 -define png:exclude-chunks=date,time "$root/docs/notice.png"
    say "picture of the notice saved to docs/notice.png; the watcher presses OK in a moment"
    touch "$signals/screenshot.done"
    notice_reported=yes
  fi
  alive "$quiven" || break
  sleep 0.1
done
alive "$quiven" && fail "Quiven did not end within two minutes"
code=0
wait "$quiven" || code=$?
[ $notice_reported = yes ] || fail "no notice was seen"
say "OK pressed; Quiven ended with exit code $code (0: replaced)"
[ "$code" -eq 0 ] || fail "Quiven reported that App.exe was not replaced"

step "After the update"
cmp -s "$demo/App.exe" "$demo/novo/App.exe" && say "App.exe is now the new version (same bytes as novo\\App.exe)" \
  || fail "App.exe is not the new version"
[ -e "$demo/Quiven.lst" ] && fail "Quiven.lst is still there" || say "Quiven.lst has been consumed"
for _ in $(seq 1 300); do
  grep -q '^2 ' "$demo/App.exe.starts" && break
  sleep 0.1
done
grep -q '^2 ' "$demo/App.exe.starts" || fail "the new App.exe did not start"
say "App.exe started again: \"$(grep '^2 ' "$demo/App.exe.starts" | tail -n1)\" — version 2 is running"
say "(App.exe.starts lists every start: $(tr '\n' ';' <"$demo/App.exe.starts"))"

step "Done: ending the demo's Wine session (and with it the new App.exe)"
