#!/usr/bin/env python3
"""The table of where Wine and Windows answer differently names, for each case, the test that gives Windows'
answer. A test renamed or removed would leave a row that promises a proof nobody runs: every test it names must
be a test of the tree (TEST, TEST_F or TEST_P, Suite.Name), and every row must name one or say why none."""
import glob
import re
import sys

DOCUMENT = "docs/wine-and-windows.md"


def main():
    root = sys.argv[1]
    names = set()
    for path in glob.glob(f"{root}/tests/**/*.cpp", recursive=True):
        text = open(path, encoding="utf-8").read()
        names.update(f"{suite}.{name}" for suite, name in re.findall(r"^TEST(?:_F|_P)?\((\w+), (\w+)\)", text, re.M))
    text = open(f"{root}/{DOCUMENT}", encoding="utf-8").read()
    named = re.findall(r"`([A-Z]\w*\.[A-Z]\w*)`", text)
    missing = sorted(set(named) - names)
    if missing:
        sys.exit(f"{DOCUMENT} names tests that do not exist: {', '.join(missing)}")
    rows = [line for line in text.splitlines() if line.startswith("| ") and not line.startswith("| Case")]
    for row in rows:
        cells = [cell.strip() for cell in re.split(r"(?<!\\)\|", row.strip().strip("|"))]
        # The test column is the fifth; a row without a test says "none".
        if len(cells) >= 5 and not re.search(r"`[A-Z]\w*\.[A-Z]\w*`", cells[4]) and cells[4] != "none":
            sys.exit(f"{DOCUMENT}: a row names no test: {row[:80]}")
    print(f"{DOCUMENT}: {len(set(named))} tests named, each one of the tree; {len(rows)} rows")


if __name__ == "__main__":
    main()
