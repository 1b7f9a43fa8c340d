#!/usr/bin/env bash
# The emulator's namespace of one folder has one holder, however many `start`s run at once (two test runs of one
# build, or a runner and a test that restarts the session), and `stop` ends it: nothing of the folder's keeps
# running after it. A holder is known by its output, the folder's holder.log, which it and its children keep open.
#   emulation-holder-test.sh I386-EMULATION-SCRIPT WORK-DIR
# Exit 77 (skipped) where 32-bit programs run without emulation: then `start` keeps nothing open.
set -euo pipefail
emulation=$1
work=$2

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# The process ids that write to the folder's holder.log: the holders' own processes (the namespace's maker, the
# script inside it and its sleep), found among the few whose command line says so.
holding() {
  local pid
  for pid in $(pgrep -f -- '--inside .* sleep infinity|^sleep infinity' || true); do
    [ "$(readlink "/proc/$pid/fd/1" 2>/dev/null)" = "$work/holder.log" ] && echo "$pid"
  done
  return 0
}
# Their sessions: one per holder (each holder starts a session of its own; its children share it).
sessions() {
  local pid
  for pid in $(holding); do ps -o sid= -p "$pid" 2>/dev/null || true; done | tr -d ' ' | sort -u | grep -c . || true
}

if "$emulation" check; then
  echo "32-bit programs run here as they are: no holder to test"
  exit 77
fi

rm -rf "$work"
mkdir -p "$work"
cleanup() {
  "$emulation" stop "$work" >/dev/null 2>&1 || true
  # Whatever a failed run left: only processes of this folder, each by its id.
  local pid
  for pid in $(holding); do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# Four at once, for one folder.
pids=()
for _ in 1 2 3 4; do
  "$emulation" start "$work" >>"$work/starts.log" 2>&1 &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || fail "a start failed: $(cat "$work/starts.log")"; done

count=$(sessions)
[ "$count" -eq 1 ] || fail "$count holders for one folder after four starts at once"
prefix=$("$emulation" prefix "$work")
$prefix /usr/lib/wine/wine --version >/dev/null || fail "the namespace that 'prefix' names runs no 32-bit program"

"$emulation" stop "$work"
for _ in $(seq 1 50); do
  [ -z "$(holding)" ] && break
  sleep 0.1
done
[ -z "$(holding)" ] || fail "still running after stop: $(holding | tr '\n' ' ')"
echo "four starts at once gave one holder, and stop ended it"
