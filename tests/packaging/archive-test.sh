#!/usr/bin/env bash
# Makes the release archive with CPack, as a release would, and checks what a user would unpack.
#   archive-test.sh MODE BUILD_DIR WORK_DIR ARCHIVE_NAME PE_FORMAT OBJDUMP OSSLSIGNCODE CPACK SOURCE_DIR
# MODE signed        a throwaway certificate is given: the archive's executable carries a signature that
#                    verifies against that certificate and no other
# MODE unsigned      no certificate: the archive is made and its executable carries no signature
# MODE bad-password  a certificate with the wrong password: no archive at all, rather than an unsigned one
set -euo pipefail

mode=$1 build=$2 work=$3 name=$4 pe_format=$5 objdump=$6 osslsigncode=$7 cpack=$8 source=$9

fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
cd "$work"
# Whatever the developer's shell holds must not decide the outcome.
unset QUIVEN_SIGN_PKCS12 QUIVEN_SIGN_PASSWORD_FILE

make_certificate() {  # $1: file stem; a self-signed code-signing certificate and its PKCS#12 file
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Quiven test signer $1" \
    -addext extendedKeyUsage=codeSigning -keyout "$1.key" -out "$1.pem" 2>/dev/null
  printf 'a throwaway password %s\n' "$1" >"$1.pass"
  openssl pkcs12 -export -inkey "$1.key" -in "$1.pem" -out "$1.p12" -passout "file:$1.pass"
}

run_cpack() {
  "$cpack" --config "$build/CPackConfig.cmake" -B "$work/out" >cpack.log 2>&1
}

case $mode in
  signed)
    make_certificate signer
    make_certificate stranger
    export QUIVEN_SIGN_PKCS12=$work/signer.p12 QUIVEN_SIGN_PASSWORD_FILE=$work/signer.pass
    run_cpack || { cat cpack.log; fail "cpack failed"; }
    ;;
  unsigned)
    # The other build's archive was packaged into the same folder before, and this one once, long ago: its
    # line is replaced, the other's kept, and the lines go by name (the other's first), not by hash.
    other="ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff  Quiven-0.0.0.0-aaa.zip"
    mkdir -p out
    printf '%s\n' "1111111111111111111111111111111111111111111111111111111111111111  $name.zip" "$other" >out/SHA256SUMS
    run_cpack || { cat cpack.log; fail "cpack failed"; }
    [ "$(head -n1 out/SHA256SUMS)" = "$other" ] || { cat out/SHA256SUMS; fail "the other archive's line was lost"; }
    # The other's, the test kit's, the sources' and this archive's.
    [ "$(wc -l <out/SHA256SUMS)" -eq 4 ] || { cat out/SHA256SUMS; fail "not one line per archive"; }
    ;;
  bad-password)
    make_certificate signer
    printf 'not the password\n' >wrong.pass
    export QUIVEN_SIGN_PKCS12=$work/signer.p12 QUIVEN_SIGN_PASSWORD_FILE=$work/wrong.pass
    if run_cpack; then cat cpack.log; fail "cpack succeeded with a wrong password"; fi
    grep -q 'Could not sign' cpack.log || { cat cpack.log; fail "cpack failed, but not at signing"; }
    [ ! -e "out/$name.zip" ] || fail "an archive was made although signing failed"
    ! ls out/*.zip >/dev/null 2>&1 || fail "a test kit was made although signing failed: $(ls out/*.zip)"
    [ ! -e out/SHA256SUMS ] || fail "a checksum was written although signing failed"
    ! ls out/*.tar.gz >/dev/null 2>&1 || fail "a source archive was made although signing failed"
    echo "PASS: no archive without the asked-for signature"
    exit 0
    ;;
  *) fail "unknown mode $mode" ;;
esac

archive=out/$name.zip
[ -f "$archive" ] || fail "no $archive"

# The checksum beside the archive is the archive's, in the format sha256sum checks.
(cd out && sha256sum -c --ignore-missing SHA256SUMS) || fail "SHA256SUMS does not match $archive"

# The archive holds exactly what a user needs, under one folder, and never a file Quiven would act on.
expected=$(printf '%s\n' "$name/Quiven.exe" "$name/README.md" "$name/LICENSE" "$name/THIRD-PARTY-NOTICES.txt" \
  "$name/docs/quick-start.md" "$name/docs/callers-guide.md" "$name/samples/Quiven.lst.sample" "$name/CHANGELOG.md" \
  "$name/BUILD.txt" | sort)
actual=$(unzip -Z1 "$archive" | grep -v '/$' | grep -v "^$name/docs/[^/]*\.png\$" | sort)
[ "$actual" = "$expected" ] || fail "archive entries differ:"$'\n'"$actual"$'\n'"expected:"$'\n'"$expected"
unzip -q "$archive" -d unpacked
exe=unpacked/$name/Quiven.exe
# The README is the one for those who ship the program, not the repository's, which is about building it.
cmp -s "unpacked/$name/README.md" "$source/docs/release-readme.md" || fail "README.md is not docs/release-readme.md"
cmp -s "unpacked/$name/LICENSE" "$source/LICENSE" || fail "LICENSE is not the repository's"
cmp -s "unpacked/$name/CHANGELOG.md" "$source/CHANGELOG.md" || fail "CHANGELOG.md is not the repository's"
# Quiven.exe holds libstdc++, libgcc, the MinGW-w64 runtime and winpthreads: their notices go with it.
notices=unpacked/$name/THIRD-PARTY-NOTICES.txt
cmp -s "$notices" "$source/THIRD-PARTY-NOTICES.txt" || fail "THIRD-PARTY-NOTICES.txt is not the repository's"
for notice in "GCC RUNTIME LIBRARY EXCEPTION" "Copyright: 2009-2016 the mingw-w64 project" \
  "Copyright: 2011-2016 mingw-w64 project" "The above copyright notice and this permission notice shall be" \
  "Copyright: 2010 Lockless Inc." "Copyright: 1992, 1993 The Regents of the University of California"; do
  grep -qF "$notice" "$notices" || fail "THIRD-PARTY-NOTICES.txt lacks \"$notice\""
done
# The record names the commit that was built, and where the tree had changes of its own, says so.
commit=$(git -C "$source" rev-parse HEAD)
grep -q "^Built from commit $commit, " "unpacked/$name/BUILD.txt" || fail "BUILD.txt does not name commit $commit:"$'\n'"$(cat "unpacked/$name/BUILD.txt")"
if [ -n "$(git -C "$source" status --porcelain --untracked-files=no)" ]; then
  grep -q "WITH CHANGES NOT IN THAT COMMIT" "unpacked/$name/BUILD.txt" || fail "BUILD.txt hides the tree's own changes"
else
  grep -q "no changes of its own" "unpacked/$name/BUILD.txt" || fail "BUILD.txt calls a clean tree changed"
fi

# The right build, stripped, and fully static: only Windows' own DLLs, else it does not start on a bare system.
"$objdump" -f "$exe" >objdump-f.txt
grep -q "file format $pe_format\$" objdump-f.txt || { cat objdump-f.txt; fail "not a $pe_format executable"; }
if grep -q HAS_SYMS objdump-f.txt; then fail "the executable still has its symbol table"; fi
"$objdump" -p "$exe" | awk '/DLL Name:/ {print $3}' >imports.txt
while read -r dll; do
  case ${dll,,} in
    kernel32.dll | user32.dll | gdi32.dll | shell32.dll | ole32.dll | oleaut32.dll | comctl32.dll | \
      advapi32.dll | shlwapi.dll | uxtheme.dll | msvcrt.dll | api-ms-win-*.dll) ;;
    *) fail "imports $dll, which Windows does not provide" ;;
  esac
done <imports.txt
echo "imports: $(tr '\n' ' ' <imports.txt)"

# The test kit beside it carries this very Quiven.exe, signature and all: what the kit proves is what ships.
kit=out/$(sed 's/^Quiven-\([^-]*\)-/Quiven-\1-tests-/' <<<"$name").zip
[ -f "$kit" ] || fail "no test kit $kit beside the archive"
unzip -p "$kit" "$(basename "$kit" .zip)/Quiven.exe" | cmp -s - "$exe" || fail "the kit's Quiven.exe is not the archive's"
# The licence asks that its notice go with every copy: the kit's copy of Quiven.exe too.
unzip -p "$kit" "$(basename "$kit" .zip)/LICENSE" | cmp -s - "$source/LICENSE" ||
  fail "the kit has no LICENSE at its root, or not the repository's"
unzip -p "$kit" "$(basename "$kit" .zip)/THIRD-PARTY-NOTICES.txt" | cmp -s - "$source/THIRD-PARTY-NOTICES.txt" ||
  fail "the kit has no THIRD-PARTY-NOTICES.txt at its root, or not the repository's"

# The sources of the commit that BUILD.txt names lie beside the archives, listed in SHA256SUMS: the commit's tree,
# under one folder named like the archive, every entry dated with the commit's time.
sources=$(sed 's/-win\(32\|64\)$/-source/' <<<"$name")
[ -f "out/$sources.tar.gz" ] || fail "no source archive out/$sources.tar.gz beside the archive"
grep -q "^[0-9a-f]\{64\}  $sources.tar.gz\$" out/SHA256SUMS || fail "SHA256SUMS does not list $sources.tar.gz"
git -C "$source" archive --format=tar --prefix="$sources/" HEAD >expected-sources.tar
gzip -dc "out/$sources.tar.gz" | cmp -s - expected-sources.tar || fail "$sources.tar.gz is not commit $commit's tree"
tar -tzf "out/$sources.tar.gz" >sources.txt
grep -qx "$sources/engine/UpdateRun.cpp" sources.txt || fail "$sources.tar.gz holds no engine"
dates=$(tar -tvzf "out/$sources.tar.gz" --full-time --utc | awk '{print $4 " " $5}' | sort -u)
[ "$dates" = "$(TZ=UTC git -C "$source" log -1 --format=%cd --date=format-local:'%Y-%m-%d %H:%M:%S' HEAD)" ] ||
  fail "$sources.tar.gz's entries are dated $dates, not with the commit's time"
echo "size: $(stat -c %s "$exe") bytes"

case $mode in
  signed)
    "$osslsigncode" verify -CAfile signer.pem -in "$exe" >verify.log 2>&1 ||
      { cat cpack.log verify.log; fail "the signature does not verify against the signing certificate"; }
    if "$osslsigncode" verify -CAfile stranger.pem -in "$exe" >verify-stranger.log 2>&1; then
      cat verify-stranger.log
      fail "the signature verifies against a certificate that did not sign it"
    fi
    echo "PASS: signed archive"
    ;;
  unsigned)
    if "$osslsigncode" verify -in "$exe" >verify.log 2>&1; then cat verify.log; fail "unexpected signature"; fi
    grep -qi 'no signature' verify.log || { cat verify.log; fail "verify failed, but not for lack of a signature"; }
    echo "PASS: unsigned archive"
    ;;
esac
