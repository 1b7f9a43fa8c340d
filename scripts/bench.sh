#!/usr/bin/env bash
# Measures Quiven.exe under Wine against the least work that gives the same result, and its size; prints the
# results as Markdown and writes them to <work>/results.md, and draws the pictures of the run into docs/
# (performance-downtime.png, performance-instruction-file.png; QUIVEN_BENCH_FIGURES names another folder).
# docs/performance.md explains and records them.
# Builds what it needs in its own build folders (override with the variables below); extra arguments go to
# bench/bench.py (e.g. --only nothing swap, --rounds 10; docs/performance.md lists them all). Needs about 8 GiB
# free under build/ for the 1 GiB files.
set -euo pipefail
# The command as it was given, with the QUIVEN_BENCH_ variables that change what it does: the results open with it.
command_text=""
for variable in $(compgen -e | grep '^QUIVEN_BENCH_' || true); do
  command_text+="$variable=$(printf '%q' "${!variable}") "
done
command_text+="bash scripts/bench.sh"
[ $# -eq 0 ] || command_text+="$(printf ' %q' "$@")"
cd "$(dirname "$0")/.."

x64=${QUIVEN_BENCH_X64_BUILD:-build/bench-x64}
x86=${QUIVEN_BENCH_X86_BUILD:-build/bench-x86}
tools=${QUIVEN_BENCH_TOOLS_BUILD:-build/bench-tools}
work=${QUIVEN_BENCH_WORK:-build/bench-work}

# The pictures are drawn with Debian's matplotlib, installed here when missing (the benchmark's own need; the
# build and the tests do not use it). apt waits for another apt that holds its lock instead of failing. Debian's
# own Python runs the benchmark, whatever python3 comes first on the PATH: only it sees Debian's packages.
python=/usr/bin/python3
if ! "$python" -c 'import matplotlib' 2>/dev/null; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=900 python3-matplotlib
fi

configure() {  # preset, build folder
  [ -f "$2/CMakeCache.txt" ] || cmake --preset "$1" -B "$2" >/dev/null
}
configure windows-x64 "$x64"
configure windows-x86 "$x86"
cmake --build "$x64" --target Quiven
cmake --build "$x86" --target Quiven
[ -f "$tools/CMakeCache.txt" ] ||
  cmake -S bench -B "$tools" -G Ninja --toolchain "$PWD/cmake/mingw-x86_64.cmake" -DCMAKE_BUILD_TYPE=MinSizeRel \
    >/dev/null
cmake --build "$tools"
# The 32-bit floors, EndToSwap and stand-in: the x86 Quiven.exe is timed against floors of its own architecture, and
# under Wine here a program starts programs of its own architecture only.
tools_x86=${QUIVEN_BENCH_TOOLS_X86_BUILD:-build/bench-tools-x86}
[ -f "$tools_x86/CMakeCache.txt" ] ||
  cmake -S bench -B "$tools_x86" -G Ninja --toolchain "$PWD/cmake/mingw-i686.cmake" -DCMAKE_BUILD_TYPE=MinSizeRel \
    >/dev/null
cmake --build "$tools_x86"

# QUIVEN_BENCH_BEFORE=<commit>: that commit's Quiven.exe (x64 and x86) is timed beside this one where the
# application's downtime is measured.
before_args=()
if [ -n "${QUIVEN_BENCH_BEFORE-}" ]; then
  before_src=build/bench-before-src
  commit=$(git rev-parse "$QUIVEN_BENCH_BEFORE")
  if [ "$(cat "$before_src/.commit" 2>/dev/null)" != "$commit" ]; then
    rm -rf "$before_src" && mkdir -p "$before_src"
    git archive "$commit" | tar -x -C "$before_src"
    echo "$commit" >"$before_src/.commit"
  fi
  for arch in x64 x86; do
    toolchain=cmake/mingw-x86_64.cmake
    [ "$arch" = x86 ] && toolchain=cmake/mingw-i686.cmake
    cmake -S "$before_src" -B "build/bench-before-$arch" -G Ninja --toolchain "$PWD/$toolchain" \
      -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
    cmake --build "build/bench-before-$arch" --target Quiven
    strip_tool=x86_64-w64-mingw32-strip
    [ "$arch" = x86 ] && strip_tool=i686-w64-mingw32-strip
    "$strip_tool" -o "build/bench-before-$arch/Quiven-shipped.exe" "build/bench-before-$arch/Quiven.exe"
    before_args+=("$arch before ($QUIVEN_BENCH_BEFORE)=build/bench-before-$arch/Quiven-shipped.exe")
  done
fi

# The Wine servers and displays of the builds end with the benchmark, unless the caller keeps them for tests.
[ "${QUIVEN_BENCH_KEEP_WINE-}" = 1 ] || trap '"$x64/wine-run" --stop; [ ! -x "$x86/wine-run" ] || "$x86/wine-run" --stop' EXIT

mkdir -p "$work"
"$python" bench/bench.py --x64-build "$x64" --x86-build "$x86" --tools "$tools" --tools-x86 "$tools_x86" --work "$work" \
  --output "$work/results.md" --figures "${QUIVEN_BENCH_FIGURES:-docs}" --command "$command_text" \
  ${before_args[@]+--before "${before_args[@]}"} "$@"
echo "Results: $work/results.md"
