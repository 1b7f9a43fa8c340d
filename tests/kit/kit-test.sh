#!/usr/bin/env bash
# The test kit as a vendor gets it, run as a hosted CI runner runs it: packages the build (cpack), unpacks the kit
# into a fresh folder outside the build tree whose path holds a blank, an "&" and letters that the ANSI code page
# (1252 here) lacks, and runs `run-tests.cmd --ci` from there under Wine's own cmd, with TEMP and TMP in their
# short (8.3) form as on the hosted runners (a user name longer than eight letters, as theirs), and nothing from our
# Linux side: no Wine runner, none of our environment variables, no Linux paths; only a fresh Wine prefix and
# Wine's own display (xvfb-run). The 32-bit kit runs as
# the x86 build's Wine runs 32-bit programs: natively where the kernel can, else in tools/i386-emulation.sh's
# namespace.
#   kit-test.sh SOURCE_DIR BUILD_DIR WORK_DIR KIT_NAME RELEASE_NAME CPACK BITS
# Then checks what it reported: the closing line and the exit code agree; the JUnit file names exactly the cases
# that ctest lists for the same programs, with the same totals as the closing line; nothing failed; and exactly the
# cases of tests/kit/skips-under-a-plain-wine.txt skipped (those only our Wine set-up serves are the ones ctest
# runs here without the label in-kit).
set -euo pipefail

source=$1 build=$2 work=$3 kit=$4 release=$5 cpack=$6 bits=$7

fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/home"
unset QUIVEN_SIGN_PKCS12 QUIVEN_SIGN_PASSWORD_FILE

# The packages as the package step makes them.
"$cpack" --config "$build/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
(cd "$work/packages" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match the archives"
grep -q "^[0-9a-f]\{64\}  $kit\.zip\$" "$work/packages/SHA256SUMS" || fail "SHA256SUMS has no line for $kit.zip"

# Outside the build tree, as a vendor's download folder is; kept only when the run fails.
outside=$(mktemp -d "${TMPDIR:-/tmp}/quiven-kit.XXXXXX")
place="$outside/Kit 测试 & Prüfung! ç"
mkdir -p "$place"
unzip -q "$work/packages/$kit.zip" -d "$place"
root="$place/$kit"
[ -f "$root/run-tests.cmd" ] || fail "the kit has no run-tests.cmd at its root"
unzip -p "$work/packages/$release.zip" "$release/Quiven.exe" | cmp -s - "$root/Quiven.exe" ||
  fail "the kit's Quiven.exe is not the release archive's"

# What ctest runs of the same programs: their cases, as this build lists them.
ctest --test-dir "$build" --show-only=json-v1 >"$work/ctest-listing.json" 2>"$work/ctest-listing.log" ||
  { cat "$work/ctest-listing.log"; fail "ctest could not list the build's tests"; }

# The run. A fresh prefix reaches the whole Unix file system as Z:, the build tree too, where a path compiled into a
# test program would still lead; Windows has no such drive. So the prefix is made first, loses Z:, and reaches
# only the folder of the unpacked kit, as K:: a test program that looks for anything but beside itself finds
# nothing. Debian's Wine has no preloader, and with address-space randomisation a few process starts in a thousand
# fail before the program runs (tools/wine-run.in says more): setarch keeps the layout fixed, as for ctest's runs.
# Wine's helper processes outlive the run; wineserver -k ends them (and every program a test left) with the prefix.
# The hosted runners' TEMP and TMP are short paths (C:\Users\RUNNER~1\AppData\Local\Temp): the run's are made so
# by cmd itself, from the 8.3 form that Wine gives the prefix's temporary folder (the user's name has more than
# eight letters), beside the kit, not in it.
printf '%s\r\n' '@echo off' \
  'for %%I in ("%TEMP%") do set "TEMP=%%~sI"' \
  'set "TMP=%TEMP%"' \
  'call run-tests.cmd --ci' \
  'exit /b %ERRORLEVEL%' >"$outside/short-temp.cmd"
launcher=()
[ "$bits" != 32 ] || launcher=(bash "$source/tools/i386-emulation.sh" run)
started=$(date +%s)
env -i PATH=/usr/bin:/bin HOME="$work/home" USER=runneradmin LANG=C.UTF-8 WINEPREFIX="$work/prefix" WINEDEBUG=-all \
  WINEDLLOVERRIDES='mscoree,mshtml=' \
  "${launcher[@]}" xvfb-run -a -s '-screen 0 1280x1024x24 -nolisten tcp' bash -c '
    setarch "$(uname -m)" -R wineboot --init >"$2/wineboot.log" 2>&1
    wineserver -w
    rm "$WINEPREFIX/dosdevices/z:"
    ln -s "$3" "$WINEPREFIX/dosdevices/k:"
    cd "$1"
    timeout --kill-after=30 2100 setarch "$(uname -m)" -R wine cmd /v:on /c K:\\short-temp.cmd >"$2/kit-output.txt" 2>&1
    echo $? >"$2/kit-exit-code"
    wineserver -k 2>/dev/null || true' sh "$root" "$work" "$outside" </dev/null ||
  fail "the run could not be started (xvfb-run)"
grep -q "Kit folder: *K:" "$work/kit-output.txt" || fail "the kit did not run from K: alone (see its output)"
grep -q "Kit folder: *K:.*测试 &" "$work/kit-output.txt" || fail "the kit's folder is not named as unpacked (see its output)"
grep -q "Temporary: *C:.*~" "$work/kit-output.txt" || fail "the run's temporary folder is not in its short form"
took=$(($(date +%s) - started))
echo "--- the kit's output (${took} s) ---"
cat "$work/kit-output.txt"
echo "---"

exit_code=$(cat "$work/kit-exit-code" 2>/dev/null || echo none)
if python3 "$source/tests/kit/check-kit-run.py" "$root" "$work/kit-output.txt" "$exit_code" \
     "$work/ctest-listing.json" "$source/tests/kit/skips-under-a-plain-wine.txt" "$bits"; then
  rm -rf "$outside"
else
  echo "The unpacked kit, its results\\ and test-results.xml stay in $root" >&2
  exit 1
fi
