#!/usr/bin/env python3
"""Where the installer's time goes, as the disk saw it.

Runs A (tests/support/installrun, as bench/run.py does) over a fresh old mods
folder as large as the pack, one build after the other when given several,
and samples every 0.1 s the disk under the Minecraft folder (/proc/diskstats:
bytes written and discarded), the kernel's dirty pages (/proc/meminfo) and
where the installer's window thread waits (/proc/PID/wchan). For each run it
prints the phases between the moments the run marks on stderr (the transfer
ends with the installation's debug line; "stage 3" comes after the
extraction and the flush; then the "Completed" box), with what the disk did
in each, and with --samples every sample.

usage: phases.py BUILD_DIR[,BUILD_DIR...] [--size large] [--place ext4] [--old same|changed] [--reps N] [--samples]
BUILD_DIR is a build tree with tests/installrun (bench/run.sh makes build/bench).
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run as bench  # noqa: E402  (the same server, places and packs)


def disk_of(path):
    """The block device's name in /proc/diskstats for the file system at path."""
    st = os.stat(path)
    name = f"{os.major(st.st_dev)}:{os.minor(st.st_dev)}"
    try:
        return os.path.basename(os.path.realpath(f"/sys/dev/block/{name}"))
    except OSError:
        return None


def disk_bytes(disk):
    """Bytes written and discarded so far on that disk."""
    for line in open("/proc/diskstats"):
        fields = line.split()
        if fields[2] == disk:
            discarded = int(fields[16]) * 512 if len(fields) > 16 else 0
            return int(fields[9]) * 512, discarded
    return 0, 0


def dirty_bytes():
    for line in open("/proc/meminfo"):
        if line.startswith("Dirty:"):
            return int(line.split()[1]) * 1024
    return 0


def one_run(build, url, home, disk, pin):
    env = dict(os.environ, HOME=home, QT_QPA_PLATFORM="offscreen")
    start = time.perf_counter()
    child = subprocess.Popen([*pin, os.path.join(build, "tests", "installrun"), url], env=env,
                             preexec_fn=bench.as_a_player,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    samples = []
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            written, discarded = disk_bytes(disk) if disk else (0, 0)
            try:
                waits = open(f"/proc/{child.pid}/wchan").read()
                if waits in ("", "0"):
                    waits = "running"
            except OSError:
                waits = "-"
            samples.append((time.perf_counter() - start, written, discarded, dirty_bytes(), waits))
            stop.wait(0.1)

    sampler = threading.Thread(target=sample)
    sampler.start()
    marks = {}
    for line in child.stderr:
        moment = time.perf_counter() - start
        if line.startswith("DL Loc:"):
            marks.setdefault("transferred", moment)
        elif line.startswith("stage 3"):
            marks.setdefault("flushed", moment)
        elif line.startswith("box Completed"):
            marks.setdefault("completed", moment)
    result = json.loads([l for l in child.stdout.read().splitlines() if l.startswith("{")][-1])
    child.wait()
    stop.set()
    sampler.join()
    if result["outcome"] != "Completed" or len(marks) != 3:
        raise SystemExit(f"installer run failed: {result}, marks {marks}")
    return marks, samples


def at(samples, moment):
    """The first sample at or after a moment (the last one if none)."""
    return next((s for s in samples if s[0] >= moment), samples[-1])


def report(build, marks, samples, every):
    print(f"{build}:")
    edges = [("press to the end of the transfer", 0.0, marks["transferred"]),
             ("extraction and flush", marks["transferred"], marks["flushed"]),
             ("swap and old mods' removal", marks["flushed"], marks["completed"])]
    for name, begin, end in edges:
        first, last = at(samples, begin), at(samples, end)
        waits = {}
        for s in samples:
            if begin <= s[0] < end:
                waits[s[4]] = waits.get(s[4], 0) + 1
        common = ", ".join(f"{w} {n}" for w, n in sorted(waits.items(), key=lambda item: -item[1])[:3])
        print(f"  {name}: {end - begin:.2f} s, the disk wrote {(last[1] - first[1]) / 1e6:.0f} MB and discarded "
              f"{(last[2] - first[2]) / 1e6:.0f} MB; the window's thread waited in: {common}")
    if every:
        w0, d0 = samples[0][1], samples[0][2]
        for s in samples:
            print(f"    {s[0]:5.1f} s  written {(s[1] - w0) / 1e6:5.0f} MB  discarded {(s[2] - d0) / 1e6:5.0f} MB"
                  f"  dirty {s[3] / 1e6:5.0f} MB  {s[4]}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("builds")
    parser.add_argument("--size", default="large", choices=sorted(bench.PACKS))
    parser.add_argument("--place", default="ext4", choices=["ext4", "ntfs", "2cores"])
    parser.add_argument("--old", default="same", choices=["same", "changed"],
                        help="old mods that hold the pack's files as they are, or with other times (every file written)")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--samples", action="store_true")
    args = parser.parse_args()
    builds = [os.path.abspath(b) for b in args.builds.split(",")]

    work = tempfile.mkdtemp(prefix="quorvane-phases-", dir=os.environ.get("BENCH_TMPDIR"))
    place = None
    try:
        place = bench.Place(args.place, work)
        if place.skipped:
            raise SystemExit(f"{args.place}: {place.skipped}")
        www = os.path.join(work, "www")
        os.makedirs(www)
        jars, total = bench.PACKS[args.size]
        archive = os.path.join(www, f"{args.size}.zip")
        subprocess.run([sys.executable, os.path.join(HERE, "..", "tests", "support", "genpack.py"), archive,
                        str(jars), str(total)], check=True)
        reference = os.path.join(work, "reference")
        subprocess.run(["unzip", "-q", archive, "-d", reference], check=True)
        nginx, port = bench.start_nginx(work, www)
        try:
            url = f"http://127.0.0.1:{port}/{args.size}.zip"
            home = place.fresh_home(reference, args.old == "changed")
            # An NTFS image's disk is the one that holds the image.
            disk = disk_of(os.path.join(home, ".minecraft"))
            if not any(line.split()[2] == disk for line in open("/proc/diskstats")):
                disk = disk_of(work)
            one_run(builds[0], url, home, disk, place.pin)  # warm-up
            for _ in range(args.reps):
                for build in builds:
                    home = place.fresh_home(reference, args.old == "changed")
                    marks, samples = one_run(build, url, home, disk, place.pin)
                    report(build, marks, samples, args.samples)
        finally:
            nginx.terminate()
            nginx.wait()
    finally:
        if place:
            place.unmount()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
