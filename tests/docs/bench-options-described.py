#!/usr/bin/env python3
"""The opening of docs/performance.md (before "## How it measures") describes how to run the benchmark: it must
name every option of bench/bench.py, every part that --only picks, and every QUIVEN_BENCH_ variable that
scripts/bench.sh reads, so that none is there only for whoever reads the code."""
import ast
import re
import sys


def options_and_parts(path):
    tree = ast.parse(open(path, encoding="utf-8").read())
    options, parts = set(), []
    for node in ast.walk(tree):
        if isinstance(node, ast.Call) and getattr(node.func, "attr", "") == "add_argument":
            options.update(arg.value for arg in node.args
                           if isinstance(arg, ast.Constant) and str(arg.value).startswith("--"))
        # The parts: the list that --only chooses from.
        if (isinstance(node, ast.Assign) and any(getattr(target, "id", "") == "parts" for target in node.targets)
                and isinstance(node.value, ast.List)):
            parts = [element.value for element in node.value.elts]
        # The one option read from the command line by hand.
        if isinstance(node, ast.Compare) and any(isinstance(c, ast.Constant) and c.value == "--redraw"
                                                 for c in node.comparators):
            options.add("--redraw")
    return options, parts


def main():
    root = sys.argv[1]
    options, parts = options_and_parts(f"{root}/bench/bench.py")
    script = open(f"{root}/scripts/bench.sh", encoding="utf-8").read()
    variables = set(re.findall(r"\bQUIVEN_BENCH_[A-Z0-9_]+", script))
    page = open(f"{root}/docs/performance.md", encoding="utf-8").read()
    opening = page.split("## How it measures", 1)[0]
    missing = [f"option {option}" for option in sorted(options) if not re.search(rf"{option}(?![-\w])", opening)]
    missing += [f"part {part}" for part in parts if f"`{part}`" not in opening]
    missing += [f"variable {name}" for name in sorted(variables) if f"`{name}" not in opening]
    if len(options) < 10 or len(parts) < 5:
        sys.exit(f"bench/bench.py: found {len(options)} options and {len(parts)} parts: this check no longer "
                 "reads it")
    if missing:
        sys.exit("docs/performance.md does not describe: " + ", ".join(missing))
    print(f"docs/performance.md describes the {len(options)} options, {len(parts)} parts and {len(variables)} "
          "variables of the benchmark")


main()
