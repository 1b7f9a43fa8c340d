#!/usr/bin/env bash
# A 1 MiB filesystem for the disk-full test, mounted before the Windows tests and removed after them.
#   small-disk.sh mount DIR    mounts a tmpfs of 1 MiB at DIR; when that is not permitted, writes the reason to
#                              DIR.skip (the test then reports itself skipped with it) and still succeeds
#   small-disk.sh umount DIR   unmounts it again
set -uo pipefail
action=$1
dir=$2

case "$action" in
  mount)
    rm -f "$dir.skip"
    mkdir -p "$dir"
    # A mount left over from an interrupted run would be full of its leftovers.
    if mountpoint -q "$dir"; then umount "$dir" 2>/dev/null || umount -l "$dir"; fi
    if ! reason=$(mount -t tmpfs -o size=1m,mode=0777 tmpfs "$dir" 2>&1); then
      echo "mounting a tmpfs at $dir is not permitted here: ${reason:-mount failed}" >"$dir.skip"
    fi
    ;;
  umount)
    if mountpoint -q "$dir"; then umount "$dir" 2>/dev/null || umount -l "$dir"; fi
    ;;
  *)
    echo "usage: $0 mount|umount DIR" >&2
    exit 2
    ;;
esac
exit 0
