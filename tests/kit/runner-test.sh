#!/usr/bin/env bash
# The kit's runner (KitRunner.exe, which run-tests.cmd starts) on the build tree's programs, in a folder of its own
# that reaches them through links (so that its results\ and test-results.xml are not the build tree's), and whose
# name has letters that the ANSI code page (1252 here) lacks, which GoogleTest's narrow paths cannot hold:
#   runner-test.sh WINE_RUN BUILD_DIR WORK_DIR HIDDEN_STATION_START
# - a filter that names no case: nothing ran, so the run fails (exit 1) and says why;
# - a program that hangs (the disabled case KitRunnerHang, asked for): ended at the bound the run is given, named
#   as the one that hung, in the report and the JUnit file, and the programs after it still run;
# - a CI run (--ci) in a window station that no user sees (HiddenStationStart.exe): it fails, and says why.
set -euo pipefail
run=$1 build=$2 work=$3 hidden=$4
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"
work="$work/Kit 测试"
mkdir -p "$work"
ln -s "$build/tests" "$work/tests"
ln -s "$build/KitRunner.exe" "$work/KitRunner.exe"
ln -s "$build/Quiven.exe" "$work/Quiven.exe"
cd "$work"

code=0
"$run" KitRunner.exe --filter=NoSuchSuite.NoSuchCase >nothing.txt 2>&1 || code=$?
[ "$code" -eq 1 ] || { cat nothing.txt; fail "a run whose filter names no case exited with $code, not 1"; }
grep -q "No test ran: the filter NoSuchSuite.NoSuchCase names no case." nothing.txt ||
  { cat nothing.txt; fail "a run whose filter names no case does not say so"; }
grep -q '<testsuites [^>]*tests="0"' test-results.xml || fail "test-results.xml of the empty run counts tests"

code=0
GTEST_ALSO_RUN_DISABLED_TESTS=1 "$run" KitRunner.exe '--filter=KitRunnerHang.*:KitRunnerJob.*' \
  --seconds-per-program=20 >hang.txt 2>&1 || code=$?
cat hang.txt
[ "$code" -eq 1 ] || fail "a run with a hung program exited with $code, not 1"
grep -q "Kit folder: .*Kit 测试" hang.txt || fail "the runner did not run in the folder named with letters outside ASCII"
grep -q 'FAIL tests\\kit\\kit_tests.exe: 1 passed, 1 failed, 0 skipped .*hung: shard [12] of 2 had not ended after 20 seconds and was ended' hang.txt ||
  fail "the report does not name kit_tests as the program that hung"
last=$(grep -n 'PASS tests\\packaging\\quiven_callers_guide_tests.exe' hang.txt | cut -d: -f1)
[ -n "$last" ] || fail "the programs after the one that hung did not run"
python3 - test-results.xml <<'PY'
import sys
import xml.etree.ElementTree as ElementTree
root = ElementTree.parse(sys.argv[1]).getroot()
failures = [f.get("message", "") for f in root.iter("failure")]
hung = [m for m in failures if m.startswith("tests\\kit\\kit_tests.exe: hung:")]
passed = [c.get("name") for c in root.iter("testcase") if c.find("failure") is None and c.get("result") != "skipped"]
if not hung or root.get("failures") != "1" or passed != ["AChildStartedWithoutAskingToLeaveStaysInTheRunnersJob"]:
    sys.exit(f"FAIL: test-results.xml: failures {failures}, passed {passed}, counted {root.get('failures')}")
PY
code=0
"$run" "$hidden" KitRunner.exe --ci '--filter=KitRunnerJob.*' >hidden.txt 2>&1 || code=$?
[ "$code" -eq 1 ] || { cat hidden.txt results/report.txt; fail "a CI run that no one could see exited with $code, not 1"; }
grep -q "Desktop: *none that a user sees" results/report.txt || { cat results/report.txt; fail "the run saw a box"; }
grep -q "^FAILED  the run: a CI run (--ci) on a desktop that no one sees" results/report.txt ||
  { cat results/report.txt; fail "the report does not say why the CI run failed"; }
grep -q "^1 passed, 1 failed, 0 skipped" results/report.txt || { cat results/report.txt; fail "not counted as one failure"; }
grep -q '<testcase name="run" classname="kit"' test-results.xml || fail "test-results.xml holds no failure of the run"
code=0
"$run" "$hidden" KitRunner.exe '--filter=KitRunnerJob.*' >hidden.txt 2>&1 || code=$?
[ "$code" -eq 0 ] || { cat results/report.txt; fail "a run that no one could see failed without --ci"; }

echo "PASS: the runner fails a run that ran nothing, ends and names a program that hangs, and fails a CI run that" \
  "no one can see"
