#!/usr/bin/env bash
# Quiven's demo on a Debian 12 machine: installs what is missing, builds the x64 and x86 programs, then carries
# out one real update under Wine with the 32-bit Quiven.exe, the one that ships (under QEMU's user-mode emulator
# where the kernel runs no 32-bit code; the 64-bit one where even that cannot run), while you watch: an old App.exe
# runs, Quiven ends it, shows its notice (a watcher presses OK after a moment), replaces App.exe with the new
# version and starts it again. Then it starts Quiven once more without an instruction file: the error box, then
# the empty main window, which the watcher closes.
#
# Everything runs in a Wine virtual desktop, which draws Windows' own window frames, so the pictures show the
# boxes with their captions: docs/notice.png (the notice) and docs/missing-instruction-file.png (the error box,
# then the empty main window). Shown on your DISPLAY when one is set, else on a private Xvfb display. The demo
# has a Wine prefix of its own (<x64 build>/demo-wineprefix), apart from the tests'.
#   QUIVEN_DEMO_X64_DIR, QUIVEN_DEMO_X86_DIR   build folders (default: those of the presets)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
x64=${QUIVEN_DEMO_X64_DIR:-build/windows-x64}
x86=${QUIVEN_DEMO_X86_DIR:-build/windows-x86}

# The virtual desktop: room for the notice, and for the main window (at 0,0) beside the centred error box.
desktop_name=Quiven
desktop_size=560x300

step() { printf '\n==> %s\n' "$*"; }
say() { printf '    %s\n' "$*"; }
fail() { printf '\nDEMO FAILED: %s\n' "$*" >&2; exit 1; }
alive() { kill -0 "$1" 2>/dev/null; }
wait_for() {  # $1: tenths of a second at most; the rest: a command that succeeds once the wait is over
  local tenths=$1 i
  shift
  for ((i = 0; i < tenths; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}

# The program that ships is the 32-bit one. Where the kernel runs no 32-bit code, the demo goes on from here under
# QEMU's user-mode emulator, in a user namespace of its own (tools/i386-emulation.sh), where Wine's 32-bit side runs.
quiven_build=$x86 quiven_kind=32-bit
if [ -z "${QUIVEN_DEMO_EMULATED-}" ]; then
  step "Installing the tools that are missing"
  bash scripts/install-deps.sh

  step "Building Quiven.exe for Windows x64 ($x64) and x86 ($x86)"
  cmake --preset windows-x64 -B "$x64" >/dev/null
  cmake --build "$x64" --target Quiven quiven_standin_v1 quiven_standin_v2 quiven_notice_watcher
  cmake --preset windows-x86 -B "$x86" >/dev/null
  cmake --build "$x86" --target Quiven
  say "$x64/Quiven.exe: $(stat -c %s "$x64/Quiven.exe") bytes; $x86/Quiven.exe: $(stat -c %s "$x86/Quiven.exe") bytes"

  if ! bash tools/i386-emulation.sh check; then
    if reason=$(bash tools/i386-emulation.sh run true 2>&1); then
      say "this kernel runs no 32-bit code: the rest runs under QEMU's user-mode emulator"
      QUIVEN_DEMO_EMULATED=1 exec bash tools/i386-emulation.sh run bash "$root/scripts/demo.sh" "$@"
    fi
    quiven_build=$x64 quiven_kind="64-bit: ${reason#32-bit programs cannot run here: }"
  fi
fi

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
export WINEPREFIX="$root/$x64/demo-wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
xvfb_pid=
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do alive "$pid" && kill "$pid" 2>/dev/null || true; done
  # Ends every program of the demo's Wine session, the new App.exe among them.
  "$wineserver" -k 2>/dev/null || true
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

step "Starting Wine in a virtual desktop of $desktop_size (the first start of a fresh prefix takes a while)"
if [ -n "${DISPLAY-}" ]; then
  say "on your display $DISPLAY"
else
  display_file=$(mktemp)
  # -displayfd: Xvfb picks a free display and tells its number once it listens.
  setsid Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$display_file" </dev/null >/dev/null 2>&1 &
  xvfb_pid=$!
  wait_for 100 test -s "$display_file" || fail "Xvfb did not start"
  export DISPLAY=":$(tr -d '[:space:]' <"$display_file")"
  rm -f "$display_file"
  say "on a private Xvfb display $DISPLAY"
fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$wine" wineboot --init </dev/null >/dev/null 2>&1 || true
elif [ ! -e "$WINEPREFIX/drive_c/windows/syswow64/kernel32.dll" ]; then
  # Made where 32-bit programs did not run: its 32-bit system folder is empty until Wine updates the prefix.
  "$wine" wineboot -u </dev/null >/dev/null 2>&1 || true
fi
# Every program of this prefix opens its windows in the one virtual desktop, whose frames Wine draws.
"$wine" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d "$desktop_name" /f >/dev/null 2>&1
"$wine" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v "$desktop_name" /d "$desktop_size" /f >/dev/null 2>&1
"$wineserver" -w
# Wine's own fonts (Tahoma, Marlett for the caption buttons), which this Wine does not look for by itself.
cp -n /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true
setsid "$wineserver" -p </dev/null >/dev/null 2>&1
"$wine" wineboot </dev/null >/dev/null 2>&1 || true

# Pictures of the virtual desktop's own window: its pixels are the desktop's coordinates, which the watcher
# reports.
desktop_window() {
  xwininfo -display "$DISPLAY" -root -tree | grep -F "\"$desktop_name - Wine desktop\":" | awk '{print $1; exit}'
}
picture_of_desktop() {  # $1: the PNG to write
  local window
  window=$(desktop_window)
  [ -n "$window" ] || fail "the virtual desktop's window was not found"
  /usr/bin/import -display "$DISPLAY" -window "$window" "$1"
}
png_out() {  # $1: the PNG to write, with no date in it; the rest: what convert makes it from
  local out=$1
  shift
  /usr/bin/convert "$@" -define png:exclude-chunks=date,time "$out"
}

# The demo's programs lie in C:\Exemplo of the demo's prefix, as an application's folder would.
demo="$WINEPREFIX/drive_c/Exemplo"
demo_win='C:\Exemplo'
signals="$root/$x64/demo-signals"
signals_win="Z:$(printf '%s' "$signals" | tr '/' '\\')"
rm -rf "$demo" "$signals"
mkdir -p "$demo/novo" "$signals"
cp "$x64/helpers/StandInV1.exe" "$demo/App.exe"
cp "$x64/helpers/StandInV2.exe" "$demo/novo/App.exe"
cp "$quiven_build/Quiven.exe" "$demo/Quiven.exe"

step "Starting the old App.exe (version 1)"
"$wine" "$demo/App.exe" &
old=$!
pids+=("$old")
wait_for 300 test -s "$demo/App.exe.starts" || fail "the old App.exe did not start"
say "running: $demo_win\\App.exe, its start recorded as \"$(head -n1 "$demo/App.exe.starts")\" (version, process id, show command)"

step "Writing Quiven.lst beside Quiven.exe: replace App.exe with novo\\App.exe; K end it, V tell the user, R restart it"
{
  printf '\xEF\xBB\xBF'
  printf '[OR]%s\r\n' "$demo_win\\novo\\App.exe"
  printf '[DE]%s\r\n' "$demo_win\\App.exe"
  printf '[K]\r\n[V]\r\n[R]\r\n'
} >"$demo/Quiven.lst"
sed 's/^\xEF\xBB\xBF//; s/\r$//; s/^/      /' "$demo/Quiven.lst"

step "Starting the watcher and Quiven.exe ($quiven_kind)"
mkdir -p "$signals/update"
"$wine" "$x64/helpers/NoticeWatcher.exe" "$signals_win\\update" &
pids+=("$!")
(cd "$demo" && exec "$wine" "$demo/Quiven.exe") &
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
  if [ $notice_reported = no ] && [ -f "$signals/update/notice.txt" ]; then
    read -r left top right bottom <"$signals/update/notice.txt"
    say "the notice is shown, captioned \"$(sed -n 2p "$signals/update/notice.txt")\":"
    say "  \"$(sed -n '3,$p' "$signals/update/notice.txt")\""
    # The box with its frame and caption, and a little of the desktop around it.
    picture_of_desktop "$signals/update/desktop.png"
    margin=12
    x=$((left > margin ? left - margin : 0)) y=$((top > margin ? top - margin : 0))
    png_out "$root/docs/notice.png" "$signals/update/desktop.png" \
      -crop "$((right - left + 2 * margin))x$((bottom - top + 2 * margin))+$x+$y" +repage
    say "picture of the notice saved to docs/notice.png; the watcher presses OK in a moment"
    touch "$signals/update/screenshot.done"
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
wait_for 300 grep -q '^2 ' "$demo/App.exe.starts" || fail "the new App.exe did not start"
say "App.exe started again: \"$(grep '^2 ' "$demo/App.exe.starts" | tail -n1)\" — version 2 is running"
say "(App.exe.starts lists every start: $(tr '\n' ';' <"$demo/App.exe.starts"))"

step "Starting Quiven.exe once more: its instruction file has been consumed"
mkdir -p "$signals/missing"
"$wine" "$x64/helpers/NoticeWatcher.exe" "$signals_win\\missing" --close-main-window &
pids+=("$!")
(cd "$demo" && exec "$wine" "$demo/Quiven.exe") &
quiven=$!
pids+=("$quiven")
box_reported=no
window_reported=no
for _ in $(seq 1 1200); do
  if [ $box_reported = no ] && [ -f "$signals/missing/notice.txt" ]; then
    say "an error box, captioned \"$(sed -n 2p "$signals/missing/notice.txt")\":"
    say "  \"$(sed -n '3,$p' "$signals/missing/notice.txt")\""
    picture_of_desktop "$signals/missing/box.png"
    say "the watcher presses OK in a moment"
    touch "$signals/missing/screenshot.done"
    box_reported=yes
  fi
  if [ $window_reported = no ] && [ -f "$signals/missing/window.txt" ]; then
    say "then the empty main window \"$(sed -n 2p "$signals/missing/window.txt")\", which stays until it is closed"
    picture_of_desktop "$signals/missing/window.png"
    # What the user sees, in order: the box, then the window once OK is pressed.
    png_out "$root/docs/missing-instruction-file.png" "$signals/missing/box.png" \
      \( "$signals/missing/window.png" -background white -gravity west -splice 16x0 \) +append
    say "picture of both saved to docs/missing-instruction-file.png; the watcher closes the window in a moment"
    touch "$signals/missing/window.done"
    window_reported=yes
  fi
  alive "$quiven" || break
  sleep 0.1
done
alive "$quiven" && fail "Quiven did not end within two minutes"
code=0
wait "$quiven" || code=$?
[ $window_reported = yes ] || fail "the error box and the main window were not both seen"
say "window closed; Quiven ended with exit code $code (2: the instruction file could not be read)"
[ "$code" -eq 2 ] || fail "Quiven did not report the unreadable instruction file"

step "Done: ending the demo's Wine session (and with it the new App.exe)"
