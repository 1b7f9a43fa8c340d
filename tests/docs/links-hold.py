#!/usr/bin/env python3
"""The documents link to each other and to their own sections: the quick start to the reference, the reference to
the quick start's code, the README to both. A page renamed or a heading reworded would leave a link that leads
nowhere: every relative link must name a file of the tree, and every #anchor a heading of the file it names (as
GitHub makes anchors of headings: lower case, blanks to dashes, other punctuation dropped)."""
import os
import re
import sys

DOCUMENTS = ["README.md", "CHANGELOG.md", "docs/quick-start.md", "docs/callers-guide.md", "docs/release-readme.md",
             "docs/wine-and-windows.md", "docs/performance.md"]


def without_code(text):
    return re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)


def anchors(path):
    headings = re.findall(r"^#+ (.*)$", without_code(open(path, encoding="utf-8").read()), re.M)
    return {re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-") for heading in headings}


def main():
    root = sys.argv[1]
    broken = []
    count = 0
    for name in DOCUMENTS:
        path = os.path.join(root, name)
        for link in re.findall(r"\]\(([^)\s]+)\)", without_code(open(path, encoding="utf-8").read())):
            if re.match(r"[a-z]+:", link):
                continue
            count += 1
            file, _, anchor = link.partition("#")
            target = os.path.normpath(os.path.join(os.path.dirname(path), file)) if file else path
            if not os.path.exists(target):
                broken.append(f"{name}: {link} names no file")
            elif anchor and target.endswith(".md") and anchor not in anchors(target):
                broken.append(f"{name}: {link} names no heading of {os.path.relpath(target, root)}")
    if broken:
        sys.exit("\n".join(broken))
    print(f"{count} links in {len(DOCUMENTS)} documents, each to a file and heading of the tree")


if __name__ == "__main__":
    main()
