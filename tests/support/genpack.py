#!/usr/bin/env python3
"""Generates a realistic modpack archive with a fixed seed.

Each jar is a real zip holding class-like (compressible) entries, JSON and
incompressible PNG/OGG-like entries, sometimes a nested jar under
META-INF/jars; jar sizes are spread log-normally from 20 KB to 15 MB and
scaled so that the pack comes close to the requested total. Jars sit at the
top and in libs/, optional/ and client/extras/; config/ holds JSON. The outer
archive is made with `zip -r` at its default level.

usage: genpack.py OUT_ZIP JARS TOTAL_BYTES [SEED]
"""

import io
import json
import math
import os
import random
import subprocess
import sys
import tempfile
import zipfile

MIN_JAR, MAX_JAR = 20_000, 15_000_000


def sizes(rng, count, total):
    raw = [rng.lognormvariate(0, 1.3) for _ in range(count)]
    scale = total / sum(raw)
    for _ in range(20):
        clipped = [min(MAX_JAR, max(MIN_JAR, r * scale)) for r in raw]
        scale *= total / sum(clipped)
    return [int(min(MAX_JAR, max(MIN_JAR, r * scale))) for r in raw]


SOUP = None


def class_soup(rng, size):
    """Class-file-like bytes: constant-pool words mixed with operands.

    One 8 MiB soup is made once and sliced, which keeps generation fast while
    each entry still compresses like real bytecode (about 3:1)."""
    global SOUP
    if SOUP is None:
        words = [b"java/lang/Object", b"<init>", b"()V", b"Code", b"LineNumberTable", b"invokevirtual",
                 b"net/fabricmc/api/ModInitializer", b"onInitialize", b"StackMapTable", b"aload_0",
                 b"getstatic", b"Ljava/lang/String;", b"SourceFile", b"putfield"]
        soup = bytearray()
        while len(soup) < 8 << 20:
            soup += rng.choice(words)
            soup += rng.randbytes(rng.randint(1, 6))
        SOUP = bytes(soup)
    start = rng.randrange(0, len(SOUP) - size) if size < len(SOUP) else 0
    return b"\xca\xfe\xba\xbe" + SOUP[start:start + size]


def jar(rng, name, size, nested=True):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n")
        z.writestr("fabric.mod.json", json.dumps({"id": name, "version": "1.0", "entrypoints": {}}))
        # Roughly half the jar's bytes are already compressed media, half class files.
        media = size // 2
        while media > 0:
            piece = min(media, rng.randint(4_000, 400_000))
            ext = rng.choice(["png", "ogg"])
            z.writestr(f"assets/{name}/{ext}/{media}.{ext}", rng.randbytes(piece), zipfile.ZIP_STORED)
            media -= piece
        classes = size // 2 * 3
        i = 0
        while classes > 0:
            piece = min(classes, rng.randint(2_000, 60_000))
            z.writestr(f"net/quorvane/{name}/C{i}.class", class_soup(rng, piece))
            classes -= piece
            i += 1
        if nested and rng.random() < 0.15:
            z.writestr(f"META-INF/jars/{name}-lib.jar", jar(rng, name + "-lib", 20_000, nested=False),
                       zipfile.ZIP_STORED)
    return buf.getvalue()


def main():
    out, count, total = sys.argv[1], int(sys.argv[2]), int(float(sys.argv[3]))
    rng = random.Random(int(sys.argv[4]) if len(sys.argv) > 4 else 20261218)
    with tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(out))) as tree:
        folders = [""] * 7 + ["libs/", "optional/", "client/extras/"]
        for n, size in enumerate(sizes(rng, count, total)):
            path = os.path.join(tree, rng.choice(folders), f"mod{n:03d}.jar")
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(jar(rng, f"mod{n:03d}", size))
        os.makedirs(os.path.join(tree, "config"), exist_ok=True)
        for n in range(count // 10 + 1):
            with open(os.path.join(tree, "config", f"mod{n:03d}.json"), "w") as f:
                json.dump({"enabled": True, "level": n}, f)
        if os.path.exists(out):
            os.remove(out)
        subprocess.run(["zip", "-r", "-q", os.path.abspath(out), "."], cwd=tree, check=True)


if __name__ == "__main__":
    main()
