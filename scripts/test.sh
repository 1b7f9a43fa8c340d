#!/usr/bin/env bash
# Every test suite, on a fresh Debian 12 machine: installs what is missing, then builds and tests the portable
# engine on the host (sanitizers), the Windows x64 and x86 builds (each with its Windows suites under Wine, its
# inspection and its archives), and a short fuzzing run. Where the kernel runs no 32-bit code, the x86 build's
# Windows suites run under QEMU's user-mode emulator (README); only where even that cannot run are they reported
# as skipped, with the reason.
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

# The Wine displays and servers of the Windows tests end with the tests; make sure nothing outlives this script.
for build in build/windows-x64 build/windows-x86; do
  [ -x "$build/wine-run" ] && "$build/wine-run" --stop || true
done

if [ $status -ne 0 ]; then
  echo "FAILED: at least one suite failed"
fi
exit $status
