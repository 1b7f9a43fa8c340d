#!/usr/bin/env bash
# Packages the release archive and the test kit of one preset from two builds of this source tree, and checks that
# each is the same byte for byte from both: anyone can then check that a published archive or kit was built from
# the commit it names. The first is the build tree under test, the one CI packages; the second a fresh build in a
# folder of its own, which differs from the first in everything that must not matter: its folder, the time of the
# build, the time zone and the umask (the first is packaged in UTC with umask 022, the second built and packaged in
# another time zone with umask 077).
#   reproducible-test.sh SOURCE_DIR PRESET WORK_DIR BUILD_DIR
set -euo pipefail

source=$1 preset=$2 work=$3 tree=$4

fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
# Unsigned, dated from git as a release build of a checkout is: nothing of the caller's shell may decide it.
unset QUIVEN_SIGN_PKCS12 QUIVEN_SIGN_PASSWORD_FILE SOURCE_DATE_EPOCH
epoch=$(git -C "$source" log -1 --format=%ct) || fail "$source is not a git checkout"

package() {  # $1: build tree, $2: folder; packages the tree into $2/packages
  (cd "$1" && cpack -B "$2/packages") >>"$2.log" 2>&1 || { cat "$2.log"; fail "packaging $1 into $2 failed"; }
}

fresh() {  # $1: folder; builds the preset there (the kit's programs too, not run) and packages it into $1/packages
  local build=$1/build
  (cd "$source" && cmake --preset "$preset" -B "$build" -DQUIVEN_WINE_TESTS=OFF) >"$1.log" 2>&1 &&
    cmake --build "$build" --target quiven_kit_runner >>"$1.log" 2>&1 || { cat "$1.log"; fail "the build in $1 failed"; }
  package "$build" "$1"
}

# The tree is built already (ctest runs after the build); what the kit needs of it is made if it is not.
cmake --build "$tree" --target quiven_kit_runner >"$work/first.log" 2>&1 || { cat "$work/first.log"; fail "$tree does not build"; }
(umask 022 && TZ=UTC package "$tree" "$work/first")
(umask 077 && TZ=America/Sao_Paulo fresh "$work/second-folder")

first=$work/first/packages second=$work/second-folder/packages
archives=$(cd "$first" && ls -- *.zip)
[ "$(wc -w <<<"$archives")" -eq 2 ] || fail "wanted the release archive and the test kit, got: $archives"
grep -q -- '-tests-' <<<"$archives" || fail "no test kit among $archives"
expected_date=$(TZ=UTC date -d "@$epoch" '+%y-%b-%d %H:%M')
u32() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }  # a little-endian 32-bit number at offset $2 of file $1
summary=""
for archive in $archives; do
  [ -f "$second/$archive" ] || fail "the second build made no $archive"
  if ! cmp "$first/$archive" "$second/$archive"; then
    # Which entries differ, by name, date, permissions and checksum, to show where the build is not reproducible.
    diff <(unzip -Zl "$first/$archive"; unzip -v "$first/$archive") \
      <(unzip -Zl "$second/$archive"; unzip -v "$second/$archive") || true
    fail "two builds of one source gave different copies of $archive"
  fi

  # Same bytes could still be the same wrong bytes: every entry carries the commit's time, and so does the header
  # of every program (strip writes the current time there unless told otherwise).
  dates=$(unzip -Z "$first/$archive" | awk 'NF >= 9 && $1 ~ /^[-d]/ {print $7 " " $8}' | sort -u)
  [ "$dates" = "$expected_date" ] || fail "$archive: entries dated $dates, wanted the commit's $expected_date (UTC)"
  unpacked=$work/unpacked/${archive%.zip}
  mkdir -p "$unpacked"
  unzip -q "$first/$archive" -d "$unpacked"
  programs=0
  while IFS= read -r -d '' exe; do
    pe_header=$(u32 "$exe" 60)                   # e_lfanew: where the PE signature starts
    header_date=$(u32 "$exe" $((pe_header + 8)))  # FileHeader.TimeDateStamp, after "PE\0\0" and two fields
    [ "$header_date" = "$epoch" ] || fail "${exe#"$unpacked"/}'s header is dated $header_date, not the commit's $epoch"
    programs=$((programs + 1))
  done < <(find "$unpacked" -type f \( -name '*.exe' -o -name '*.dll' \) -print0)
  [ "$programs" -gt 0 ] || fail "$archive holds no program"
  summary+=" $archive ($(sha256sum <"$first/$archive" | cut -c1-16)..., $programs programs)"
done
cmp "$first/SHA256SUMS" "$second/SHA256SUMS" || fail "the two SHA256SUMS differ"
(cd "$first" && sha256sum -c SHA256SUMS) || fail "SHA256SUMS does not match the archives"
# The sources of the commit, the same from both builds.
sources=$(cd "$first" && ls -- *-source.tar.gz)
cmp "$first/$sources" "$second/$sources" || fail "two builds of one source gave different copies of $sources"
[ "$(wc -l <"$first/SHA256SUMS")" -eq 3 ] || fail "SHA256SUMS has other lines than these archives'"
# The kit's Quiven.exe is the release's.
release=$(grep -v -- '-tests-' <<<"$archives") kit=$(grep -- '-tests-' <<<"$archives")
cmp -s "$work/unpacked/${release%.zip}/${release%.zip}/Quiven.exe" "$work/unpacked/${kit%.zip}/${kit%.zip}/Quiven.exe" ||
  fail "the kit's Quiven.exe is not the release archive's"

echo "PASS: the same in both builds, dated $expected_date:$summary"
