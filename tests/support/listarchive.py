#!/usr/bin/env python3
"""Prints an archive's central directory, one entry a line, for the tests'
stand-in of the installer's own reader:

    NAME_HEX UTF8 HOST METHOD COMPRESSED SIZE ENCRYPTED TYPE MODE

TYPE is file, folder, link or other; MODE is the octal permission bits, or
"-" where the entry carries no Unix attributes. Exit 1 when the archive
cannot be read.

usage: listarchive.py ARCHIVE
"""

import stat
import sys
import zipfile


def raw_name(info):
    # zipfile decodes the stored bytes: UTF-8 when flagged, else code page 437.
    return info.orig_filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")


def main():
    try:
        archive = zipfile.ZipFile(sys.argv[1])
    except (OSError, zipfile.BadZipFile) as error:
        print(error, file=sys.stderr)
        return 1
    for info in archive.infolist():
        name = raw_name(info)
        unix = info.create_system == 3 and (info.external_attr >> 16) != 0
        mode = info.external_attr >> 16
        if unix and stat.S_ISLNK(mode):
            kind = "link"
        elif name.endswith(b"/") or (unix and stat.S_ISDIR(mode)):
            kind = "folder"
        elif unix and stat.S_IFMT(mode) not in (0, stat.S_IFREG):
            kind = "other"
        else:
            kind = "file"
        print(name.hex(), int(bool(info.flag_bits & 0x800)), info.create_system, info.compress_type,
              info.compress_size, info.file_size, int(bool(info.flag_bits & 1)), kind,
              f"{mode & 0o7777:o}" if unix else "-")
    return 0


if __name__ == "__main__":
    sys.exit(main())
