#!/usr/bin/env python3
"""Writes the archives that tst_parts extracts in parts.

usage: makepartscases.py OUTDIR
       makepartscases.py long ARCHIVE COUNT
       makepartscases.py slow ARCHIVE
       makepartscases.py bomb ARCHIVE COUNT MIB

OUTDIR gets:
- patterns.zip: names that unzip would take as patterns or options, blanks,
  quotes, UTF-8, empty folders; every entry large enough to be a part's
  unit of its own;
- many.zip: 3,000 small entries in a few folders (some with pattern
  characters in their names) beside a few large ones;
- damaged.zip: 12 members of 400 KB, one with a byte of its compressed data
  flipped;
- deep.zip: 8 members of 400 KB beside one 1,100 folders deep; deep-damaged.zip
  the same with the deep one damaged;
- refuse-*.zip: one archive for each kind that must take the one command;
- locked-MODE.zip: two folders, one inside the other, stored with MODE
  (0000, 0200, 0500), and a file in each;
- windows-utf8.zip: a name beyond ASCII as Windows' archivers write it;
- readers-comment.zip: two central directories of the same names and
  sizes, the second (with its end record) in the first one's comment, and
  mods/a.jar's data another in each; readers-comment-first.zip the first
  one's files alone, as a sound archive;
- refuse-second-end.zip: the same archive, for the planner.
"long" writes COUNT entries whose names are about 2,800 bytes long;
"slow" an archive whose extraction takes a second or two of work; "bomb" an
archive of COUNT entries whose data overlap, each of some MIB MiB, with
honest sizes and checksums.
"""

import os
import random
import stat
import struct
import subprocess
import sys
import tempfile
import warnings
import zipfile
import zlib

DOS_TIME = (2024, 5, 1, 12, 0, 0)


def data(rng, size):
    # Half random, half repetitive: deflate has work to do either way.
    half = size // 2
    return rng.randbytes(half) + bytes(rng.choice(b"abcdefgh") for _ in range(size - half))


def write(path, entries, compression=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(path, "w", compression) as z:
        for entry in entries:
            if isinstance(entry, zipfile.ZipInfo):
                z.writestr(entry, b"")
            else:
                name, contents = entry
                z.writestr(name, contents)


def folder(name, mode=0o755):
    info = zipfile.ZipInfo(name, date_time=DOS_TIME)
    info.create_system = 3
    info.external_attr = ((stat.S_IFDIR | mode) << 16) | 0x10
    return info


def patterns(out, rng):
    names = ["a[1].jar", "a1.jar", "b*.jar", "bx.jar", "c?.jar", "cx.jar", "[x].jar", "x.jar", "-x.jar", "-d",
             "with space.jar", "q'uo\"te.jar", "d]x.jar", "!n.jar", "^c.jar", "@r.jar", "libs/a.jar",
             "libs/[b]/c*d.jar", "Größe/ünï.jar", "日本/モッド.jar"]
    entries = [(name, data(rng, 20_000 + 1_000 * i)) for i, name in enumerate(names)]
    entries += [folder("empty/"), folder("deep/er/empty/", 0o750), folder("libs/")]
    write(os.path.join(out, "patterns.zip"), entries)


def locked(out, rng):
    """Folders stored with modes that let no one in, or not write: a pack
    for each, plain enough to go in parts."""
    for mode in (0o000, 0o200, 0o500):
        entries = [folder("locked/", mode), folder("locked/inner/", mode),
                   ("locked/a.jar", data(rng, 20_000)), ("locked/inner/b.jar", data(rng, 30_000)),
                   ("top.jar", data(rng, 10_000))]
        write(os.path.join(out, f"locked-{mode:04o}.zip"), entries)


def many(out, rng):
    entries = []
    for i in range(3000):
        where = ["config/", "[cfg]/", "a*b/", "config/deep/"][i % 4]
        entries.append((f"{where}entry-{i:04d}.json", b'{"n": %d}' % i * rng.randint(1, 20)))
    for i in range(6):
        entries.append((f"mods/big-{i}.jar", data(rng, 600_000)))
    write(os.path.join(out, "many.zip"), entries)


def damage(path, member):
    # Flips a byte in the middle of the member's compressed data.
    with zipfile.ZipFile(path) as z:
        victim = z.getinfo(member)
    with open(path, "r+b") as f:
        f.seek(victim.header_offset + 26)
        name_length = int.from_bytes(f.read(2), "little")
        extra_length = int.from_bytes(f.read(2), "little")
        at = victim.header_offset + 30 + name_length + extra_length + victim.compress_size // 2
        f.seek(at)
        byte = f.read(1)[0]
        f.seek(at)
        f.write(bytes([byte ^ 0xFF]))


def damaged(out, rng):
    path = os.path.join(out, "damaged.zip")
    write(path, [(f"mods/mod{i:02d}.jar", data(rng, 400_000)) for i in range(12)])
    damage(path, "mods/mod07.jar")


def deep(out, rng):
    # 1,100 folders deep, about 2,200 bytes of path: more folders than a
    # desktop lets a process hold open at once.
    deepest = "d/" * 1100 + "deepest.jar"
    entries = [(f"mods/mod{i:02d}.jar", data(rng, 400_000)) for i in range(8)] + [(deepest, data(rng, 400_000))]
    write(os.path.join(out, "deep.zip"), entries)
    write(os.path.join(out, "deep-damaged.zip"), entries)
    damage(os.path.join(out, "deep-damaged.zip"), deepest)


def windows_entry(name, contents):
    info = zipfile.ZipInfo(name, date_time=DOS_TIME)
    info.create_system = 0
    info.external_attr = 0x20
    info.compress_type = zipfile.ZIP_DEFLATED
    return info, contents


def windows_utf8(out, rng):
    """As Windows' archivers write a name beyond ASCII: made on FAT, flagged
    as UTF-8, which unzip writes through a code page all the same."""
    with zipfile.ZipFile(os.path.join(out, "windows-utf8.zip"), "w") as z:
        for name, contents in (("config\\Größe.json", b'{"size": 2}\r\n'), ("a.jar", data(rng, 20_000))):
            z.writestr(*windows_entry(name, contents))


def refusals(out, rng):
    big = data(rng, 50_000)
    base = [("mods/a.jar", big), ("mods/b.jar", big)]

    def case(name, entries, compression=zipfile.ZIP_DEFLATED):
        path = os.path.join(out, f"refuse-{name}.zip")
        with zipfile.ZipFile(path, "w", compression) as z:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # duplicates are wanted here
                for entry_name, contents in entries:
                    z.writestr(entry_name, contents)

    case("duplicate", base + [("mods/a.jar", big)])
    case("case", base + [("mods/A.jar", big)])
    case("folder-case", base + [("Mods/c.jar", big)])
    case("file-and-folder", base + [("mods", big)])
    case("backslash", base + [windows_entry("libs\\c.jar", big)])
    case("absolute", base + [("/etc/c.jar", big)])
    case("dotdot", base + [("mods/../../c.jar", big)])
    case("control", base + [("mods/c\x01.jar", big)])
    case("version", base + [("mods/c.jar;1", big)])
    case("lzma", base, zipfile.ZIP_LZMA)
    bomb(os.path.join(out, "refuse-overlap.zip"), 8, 1, noise=50_000)
    link = zipfile.ZipInfo("mods/link.jar", date_time=DOS_TIME)
    link.create_system = 3
    link.external_attr = (stat.S_IFLNK | 0o777) << 16
    case("link", base + [(link, b"a.jar")])
    # Not marked as UTF-8: the byte beyond ASCII is code page 437's "é",
    # put in place of a stand-in, since zipfile marks every such name.
    case("codepage", base + [windows_entry("mods/cafQ.jar", big)])
    path = os.path.join(out, "refuse-codepage.zip")
    contents = open(path, "rb").read()
    open(path, "wb").write(contents.replace(b"mods/cafQ.jar", b"mods/caf\x82.jar"))
    with tempfile.TemporaryDirectory() as tree:
        os.makedirs(os.path.join(tree, "mods"))
        for name, contents in base:
            with open(os.path.join(tree, name), "wb") as f:
                f.write(contents)
        target = os.path.abspath(os.path.join(out, "refuse-encrypted.zip"))
        subprocess.run(["zip", "-q", "-r", "-P", "secret", target, "mods"], cwd=tree, check=True)


def long_names(path, count):
    # 11 folders of 250 bytes and a file name: about 2,800 bytes, below
    # what unzip builds a path in.
    rng = random.Random(7)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        for i in range(count):
            folders = "/".join(f"{(i % 7)}{k:02d}" + "f" * 247 for k in range(11))
            z.writestr(f"{folders}/file-{i:06d}-" + "n" * 200 + ".txt", b"%d" % i * rng.randint(1, 4))


def slow(path):
    # bzip2 inflates such data at about 9 MB/s: 16 members of 1 MiB keep
    # four parts busy for half a second.
    rng = random.Random(11)
    chunk = data(rng, 1 << 20)
    write(path, [(f"mods/slow{i:02d}.jar", chunk) for i in range(16)], zipfile.ZIP_BZIP2)


def bomb(path, count, mib, noise=320 << 10):
    """COUNT entries whose local headers all lie in one deflate stream: each
    entry's data is a stored block that quotes the next entry's local header,
    then that entry's data, down to the last, whose data is the shared kernel
    (NOISE random bytes, which keep its compressed size above what parts need
    to pay, and MIB MiB of zeros). Every size and checksum is what the data
    gives: only the overlap tells the archive apart from a sound one."""
    noise_bytes = random.Random(25).randbytes(noise)
    zeros = bytes(1 << 20)
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    kernel = compressor.compress(noise_bytes)
    for _ in range(mib):
        kernel += compressor.compress(zeros)
    kernel += compressor.flush(zlib.Z_FINISH)
    kernel_size = noise + (mib << 20)

    def crc_with_kernel(prefix):
        crc = zlib.crc32(noise_bytes, zlib.crc32(prefix))
        for _ in range(mib):
            crc = zlib.crc32(zeros, crc)
        return crc

    time, date = (12 << 11), ((2024 - 1980) << 9) | (5 << 5) | 1
    names = [f"mods/bomb{i}.jar".encode() for i in range(count)]

    def local_header(name, crc, compressed, size):
        return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, time, date, crc, compressed, size,
                           len(name), 0) + name

    # From the innermost entry out: each one's header goes into the data of
    # the entry before it.
    headers = [b""] * count
    sizes = [0] * count
    compressed = [0] * count
    crcs = [0] * count
    quoted = b""  # the headers that an entry's data quotes, in order
    for i in reversed(range(count)):
        sizes[i] = len(quoted) + kernel_size
        compressed[i] = len(kernel) + sum(5 + len(h) for h in headers[i + 1:])
        crcs[i] = crc_with_kernel(quoted)
        headers[i] = local_header(names[i], crcs[i], compressed[i], sizes[i])
        quoted = headers[i] + quoted
    with open(path, "wb") as out:
        offsets = []
        for i in range(count):
            offsets.append(out.tell())
            out.write(headers[i])
            if i + 1 < count:
                # A stored block that is not the last: its bytes are the next header.
                following = len(headers[i + 1])
                out.write(struct.pack("<BHH", 0, following, following ^ 0xFFFF))
        out.write(kernel)
        directory = out.tell()
        for i in range(count):
            out.write(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 20, 20, 0, 8, time, date, crcs[i],
                                  compressed[i], sizes[i], len(names[i]), 0, 0, 0, 0, 0o100644 << 16,
                                  offsets[i]))
            out.write(names[i])
        end = out.tell()
        out.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, end - directory, directory, 0))


def unchanged(out, rng):
    # The same files three ways: by zip, which stores Unix times ("UT"); by
    # Python with DOS times only, one in summer and one in winter time; and
    # that one with an entry's data damaged, and with its local header's.
    files = [("mods/a.jar", 300_000, 0o644), ("mods/b.jar", 200_000, 0o644), ("libs/c.jar", 100_000, 0o644),
             ("run.sh", 2_000, 0o755), ("config/empty.json", 0, 0o644)]
    contents = {name: data(rng, size) for name, size, _ in files}
    tree = os.path.join(out, "unchanged-tree")
    for number, (name, _, mode) in enumerate(files):
        path = os.path.join(tree, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(contents[name])
        os.chmod(path, mode)
        os.utime(path, (1_700_000_000 + number * 3_600_001, 1_700_000_000 + number * 3_600_001))
    subprocess.run(["zip", "-q", "-r", os.path.join(out, "unchanged-zip.zip"), "."], cwd=tree, check=True)

    entries = []
    for number, (name, _, mode) in enumerate(files):
        summer = number % 2 == 0
        info = zipfile.ZipInfo(name, date_time=(2024, 7, 1, 12, 0, 2 * number) if summer else (2024, 1, 15, 8, 30, 2))
        info.create_system = 3
        info.external_attr = (stat.S_IFREG | mode) << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        entries.append((info, contents[name]))
    for target in ("unchanged-dos.zip", "unchanged-damaged.zip", "unchanged-local.zip"):
        with zipfile.ZipFile(os.path.join(out, target), "w") as z:
            for info, contents_of in entries:
                z.writestr(info, contents_of)
    # As archivers on Windows make it, with DOS attributes (one file
    # read-only, one entry as NTFS) and, on one, a mode as PKZip for Unix
    # writes it beside them; one entry with the NTFS times 7-Zip adds, a
    # year before its DOS time and with a fraction of a second, which unzip
    # on Linux does not read.
    attributes = {"mods/a.jar": (0, 0x20), "mods/b.jar": (0, 0x21), "libs/c.jar": (0, (0o100644 << 16) | 0x20),
                  "run.sh": (0, 0x20), "config/empty.json": (10, 0x20)}
    filetime = (1_690_000_000 + 11_644_473_600) * 10_000_000 + 1_234_567
    ntfs_times = struct.pack("<HHIHH3Q", 0x000A, 32, 0, 1, 24, filetime, filetime, filetime)
    with zipfile.ZipFile(os.path.join(out, "unchanged-windows.zip"), "w") as z:
        for info, contents_of in entries:
            info.create_system, info.external_attr = attributes[info.filename]
            if info.filename == "mods/a.jar":
                info.extra = ntfs_times
            z.writestr(info, contents_of)
    damage(os.path.join(out, "unchanged-damaged.zip"), "mods/a.jar")
    # Sound data, and a local header whose CRC-32 disagrees with the
    # central directory's, which unzip checks the bytes against.
    path = os.path.join(out, "unchanged-local.zip")
    with zipfile.ZipFile(path) as z:
        victim = z.getinfo("mods/a.jar")
    with open(path, "r+b") as f:
        f.seek(victim.header_offset + 14)
        crc = f.read(1)[0]
        f.seek(victim.header_offset + 14)
        f.write(bytes([crc ^ 0xFF]))


def two_directories(out, rng):
    """unzip takes the end record nearest the end of the file, libzip may
    take another: an archive whose comment holds a second directory and its
    end record reads as two packs of the same names and sizes. The second
    one's a.jar lies among the first one's entries, so that both directories
    span the same data."""
    time, date = (8 << 11) | (30 << 5), ((2024 - 1980) << 9) | (1 << 5) | 15
    files = [("mods/a.jar", data(rng, 60_000)), ("mods/b.jar", data(rng, 40_000)), ("libs/c.jar", data(rng, 20_000))]
    other = data(rng, 60_000)

    # a.jar is stored, so that its two versions' records differ in the
    # CRC-32 alone.
    def method(name):
        return 0 if name == b"mods/a.jar" else 8

    def local(name, contents):
        packed = contents
        if method(name) == 8:
            compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
            packed = compressor.compress(contents) + compressor.flush()
        header = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, method(name), time, date, zlib.crc32(contents),
                             len(packed), len(contents), len(name), 0)
        return header + name, packed, (zlib.crc32(contents), len(packed), len(contents))

    def central(name, figures, offset):
        return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 20, 20, 0, method(name), time, date,
                           *figures, len(name), 0, 0, 0, 0, (stat.S_IFREG | 0o644) << 16, offset) + name

    def end(count, size, offset, comment=b""):
        return struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, size, offset, len(comment)) + comment

    def archive(second):
        body = bytearray()
        first_dir = []
        second_dir = []
        for number, (name, contents) in enumerate(files):
            name = name.encode()
            if second and number == 1:
                header, packed, figures = local(b"mods/a.jar", other)
                second_dir.append((b"mods/a.jar", figures, len(body)))
                body += header + packed
            header, packed, figures = local(name, contents)
            first_dir.append((name, figures, len(body)))
            if number > 0:
                second_dir.append((name, figures, len(body)))
            body += header + packed
        directory = b"".join(central(*entry) for entry in first_dir)
        at = len(body)
        body += directory
        comment = b""
        if second:
            directory_two = b"".join(central(*entry) for entry in second_dir)
            comment = directory_two + end(len(second_dir), len(directory_two), len(body) + 22)
        body += end(len(first_dir), len(directory), at, comment)
        return bytes(body)

    with open(os.path.join(out, "readers-comment-first.zip"), "wb") as f:
        f.write(archive(False))
    for name in ("readers-comment.zip", "refuse-second-end.zip"):
        with open(os.path.join(out, name), "wb") as f:
            f.write(archive(True))


def main():
    if sys.argv[1] == "long":
        long_names(sys.argv[2], int(sys.argv[3]))
        return
    if sys.argv[1] == "slow":
        slow(sys.argv[2])
        return
    if sys.argv[1] == "bomb":
        bomb(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
        return
    out = sys.argv[1]
    rng = random.Random(20261218)
    patterns(out, rng)
    many(out, rng)
    damaged(out, rng)
    deep(out, rng)
    refusals(out, rng)
    locked(out, rng)
    windows_utf8(out, rng)
    unchanged(out, rng)
    two_directories(out, rng)


if __name__ == "__main__":
    main()
