#!/usr/bin/env python3
"""reproducible-zip.py OUTPUT TOP STAGED: zips the tree STAGED into OUTPUT under one folder named TOP, so that the
same files always give the same bytes, whoever builds them and wherever: entries in one fixed order, every one
dated SOURCE_DATE_EPOCH, fixed permissions, no owner and no extra fields. The time of the build, the umask and
the order in which the file system lists a folder never reach the archive."""
import os
import pathlib
import sys
import time
import zipfile

output, top, staged = sys.argv[1:4]
epoch = int(os.environ["SOURCE_DATE_EPOCH"])
# A ZIP date has no time zone and cannot be earlier than 1980: the commit's time in UTC, at least 1980-01-01.
date_time = time.gmtime(max(epoch, 315532800))[:6]

FOLDER_MODE = 0o40755
PROGRAM_MODE = 0o100755
FILE_MODE = 0o100644
MSDOS_DIRECTORY = 0x10


def entry(name, mode):
    info = zipfile.ZipInfo(name, date_time)
    info.create_system = 3  # Unix, so that unzip applies the permission bits
    info.external_attr = mode << 16
    return info


root = pathlib.Path(staged)
paths = sorted(root.rglob("*"), key=lambda path: path.relative_to(root).parts)
partial = output + ".partial"
with zipfile.ZipFile(partial, "w") as archive:
    folder = entry(top + "/", FOLDER_MODE)
    folder.external_attr |= MSDOS_DIRECTORY
    archive.writestr(folder, b"")
    for path in paths:
        name = "/".join((top,) + path.relative_to(root).parts)
        if path.is_dir():
            folder = entry(name + "/", FOLDER_MODE)
            folder.external_attr |= MSDOS_DIRECTORY
            archive.writestr(folder, b"")
        else:
            mode = PROGRAM_MODE if path.suffix.lower() == ".exe" else FILE_MODE
            archive.writestr(entry(name, mode), path.read_bytes(), zipfile.ZIP_DEFLATED, 9)
os.replace(partial, output)
