#!/usr/bin/env python3
"""Writes the archives that tst_unzip runs the real unzip over.

usage: makeunzipcases.py OUTDIR
       makeunzipcases.py zeros ARCHIVE BYTES [DECLARED]
       makeunzipcases.py directory OUTDIR
       makeunzipcases.py many ARCHIVE COUNT BYTES

OUTDIR gets one archive per case, and windows-tree/, the tree that
windows.zip stands for. "zeros" writes a valid archive of one entry that
expands to BYTES zero bytes (Zip64 when it needs to), streamed so that
neither the archive nor its contents are ever held in memory; with DECLARED
its headers say that it expands to that many bytes instead, as in archives
built to fill a disk past the sizes they declare. "directory"
writes the archives that tst_archivedirectory reads, with contents of known
sizes. "many" writes COUNT files of BYTES bytes each, in folders of 100.
"""

import os
import shutil
import struct
import subprocess
import sys
import warnings
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from makearchives import (DOS_TIME, absolute, corrupt, dotdot, duplicate, empty, encrypted, jar,  # noqa: E402
                          no_entries, truncated, web_page, windows_zip, write as unix_zip)


WINDOWS_PACK = {
    "sodium.jar": jar("sodium"),
    "lithium.jar": jar("lithium"),
    "libs/cloth-config.jar": jar("cloth"),
    "config/sodium/options.json": b'{"quality": "fancy"}\r\n',
}


def windows_names(pack):
    return [(name.replace("/", "\\"), data) for name, data in pack.items()]


def zeros(path, size, declared=None):
    """One deflated entry of SIZE zero bytes. After a full flush zlib starts
    afresh, so every MiB of zeros compresses to the same bytes: those are
    written again and again instead of compressing 2 GiB. The headers say
    it holds DECLARED bytes where that is given; the CRC-32 is the data's."""
    chunk = 1 << 20
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = compressor.compress(bytes(chunk)) + compressor.flush(zlib.Z_FULL_FLUSH)
    crc = 0
    whole, rest = divmod(size, chunk)
    zero = bytes(chunk)
    for _ in range(whole):
        crc = zlib.crc32(zero, crc)
    tail = b""
    if rest:
        crc = zlib.crc32(bytes(rest), crc)
        tail = compressor.compress(bytes(rest))
    tail += compressor.flush(zlib.Z_FINISH)
    compressed = whole * len(block) + len(tail)

    name = b"zeros.bin"
    size = size if declared is None else declared
    zip64 = size >= 0xFFFFFFFF or compressed >= 0xFFFFFFFF
    version = 45 if zip64 else 20
    small = lambda n: 0xFFFFFFFF if zip64 else n
    extra = struct.pack("<HHQQ", 1, 16, size, compressed) if zip64 else b""
    time, date = (12 << 11), ((2024 - 1980) << 9) | (5 << 5) | 1
    with open(path, "wb") as out:
        out.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, version, 0, 8, time, date, crc,
                              small(compressed), small(size), len(name), len(extra)))
        out.write(name + extra)
        for _ in range(whole):
            out.write(block)
        out.write(tail)
        directory = out.tell()
        out.write(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | version, version, 0, 8, time, date,
                              crc, small(compressed), small(size), len(name), len(extra), 0, 0, 0,
                              0o100644 << 16, 0))
        out.write(name + extra)
        end = out.tell()
        if zip64:
            out.write(struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, version, version, 0, 0, 1, 1,
                                  end - directory, directory))
            out.write(struct.pack("<IIQI", 0x07064B50, 0, end, 1))
        out.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, end - directory, directory, 0))


def overlapping(path):
    """Two directory entries for one local file: Debian's unzip refuses it
    as the shape of a zip bomb."""
    unix_zip(path, [("a.jar", jar("a"))])
    data = open(path, "rb").read()
    end = data.rfind(b"PK\x05\x06")
    size, offset = struct.unpack("<II", data[end + 12:end + 20])
    entry = data[offset:offset + size]
    record = bytearray(data[end:])
    struct.pack_into("<HHII", record, 8, 2, 2, 2 * size, offset)
    open(path, "wb").write(data[:offset] + entry + entry.replace(b"a.jar", b"b.jar") + bytes(record))


def bad_offset(path):
    """A directory entry that points past the end of the file."""
    unix_zip(path, [("a.jar", jar("a"))])
    data = bytearray(open(path, "rb").read())
    end = data.rfind(b"PK\x05\x06")
    offset = struct.unpack("<I", data[end + 16:end + 20])[0]
    struct.pack_into("<I", data, offset + 42, 999999)
    open(path, "wb").write(bytes(data))


def nameless(path):
    """A file, then an entry whose name is empty: unzip takes the file's
    name for it and asks whether to replace the file."""
    unix_zip(path, [("ok.jar", jar("ok")), ("#", b"no name\n")])
    data = bytearray(open(path, "rb").read())
    end = data.rfind(b"PK\x05\x06")
    size, directory = struct.unpack_from("<II", data, end + 12)
    central = data.rfind(b"PK\x01\x02", directory)
    local = struct.unpack_from("<I", data, central + 42)[0]
    # The later of the two one-byte names first, so that the other's offset holds.
    struct.pack_into("<II", data, end + 12, size - 1, directory - 1)
    for header, name_field, name_at in ((central, 28, 46), (local, 26, 30)):
        struct.pack_into("<H", data, header + name_field, 0)
        del data[header + name_at]
    open(path, "wb").write(bytes(data))


def strongly_encrypted(path, name, data):
    """A stored entry flagged with the strong encryption (bits 0 and 6) beside
    a plain one; unzip skips it as needing a newer version. The data itself
    is not encrypted."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        z.writestr(zipfile.ZipInfo("ok.jar", date_time=DOS_TIME), jar("ok"))
        z.writestr(zipfile.ZipInfo(name, date_time=DOS_TIME), data)
    data = bytearray(open(path, "rb").read())
    directory = struct.unpack_from("<I", data, data.rfind(b"PK\x05\x06") + 16)[0]
    second_local = struct.unpack_from("<I", data, data.rfind(b"PK\x01\x02") + 42)[0]
    second_central = data.rfind(b"PK\x01\x02")
    assert second_central > directory
    # The flags, and the version needed to extract it (6.2, which names the
    # strong encryption's central directory encryption).
    for at in (second_local + 6, second_central + 8):
        flags = struct.unpack_from("<H", data, at)[0]
        struct.pack_into("<H", data, at, flags | 0x41)
        struct.pack_into("<H", data, at - 2, 62)
    open(path, "wb").write(bytes(data))


def aes_shaped(path, name, data):
    """One entry as WinZip writes AES: method 99 and the real method (stored)
    in its extra field 0x9901, flagged as encrypted. The directory is what
    matters here; the data itself is not encrypted."""
    info = zipfile.ZipInfo(name, date_time=DOS_TIME)
    info.create_system = 0
    info.external_attr = 0x20
    info.extra = struct.pack("<HHH2sBH", 0x9901, 7, 2, b"AE", 3, zipfile.ZIP_STORED)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        z.writestr(info, data)
    data = bytearray(open(path, "rb").read())
    # The one local header opens the file; the directory's entry is where
    # the end record says (the data may hold headers of its own: a jar).
    directory = struct.unpack_from("<I", data, data.rfind(b"PK\x05\x06") + 16)[0]
    for at in (6, directory + 8):
        flags = struct.unpack_from("<H", data, at)[0]
        struct.pack_into("<HH", data, at, flags | 1, 99)
    open(path, "wb").write(bytes(data))


def unicode_path_field(raw, name):
    """Info-ZIP's Unicode path field: the UTF-8 name of an entry whose stored
    name is RAW, bound to it by RAW's CRC."""
    utf8 = name.encode()
    return struct.pack("<HHBI", 0x7075, 5 + len(utf8), 1, zlib.crc32(raw)) + utf8


def split(path):
    """The last part of an archive that zip -s split into files of 64 KiB
    (split.z01, split.z02, then split.zip, which holds the directory): what
    a publisher who uploads only the .zip hands out."""
    tree = path + ".tree"
    os.makedirs(tree, exist_ok=True)
    # Random bytes do not shrink, so the parts are really three.
    for i in range(3):
        with open(os.path.join(tree, f"mod-{i}.jar"), "wb") as f:
            f.write(os.urandom(60 * 1024))
    subprocess.run(["zip", "-q", "-r", "-s", "64k", os.path.abspath(path), "."], cwd=tree, check=True)
    shutil.rmtree(tree)


def directory_cases(out):
    os.makedirs(out, exist_ok=True)
    p = lambda name: os.path.join(out, name)

    # Made by zip on Unix from a real tree: folder, modes, a link stored as
    # one (-y), a name in bytes that are not UTF-8, tiny files stored and a
    # compressible one deflated.
    tree = p("tree")
    os.makedirs(os.path.join(tree, "libs"))
    files = [("libs/a.jar", b"alpha\n", 0o644), ("config.json", b"{}" * 500, 0o600),
             ("run.sh", b"#!/bin/sh\n", 0o755), (b"Gr\x94\xe1e.txt", b"x", 0o644)]
    for name, data, mode in files:
        path = os.path.join(os.fsencode(tree), os.fsencode(name))
        open(path, "wb").write(data)
        os.chmod(path, mode)
    os.chmod(os.path.join(tree, "libs"), 0o755)
    os.symlink("libs/a.jar", os.path.join(tree, "link"))
    names = [b"libs", b"libs/a.jar", b"config.json", b"run.sh", b"link", b"Gr\x94\xe1e.txt"]
    subprocess.run([b"zip", b"-q", b"-y", os.fsencode(os.path.abspath(p("unix.zip")))] + names, cwd=tree,
                   env=dict(os.environ, LC_ALL="C"), check=True)
    shutil.rmtree(tree)

    # The type from the mode alone: a folder without its "/", a named pipe,
    # a link; and a Unix entry with only DOS attributes, no mode.
    with zipfile.ZipFile(p("modes.zip"), "w", zipfile.ZIP_STORED) as z:
        for name, attributes, data in (("plugins", 0o040755 << 16, b""), ("pipe", 0o010644 << 16, b""),
                                       ("latest", 0o120777 << 16, b"a.jar"), ("bare", 0x20, b"bare")):
            info = zipfile.ZipInfo(name, date_time=DOS_TIME)
            info.create_system = 3
            info.external_attr = attributes
            z.writestr(info, data)

    # As Windows' archivers write a pack with a name beyond ASCII.
    windows_zip(p("windows-utf8.zip"), [("config\\", b""), ("config\\Größe.json", b'{"size": 2}\r\n'),
                                        ("libs\\a.jar", b"alpha\r\n")])
    # A backslash in a name made elsewhere: a separator only where the
    # host's archivers write one there (OS/2, NTFS), part of the name on
    # Unix and macOS.
    for host in (3, 6, 10, 19):
        with zipfile.ZipFile(p(f"backslash-host{host}.zip"), "w", zipfile.ZIP_STORED) as z:
            for name, data, unix, dos in (("top\\", b"", 0o100644, 0x10), ("top\\f.txt", b"hi", 0o100644, 0x20)):
                info = zipfile.ZipInfo(name, date_time=DOS_TIME)
                info.create_system = host
                info.external_attr = unix << 16 if host == 3 else dos
                z.writestr(info, data)
    # Attributes of each kind, named after it, for the modes unzip gives:
    # DOS attributes (0x01 read-only, 0x08 the volume's label, 0x10 folder,
    # 0x20 archive), and on FAT
    # a Unix mode in the upper half, which unzip keeps where its owner part
    # agrees with them.
    with zipfile.ZipFile(p("host-modes.zip"), "w", zipfile.ZIP_STORED) as z:
        for name, host, attributes in (
                ("fat-plain", 0, 0x20), ("fat-readonly", 0, 0x21), ("fat-folder-bit", 0, 0x30),
                ("fat-pkzip-unix-644", 0, (0o100644 << 16) | 0x20), ("fat-pkzip-unix-611", 0, (0o100611 << 16) | 0x20),
                ("fat-upper-disagrees-755", 0, (0o100755 << 16) | 0x20),
                ("fat-readonly-400", 0, (0o100400 << 16) | 0x21), ("fat-link", 0, (0o120644 << 16) | 0x20),
                ("os2-611", 6, (0o100611 << 16) | 0x20), ("ntfs-755", 10, (0o100755 << 16) | 0x20),
                ("ntfs-readonly", 10, 0x21), ("vfat-611", 14, (0o100611 << 16) | 0x20),
                ("unix-4755", 3, 0o104755 << 16), ("unix-640", 3, 0o100640 << 16),
                ("macos-611", 19, (0o100611 << 16) | 0x20), ("fat-volume-label", 0, 0x28),
                ("os2-volume-label", 6, 0x28), ("vfat-volume-label", 14, 0x28)):
            info = zipfile.ZipInfo(name, date_time=DOS_TIME)
            info.create_system = host
            info.external_attr = attributes
            z.writestr(info, b"target" if name == "fat-link" else b"data")
    with zipfile.ZipFile(p("unicode-path.zip"), "w") as z:
        info = zipfile.ZipInfo("Grosse.json", date_time=DOS_TIME)
        info.create_system = 0
        info.external_attr = 0x20
        info.extra = unicode_path_field(b"Grosse.json", "Größe.json")
        z.writestr(info, b"{}")

    unix_zip(p("methods.zip"), [("stored.txt", b"stored\n")], zipfile.ZIP_STORED)
    with zipfile.ZipFile(p("methods.zip"), "a") as z:
        z.writestr("lzma.txt", b"lzma " * 200, compress_type=zipfile.ZIP_LZMA)
        z.writestr("bzip2.txt", b"bzip2 " * 200, compress_type=zipfile.ZIP_BZIP2)

    # Jars stored as they are: each ends in an end record of its own, which
    # the pack's own end record has to be told from.
    unix_zip(p("stored-jars.zip"), [("mods/a.jar", jar("a")), ("mods/b.jar", jar("b"))], zipfile.ZIP_STORED)

    encrypted(p("encrypted.zip"), "secret.txt", b"secret\n" * 100)
    aes_shaped(p("aes.zip"), "secret.txt", b"secret\n")

    zeros(p("zip64.zip"), 5 << 30)
    # More entries than the classic end record can count.
    with zipfile.ZipFile(p("many.zip"), "w", zipfile.ZIP_STORED) as z:
        for i in range(66000):
            z.writestr(f"{i:05}", b"x")

    no_entries(p("noentries.zip"))
    unix_zip(p("good.zip"), [("a.jar", b"A" * 1000)])
    overlapping(p("overlap.zip"))
    bad_offset(p("badoffset.zip"))
    truncated(p("truncated.zip"), p("good.zip"), lambda size: size - 10)
    empty(p("empty.zip"))
    web_page(p("html.zip"))


def other_formats(p):
    """Packs published as other kinds of archive, under the archive's name."""
    import io
    import tarfile
    tar = io.BytesIO()
    with tarfile.open(fileobj=tar, mode="w") as t:
        member = tarfile.TarInfo("mods/a.jar")
        member.size = 4
        t.addfile(member, io.BytesIO(b"jar!"))
    open(p("tar.zip"), "wb").write(tar.getvalue())
    import gzip
    open(p("targz.zip"), "wb").write(gzip.compress(tar.getvalue()))
    open(p("7z.zip"), "wb").write(b"7z\xbc\xaf\x27\x1c\x00\x04" + bytes(range(200)))


def many_files(path, count, size):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for i in range(count):
            z.writestr(f"set{i // 100}/file{i}.json", b"x" * size)


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "many":
        many_files(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
        return
    if len(sys.argv) in (4, 5) and sys.argv[1] == "zeros":
        zeros(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]) if len(sys.argv) == 5 else None)
        return
    if len(sys.argv) == 3 and sys.argv[1] == "directory":
        directory_cases(sys.argv[2])
        return
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    p = lambda name: os.path.join(out, name)

    for name, data in WINDOWS_PACK.items():
        os.makedirs(os.path.dirname(p(os.path.join("windows-tree", name))), exist_ok=True)
        open(p(os.path.join("windows-tree", name)), "wb").write(data)
    pack = windows_names(WINDOWS_PACK)
    windows_zip(p("windows.zip"), pack)
    windows_zip(p("windows-dotdot.zip"), pack + [("..\\escaped.txt", b"escaped\r\n")])
    windows_zip(p("windows-absolute.zip"), pack + [("\\absolute.txt", b"absolute\r\n")])
    windows_zip(p("windows-duplicate.zip"), pack + [("libs\\cloth-config.jar", jar("other"))])
    windows_zip(p("windows-case.zip"), pack + [("libs\\Cloth-Config.jar", jar("other"))])
    # Bytes in front that the offsets do not count: unzip warns and goes on.
    windows_zip(p("windows-prefixed.zip"), pack, prefix=b"MZ" + bytes(510))

    # Long enough that the progress lines overflow the output that is kept.
    many = [(f"config\\generated\\option-{i:05}.json", b"{}") for i in range(3000)]
    windows_zip(p("windows-long.zip"), pack + many)
    windows_zip(p("windows-long-dotdot.zip"), [("..\\escaped.txt", b"escaped\r\n")] + pack + many)

    dotdot(p("dotdot.zip"))
    # More warnings than are kept: the last ones still reach the player.
    unix_zip(p("dotdot-many.zip"), [("ok.jar", jar("ok"))] + [(f"../escaped-{i:02}.txt", b"x\n") for i in range(80)])
    absolute(p("absolute.zip"), "/absolute.txt", b"absolute\n")
    duplicate(p("duplicate.zip"))
    no_entries(p("noentries.zip"))
    unix_zip(p("case.zip"), [("libs/Sodium.jar", jar("upper")), ("libs/sodium.jar", jar("lower"))])
    unix_zip(p("colon.zip"), [("ok.jar", jar("ok")), ("a:b.jar", jar("colon"))])
    unix_zip(p("longname.zip"), [("ok.jar", jar("ok")), ("x" * 300 + ".jar", jar("long"))])
    # Fewer than 255 characters, more than 255 bytes in UTF-8.
    unix_zip(p("longname-utf8.zip"), [("ok.jar", jar("ok")), ("ö" * 150 + ".jar", jar("long"))])
    # The same for a folder: unzip stops at it as at a fault in the archive.
    unix_zip(p("longfolder.zip"), [("ok.jar", jar("ok")), ("d" * 300 + "/a.jar", jar("long"))])
    unix_zip(p("colon-folder.zip"), [("ok.jar", jar("ok")), ("a:b/x.jar", jar("colon"))])
    # Names a Windows disk refuses, on a Linux disk that runs out of inodes.
    unix_zip(p("many-colon.zip"), [(f"set{i // 100}/file:{i}.json", b"x") for i in range(300)])
    # Paths beyond the 4096 bytes Linux takes, in folders of 100 bytes: one
    # longer than that on its own; one whose folders fit below a short
    # folder and whose file name does not; one that fits below a folder of
    # less than 1,955 bytes.
    def nested(folders, name):
        return "/".join(["c" * 100] * folders) + "/" + name
    unix_zip(p("path-4208.zip"), [("ok.jar", jar("ok")), (nested(41, "f" * 63 + ".jar"), jar("long"))])
    unix_zip(p("path-4089.zip"), [("ok.jar", jar("ok")), (nested(39, "f" * 146 + ".jar"), jar("long"))])
    unix_zip(p("path-2126.zip"), [("ok.jar", jar("ok")), (nested(21, "x.jar"), jar("long"))])
    # Python writes real LZMA entries, a method 7-Zip offers and unzip 6.0 lacks.
    unix_zip(p("lzma.zip"), [("ok.jar", jar("ok"))])
    with zipfile.ZipFile(p("lzma.zip"), "a") as z:
        z.writestr(zipfile.ZipInfo("fast.jar", date_time=DOS_TIME), jar("fast"), compress_type=zipfile.ZIP_LZMA)

    unix_zip(p("good.zip"), [("ok.jar", jar("ok"))])
    truncated(p("truncated.zip"), p("good.zip"))
    empty(p("empty.zip"))
    web_page(p("html.zip"))
    other_formats(p)
    corrupt(p("corrupt.zip"), [("a.jar", b"A" * 4000)])
    overlapping(p("overlap.zip"))
    bad_offset(p("badoffset.zip"))
    nameless(p("nameless.zip"))
    split(p("split.zip"))

    encrypted(p("encrypted.zip"), "secret.jar", jar("secret"))
    aes_shaped(p("aes.zip"), "secret.jar", jar("secret"))
    strongly_encrypted(p("strong.zip"), "secret.jar", jar("secret"))
    # Bytes before the first entry, which unzip warns of, and a file whose
    # name holds "password" in the lines it prints as it extracts.
    unix_zip(p("password-name.zip"), [("ok.jar", jar("ok")), ("config/password-reset.json", b"{}\n")])
    open(p("password-name.zip"), "r+b").write(b"JUNK" * 4 + open(p("password-name.zip"), "rb").read())


if __name__ == "__main__":
    main()
