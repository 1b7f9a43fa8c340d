#!/usr/bin/env bash
# Every test suite, on a fresh Debian 12 machine: installs what is missing, then builds and tests the portable
# engine on the host (sanitizers), the Windows x64 build under Wine, the Windows x86 build (built and inspected,
# never run), and a short fuzzing run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

status=0
run() {
  echo "==> $*"
  "$@" || status=1
}

run cmake --workflow --preset host
run cmake --workflow --preset windows-x64
run cmake --workflow --preset windows-x86
if [ -f fuzz/CMakeLists.txt ]; then
  run cmake --workflow --preset fuzz
fi

# The Wine display and server of the x64 tests end with the tests; make sure nothing outlives this script.
[ -x build/windows-x64/wine-run ] && build/windows-x64/wine-run --stop || true

if [ $status -ne 0 ]; then
  echo "FAILED: at least one suite failed"
fi
exit $status
