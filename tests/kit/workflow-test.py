#!/usr/bin/env python3
"""workflow-test.py SOURCE_DIR: the hosted Windows CI definition (.github/workflows/windows-kit.yml), which cannot
run here, read with a real YAML parser, and the structure that running the kits relies on checked:

- a Linux job builds both presets as a release does (Debian 12, scripts/install-deps.sh, cpack) and uploads each
  kit under a name;
- a Windows job needs it, runs on each of the current hosted images (windows-2022 and windows-2025) for each kit
  (x64 and x86), downloads the kit its matrix names, unpacks it into a path with a blank, an "&" and non-ASCII
  letters, runs `run-tests.cmd --ci` from cmd (not from pwsh: PSModulePath) and fails with it, and publishes
  test-results.xml as the test report wherever the token may write checks (not for a fork's pull request);
- every job has a time limit, and one change runs once (a concurrency group that cancels the earlier run);
- the uploaded files are the kits that cmake/packaging.cmake names;
- the opening comment says that it cannot run here.
"""
import pathlib
import re
import sys

import yaml

source = pathlib.Path(sys.argv[1])
path = source / ".github" / "workflows" / "windows-kit.yml"
text = path.read_text(encoding="utf-8")
workflow = yaml.safe_load(text)
problems = []


def check(condition, message):
    if not condition:
        problems.append(message)


def steps_of(job):
    return job.get("steps") or []


def runs(job):
    return "\n".join(str(step.get("run", "")) for step in steps_of(job))


def uses(job, action):
    return [step for step in steps_of(job) if str(step.get("uses", "")).split("@")[0] == action]


opening = text.split("\n\n", 1)[0]
check(opening.startswith("#") and "cannot run" in opening, "the opening comment does not say that it cannot run here")
check(isinstance(workflow, dict), "not a mapping at the top")
# YAML 1.1 reads a bare `on` as true.
triggers = workflow.get("on", workflow.get(True))
check(triggers is not None and ("push" in triggers or "pull_request" in triggers), "no push or pull_request trigger")
jobs = workflow.get("jobs") or {}

linux = [name for name, job in jobs.items() if "ubuntu" in str(job.get("runs-on", ""))]
windows = [name for name, job in jobs.items() if "matrix" in str(job.get("runs-on", ""))]
check(len(linux) == 1, f"wanted one Linux job, found {linux}")
check(len(windows) == 1, f"wanted one Windows job, found {windows}")
uploaded = {}
if len(linux) == 1:
    build = jobs[linux[0]]
    check(str(build.get("container", "")) in ("debian:12", "debian:bookworm"), "the kits are not built on Debian 12")
    script = runs(build)
    check("scripts/install-deps.sh" in script, "the build job does not install the tools as scripts/install-deps.sh does")
    for preset in ("windows-x64", "windows-x86"):
        check(f'cmake --preset "$preset"' in script or f"cmake --preset {preset}" in script,
              f"the build job does not configure {preset}")
    check("for preset in windows-x64 windows-x86" in script or all(p in script for p in ("windows-x64", "windows-x86")),
          "the build job does not build both presets")
    check("cpack" in script, "the build job does not package (cpack)")
    for step in uses(build, "actions/upload-artifact"):
        uploaded[step["with"]["name"]] = str(step["with"]["path"])
    # The names cmake/packaging.cmake gives the kits.
    packaging = (source / "cmake" / "packaging.cmake").read_text()
    check("Quiven-${PROJECT_VERSION}-tests-${QUIVEN_PACKAGE_SYSTEM}" in packaging,
          "cmake/packaging.cmake no longer names the kits Quiven-<version>-tests-<system>")
    for kit, system in (("x64", "win64"), ("x86", "win32")):
        check(re.search(rf"build/windows-{kit}/packages/Quiven-\*-tests-{system}\.zip$", uploaded.get(f"kit-{kit}", "")),
              f"the {kit} kit is not uploaded as kit-{kit} from build/windows-{kit}/packages: {uploaded}")

if len(windows) == 1:
    run = jobs[windows[0]]
    needs = run.get("needs")
    check(linux and (needs == linux[0] or (isinstance(needs, list) and linux[0] in needs)),
          "the Windows job does not wait for the kits")
    matrix = (run.get("strategy") or {}).get("matrix") or {}
    check(set(matrix.get("image", [])) == {"windows-2022", "windows-2025"},
          f"the images are not windows-2022 and windows-2025: {matrix.get('image')}")
    check(set(matrix.get("kit", [])) == {"x64", "x86"}, f"the kits are not x64 and x86: {matrix.get('kit')}")
    check(run.get("runs-on") == "${{ matrix.image }}", "the Windows job does not run on the matrix's image")
    check((run.get("strategy") or {}).get("fail-fast") is False, "one failing image would cancel the others")
    downloads = uses(run, "actions/download-artifact")
    check(len(downloads) == 1 and downloads[0]["with"]["name"] == "kit-${{ matrix.kit }}",
          "the Windows job does not download the kit its matrix names")
    check(all(f"kit-{kit}" in uploaded for kit in matrix.get("kit", [])), "a kit of the matrix is never uploaded")
    script = runs(run)
    check(re.search(r"Quiven kit [^\x00-\x7f]+ & ", script), "the kit is not unpacked into a path with a blank, "
                                                              "non-ASCII letters and an &")
    run_step = [step for step in steps_of(run) if "run-tests.cmd" in str(step.get("run", ""))]
    check(len(run_step) == 1, "run-tests.cmd is not run once")
    if run_step:
        check(run_step[0].get("shell") == "cmd", "the kit is not run from cmd (a pwsh step passes its PSModulePath "
                                                 "to the Windows PowerShell the guide's test starts)")
        check("exit /b %ERRORLEVEL%" in run_step[0]["run"], "the step that runs the kit does not fail with it")
        check("run-tests.cmd --ci" in run_step[0]["run"], "the kit is not run as a CI run (--ci)")
        check("if" not in run_step[0], "the step that runs the kit is conditional")
    reports = uses(run, "mikepenz/action-junit-report")
    check(len(reports) == 1, "no JUnit test report")
    if reports:
        condition = " ".join(str(reports[0].get("if", "")).split())
        check(condition.startswith("always()"), "the test report is not published when the kit fails")
        check("github.event.pull_request.head.repo.full_name == github.repository" in condition,
              "the test report is published for a fork's pull request, whose token cannot write checks")
        check(str(reports[0]["with"].get("report_paths", "")).endswith("test-results.xml"),
              "the test report is not the kit's test-results.xml")
    collected = [step for step in steps_of(run) if "test-results.xml" in str(step.get("run", ""))]
    check(collected and all(step.get("if") == "always()" for step in collected),
          "test-results.xml is not collected when the kit fails")
    check(any(step.get("if") == "always()" for step in uses(run, "actions/upload-artifact")),
          "each program's output is not kept when the kit fails")

for name, job in jobs.items():
    check(isinstance(job.get("timeout-minutes"), int), f"the job {name} has no time limit")
concurrency = workflow.get("concurrency") or {}
check("github.sha" in str(concurrency.get("group", "")) and concurrency.get("cancel-in-progress") is True,
      "a push and its pull request both run: no concurrency group by commit that cancels the earlier run")

permissions = workflow.get("permissions") or {}
check(permissions.get("checks") == "write", "the report needs permission to write checks")

if problems:
    print(f"FAIL: {path.relative_to(source)}:", *problems, sep="\n  ", file=sys.stderr)
    sys.exit(1)
print(f"PASS: {path.relative_to(source)} parses; {len(jobs)} jobs, the kits x64 and x86 on windows-2022 and "
      f"windows-2025, the JUnit report published")
