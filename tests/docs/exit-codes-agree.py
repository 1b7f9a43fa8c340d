#!/usr/bin/env python3
"""The exit codes are told in three documents: the README, the archive's own README and the caller's guide.
They must tell the same: one table, every code from 0 to 4, word for word alike in all three."""
import re
import sys

DOCUMENTS = ["README.md", "docs/release-readme.md", "docs/callers-guide.md"]


def table(path):
    text = open(path, encoding="utf-8").read()
    found = re.findall(r"^\| Code \| Meaning \|\n\|---\|---\|\n(?:\|[^\n]*\|\n)+", text, re.MULTILINE)
    if len(found) != 1:
        sys.exit(f"{path}: {len(found)} tables of exit codes, not one")
    return found[0]


def main():
    root = sys.argv[1]
    tables = {name: table(f"{root}/{name}") for name in DOCUMENTS}
    first = tables[DOCUMENTS[0]]
    codes = [line.split("|")[1].strip() for line in first.splitlines()[2:]]
    if codes != [str(code) for code in range(5)]:
        sys.exit(f"{DOCUMENTS[0]}: the table gives the codes {codes}, not 0 to 4")
    for name, other in tables.items():
        if other != first:
            sys.exit(f"{name}: its table of exit codes differs from that of {DOCUMENTS[0]}")
    print(f"one table of exit codes (0 to 4) in {', '.join(DOCUMENTS)}")


main()
