#!/usr/bin/env bash
# Runs 32-bit Linux programs, Wine's 32-bit side among them (the side that runs 32-bit Windows programs such as the
# Quiven.exe that ships), also on a machine whose kernel runs no 32-bit code ("Exec format error").
#
# There, QEMU's user-mode emulator is registered for i386 ELF programs in the binfmt_misc of a user namespace of
# our own (Linux 6.7 and later give each user namespace one), so the kernel hands it every 32-bit program started
# inside that namespace and nothing outside it changes: no global binfmt entry is written. Where the kernel runs
# 32-bit programs by itself (or they already run here, inside such a namespace), nothing is set up and every
# command runs as it is.
#
#   i386-emulation.sh check                 exit 0 when 32-bit programs run here as they are
#   i386-emulation.sh run CMD [ARGS...]     run CMD where 32-bit programs run (a namespace of its own if needed)
#   i386-emulation.sh start DIR             keep such a namespace open for later commands; its holder's process
#                                           id goes to DIR/holder.pid, what it printed to DIR/holder.log
#   i386-emulation.sh prefix DIR            print the words that run a command in the namespace that `start DIR`
#                                           keeps open (nothing where 32-bit programs run as they are)
#   i386-emulation.sh stop DIR              close it (programs still running in it keep running)
#
# When 32-bit programs cannot be run, the reason is printed on stderr and the exit code is 3.
set -euo pipefail

# A 32-bit program that is there wherever the 32-bit Windows programs can run at all: Wine's 32-bit loader.
probe32=/usr/lib/wine/wine
# The qemu-user of Debian 12 (7.2) ignores MAP_FIXED_NOREPLACE; Wine then spends a minute or more in mmap calls
# and fails to map its shared user data. Version 8 and later run it correctly.
qemu_min_major=8
# binfmt_misc's entry for i386 ELF executables and shared objects (e_ident class 32-bit, little-endian, version 1;
# e_type 2 or 3; e_machine 3). Flags: P keeps argv[0] as the program gave it, O hands the emulator the opened
# program, C takes the program's own set-user-ID bits, F opens the emulator now, so it is found whatever the
# namespace's mounts.
binfmt_name=quiven-i386
binfmt_magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
binfmt_mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
binfmt_dir=/proc/sys/fs/binfmt_misc

cannot() {
  echo "32-bit programs cannot run here: $*" >&2
  exit 3
}

runs_32bit() {
  "$probe32" --version >/dev/null 2>&1
}

# The emulator to register, or the reason there is none that works.
emulator() {
  [ -x "$probe32" ] || cannot "Wine's 32-bit side is not installed ($probe32 is missing; package wine32:i386)"
  local qemu version
  qemu=$(command -v qemu-i386 || true)
  [ -n "$qemu" ] || cannot "the kernel runs no 32-bit code and QEMU's user-mode emulator is not installed" \
    "(qemu-i386 $qemu_min_major or later: package qemu-user of bookworm-backports, which scripts/install-deps.sh installs)"
  version=$("$qemu" --version 2>/dev/null | sed -n 's/^qemu-i386 version \([0-9]*\)\..*/\1/p' | head -n 1)
  [ -n "$version" ] && [ "$version" -ge "$qemu_min_major" ] ||
    cannot "the kernel runs no 32-bit code and $qemu is version ${version:-unknown}; Wine's 32-bit side needs" \
      "QEMU $qemu_min_major or later (package qemu-user of bookworm-backports)"
  printf '%s\n' "$qemu"
}

# The options of unshare that make a user namespace (the caller's user as its root) with mounts of its own.
namespace=(unshare --user --map-root-user --mount --propagation private --fork)

# Holds the folder's lock until this script ends; its descriptor's number goes to $lock.
take_lock() {
  exec {lock}>"$1/holder.lock"
  flock "$lock"
}

case "${1-}" in
  check)
    runs_32bit
    ;;

  # Inside a new namespace: register the emulator in its own binfmt_misc, check, then become the command.
  --inside)
    shift
    qemu=$1
    shift
    mount -t binfmt_misc binfmt_misc "$binfmt_dir" ||
      cannot "this kernel ($(uname -r)) gives a user namespace no binfmt_misc of its own (Linux 6.7 and later do)"
    printf ':%s:M::%s:%s:%s:POCF' "$binfmt_name" "$binfmt_magic" "$binfmt_mask" "$qemu" >"$binfmt_dir/register"
    runs_32bit || cannot "$probe32 does not start under $qemu: $("$probe32" --version 2>&1 | tail -n 1)"
    exec "$@"
    ;;

  run)
    shift
    [ $# -gt 0 ] || { echo "usage: $0 run CMD [ARGS...]" >&2; exit 2; }
    runs_32bit && exec "$@"
    qemu=$(emulator)
    exec "${namespace[@]}" "$0" --inside "$qemu" "$@"
    ;;

  start)
    dir=${2:?usage: $0 start DIR}
    mkdir -p "$dir"
    runs_32bit && exit 0
    # One holder per folder: starts at once for one folder take turns, and each after the first finds the
    # holder alive (ready, since the first returns only then). Not wine-run's lock of the same folder, which its
    # caller may hold.
    take_lock "$dir"
    pid=$(cat "$dir/holder.pid" 2>/dev/null || true)
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then exit 0; fi
    qemu=$(emulator)
    # In a session of its own, so that `stop` ends it with its children and a terminal's signals miss it. Not
    # a process group leader here (a script's background job is not), so setsid needs no fork: $! is unshare,
    # which is inside the namespace itself.
    # It must not hold the lock: that would stay taken as long as the holder lives.
    setsid "${namespace[@]}" "$0" --inside "$qemu" sleep infinity </dev/null >"$dir/holder.log" 2>&1 {lock}>&- &
    pid=$!
    echo "$pid" >"$dir/holder.pid"
    # Ready once a 32-bit program starts in it; gone at once when it could not be made.
    for _ in $(seq 1 100); do
      if ! kill -0 "$pid" 2>/dev/null; then
        rm -f "$dir/holder.pid"
        cannot "$(sed 's/^32-bit programs cannot run here: //' "$dir/holder.log" | tail -n 1)"
      fi
      nsenter --target "$pid" --user -- "$probe32" --version >/dev/null 2>&1 && exit 0
      sleep 0.1
    done
    kill -- "-$pid" 2>/dev/null || true
    rm -f "$dir/holder.pid"
    cannot "the emulator's namespace did not become ready within 10 s"
    ;;

  prefix)
    dir=${2:?usage: $0 prefix DIR}
    runs_32bit && exit 0
    pid=$(cat "$dir/holder.pid" 2>/dev/null || true)
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || cannot "no emulator's namespace is open in $dir (start it first)"
    # As the namespace's root, which is the caller's own user outside it. Only the user namespace is entered:
    # the mounts stay the caller's, so a file system mounted after the start is seen.
    echo nsenter --target "$pid" --user --
    ;;

  stop)
    dir=${2:?usage: $0 stop DIR}
    [ -d "$dir" ] || exit 0
    take_lock "$dir"
    pid=$(cat "$dir/holder.pid" 2>/dev/null || true)
    if [ -n "$pid" ]; then kill -- "-$pid" 2>/dev/null || true; fi
    rm -f "$dir/holder.pid"
    ;;

  *)
    sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0" >&2
    exit 2
    ;;
esac
