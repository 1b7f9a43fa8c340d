#!/usr/bin/env python3
"""extract-snippet.py GUIDE LANGUAGE OUTPUT: writes every ```LANGUAGE block of GUIDE to OUTPUT, in the guide's
order, so that a test compiles and runs the code exactly as the guide shows it to callers."""
import re
import sys

guide, language, output = sys.argv[1:4]
with open(guide, encoding="utf-8") as source:
    blocks = re.findall(r"^```" + re.escape(language) + r"\n(.*?)^```", source.read(), re.S | re.M)
if not blocks:
    sys.exit(f"{guide}: no ```{language} block")
with open(output, "w", encoding="utf-8") as out:
    out.write(f"// Extracted from {guide} at build time: do not edit.\n")
    for block in blocks:
        out.write(block + "\n")
