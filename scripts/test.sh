#!/usr/bin/env bash
# Every test suite, on a fresh Debian 12 machine: installs what is missing, then builds and tests the portable
# engine on the host (sanitizers), the Windows x64 and x86 builds (each with its Windows suites under Wine, its
# inspection, its archives and its test kit), and a short fuzzing run. Where the kernel runs no 32-bit code, the x86
# build's Windows suites run under QEMU's user-mode emulator (README); only where even that cannot run are they
# reported as skipped, with the reason.
# The Windows suites run once: as the test kit a vendor gets, under a plain Wine (ctest's kit.run), which holds its
# report against ctest's listing of the same programs; ctest itself runs only what the kit's run cannot prove (the
# cases that need our Wine set-up), as the windows-*-ci workflows say (CMakePresets.json).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

status=0
run() {
  echo "==> $*"
  "$@" || status=1
}

run cmake --workflow --preset host
run cmake --workflow --preset windows-x64-ci
run cmake --workflow --preset windows-x86-ci
if [ -f fuzz/CMakeLists.txt ]; then
  run cmake --workflow --preset fuzz
fi

# The Wine displays and servers of the Windows tests end with the tests; make sure nothing outlives this script.
for build in build/windows-x64 build/windows-x86; do
  [ -x "$build/wine-run" ] && "$build/wine-run" --stop || true
done

if [ $status -ne 0 ]; then
  echo "FAILED: at least one suite failed"
fi
exit $status
