#!/usr/bin/env python3
"""extract-snippet.py GUIDE LANGUAGE OUTPUT: writes every ```LANGUAGE block of GUIDE to OUTPUT, in the guide's
order, so that a test compiles and runs the code exactly as the guide shows it to callers. The first line says
where the code comes from, as a comment of the language; a batch file gets CR LF line ends, as cmd reads best."""
import re
import sys

# The comment that opens the file, by language; a batch file's own first line stays "@echo off".
COMMENTS = {"cpp": "// {}", "csharp": "// {}", "powershell": "# {}", "cmd": "@rem {}"}

guide, language, output = sys.argv[1:4]
with open(guide, encoding="utf-8") as source:
    blocks = re.findall(r"^```" + re.escape(language) + r"\n(.*?)^```", source.read(), re.S | re.M)
if not blocks:
    sys.exit(f"{guide}: no ```{language} block")
newline = "\r\n" if language == "cmd" else "\n"
with open(output, "w", encoding="utf-8", newline=newline) as out:
    out.write(COMMENTS.get(language, "// {}").format(f"Extracted from {guide} at build time: do not edit.") + "\n")
    for block in blocks:
        out.write(block + "\n")
