#!/usr/bin/env bash
# Builds the release archive of one preset twice, from this source tree, in two fresh folders, and checks that
# the two are the same byte for byte: anyone can then check that a published archive was built from the commit
# it names. The second build differs from the first in everything that must not matter: its folder, the time of
# the build, the time zone and the umask.
#   reproducible-test.sh SOURCE_DIR PRESET WORK_DIR
set -euo pipefail

source=$1 preset=$2 work=$3

fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
# Unsigned, dated from git as a release build of a checkout is: nothing of the caller's shell may decide it.
unset QUIVEN_SIGN_PKCS12 QUIVEN_SIGN_PASSWORD_FILE SOURCE_DATE_EPOCH
epoch=$(git -C "$source" log -1 --format=%ct) || fail "$source is not a git checkout"

release() {  # $1: folder; builds the preset there (the program only) and packages it into $1/packages
  local build=$1/build
  (cd "$source" && cmake --preset "$preset" -B "$build" -DBUILD_TESTING=OFF) >"$1.log" 2>&1 &&
    cmake --build "$build" --target Quiven >>"$1.log" 2>&1 &&
    (cd "$build" && cpack -B "$1/packages") >>"$1.log" 2>&1 || { cat "$1.log"; fail "release build in $1 failed"; }
}

(umask 022 && TZ=UTC release "$work/first")
(umask 077 && TZ=America/Sao_Paulo release "$work/second-folder")

first=$work/first/packages second=$work/second-folder/packages
archive=$(cd "$first" && ls ./*.zip)
archive=${archive#./}
[ -f "$second/$archive" ] || fail "the second build made no $archive"

if ! cmp "$first/$archive" "$second/$archive"; then
  # Which entries differ, by name, date, permissions and checksum, to show where the build is not reproducible.
  diff <(unzip -Zl "$first/$archive"; unzip -v "$first/$archive") \
    <(unzip -Zl "$second/$archive"; unzip -v "$second/$archive") || true
  fail "two builds of one source gave different archives"
fi
cmp "$first/SHA256SUMS" "$second/SHA256SUMS" || fail "the two SHA256SUMS differ"
(cd "$first" && sha256sum -c SHA256SUMS) || fail "SHA256SUMS does not match the archive"
[ "$(wc -l <"$first/SHA256SUMS")" -eq 1 ] || fail "SHA256SUMS has other lines than this archive's"

# Same bytes could still be the same wrong bytes: every entry carries the commit's time, and so does the header
# of the executable (strip writes the current time there unless told otherwise).
expected_date=$(TZ=UTC date -d "@$epoch" '+%y-%b-%d %H:%M')
dates=$(unzip -Z "$first/$archive" | awk 'NF >= 9 && $1 ~ /^[-d]/ {print $7 " " $8}' | sort -u)
[ "$dates" = "$expected_date" ] || fail "entries dated $dates, wanted the commit's $expected_date (UTC)"
unzip -q "$first/$archive" -d "$work/unpacked"
exe=$(ls "$work"/unpacked/*/Quiven.exe)
u32() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }  # a little-endian 32-bit number at offset $2 of file $1
pe_header=$(u32 "$exe" 60)                          # e_lfanew: where the PE signature starts
header_date=$(u32 "$exe" $((pe_header + 8)))         # FileHeader.TimeDateStamp, after "PE\0\0" and two fields
[ "$header_date" = "$epoch" ] || fail "the executable's header is dated $header_date, not the commit's time $epoch"

echo "PASS: $archive is the same in both builds ($(sha256sum <"$first/$archive" | cut -c1-16)...), dated $expected_date"
