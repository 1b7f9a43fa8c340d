#!/usr/bin/env python3
"""extract-snippet.py GUIDE LANGUAGE OUTPUT: writes the first ```LANGUAGE block of GUIDE to OUTPUT, so that a
test compiles and runs the code exactly as the guide shows it to callers."""
import re
import sys

guide, language, output = sys.argv[1:4]
with open(guide, encoding="utf-8") as source:
    match = re.search(r"^```" + re.escape(language) + r"\n(.*?)^```", source.read(), re.S | re.M)
if not match:
    sys.exit(f"{guide}: no ```{language} block")
with open(output, "w", encoding="utf-8") as out:
    out.write(f"// Extracted from {guide} at build time: do not edit.\n{match.group(1)}")
