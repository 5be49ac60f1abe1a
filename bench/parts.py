#!/usr/bin/env python3
"""One unzip against N at once, each with its share of the names.

For each pack (made by tests/support/genpack.py with the benchmark's seed,
or given as a path) and each place (ext4 beside the packs, an NTFS image
mounted with ntfs-3g, ext4 with the runs pinned to two cores), it
alternates the one command and the parts with N = 2, 4, 8, 15 runs at once
(build/.../bench/partsbench), reps times after a warm-up, with a sync
before each. Prints the median extraction time and the time with syncfs
after it, and how the installer's default would split.

usage: parts.py BUILD_DIR [--packs medium,large,PATH...] [--places ext4,ntfs,2cores] [--reps N] [--ns 2,4,8,15]
                [--any-size]
--any-size splits packs that the installer extracts with the one command
too, to see where parts start to pay.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PACKS = {"small": (20, 5e6), "medium": (250, 300e6), "large": (660, 1.5e9)}


def generate(work, name):
    jars, total = PACKS[name]
    path = os.path.join(work, f"{name}.zip")
    subprocess.run([sys.executable, os.path.join(HERE, "..", "tests", "support", "genpack.py"), path, str(jars),
                    str(total)], check=True)
    return path


def ntfs_mount(work, size):
    if os.geteuid() != 0:
        return None, "needs root (mount)"
    if not shutil.which("mkfs.ntfs") or not shutil.which("ntfs-3g"):
        return None, "ntfs-3g is not installed"
    image = os.path.join(work, "ntfs.img")
    point = os.path.join(work, "ntfs")
    os.makedirs(point, exist_ok=True)
    with open(image, "wb") as f:
        f.truncate(size)
    subprocess.run(["mkfs.ntfs", "-F", "-Q", "-q", image], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["ntfs-3g", image, point], check=True)
    return point, None


def run(build, archive, parent, mode, pin, extra):
    command = [os.path.join(build, "bench", "partsbench"), archive, parent] + mode + ["--sync"] + extra
    if pin:
        command = ["taskset", "-c", "0,1"] + command
    subprocess.run(["sync"], check=True)
    out = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    result = json.loads(out.stdout.strip().splitlines()[-1])
    if result["exit"] != 0 or result["way"] == "fell back":
        raise SystemExit(f"{archive} {mode}: {result}")
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--packs", default="medium,large")
    parser.add_argument("--places", default="ext4,ntfs,2cores")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--ns", default="2,4,8,15")
    parser.add_argument("--any-size", action="store_true")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    work = tempfile.mkdtemp(prefix="quorvane-parts-", dir=os.environ.get("BENCH_TMPDIR"))
    mounted = None
    rows = []
    try:
        packs = [p if os.path.exists(p) else generate(work, p) for p in args.packs.split(",")]
        modes = [["one"]] + [["parts", n] for n in args.ns.split(",") if n] + [["parts", "default"]]
        extra = ["--any-size"] if args.any_size else []
        for place in args.places.split(","):
            parent, pin = os.path.join(work, "ext4"), place == "2cores"
            if place == "ntfs":
                if mounted is None:
                    mounted, why = ntfs_mount(work, 8 << 30)
                    if mounted is None:
                        print(f"ntfs: skipped, {why}")
                        continue
                parent = mounted
            os.makedirs(parent, exist_ok=True)
            for archive in packs:
                times = {" ".join(m): ([], []) for m in modes}
                details = {}
                for rep in range(args.reps + 1):
                    for mode in modes:
                        concrete = mode if mode[-1] != "default" else ["parts", "0"]
                        result = run(build, archive, parent, concrete, pin, extra)
                        details[" ".join(mode)] = result
                        if rep > 0:  # the first round warms up
                            times[" ".join(mode)][0].append(result["extract_s"])
                            times[" ".join(mode)][1].append(result["with_sync_s"])
                name = os.path.basename(archive)
                for mode, (extract, synced) in times.items():
                    d = details[mode]
                    rows.append((place, name, mode, statistics.median(extract), min(extract), max(extract),
                                 statistics.median(synced), d["parts"], d["maxrss_kib"] // 1024, d["reason"]))
                    print(rows[-1], flush=True)
    finally:
        if mounted:
            subprocess.run(["umount", mounted])
        shutil.rmtree(work, ignore_errors=True)

    print()
    print("| place | pack | runs | extraction (s) | with syncfs (s) | vs one | parts planned | peak RSS (MiB) |")
    print("|---|---|---|---|---|---|---|---|")
    one = {(r[0], r[1]): r[3] for r in rows if r[2] == "one"}
    for place, name, mode, med, lo, hi, synced, parts, rss, reason in rows:
        label = "one unzip" if mode == "one" else mode.replace("parts ", "N = ")
        print(f"| {place} | {name} | {label} | {med:.3f} [{lo:.3f}–{hi:.3f}] | {synced:.3f} | "
              f"{med / one[(place, name)]:.2f} | {parts or '–'} | {rss} |" + (f" {reason}" if reason else ""))


if __name__ == "__main__":
    main()
