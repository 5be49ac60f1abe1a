#!/usr/bin/env python3
"""Writes the modpack archives the installer's tests use into OUTDIR.

good.zip is a small valid pack; modes.zip and deep.zip are valid packs that
store odd modes or are nested deep; every other archive is broken or
hostile in one way that a real download can be. OUTSIDE is a directory the
hostile archives try to reach.

usage: makearchives.py OUTDIR OUTSIDE
"""

import io
import os
import subprocess
import sys
import zipfile


def jar(name):
    """A small but real jar: itself a zip with a manifest and a class-like entry."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n")
        z.writestr(f"com/quorvane/{name}.class", b"\xca\xfe\xba\xbe" + name.encode() * 50)
        z.writestr("fabric.mod.json", '{"id": "%s", "version": "1.0"}' % name)
    return buf.getvalue()


PACK = {
    "sodium.jar": jar("sodium"),
    "lithium.jar": jar("lithium"),
    "libs/cloth-config.jar": jar("cloth"),
    "config/sodium-options.json": b'{"quality": "fancy"}\n',
}


def write(path, entries, compression=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(path, "w", compression) as z:
        for name, data in entries:
            if isinstance(data, zipfile.ZipInfo):
                z.writestr(data, data.comment)
            else:
                z.writestr(name, data)


def symlink_entry(name, target):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = (0o120777 << 16)
    info.comment = target.encode()
    return info


# Modes as archivers store them, sound and not: unreadable, writable for
# every user, setuid, folders without the search bit or open to all.
MODES = [
    ("none.jar", 0o100000),
    ("open.jar", 0o100666),
    ("run.sh", 0o100777),
    ("setuid.sh", 0o104755),
    ("locked/", 0o040600),
    ("locked/inside.json", 0o100644),
    ("shared/", 0o042777),
    ("shared/lib.jar", 0o100664),
]

# Deeper than a soft limit of 1,024 open files allows one per folder.
DEEP = "a/" * 1100


def main():
    out, outside = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    p = lambda name: os.path.join(out, name)

    write(p("good.zip"), PACK.items())
    good = open(p("good.zip"), "rb").read()
    open(p("truncated.zip"), "wb").write(good[: len(good) // 2])
    open(p("empty.zip"), "wb").write(b"")
    open(p("html.zip"), "wb").write(b"<!DOCTYPE html><html><body>Download page</body></html>\n")

    # Stored, so that a flipped byte reaches the data and only the CRC tells.
    write(p("corrupt.zip"), [("a.jar", b"A" * 4000), ("b.jar", b"B" * 4000)], zipfile.ZIP_STORED)
    corrupt = bytearray(open(p("corrupt.zip"), "rb").read())
    corrupt[100] ^= 0xFF
    open(p("corrupt.zip"), "wb").write(bytes(corrupt))

    write(p("dotdot.zip"), [("ok.jar", jar("ok")), ("../escaped.txt", b"escaped\n")])
    write(p("absolute.zip"), [("ok.jar", jar("ok")), (os.path.join(outside, "absolute.txt"), b"abs\n")])
    write(p("symlink.zip"), [("ok.jar", jar("ok")), ("link", symlink_entry("link", outside))])
    write(p("symlink-write.zip"),
          [("link", symlink_entry("link", outside)), ("link/through.txt", b"through\n")])
    with zipfile.ZipFile(p("duplicate.zip"), "w") as z:
        z.writestr("ok.jar", jar("one"))
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            z.writestr("ok.jar", jar("two"))
    write(p("noentries.zip"), [])

    with zipfile.ZipFile(p("modes.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        for name, mode in MODES:
            info = zipfile.ZipInfo(name, date_time=(2024, 5, 1, 12, 0, 0))
            info.create_system = 3
            info.external_attr = (mode << 16) | (0x10 if name.endswith("/") else 0)
            z.writestr(info, b"" if name.endswith("/") else name.encode() * 20)
    # Paths beyond the 4096 bytes Linux takes: one longer on its own, and one
    # whose file name unzip cuts to fit and writes so, exiting with 0.
    long_folders = "/".join(["c" * 100] * 41)
    write(p("path-4208.zip"), [("ok.jar", jar("ok")), (long_folders + "/" + "f" * 63 + ".jar", jar("long"))])
    write(p("path-cut.zip"), [("ok.jar", jar("ok")), (long_folders[:3939] + "/" + "f" * 146 + ".jar", jar("cut"))])
    write(p("deep.zip"), [("top.jar", jar("top")), (DEEP + "deep.jar", jar("deep"))])
    write(p("deep-link.zip"), [(DEEP + "deep.jar", jar("deep")), (DEEP + "link", symlink_entry(DEEP + "link", outside))])

    # As 7-Zip and Windows' own archivers write names beyond ASCII: made on
    # FAT, backslashes, the name in UTF-8 and flagged so. The tree it stands
    # for is written beside it.
    beyond_ascii = {
        "config/Größe.json": b'{"size": 2}\r\n',
        "日本語/モッド.jar": jar("japanese"),
        "émoji 😀.jar": jar("emoji"),
        "plain.jar": jar("plain"),
    }
    with zipfile.ZipFile(p("windows-utf8.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in beyond_ascii.items():
            info = zipfile.ZipInfo(name.replace("/", "\\"), date_time=(2024, 5, 1, 12, 0, 0))
            info.create_system = 0
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0x20
            z.writestr(info, data)  # Python flags a non-ASCII name as UTF-8
    for name, data in beyond_ascii.items():
        path = os.path.join(out, "windows-utf8-tree", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        open(path, "wb").write(data)

    # A real encrypted entry needs the zip program; Python cannot write one.
    source = os.path.join(out, "secret.jar")
    open(source, "wb").write(jar("secret"))
    subprocess.run(["zip", "-q", "-j", "-P", "hunter2", p("encrypted.zip"), source], check=True)
    os.remove(source)


if __name__ == "__main__":
    main()
