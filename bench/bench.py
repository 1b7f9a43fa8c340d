#!/usr/bin/env python3
"""Measures Quiven.exe under Wine against floors that do the least work for the same result.

Every figure is a ratio of medians measured side by side in one run: the programs compared are started in
turn, round after round (ABAB..., with the order flipped every other round so that neither always runs on a
cache the other just warmed), so that whatever else the machine is doing falls on both alike. Times are wall
clock from the start of /usr/lib/wine/wine64 to its end, with one persistent wineserver kept warm for the
whole run (the build's `wine-run --env`), so Wine's own start-up is in both sides of every ratio.

The x86 build's programs are measured the same way against floors of their own architecture, in the x86
build's prefix. Where the kernel runs no 32-bit code they run under QEMU's user-mode emulator (the build's Wine
runner starts them in its namespace): absolute times then mean nothing, and only ratios to floors run under the
same emulation in the same run are reported as figures.

Run it through scripts/bench.sh, which builds what it needs. See docs/performance.md for what each part means.
"""

import argparse
import datetime
import json
import os
import platform
import shlex
import shutil
import statistics
import subprocess
import sys
import time

WINE = "/usr/lib/wine/wine64"
GIB = 1 << 30
BOM = b"\xef\xbb\xbf"


def wine_env(build):
    """The environment `wine-run --env` prepares: the build's prefix, a warm wineserver, a display, and in
    QUIVEN_WINE_LAUNCHER the words that start a program where the build's programs run (the emulator's
    namespace for 32-bit programs on a kernel that runs none; nothing otherwise)."""
    out = subprocess.run(["bash", "-c", f'eval "$("{build}/wine-run" --env)" && env -0'], check=True,
                         capture_output=True).stdout
    env = dict(item.split("=", 1) for item in out.decode().split("\0") if "=" in item)
    return env


def wine_command(env):
    """What starts a Windows program in `env`."""
    return [*shlex.split(env.get("QUIVEN_WINE_LAUNCHER", "")), WINE]


class Arch:
    """One architecture's programs: its Wine environment, its shipped Quiven.exe and its build of bench/."""

    def __init__(self, name, env, quiven, tools):
        self.name, self.env, self.quiven, self.tools = name, env, quiven, tools
        self.emulated = bool(env.get("QUIVEN_WINE_LAUNCHER"))
        # Added to the headings of every part but the x64 ones, which came first and keep their names.
        if name == "x64":
            self.heading = ""
        elif self.emulated:
            self.heading = f", {name} under QEMU's user-mode emulation (only the ratios mean anything)"
        else:
            self.heading = f", {name}"


def winpath(path):
    """A Unix path as a Windows program under Wine sees it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run_wine(env, args, cwd=None):
    """Wall time and exit code of one run; its peak memory goes to LAST_PEAK."""
    global LAST_PEAK
    # GNU time reports the largest resident set that the process (the Windows program with Wine's own code around
    # it, in one Unix process) ever had, in KiB. Started from this script directly, the figure would include the
    # script's own memory, which the child shares until it starts Wine; time itself is small.
    started = time.perf_counter()
    rc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", PEAK_FILE, *wine_command(env), *args], env=env, cwd=cwd,
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    elapsed = time.perf_counter() - started
    with open(PEAK_FILE, encoding="ascii") as report:
        LAST_PEAK = int(report.read().split()[-1]) * 1024
    return elapsed, rc


# Peak resident memory of the last run of run_wine, in bytes; of every run of interleave, by program, in PEAKS.
LAST_PEAK = 0
PEAKS = {}
PEAK_FILE = "/tmp/quiven-bench-peak.txt"


class Case:
    """One program to time: `prepare` runs untimed before every start, `check` after it."""

    def __init__(self, name, args, prepare=None, check=None):
        self.name, self.args, self.prepare, self.check = name, args, prepare, check


def interleave(env, cases, rounds, warmup):
    # The peaks of this step's programs only: each architecture runs programs of the same names.
    PEAKS.clear()
    times = {case.name: [] for case in cases}
    for round_index in range(warmup + rounds):
        order = cases if round_index % 2 == 0 else list(reversed(cases))
        for case in order:
            if case.prepare:
                case.prepare()
            elapsed, rc = run_wine(env, case.args)
            if case.check:
                problem = case.check(rc)
                if problem:
                    sys.exit(f"bench: {case.name}: {problem}")
            elif rc != 0:
                sys.exit(f"bench: {case.name}: exit code {rc}")
            if round_index >= warmup:
                times[case.name].append(elapsed)
                PEAKS.setdefault(case.name, []).append(LAST_PEAK)
        print(f"  round {round_index + 1}/{warmup + rounds} done", file=sys.stderr)
    return times


def quartiles(values):
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], statistics.median(values), q[2]


# Below this many runs a figure shows every run instead of its middle half: the quartiles of three runs are two of
# those runs, or points between them, and say nothing of a spread.
FEW_RUNS = 5
SPREAD_HEADING = f"middle half (25th–75th); each run where fewer than {FEW_RUNS}"


def spread(values, text):
    """The middle half of `values` as "low – high", or where they are fewer than FEW_RUNS every one of them in the
    order they were measured; `text` writes one value."""
    if len(values) < FEW_RUNS:
        return "each: " + ", ".join(text(value) for value in values)
    low, _, high = quartiles(values)
    return f"{text(low)} – {text(high)}"


def ms(seconds):
    return f"{seconds * 1000:.0f} ms" if seconds < 10 else f"{seconds:.2f} s"


def table(times, reference=None):
    """Median and spread of each program; with a reference, the ratios of the medians and of the fastest runs
    (on a shared machine the fastest run is the one least disturbed by others)."""
    header = f"| program | runs | median | {SPREAD_HEADING} | fastest |"
    rule = "|---|---|---|---|---|"
    if reference:
        header += " ratio of medians | ratio of fastest |"
        rule += "---|---|"
    lines = [header, rule]
    for name, values in times.items():
        median = statistics.median(values)
        row = f"| {name} | {len(values)} | {ms(median)} | {spread(values, ms)} | {ms(min(values))} |"
        if reference:
            row += (f" {median / statistics.median(times[reference]):.2f} |"
                    f" {min(values) / min(times[reference]):.2f} |")
        lines.append(row)
    RAW_TIMES.update({f"{CURRENT_ARCH} {name}": values for name, values in times.items()})
    return "\n".join(lines)


# Every timed run, in seconds, by architecture and program; written beside the results for whoever wants to look
# closer.
RAW_TIMES = {}
CURRENT_ARCH = "x64"
# What the pictures are drawn from, filled by the parts of this run only: by architecture, the instruction file's
# size in bytes -> (times in seconds, peak memory in bytes) of Quiven's runs; and by (architecture, updater), the
# application's size in bytes -> downtimes in milliseconds.
LINES_DATA = {}
DOWNTIME_DATA = {}


def write_instructions(path, lines):
    with open(path, "wb") as out:
        out.write(BOM + "\r\n".join(lines).encode("utf-8") + b"\r\n")


def quiven_check(instructions, target=None, size=None):
    def check(rc):
        if rc != 0:
            return f"exit code {rc}"
        if os.path.exists(instructions):
            return "Quiven.lst was left in place"
        if target and os.path.getsize(target) != size:
            return f"{target} does not have the new size"
        return None
    return check


def install_quiven(quiven, folder):
    os.makedirs(folder, exist_ok=True)
    shutil.copyfile(quiven, os.path.join(folder, "Quiven.exe"))
    return os.path.join(folder, "Quiven.exe")


def bench_nothing_to_do(arch, work, rounds):
    env = arch.env
    folder = os.path.join(work, "nothing")
    exe = install_quiven(arch.quiven, folder)
    floor = os.path.join(folder, "NoOpFloor.exe")
    shutil.copyfile(os.path.join(arch.tools, "NoOpFloor.exe"), floor)
    instructions = os.path.join(folder, "Quiven.lst")
    lines = ["; nothing to do: no line here is an instruction", "; (second character a blank)"]
    cases = [
        Case("floor: empty GUI program importing user32, shell32, ole32", [floor]),
        Case("Quiven.exe, Quiven.lst of ignored lines", [exe], lambda: write_instructions(instructions, lines),
             quiven_check(instructions)),
        Case("floor + one hidden window created and destroyed", [floor, "window"]),
    ]
    times = interleave(env, cases, rounds, warmup=3)
    return "\n".join([
        f"### A run with nothing to do{arch.heading}",
        "",
        table(times, reference=cases[0].name),
        "",
        hyperfine_cross_check(env, floor, exe, instructions, lines, rounds),
    ])


def hyperfine_cross_check(env, floor, exe, instructions, lines, runs):
    """The same two programs timed by hyperfine, each in one block of runs: a second opinion on the ratio
    from a tool that measures its own way (and does not interleave)."""
    if not shutil.which("hyperfine"):
        return "(hyperfine is not installed: no cross-check)"
    template = instructions + ".template"
    write_instructions(template, lines)
    export = os.path.join(os.path.dirname(instructions), "hyperfine.json")
    subprocess.run(["hyperfine", "-N", "--style", "none", "--warmup", "3", "--runs", str(runs),
                    "--export-json", export,
                    "--prepare", "true", "--prepare", f"cp {template} {instructions}",
                    shlex.join([*wine_command(env), floor]), shlex.join([*wine_command(env), exe])],
                   env=env, check=True, stdout=subprocess.DEVNULL)
    with open(export, encoding="utf-8") as results:
        floor_result, quiven_result = json.load(results)["results"]
    return (f"hyperfine, each program in one block of {runs} runs: floor median {ms(floor_result['median'])}, "
            f"Quiven.exe median {ms(quiven_result['median'])}, ratio "
            f"{quiven_result['median'] / floor_result['median']:.2f}.")


def make_big_file(path, size):
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    # Random bytes: nothing on the way (a file system, a cache) can shortcut zeros or repeats.
    remaining = size
    with open(path, "wb") as out:
        while remaining > 0:
            chunk = min(remaining, 64 << 20)
            out.write(os.urandom(chunk))
            remaining -= chunk


def size_text(size):
    return f"{size / GIB:g} GiB" if size >= GIB else f"{size / (1 << 20):g} MiB"


def bench_big_file(arch, work, rounds, size):
    env = arch.env
    folder = os.path.join(work, "big")
    exe = install_quiven(arch.quiven, os.path.join(folder, "quiven"))
    floor = os.path.join(folder, "CopyFloor.exe")
    shutil.copyfile(os.path.join(arch.tools, "CopyFloor.exe"), floor)
    free = shutil.disk_usage(folder).free
    needed = 7 * size + GIB  # the source, five targets, one temporary copy, and room to spare
    if free < needed:
        return (f"### Replacing a {size_text(size)} file{arch.heading}\n\n"
                f"skipped: {free >> 20} MiB free, {needed >> 20} needed")
    source = os.path.join(folder, "source.bin")
    make_big_file(source, size)
    quiven_target = os.path.join(folder, "target-quiven.bin")
    new_target = os.path.join(folder, "target-floor-new.bin")
    old_target = os.path.join(folder, "target-floor-overwritten.bin")
    swap_target = os.path.join(folder, "target-floor-swapped.bin")
    steps_target = os.path.join(folder, "target-floor-steps.bin")
    steps_report = os.path.join(folder, "steps.txt")
    if os.path.exists(steps_report):
        os.remove(steps_report)
    instructions = os.path.join(folder, "quiven", "Quiven.lst")
    lines = ["[OR]" + winpath(source), "[DE]" + winpath(quiven_target)]

    # Freeing the blocks of a file replaced, deleted or truncated leaves the disk work to do after the program
    # has ended (journal commit, discards on a thin disk), which would fall on whichever program runs next.
    # Each run therefore starts on a quiet disk: everything written so far is synced and left to settle, untimed.
    def settle():
        os.sync()
        time.sleep(2)

    # Every target but the new file's is an older version of the file before each run: the source's bytes less
    # its last 64 KiB, as the run before left them and cut short. A target that held the source's bytes already
    # would be a request carried out before, which Quiven answers by comparing the two files and replacing
    # nothing; sizes that differ tell it at once that this one is not.
    old_size = max(size - (64 << 10), size // 2)

    def older_version(target):
        if not os.path.exists(target):
            shutil.copyfile(source, target)
        os.truncate(target, old_size)

    def fresh_target():
        if os.path.exists(new_target):
            os.remove(new_target)
        settle()

    def over_older(target):
        def prepare():
            older_version(target)
            settle()
        return prepare

    def quiven_prepare():
        older_version(quiven_target)
        write_instructions(instructions, lines)
        settle()

    def copied_to(target):
        def check(rc):
            if rc != 0:
                return f"exit code {rc}"
            return None if os.path.getsize(target) == size else "the copy is incomplete"
        return check

    # Three floors. The first copies to a new file (the old one is deleted beforehand, untimed). The second
    # overwrites an existing file in place: the cheapest way, and the unsafe one, since a crash in the middle
    # leaves half a file. The third does what Quiven does to replace a file and nothing else: copy beside the
    # target, flush, swap it in with one MoveFileExW; it tells Quiven's own cost from the cost of the method.
    cases = [
        Case("floor: CopyFileW to a new file + FlushFileBuffers",
             [floor, winpath(source), winpath(new_target)], fresh_target, copied_to(new_target)),
        Case("floor: CopyFileW over an existing file + FlushFileBuffers",
             [floor, winpath(source), winpath(old_target)], over_older(old_target), copied_to(old_target)),
        Case("floor: CopyFileW beside it + FlushFileBuffers + MoveFileExW over it",
             [floor, winpath(source), winpath(swap_target), "swap"], over_older(swap_target),
             copied_to(swap_target)),
        Case("Quiven.exe replacing the target", [exe], quiven_prepare,
             quiven_check(instructions, quiven_target, size)),
        # Quiven's method, each step timed: the old file keeps a second name over the rename, removed after it.
        Case("floor: as the one before, the old file given a second name over the rename, removed after it",
             [floor, winpath(source), winpath(steps_target), "steps", winpath(steps_report)],
             over_older(steps_target), copied_to(steps_target)),
    ]
    times = interleave(env, cases, rounds, warmup=1)
    for path in (quiven_target, new_target, old_target, swap_target, steps_target):
        os.remove(path)
    with open(steps_report, encoding="ascii") as report:
        steps = [[float(value) for value in line.split()] for line in report if line.strip()][1:]  # less warm-up
    step_names = ("copy", "flush", "swap (the rename)", "release (the old file's last name removed)")
    where = "; ".join(f"{name} {statistics.median(run[i] for run in steps):.0f} ms"
                      for i, name in enumerate(step_names))
    quiven, plain, method = times[cases[3].name], times[cases[0].name], times[cases[2].name]

    def ratios(floor):
        return (f"{statistics.median(quiven) / statistics.median(floor):.2f} by the medians, "
                f"{min(quiven) / min(floor):.2f} by the fastest runs")
    return "\n".join([
        f"### Replacing a {size_text(size)} file{arch.heading}",
        "",
        table(times, reference=cases[0].name),
        "",
        f"Quiven.exe ÷ the floor that copies to a new file: {ratios(plain)}; ÷ the floor that replaces the file as "
        f"Quiven does (copy beside it, flush, MoveFileExW): {ratios(method)}.",
        "",
        f"Where the time of Quiven's method goes (the last floor, each step timed inside it; medians of "
        f"{len(steps)} runs): {where}.",
    ])


def bench_again(arch, work, rounds, size):
    """A request carried out a second time: its instruction file outlived the run, so the target holds the
    source's bytes already, at the same size. Quiven compares the two files' contents before anything is ended,
    and exits 0 having changed nothing. Timed beside the least work that answers the same question (both files
    read to their ends and compared) and the empty GUI program that Quiven's start costs at least."""
    env = arch.env
    folder = os.path.join(work, "again")
    quiven_folder = os.path.join(folder, "quiven")
    app_folder = os.path.join(folder, "app")
    exe = install_quiven(arch.quiven, quiven_folder)
    os.makedirs(app_folder, exist_ok=True)
    floors = {}
    for name in ("NoOpFloor.exe", "CompareFloor.exe", "CompareWindowFloor.exe"):
        floors[name] = os.path.join(folder, name)
        shutil.copyfile(os.path.join(arch.tools, name), floors[name])
    heading = (f"### A request carried out a second time: a {size_text(size)} target that holds the source"
               f"{arch.heading}")
    free = shutil.disk_usage(folder).free
    needed = 2 * size + GIB  # the source, the target, and room to spare
    if free < needed:
        return f"{heading}\n\nskipped: {free >> 20} MiB free, {needed >> 20} needed"
    source = os.path.join(folder, "source.bin")
    make_big_file(source, size)
    target = os.path.join(app_folder, "target.bin")
    # A file of its own with the same bytes, as the run before left it: not a link to the source, which Quiven
    # would know for the same file without reading a byte.
    shutil.copyfile(source, target)
    instructions = os.path.join(quiven_folder, "Quiven.lst")
    # As a caller asks for an update, K included, which the comparison comes before; no R, for the target is no
    # program to start.
    lines = ["[OR]" + winpath(source), "[DE]" + winpath(target), "[K]"]

    def identity(path):
        status = os.stat(path)
        return status.st_ino, status.st_size, status.st_mtime_ns, status.st_mode

    # Nothing may change: not the target (a swap gives it another inode, a write in place another time), nor
    # either folder (a staged copy or any other file left beside the target or Quiven).
    target_before = identity(target)
    app_before = sorted(os.listdir(app_folder))

    def nothing_changed(rc):
        if rc != 0:
            return f"exit code {rc}"
        if os.path.exists(instructions):
            return "Quiven.lst was left in place"
        if identity(target) != target_before:
            return f"{target} was changed"
        if sorted(os.listdir(app_folder)) != app_before:
            return f"{app_folder} now holds {sorted(os.listdir(app_folder))}"
        if os.listdir(quiven_folder) != ["Quiven.exe"]:
            return f"{quiven_folder} now holds {sorted(os.listdir(quiven_folder))}"
        return None

    def same_bytes(rc):
        return None if rc == 0 else f"exit code {rc} (0: the same bytes)"

    compare_name = "floor: both files read to their ends and compared (console program)"
    window_compare = "floor: one hidden window created, then both files read to their ends and compared (GUI program)"
    cases = [
        Case("floor: empty GUI program importing user32, shell32, ole32", [floors["NoOpFloor.exe"]]),
        Case("floor + one hidden window created and destroyed", [floors["NoOpFloor.exe"], "window"]),
        Case(compare_name, [floors["CompareFloor.exe"], winpath(source), winpath(target)], check=same_bytes),
        Case("Quiven.exe, the request carried out already", [exe], lambda: write_instructions(instructions, lines),
             nothing_changed),
        Case(window_compare, [floors["CompareWindowFloor.exe"], winpath(source), winpath(target)], check=same_bytes),
    ]
    times = interleave(env, cases, rounds, warmup=2)
    # The bytes themselves, once: a change that kept the size, the time and the inode would still show here.
    with open(source, "rb") as first, open(target, "rb") as second:
        while True:
            a, b = first.read(64 << 20), second.read(64 << 20)
            if a != b:
                sys.exit(f"bench: again: {target} no longer holds the source's bytes")
            if not a:
                break
    os.remove(target)
    median = {case.name: statistics.median(times[case.name]) for case in cases}
    quiven, empty, window = cases[3].name, cases[0].name, cases[1].name
    return "\n".join([
        heading,
        "",
        table(times, reference=window_compare),
        "",
        f"Quiven.exe ÷ the GUI floor that creates one hidden window and then compares: "
        f"{median[quiven] / median[window_compare]:.2f} by the medians, "
        f"{min(times[quiven]) / min(times[window_compare]):.2f} by the fastest runs; ÷ the console comparison "
        f"floor: {median[quiven] / median[compare_name]:.2f}. "
        f"Quiven.exe beyond the empty GUI program (medians): {ms(median[quiven] - median[empty])}; beyond the floor "
        f"with one window: {ms(median[quiven] - median[window])}; the comparison floor's whole run: "
        f"{ms(median[compare_name])}. Quiven.lst names the source and the target and asks for K (no R). Both "
        "files stay in the page cache from one run to the next (written before the first, read in every one): "
        "these are reads from memory, not from the disk.",
    ])


def mib(size):
    return f"{size / (1 << 20):.1f} MiB"


def bench_many_lines(arch, work, rounds, counts, file_size, compare=None):
    env = arch.env
    folder = os.path.join(work, "lines")
    exe = install_quiven(arch.quiven, os.path.join(folder, "quiven"))
    os.makedirs(os.path.join(folder, "new"), exist_ok=True)
    os.makedirs(os.path.join(folder, "app"), exist_ok=True)
    os.makedirs(os.path.join(folder, "files"), exist_ok=True)
    source = os.path.join(folder, "new", "QvLinesApp.exe")
    target = os.path.join(folder, "app", "QvLinesApp.exe")
    with open(source, "wb") as out:
        out.write(b"MZ" + b"\0" * 4094)
    instructions = os.path.join(folder, "quiven", "Quiven.lst")

    # Every line form in turn, a path line in every two; the last OR and DE lines win, and the run then ends
    # no process (nothing runs under that name) and replaces a small file.
    forms = ["; line {:07d} of a long instruction file", "[OR]" + winpath(source), "[DE]" + winpath(target), "[K]"]

    def lines_text(first, count):
        return "".join(forms[i % 4].format(i % 10_000_000) + "\r\n" for i in range(first, first + count))

    # Each file is written once and put in place before every run as a hard link, which Quiven's deletion of
    # Quiven.lst removes; the largest is written block by block, never held whole.
    files = {}
    for count in [4, *counts]:
        path = os.path.join(folder, "files", f"{count}.lst")
        with open(path, "wb") as out:
            out.write(BOM + lines_text(0, count).encode("utf-8"))
        files[f"{count:,} lines"] = path
    if file_size:
        path = os.path.join(folder, "files", "big.lst")
        block_lines = 40_000
        block = lines_text(0, block_lines).encode("utf-8")
        with open(path, "wb") as out:
            out.write(BOM)
            written = len(BOM)
            while written + len(block) <= file_size:
                out.write(block)
                written += len(block)
            tail = lines_text(0, 4).encode("utf-8")
            out.write(b";" * (file_size - written - len(tail)) + tail)
        files[f"{size_text(file_size)}"] = path

    # The small file goes back to an older version (another size) before every run: one that held the source's
    # bytes already would make the run a request carried out before, compared and not replaced.
    def prepare(path, target_path):
        def put_in_place():
            if os.path.exists(target_path):
                os.remove(target_path)
            os.link(path, target_path)
            with open(target, "wb") as out:
                out.write(b"MZ" + b"\0" * 2046)
        return put_in_place

    names = {key: f"Quiven.exe, {key} ({mib(os.path.getsize(path))})" for key, path in files.items()}
    cases = [Case(names[key], [exe], prepare(path, instructions), quiven_check(instructions, target, 4096))
             for key, path in files.items()]
    # Another build of Quiven (an earlier one, say) on the same files, in the same rounds.
    other_names = {}
    if compare:
        label, other = compare
        other_exe = install_quiven(other, os.path.join(folder, "other"))
        other_instructions = os.path.join(folder, "other", "Quiven.lst")
        other_names = {key: f"{label}, {key} ({mib(os.path.getsize(path))})" for key, path in files.items()}
        cases += [Case(other_names[key], [other_exe], prepare(path, other_instructions),
                       quiven_check(other_instructions, target, 4096)) for key, path in files.items()]
    times = interleave(env, cases, rounds, warmup=1)
    LINES_DATA[arch.name] = {os.path.getsize(path): (times[names[key]], PEAKS[names[key]])
                             for key, path in files.items()}
    base = statistics.median(times[names["4 lines"]])
    # The growth is read between the two largest counts, far enough from the 4-line run not to drown in its spread.
    small, large = counts[-2:]
    t_small = statistics.median(times[names[f"{small:,} lines"]])
    t_large = statistics.median(times[names[f"{large:,} lines"]])
    growth = (t_large - base) / (t_small - base)
    per_line = (t_large - base) / large * 1e9
    fastest = {key: min(times[names[key]]) for key in files}
    fastest_growth = ((fastest[f"{large:,} lines"] - fastest["4 lines"]) /
                      (fastest[f"{small:,} lines"] - fastest["4 lines"]))
    memory = ["| program | instruction file | size | peak memory, median | peak memory, largest |",
              "|---|---|---|---|---|"]
    for program, program_names in [("Quiven.exe", names), (compare[0] if compare else "", other_names)]:
        for key, path in files.items():
            if key not in program_names:
                continue
            peaks = PEAKS[program_names[key]]
            memory.append(f"| {program} | {key} | {mib(os.path.getsize(path))} | {mib(statistics.median(peaks))} | "
                          f"{mib(max(peaks))} |")
    result = [
        f"### Instruction files of {large:,} lines and of {size_text(file_size)}{arch.heading}" if file_size
        else f"### An instruction file of {large:,} lines{arch.heading}",
        "",
        table(times),
        "",
        f"Time of the lines alone (median minus the 4-line run): {ms(t_small - base)} for {small:,}, "
        f"{ms(t_large - base)} for {large:,}: {growth:.1f} times as much for {large // small} times the lines "
        f"({per_line:.0f} ns a line); from the fastest runs, {fastest_growth:.1f} times. "
        f"Whole runs: {t_large / t_small:.2f} times.",
    ]
    if file_size:
        big_path = files[size_text(file_size)]
        t_big = statistics.median(times[names[size_text(file_size)]])
        large_bytes = os.path.getsize(files[f"{large:,} lines"])
        result.append(
            f"The {size_text(file_size)} file: {ms(t_big - base)} beyond the 4-line run, "
            f"{(t_big - base) / (t_large - base):.1f} times the {large:,} lines for "
            f"{os.path.getsize(big_path) / large_bytes:.1f} times the bytes.")
    result += [
        "",
        "Peak memory of each run (the largest resident set of the Wine process, Wine's own code included):",
        "",
        "\n".join(memory),
    ]
    for key, path in files.items():
        os.remove(path)
    return "\n".join(result)


def bench_end_to_swap(envs, builds, tools, work, runs, sizes, note=""):
    """The running application's downtime, from its end to the new file in place, for applications of each
    size. `builds` maps an architecture to its builds of Quiven, (label, exe), `tools` to the build of bench/ for
    it and `envs` to the Wine environment of that architecture's build (each build has its own prefix). The
    builds of one architecture are timed together, in turn within each run, by an EndToSwap.exe of the same
    architecture."""
    rows = [f"| application | Quiven build | runs | median | {SPREAD_HEADING} | fastest | slowest | "
            "whole run (median) | then the second name's removal (median) |",
            "|---|---|---|---|---|---|---|---|---|"]
    ratios = []
    for size in sizes:
        for arch, arch_builds in builds.items():
            folder = os.path.join(work, "end-to-swap")
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder, exist_ok=True)
            size_runs = runs if size < (256 << 20) else max(3, runs // 4)
            print(f"  end to swap: {size_text(size)}, {arch}, {size_runs} runs", file=sys.stderr)
            out = subprocess.run([*wine_command(envs[arch]), os.path.join(tools[arch], "EndToSwap.exe"),
                                  winpath(os.path.join(tools[arch], "IdleStandIn.exe")), winpath(folder),
                                  str(size_runs), str(size), *[winpath(exe) for _, exe in arch_builds]],
                                 env=envs[arch], capture_output=True, text=True)
            output = out.stdout.replace("\r", "").splitlines()
            summaries = [line for line in output if line.startswith("summary ")]
            if out.returncode != 0 or len(summaries) != len(arch_builds):
                sys.exit(f"bench: EndToSwap failed (exit code {out.returncode}):\n{out.stdout}\n{out.stderr}")
            # "<run> <build> <start to end> <end to new in place> <whole run>", one line per run and build.
            for line in output:
                fields = line.split()
                if len(fields) == 6 and fields[0].isdigit():
                    label = arch_builds[int(fields[1])][0]
                    DOWNTIME_DATA.setdefault((arch, label), {}).setdefault(size, []).append(float(fields[3]))
            medians = {}
            for line in summaries:
                if not line.startswith("summary "):
                    continue
                _, index, median, fastest, slowest, whole, released = line.split()
                label = arch_builds[int(index)][0]
                medians[label] = float(median)
                each = DOWNTIME_DATA[(arch, label)][size]
                rows.append(f"| {size_text(size)} | {label} | {len(each)} | {float(median):.1f} ms | "
                            f"{spread(each, lambda value: f'{value:.1f} ms')} | "
                            f"{float(fastest):.1f} ms | {float(slowest):.1f} ms | {float(whole):.0f} ms | "
                            f"{float(released):.1f} ms |")
            plain = medians.get(f"{arch} {PLAIN_LABEL}")
            if plain:
                ratios.append(f"{size_text(size)} {arch}: " + ", ".join(
                    f"{label} {value / plain:.3f}" for label, value in medians.items()
                    if not label.endswith(PLAIN_LABEL)))
            RAW_TIMES[f"end-to-swap {size_text(size)} {arch}"] = output
            shutil.rmtree(folder, ignore_errors=True)
    return "\n".join([
        "### From ending a running application to the new file in place",
        "",
        *rows,
        "",
        "(Each run times every build of one architecture in turn, the order reversed every other run; the whole "
        "run is from starting Quiven to its end; the second name's removal is from the new file in place to the "
        "moment no name of the updater's own is left beside it: the old file's last name, whose blocks go with it, "
        "0 where an updater keeps none past the swap.)",
        *(["", "Downtime ÷ that of the plain updater (delete, then copy), medians: " + "; ".join(ratios) + "."]
          if ratios else []),
        *(["", note] if note else []),
    ])


# The yardstick of the downtime: bench/DeleteThenCopy.exe, timed by EndToSwap beside Quiven as one more build.
PLAIN_LABEL = "plain updater: end, delete, copy"


def plot_figures(folder, arch_names, provenance):
    """The pictures of this run: the application's downtime against its size beside the plain updater's, and
    time and peak memory against the instruction file's size. Drawn only from the parts that ran. `provenance`
    (the commit measured, under Wine, the date) goes into every title, so that a picture copied elsewhere still
    says which code it shows."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FuncFormatter

    def arch_label(arch):
        return f"{arch}, emulated (QEMU)" if arch in EMULATED else arch

    def medians_and_spread(axes, xs, runs, scale, floor=None, **style):
        """One line through the medians of `runs` (a list of runs per x), each value times `scale`: bars for
        the middle half where there are at least FEW_RUNS runs, and where there are fewer every run as a point
        of its own (quartiles of three runs mean nothing). `floor`: the lowest value a bar may reach (on a
        logarithmic axis a bar must stay above zero)."""
        medians = [statistics.median(values) * scale for values in runs]
        line = axes.plot(xs, medians, **style)[0]
        color = line.get_color()
        for x, values, median in zip(xs, runs, medians):
            if len(values) >= FEW_RUNS:
                low, _, high = (value * scale for value in quartiles(values))
                if floor is not None:
                    low = max(low, floor)
                axes.errorbar([x], [median], yerr=[[median - low], [high - median]], capsize=3, color=color,
                              alpha=style.get("alpha", 1.0), linestyle="none")
            else:
                # A little to the right of the median's marker, which one of the runs always is: on these
                # logarithmic axes the same step whatever the size.
                shown = [max(value * scale, floor) if floor is not None else value * scale for value in values]
                axes.scatter([x * 1.08] * len(shown), shown, s=14, marker="x", color=color,
                             alpha=style.get("alpha", 1.0), zorder=3)

    written = []
    styles = {"x64": "-", "x86": "--"}
    spread_note = f"bars: middle half of the runs; crosses: each run, where fewer than {FEW_RUNS}"
    if DOWNTIME_DATA:
        figure, axes = plt.subplots(figsize=(8, 5.4), dpi=110)
        for (arch, label), by_size in sorted(DOWNTIME_DATA.items()):
            sizes = sorted(by_size)
            plain = label.endswith(PLAIN_LABEL)
            name = ("plain updater (end, delete, copy)" if plain
                    else "Quiven (copy beside, end, swap)" if label == arch else f"Quiven {label}")
            # Bars: the middle half of the runs, not fastest to slowest, which one run held up by the rest of the
            # machine would stretch as if it were the updater's. A run whose end and new file are seen by two
            # threads a few ms apart can come out below zero: the logarithmic axis shows the medians, and nothing
            # reaches below 0.1 ms.
            medians_and_spread(axes, [size / (1 << 20) for size in sizes], [by_size[size] for size in sizes], 1.0,
                               floor=0.1, marker="s" if plain else "o", linestyle=styles.get(arch, ":"),
                               color="tab:red" if plain else "tab:blue", alpha=1.0 if arch == "x64" else 0.6,
                               label=f"{name}, {arch_label(arch)}")
        axes.set_xscale("log", base=2)
        axes.set_yscale("log")
        measured = sorted({size for by_size in DOWNTIME_DATA.values() for size in by_size})
        axes.set_xticks([size / (1 << 20) for size in measured])
        axes.xaxis.set_major_formatter(FuncFormatter(lambda value, _: f"{value:g}"))
        axes.xaxis.set_minor_formatter(FuncFormatter(lambda value, _: ""))
        axes.set_xlabel("size of the application's file (MiB, logarithmic)")
        axes.set_ylabel("downtime: application ended → new file in place (ms, logarithmic)")
        axes.set_title(f"The application's downtime (median)\n{spread_note}\n{provenance}", fontsize="medium")
        axes.grid(True, which="both", alpha=0.3)
        axes.legend(fontsize="small")
        figure.tight_layout()
        path = os.path.join(folder, "performance-downtime.png")
        figure.savefig(path, metadata={"Software": None})
        plt.close(figure)
        written.append(path)
    if LINES_DATA:
        figure, (time_axes, memory_axes) = plt.subplots(1, 2, figsize=(11, 5.2), dpi=110)
        for arch in arch_names:
            if arch not in LINES_DATA:
                continue
            by_size = LINES_DATA[arch]
            sizes = sorted(by_size)
            kwargs = dict(marker="o", linestyle=styles.get(arch, ":"), label=arch_label(arch),
                          color="tab:blue" if arch == "x64" else "tab:orange")
            medians_and_spread(time_axes, sizes, [by_size[size][0] for size in sizes], 1.0, floor=1e-3, **kwargs)
            medians_and_spread(memory_axes, sizes, [by_size[size][1] for size in sizes], 1 / (1 << 20), **kwargs)
        for axes in (time_axes, memory_axes):
            axes.set_xscale("log")
            axes.set_xlabel("size of Quiven.lst (bytes, logarithmic)")
            axes.grid(True, which="both", alpha=0.3)
            axes.legend(fontsize="small")
        time_axes.set_yscale("log")
        time_axes.set_ylabel("whole run, median (ms, logarithmic)")
        # Milliseconds on every labelled tick: a range narrower than a decade is labelled at minor ticks only.
        for ticks in (time_axes.yaxis.set_major_formatter, time_axes.yaxis.set_minor_formatter):
            ticks(FuncFormatter(lambda value, _: f"{value * 1000:g}"))
        time_axes.set_title("Time of a run")
        memory_axes.set_ylim(bottom=0)
        memory_axes.set_ylabel("peak resident memory of the process, median (MiB)")
        # QEMU's process holds an emulated build's programs: named only where a build ran emulated.
        emulated = sorted(EMULATED)
        memory_axes.set_title("Peak memory (Wine's process" +
                              (f"; {', '.join(emulated)} emulated: QEMU's" if emulated else "") + ")")
        figure.suptitle(f"Against the size of the instruction file (every line form in turn; median)\n{spread_note}"
                        f"\n{provenance}", fontsize="medium")
        figure.tight_layout()
        path = os.path.join(folder, "performance-instruction-file.png")
        figure.savefig(path, metadata={"Software": None})
        plt.close(figure)
        written.append(path)
    return written


# The architectures whose programs ran under emulation in this run.
EMULATED = set()


def imports(objdump, exe):
    out = subprocess.run([objdump, "-p", exe], check=True, capture_output=True, text=True).stdout
    return [line.split(":", 1)[1].strip() for line in out.splitlines() if "DLL Name:" in line]


def bench_sizes(builds, work):
    folder = os.path.join(work, "sizes")
    os.makedirs(folder, exist_ok=True)
    rows = ["| executable | as built | stripped (as shipped) | imported DLLs |", "|---|---|---|---|"]
    for label, build, triple in builds:
        exe = os.path.join(build, "Quiven.exe")
        if not os.path.exists(exe):
            rows.append(f"| {label} | not built | | |")
            continue
        stripped = os.path.join(folder, f"Quiven-{label}.exe")
        subprocess.run([f"{triple}-strip", "-o", stripped, exe], check=True)
        dlls = ", ".join(imports(f"{triple}-objdump", stripped))
        rows.append(f"| {label} Quiven.exe | {os.path.getsize(exe):,} B | {os.path.getsize(stripped):,} B "
                    f"({os.path.getsize(stripped) / 1024:.0f} KiB) | {dlls} |")
    return "\n".join(["### Size", "", *rows])


# The pictures that a run draws into its figures folder (plot_figures): the only files of the tree it writes.
PICTURES = ("performance-downtime.png", "performance-instruction-file.png")


def tree_state(figures_folder):
    """The commit measured, as `git rev-parse --short HEAD`, with "+changes" where the working tree is not clean
    (untracked files included), and the paths that differ. The pictures that this benchmark itself draws into the
    tree (docs/ by default) are left out: a run before this one changed them, and they are no code that is
    measured."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    try:
        commit = subprocess.run(["git", "-C", root, "rev-parse", "--short", "HEAD"], check=True, capture_output=True,
                                text=True).stdout.strip()
        status = subprocess.run(["git", "-C", root, "status", "--porcelain", "-z", "--untracked-files=all"],
                                check=True, capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return "of no known commit (not a git work tree)", []
    ours = set()
    if figures_folder:
        ours = {os.path.relpath(os.path.abspath(os.path.join(figures_folder, name)), root) for name in PICTURES}
    entries = status.split("\0")
    changed = []
    index = 0
    while index < len(entries):
        entry = entries[index]
        index += 1
        if len(entry) < 4:
            continue
        # "XY path"; a rename or copy is followed by the path it came from, which is no change of its own.
        if entry[0] in "RC":
            index += 1
        if entry[3:] not in ours:
            changed.append(entry[3:])
    return commit + ("+changes" if changed else ""), changed


def machine_text():
    """The machine, as far as a run's figures depend on it: the CPUs this process may use, their model, memory."""
    model = ""
    memory = ""
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as info:
            model = next((line.split(":", 1)[1].strip() for line in info if line.startswith("model name")), "")
        with open("/proc/meminfo", encoding="utf-8") as info:
            total = next((int(line.split()[1]) for line in info if line.startswith("MemTotal:")), 0)
            memory = f", {total / (1 << 20):.0f} GiB of memory" if total else ""
    except OSError:
        pass
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    cpus = f"{os.cpu_count()} CPUs" + (f" ({usable} usable by this run)" if usable != os.cpu_count() else "")
    return (f"{platform.node()}: Linux {platform.release()}, {cpus}" + (f" ({model})" if model else "") + memory)


def load_text():
    return ", ".join(f"{value:.2f}" for value in os.getloadavg())


def duration_text(seconds):
    minutes, seconds = divmod(round(seconds), 60)
    return f"{minutes} min {seconds} s" if minutes else f"{seconds} s"


def redraw(data_file, folder):
    """Draws the pictures again from the data of one earlier run (its results-figures.json)."""
    with open(data_file, encoding="utf-8") as source:
        data = json.load(source)
    EMULATED.update(data["emulated"])
    LINES_DATA.update({arch: {int(size): values for size, values in items} for arch, items in data["lines"].items()})
    DOWNTIME_DATA.update({(arch, label): {int(size): values for size, values in items}
                          for arch, label, items in data["downtime"]})
    for path in plot_figures(folder, data["archs"], data.get("provenance", "an earlier run")):
        print(path)


def main():
    global CURRENT_ARCH
    if len(sys.argv) == 4 and sys.argv[1] == "--redraw":
        redraw(sys.argv[2], sys.argv[3])
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--x64-build", required=True, help="windows-x64 build with Quiven.exe and wine-run")
    parser.add_argument("--x86-build", help="windows-x86 build: every part again for it, against x86 floors")
    parser.add_argument("--tools", required=True, help="build of bench/ (the floors and EndToSwap.exe)")
    parser.add_argument("--tools-x86", help="32-bit build of bench/ (its floors and EndToSwap.exe)")
    parser.add_argument("--work", required=True,
                        help="scratch folder; the big part needs 6 times --big-size free in it, plus 1 GiB")
    parser.add_argument("--rounds", type=int, default=40, help="rounds of the quick comparisons")
    parser.add_argument("--big-rounds", type=int, default=10, help="rounds of the 1 GiB comparison")
    parser.add_argument("--big-size", type=int, default=GIB, help="size of the big file in bytes")
    parser.add_argument("--lines", type=int, nargs="+", default=[20_000, 200_000, 2_000_000], metavar="COUNT",
                        help="line counts of the instruction files (besides 4 lines), smallest first")
    parser.add_argument("--lines-file-size", type=int, default=GIB,
                        help="size of the largest instruction file of the lines part, in bytes (0: none)")
    parser.add_argument("--compare", help="another Quiven.exe to run on the same instruction files (lines part)")
    parser.add_argument("--compare-label", default="earlier Quiven.exe", help="its name in the results")
    parts = ["nothing", "again", "big", "lines", "swap", "size"]
    parser.add_argument("--only", nargs="*", default=parts, choices=parts, metavar="PART",
                        help=f"the parts to run, in the order given (all by default: {' '.join(parts)})")
    parser.add_argument("--again-size", type=int, default=256 << 20,
                        help="size in bytes of the source and target of the again part (a request carried out "
                             "a second time)")
    parser.add_argument("--swap-sizes", type=int, nargs="*", default=[1 << 20, 64 << 20, 512 << 20, 1 << 30],
                        help="sizes of the application whose downtime is measured, in bytes")
    parser.add_argument("--before", nargs="*", default=[], metavar="LABEL=EXE",
                        help="other builds of Quiven.exe to time beside these in the downtime measurement")
    parser.add_argument("--archs", nargs="*", default=["x64", "x86"], choices=["x64", "x86"],
                        help="the architectures whose parts are run")
    parser.add_argument("--command", help="the command that started this run, as the results name it "
                                          "(scripts/bench.sh passes its own, with its QUIVEN_BENCH_ variables)")
    parser.add_argument("--output", help="also write the results (Markdown) here")
    parser.add_argument("--figures", help="draw the pictures of this run (PNG) into this folder (needs matplotlib)")
    args = parser.parse_args()

    # Read before anything of the run starts (the builds of scripts/bench.sh are behind it by then, and show in
    # the 1-minute figure).
    started = time.time()
    load_before = load_text()
    commit, changed = tree_state(args.figures)
    os.makedirs(args.work, exist_ok=True)
    quiven = os.path.join(args.x64_build, "Quiven.exe")
    # Measured as shipped: the archives carry the stripped program.
    shipped = os.path.join(args.work, "Quiven.exe")
    subprocess.run(["x86_64-w64-mingw32-strip", "-o", shipped, quiven], check=True)
    env = wine_env(args.x64_build)
    archs = [Arch("x64", env, shipped, args.tools)]
    # The x86 build runs its programs in a Wine prefix of its own, under QEMU's emulator where the kernel runs no
    # 32-bit code; where not even that can run them, that build has no wine-run, and the x86 Quiven.exe is not
    # timed.
    x86_note = ""
    if args.x86_build and not os.path.exists(os.path.join(args.x86_build, "wine-run")):
        x86_note = ("The x86 builds were not timed: this machine cannot run 32-bit programs (the x86 build has "
                    "no Wine runner; its configure step says why).")
    elif args.x86_build and args.tools_x86 and os.path.exists(os.path.join(args.x86_build, "Quiven.exe")):
        shipped_x86 = os.path.join(args.work, "Quiven-x86.exe")
        subprocess.run(["i686-w64-mingw32-strip", "-o", shipped_x86, os.path.join(args.x86_build, "Quiven.exe")],
                       check=True)
        archs.append(Arch("x86", wine_env(args.x86_build), shipped_x86, args.tools_x86))
        if archs[-1].emulated:
            x86_note = ("The x86 rows ran under QEMU's user-mode emulator (this kernel runs no 32-bit code): their "
                        "milliseconds say nothing about Windows; compare the x86 builds with each other only.")
    archs = [arch for arch in archs if arch.name in args.archs]
    EMULATED.update(arch.name for arch in archs if arch.emulated)
    swap_builds = {arch.name: [(arch.name, arch.quiven),
                               (f"{arch.name} {PLAIN_LABEL}", os.path.join(arch.tools, "DeleteThenCopy.exe"))]
                   for arch in archs}
    for before in args.before:
        label, exe = before.split("=", 1)
        arch = label.split()[0]
        if arch in swap_builds:
            swap_builds[arch].append((label, exe))

    wine_version = subprocess.run([WINE, "--version"], env=env, capture_output=True, text=True).stdout.strip()
    start_time = datetime.datetime.fromtimestamp(started, datetime.timezone.utc)
    provenance = f"Quiven {commit}, under Wine ({wine_version}), {start_time:%Y-%m-%d}"
    print(f"bench: {provenance}; load average {load_before}", file=sys.stderr)
    if "x86" not in args.archs:
        x86_note = ""
    sections = []
    if x86_note:
        sections.append(x86_note)
    # Each architecture against floors of its own; the other build of the lines part is an x64 one.
    steps = {
        "nothing": lambda arch: bench_nothing_to_do(arch, args.work, args.rounds),
        "again": lambda arch: bench_again(arch, args.work, args.rounds, args.again_size),
        "big": lambda arch: bench_big_file(arch, args.work, args.big_rounds, args.big_size),
        "lines": lambda arch: bench_many_lines(arch, args.work, max(3, args.rounds // 4), args.lines,
                                               args.lines_file_size,
                                               (args.compare_label, args.compare)
                                               if args.compare and arch.name == "x64" else None),
    }
    once = {
        "swap": lambda: bench_end_to_swap({arch.name: arch.env for arch in archs}, swap_builds,
                                          {arch.name: arch.tools for arch in archs}, args.work, args.rounds,
                                          args.swap_sizes, x86_note),
        "size": lambda: bench_sizes([("x64", args.x64_build, "x86_64-w64-mingw32"),
                                     ("x86", args.x86_build or "", "i686-w64-mingw32")], args.work),
    }
    # How long each part took, for whoever plans the next run.
    part_times = []
    for name in args.only:
        for arch in archs if name in steps else [None]:
            CURRENT_ARCH = arch.name if arch else "all"
            print(f"bench: {name}" + (f" ({arch.name})" if arch else ""), file=sys.stderr)
            part_started = time.time()
            sections.append(steps[name](arch) if arch else once[name]())
            part_times.append(f"{name}{f' {arch.name}' if arch else ''} {duration_text(time.time() - part_started)}")
            print(sections[-1] + "\n", flush=True)
    sections.append("Time of each part, set-up included: " + "; ".join(part_times) + ".")
    print(sections[-1], flush=True)
    if args.output:
        # What the pictures are drawn from, kept so that they can be drawn again from this run alone (--redraw).
        with open(os.path.splitext(args.output)[0] + "-figures.json", "w", encoding="utf-8") as out:
            json.dump({"emulated": sorted(EMULATED), "archs": [arch.name for arch in archs], "provenance": provenance,
                       "lines": {arch: list(by_size.items()) for arch, by_size in LINES_DATA.items()},
                       "downtime": [[arch, label, list(by_size.items())]
                                    for (arch, label), by_size in DOWNTIME_DATA.items()]}, out)
    if args.figures:
        pictures = plot_figures(args.figures, [arch.name for arch in archs], provenance)
        if pictures:
            sections.append("Pictures of this run: " + ", ".join(f"`{path}`" for path in pictures) + ".")
            print(sections[-1], flush=True)
    # The results open with what they are of: the code, the date, the command, the machine and how busy it was.
    ended = time.time()
    end_time = datetime.datetime.fromtimestamp(ended, datetime.timezone.utc)
    changes = ""
    if changed:
        shown = ", ".join(f"`{path}`" for path in changed[:10])
        changes = (f" (the working tree differs from it in {len(changed)} "
                   f"file{'s' if len(changed) != 1 else ''}: {shown}{', …' if len(changed) > 10 else ''})")
    # The arguments as given, less --command itself (which would only say the command twice over).
    own_args = sys.argv[1:]
    if args.command is not None:
        at = own_args.index("--command") if "--command" in own_args else None
        own_args = (own_args[:at] + own_args[at + 2:] if at is not None
                    else [arg for arg in own_args if not arg.startswith("--command=")])
    command = args.command or f"python3 bench/bench.py {shlex.join(own_args)}"
    opening = [
        f"Quiven {commit}{changes}, measured under Wine ({wine_version}) on {start_time:%Y-%m-%d}, "
        f"{start_time:%H:%M}–{end_time:%H:%M} UTC ({duration_text(ended - started)}).",
        f"Command:\n\n    {command}" + (f"\n\nwhich ran `bench/bench.py {shlex.join(own_args)}`." if args.command
                                         else ""),
        f"Machine: {machine_text()}. Load average (1, 5, 15 minutes) before the run: {load_before}; "
        f"after it: {load_text()}.",
    ]
    if args.output:
        with open(args.output, "w", encoding="utf-8") as out:
            out.write("\n\n".join([*opening, *sections]) + "\n")
        with open(os.path.splitext(args.output)[0] + "-raw.json", "w", encoding="utf-8") as out:
            json.dump(RAW_TIMES, out, indent=1)
    print("\n\n".join(opening), flush=True)


if __name__ == "__main__":
    main()
