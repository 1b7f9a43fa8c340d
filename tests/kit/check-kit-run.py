#!/usr/bin/env python3
"""check-kit-run.py KIT_ROOT OUTPUT EXIT_CODE CTEST_LISTING SKIPS BITS: what a run of the test kit reported
(tests/kit/kit-test.sh) against what ctest runs of the same programs.

- The output closes with "N passed, M failed, K skipped", and the exit code is 0 exactly when M is 0.
- test-results.xml beside run-tests.cmd is JUnit with those totals, and names one case for each case that ctest
  lists for the kit's programs (the JSON of ctest --show-only=json-v1), no more and no fewer.
- Nothing failed, and exactly the cases of SKIPS skipped; each of them that only our Wine set-up serves (set-up)
  is one that ctest runs without the label in-kit, so that a run which leaves in-kit cases to the kit still runs it.
"""
import json
import pathlib
import re
import sys
import xml.etree.ElementTree as ElementTree

root, output, exit_code, listing, skips, bits = sys.argv[1:7]
root = pathlib.Path(root)
problems = []

lines = [line.strip() for line in pathlib.Path(output).read_text(encoding="utf-8", errors="replace").splitlines()]
lines = [line for line in lines if line]
closing = re.fullmatch(r"(\d+) passed, (\d+) failed, (\d+) skipped", lines[-1] if lines else "")
if not closing:
    sys.exit(f"FAIL: the output does not close with 'N passed, M failed, K skipped': {lines[-1:]}")
passed, failed, skipped = (int(n) for n in closing.groups())
if exit_code != ("0" if failed == 0 else "1"):
    problems.append(f"exit code {exit_code} with {failed} failed")

junit = root / "test-results.xml"
if not junit.is_file():
    sys.exit(f"FAIL: no {junit.name} beside run-tests.cmd")
suites = ElementTree.parse(junit).getroot()
if suites.tag != "testsuites":
    problems.append(f"{junit.name}: the root is <{suites.tag}>, not <testsuites>")
totals = {name: int(suites.get(name, "-1")) for name in ("tests", "failures", "skipped")}
if totals != {"tests": passed + failed + skipped, "failures": failed, "skipped": skipped}:
    problems.append(f"{junit.name} counts {totals}, the closing line {passed} passed, {failed} failed, "
                    f"{skipped} skipped")
results = {}
for case in suites.iter("testcase"):
    if case.get("status") == "notrun":  # a disabled case, which every shard lists
        continue
    name = f"{case.get('classname')}.{case.get('name')}"
    if case.find("failure") is not None:
        results[name] = "failed"
    elif case.get("result") == "skipped" or case.find("skipped") is not None:
        results[name] = "skipped"
    else:
        results[name] = "passed"

# The kit's programs, as this build has them: run-tests.cmd's runner lists them, tests\<suite>\<program>.exe.
programs = {path.stem for path in (root / "tests").glob("*/*.exe")}
listed = {}
for test in json.loads(pathlib.Path(listing).read_text())["tests"]:
    # A case of a kit's program: the program run (after the Wine runner) with its case's filter. Other tests may
    # name the programs too (their inspection), and are not cases.
    command = test.get("command") or []
    program = next((pathlib.Path(part).stem for part in command if part.endswith(".exe")), None)
    if program not in programs or not any(part.startswith("--gtest_filter=") for part in command):
        continue
    # A disabled case (the runner's own test's hanging program) runs in neither.
    if any(p["name"] == "DISABLED" and p["value"] for p in test.get("properties", [])):
        continue
    labels = next((p["value"] for p in test.get("properties", []) if p["name"] == "LABELS"), [])
    listed[test["name"]] = (program, labels)
if not listed:
    problems.append("ctest lists no case of the kit's programs " + ", ".join(sorted(programs)))

missing = sorted(set(listed) - set(results))
extra = sorted(set(results) - set(listed))
if missing:
    problems.append(f"{len(missing)} cases that ctest runs are not in the kit's report: {missing[:10]}")
if extra:
    problems.append(f"{len(extra)} cases in the kit's report that ctest does not list: {extra[:10]}")

expected_skips = {}
for line in pathlib.Path(skips).read_text().splitlines():
    if line.strip() and not line.startswith("#"):
        kind, program, case = line.split(maxsplit=2)
        expected_skips[case] = (kind, program)
actual_skips = {name for name, result in results.items() if result == "skipped"}
if actual_skips != set(expected_skips):
    problems.append(f"skipped unexpectedly: {sorted(actual_skips - set(expected_skips))}; "
                    f"expected to skip but did not: {sorted(set(expected_skips) - actual_skips)}")
for case, (kind, program) in expected_skips.items():
    if case not in listed:
        problems.append(f"{case} ({program}) is not a case ctest lists")
    elif kind == "set-up" and "in-kit" in listed[case][1]:
        problems.append(f"{case} is labelled in-kit, so a run that leaves in-kit cases to the kit would not run it")
failures = sorted(name for name, result in results.items() if result == "failed")
if failed or failures:
    problems.append(f"{failed} failed: {failures[:10]}")

if problems:
    print("FAIL: the kit's run under a plain Wine:", *problems, sep="\n  ", file=sys.stderr)
    sys.exit(1)
set_up = sum(1 for kind, _ in expected_skips.values() if kind == "set-up")
print(f"PASS: the {'x86' if bits == '32' else 'x64'} kit under a plain Wine: {passed} passed, {failed} failed, "
      f"{skipped} skipped, the {len(listed)} cases that ctest lists for its programs; {set_up} skipped that only "
      f"our Wine set-up serves (ctest runs them), {len(expected_skips) - set_up} that no Wine can")
