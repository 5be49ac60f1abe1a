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
import struct
import subprocess
import sys
import warnings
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
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # duplicates are wanted in some cases
                if isinstance(data, zipfile.ZipInfo):
                    z.writestr(data, data.comment)
                else:
                    z.writestr(name, data)


DOS_TIME = (2024, 5, 1, 12, 0, 0)


def write_tree(root, files):
    """Writes the tree a pack stands for: NAME -> contents, a name ending in
    "/" a folder."""
    for name, data in files:
        path = os.path.join(root, name)
        os.makedirs(path if name.endswith("/") else os.path.dirname(path), exist_ok=True)
        if not name.endswith("/"):
            open(path, "wb").write(data)


def windows_zip(path, entries, prefix=b"", comment=b"", stored=None):
    """As Windows' own archivers write a pack (PowerShell 5's Compress-Archive
    and 7-Zip among them): backslashes between folders, "made on FAT" (host
    0), version 2.0, no Unix attributes; Python flags a name beyond ASCII as
    UTF-8, as they do. A prefix is put in front afterwards, so that the
    archive's offsets no longer match. stored maps names to the bytes the
    archive is to hold instead, of the same length: Python would flag a name
    beyond ASCII as UTF-8, which a name in a DOS code page is not."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.comment = comment
        for name, data, *extra in entries:
            info = zipfile.ZipInfo(name, date_time=DOS_TIME)
            info.create_system = 0
            info.create_version = 20
            info.compress_type = zipfile.ZIP_DEFLATED
            # The archive bit, as FAT keeps it; a folder's bit for a folder.
            info.external_attr = 0x10 if name.endswith(("/", "\\")) else 0x20
            info.extra = extra[0] if extra else b""
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # duplicates are wanted here
                z.writestr(info, data)
    if stored:
        data = open(path, "rb").read()
        for name, raw in stored.items():
            assert len(name.encode()) == len(raw)
            data = data.replace(name.encode(), raw)
        open(path, "wb").write(data)
    if prefix:
        data = open(path, "rb").read()
        open(path, "wb").write(prefix + data)


# The broken and hostile archives both the installation's and unzip's tests
# run over, one function each.

def truncated(path, whole, length=None):
    """The archive at WHOLE cut off, by default in the middle."""
    data = open(whole, "rb").read()
    open(path, "wb").write(data[: len(data) // 2 if length is None else length(len(data))])


def empty(path):
    open(path, "wb").write(b"")


def web_page(path, page=b"<!DOCTYPE html>\n<html><body>Download the modpack</body></html>\n"):
    """What a download link gives when it leads to a page instead of the pack."""
    open(path, "wb").write(page)


def corrupt(path, entries):
    """Stored, so that a flipped byte reaches the data and only the CRC tells."""
    write(path, entries, zipfile.ZIP_STORED)
    data = bytearray(open(path, "rb").read())
    data[100] ^= 0xFF
    open(path, "wb").write(bytes(data))


def dotdot(path):
    write(path, [("ok.jar", jar("ok")), ("../escaped.txt", b"escaped\n")])


def absolute(path, name, data):
    write(path, [("ok.jar", jar("ok")), (name, data)])


def link_outside(path, outside):
    write(path, [("ok.jar", jar("ok")), ("link", symlink_entry("link", outside))])


def duplicate(path, compression=zipfile.ZIP_DEFLATED):
    write(path, [("ok.jar", jar("one")), ("ok.jar", jar("two"))], compression)


def no_entries(path):
    write(path, [])


def encrypted(path, name, data):
    """A real encrypted entry needs the zip program; Python cannot write one."""
    source = os.path.join(os.path.dirname(path), name)
    open(source, "wb").write(data)
    os.chmod(source, 0o644)
    subprocess.run(["zip", "-q", "-j", "-P", "hunter2", path, source], check=True)
    os.remove(source)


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
    # Sound packs that carry an archive comment, which unzip prints before it
    # extracts; archivers on Windows write one, in lines ending in CR LF.
    with zipfile.ZipFile(p("comment-unix.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        z.comment = b"Quorvane modpack, built by the publisher's script\nversion 4.2\n"
        for name, data in PACK.items():
            z.writestr(name, data)
    windows_zip(p("comment-windows.zip"), [(name.replace("/", "\\"), data) for name, data in PACK.items()],
                comment=b"Made with an archiver on Windows\r\n\r\nNo password needed.\r\n")
    windows_zip(p("comment-password.zip"), [(name.replace("/", "\\"), data) for name, data in PACK.items()],
                comment=b"password: none, this pack is not encrypted\r\n")
    truncated(p("truncated.zip"), p("good.zip"))
    empty(p("empty.zip"))
    web_page(p("html.zip"), b"<!DOCTYPE html><html><body>Download page</body></html>\n")
    corrupt(p("corrupt.zip"), [("a.jar", b"A" * 4000), ("b.jar", b"B" * 4000)])
    dotdot(p("dotdot.zip"))
    absolute(p("absolute.zip"), os.path.join(outside, "absolute.txt"), b"abs\n")
    link_outside(p("symlink.zip"), outside)
    write(p("symlink-write.zip"),
          [("link", symlink_entry("link", outside)), ("link/through.txt", b"through\n")])
    # The other order: unzip makes the folder, then asks whether to replace it.
    write(p("folder-then-file.zip"), [("ok.jar", jar("ok")), ("config/options.txt", b"x\n"), ("config", b"a file\n")])
    duplicate(p("duplicate.zip"), zipfile.ZIP_STORED)
    write(p("dot-slash-twice.zip"), [("./ok.jar", jar("one")), ("ok.jar", jar("two"))])
    write(p("double-slash-twice.zip"), [("libs/ok.jar", jar("one")), ("libs//ok.jar", jar("two"))])
    # unzip writes a file named "." as "_".
    write(p("dot-as-underscore.zip"), [("ok.jar", jar("ok")), ("config/_", b"one\n"), ("config/.", b"two\n")])
    no_entries(p("noentries.zip"))
    # A jar marked as a disk's label, as a DOS archiver marks the label:
    # unzip skips it and writes the rest.
    with zipfile.ZipFile(p("label.zip"), "w") as z:
        z.writestr("base.jar", jar("base"))
        marked = zipfile.ZipInfo("important.jar", date_time=DOS_TIME)
        marked.create_system = 0
        marked.external_attr = 0x28
        z.writestr(marked, jar("important"))
    with zipfile.ZipFile(p("folders-only.zip"), "w") as z:
        for name in ("config/", "config/sub/", "mods/"):
            z.writestr(zipfile.ZipInfo(name, date_time=DOS_TIME), b"")

    with zipfile.ZipFile(p("modes.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        for name, mode in MODES:
            info = zipfile.ZipInfo(name, date_time=DOS_TIME)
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
    windows_zip(p("windows-utf8.zip"), [(name.replace("/", "\\"), data) for name, data in beyond_ascii.items()])
    write_tree(os.path.join(out, "windows-utf8-tree"), beyond_ascii.items())

    # The same, where only some entries carry an extra field: unzip garbles
    # the names of the others alone. Java's jar tool marks its first entry,
    # a folder here, as a jar's; Windows' archivers give folders their NTFS
    # times and some files none.
    jar_mark = struct.pack("<HH", 0xCAFE, 0)
    ntfs_times = struct.pack("<HHIHH", 0x000A, 32, 0, 1, 24) + bytes(24)
    mixed = [
        ("Größe/", b"", jar_mark),
        ("Größe/ünï.jar", jar("jar tool")),
        ("Größe/plain.jar", jar("plain in a folder beyond ASCII")),
        ("config\\", b"", ntfs_times),
        ("config\\Größe\\", b"", ntfs_times),
        ("config\\Größe\\options.json", b'{"size": 3}\r\n'),
        ("config\\Größe\\timed.json", b'{"size": 4}\r\n', ntfs_times),
        ("plain.jar", jar("plain")),
    ]
    windows_zip(p("windows-utf8-mixed.zip"), mixed)
    write_tree(os.path.join(out, "windows-utf8-mixed-tree"), [(name.replace("\\", "/"), data) for name, data, *_ in mixed])

    # As older archivers on Windows write names beyond ASCII: in the DOS code
    # page (é 0x82, ö 0x94, ß 0xe1), not flagged as UTF-8. The folder
    # carries an extra field, which unzip ignores for such a name.
    oem = [
        ("caf#.jar", jar("cafe")),
        ("Gr##e/", b"", ntfs_times),
        ("Gr##e/options.json", b'{"size": 5}\r\n'),
        ("plain.jar", jar("plain")),
    ]
    windows_zip(p("windows-oem.zip"), oem, stored={"caf#.jar": b"caf\x82.jar", "Gr##e/": b"Gr\x94\xe1e/"})
    write_tree(os.path.join(out, "windows-oem-tree"),
               [(name.replace("caf#", "café").replace("Gr##e", "Größe"), data) for name, data, *_ in oem])

    # A link the pack makes under a name unzip garbles in another entry's
    # path: nothing may be written through it while the names are mended.
    with zipfile.ZipFile(p("link-garbled.zip"), "w") as z:
        z.writestr(symlink_entry("Größe", outside), outside)
        info = zipfile.ZipInfo("Größe/evil.jar", date_time=DOS_TIME)
        info.create_system = 0
        info.external_attr = 0x20
        z.writestr(info, jar("evil"))
    # Two entries that come to one name: one in the DOS code page, one in
    # UTF-8 (kept as it stands for its extra field).
    windows_zip(p("same-name-twice.zip"), [("caf#.jar", jar("dos")), ("café.jar", jar("utf-8"), ntfs_times)],
                stored={"caf#.jar": b"caf\x82.jar"})

    encrypted(p("encrypted.zip"), "secret.jar", jar("secret"))

if __name__ == "__main__":
    main()
