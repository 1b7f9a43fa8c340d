#!/usr/bin/env bash
# Small filesystems for the tests of a full and of a read-only disk, mounted before the Windows tests and
# removed after them.
#   small-disk.sh mount DIR    mounts a tmpfs of 1 MiB at DIR, and a read-only one at DIR-readonly that holds
#                              one file, target.bin ("old target\n"); when mounting is not permitted, writes the
#                              reason to DIR.skip (the tests then report themselves skipped with it) and still
#                              succeeds
#   small-disk.sh umount DIR   unmounts both again
set -uo pipefail
action=$1
dir=$2

unmount() {
  if mountpoint -q "$1"; then umount "$1" 2>/dev/null || umount -l "$1"; fi
}

case "$action" in
  mount)
    rm -f "$dir.skip"
    mkdir -p "$dir" "$dir-readonly"
    # Mounts left over from an interrupted run would be full of its leftovers.
    unmount "$dir"
    unmount "$dir-readonly"
    if ! reason=$(mount -t tmpfs -o size=1m,mode=0777 tmpfs "$dir" 2>&1 &&
                  mount -t tmpfs -o size=1m,mode=0777 tmpfs "$dir-readonly" 2>&1 &&
                  printf 'old target\n' >"$dir-readonly/target.bin" &&
                  mount -o remount,ro "$dir-readonly" 2>&1); then
      echo "mounting a tmpfs at $dir is not permitted here: ${reason:-mount failed}" >"$dir.skip"
    fi
    ;;
  umount)
    unmount "$dir"
    unmount "$dir-readonly"
    ;;
  *)
    echo "usage: $0 mount|umount DIR" >&2
    exit 2
    ;;
esac
exit 0
