#!/usr/bin/env python3
"""How close a whole installation comes to the floor.

For each pack size it alternates A (the installer's whole installation,
in-process and offscreen: press, Yes, transfer, extraction, swap, clean-up,
until the "Completed" box), B (floor.sh: the same work with curl, unzip,
sync and mv), C (floor.sh --bsdtar: the same with bsdtar in place of unzip),
for reference B without the sync, and D (the machine's limit: the longer of
the transfer alone, curl to /dev/null, and the extracted pack's size written
and flushed in the same place, the faster of one file and 8 at once,
durablewrite.py), over an old mods folder as large as the pack, after a
warm-up, for each kind of old mods: the pack itself as an installation left
it, which the installer takes as it stands ("same": the pack installed
again), and the same files with their times moved, none of which it can take
("changed": every file written again), with nginx serving the packs on 127.0.0.1. It does so in each
place: the Minecraft folder on ext4 beside the packs ("ext4"), on an NTFS
image mounted with ntfs-3g as desktops mount Windows disks ("ntfs"; needs
root, skipped with the reason otherwise), and on ext4 with A, the floors and
D pinned to two cores ("2cores", taskset -c 0,1). Then it times start-up
against a bare Qt window. Generated data lives in a temporary directory.

usage: run.py BUILD_DIR [--sizes small,medium,large] [--reps N] [--places ext4,ntfs,2cores] [--old same,changed]
"""

import argparse
import json
import os
import platform
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PACKS = {"small": (20, 5e6), "medium": (250, 300e6), "large": (660, 1.5e9)}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nginx(work, root):
    port = free_port()
    conf = os.path.join(work, "nginx.conf")
    user = "user root;\n" if os.geteuid() == 0 else ""
    with open(conf, "w") as f:
        f.write(f"""{user}worker_processes 2;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
daemon off;
events {{ worker_connections 64; }}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    client_body_temp_path {work}/nginx-tmp;
    proxy_temp_path {work}/nginx-tmp;
    fastcgi_temp_path {work}/nginx-tmp;
    uwsgi_temp_path {work}/nginx-tmp;
    scgi_temp_path {work}/nginx-tmp;
    types {{ application/zip zip; }}
    server {{ listen 127.0.0.1:{port}; root {root}; }}
}}
""")
    proc = subprocess.Popen(["nginx", "-c", conf, "-p", work], stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return proc, port
        except OSError:
            time.sleep(0.05)
    raise SystemExit("nginx did not start")


class Place:
    """Where the Minecraft folder lives, and the cores the runs may use."""

    def __init__(self, name, work):
        self.name = name
        self.home = os.path.join(work, f"home-{name}")
        self.pin = ["taskset", "-c", "0,1"] if name == "2cores" else []
        self.mounted = False
        self.skipped = None
        if name == "ntfs":
            self.skipped = self.mount_ntfs(work)

    def mount_ntfs(self, work):
        if os.geteuid() != 0:
            return "mounting an NTFS image needs root"
        if not shutil.which("mkfs.ntfs") or not shutil.which("ntfs-3g"):
            return "ntfs-3g is not installed (bench/run.sh installs it)"
        image = os.path.join(work, "ntfs.img")
        with open(image, "wb") as f:
            f.truncate(8 << 30)  # sparse: room for the large pack, the old mods and the archive's staging
        subprocess.run(["mkfs.ntfs", "-F", "-Q", "-q", image], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.makedirs(os.path.join(self.home, ".minecraft"))
        subprocess.run(["ntfs-3g", image, os.path.join(self.home, ".minecraft")], check=True)
        self.mounted = True
        return None

    def unmount(self):
        if self.mounted:
            subprocess.run(["umount", os.path.join(self.home, ".minecraft")], check=False)
            self.mounted = False

    def fresh_home(self, reference, changed=False):
        minecraft = os.path.join(self.home, ".minecraft")
        if self.mounted:
            # The mount point stays; everything else goes.
            for parent in (self.home, minecraft):
                for name in os.listdir(parent):
                    path = os.path.join(parent, name)
                    if path == minecraft:
                        continue
                    if os.path.isdir(path) and not os.path.islink(path):
                        shutil.rmtree(path)
                    else:
                        os.remove(path)
        else:
            shutil.rmtree(self.home, ignore_errors=True)
            os.makedirs(minecraft)
        mods = os.path.join(minecraft, "mods")
        subprocess.run(["cp", "-a", reference, mods], check=True)
        if changed:
            for folder, _, names in os.walk(mods):
                for name in names:
                    os.utime(os.path.join(folder, name), (1_600_000_000, 1_600_000_000))
        subprocess.run(["sync"], check=True)
        return self.home


# What a player's desktop session gives a program: systemd's soft limit of
# open files, whatever the bench's own (root's here is higher).
PLAYERS_OPEN_FILES = 1024


def as_a_player():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(PLAYERS_OPEN_FILES, hard), hard))


def run_a(build, url, home, pin=()):
    env = dict(os.environ, HOME=home, QT_QPA_PLATFORM="offscreen")
    # /usr/bin/time would measure the same peak; the program reports its own.
    out = subprocess.run([*pin, os.path.join(build, "tests", "installrun"), url], env=env, preexec_fn=as_a_player,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = [l for l in out.stdout.splitlines() if l.startswith("{")][-1]
    result = json.loads(line)
    if result["outcome"] != "Completed":
        raise SystemExit(f"installer run failed: {result}")
    # installrun times the outcome from the box's Show event; a filter of the
    # window's that took that event would leave it unseen.
    if result["wall_ms"] < 0 or result["transfer_ms"] < 0:
        raise SystemExit(f"installer run was not timed: {result}")
    return result


def run_b(url, home, *flags, pin=()):
    start = time.perf_counter()
    subprocess.run([*pin, "bash", os.path.join(HERE, "floor.sh"), url, home, *flags], check=True)
    return time.perf_counter() - start


# The most runs at once the installer's parts take (MaxConcurrency in
# src/parallelextraction.h).
WRITERS = 8


def run_d(url, home, size, pin=()):
    """The transfer alone, and the durable write by one writer and by WRITERS
    at once, each timed by itself (curl's own clock and the writer's leave
    out the start of the process)."""
    out = subprocess.run([*pin, "curl", "-s", "-f", "-o", "/dev/null", "-w", "%{time_total}", url],
                         stdout=subprocess.PIPE, text=True, check=True)
    transfer = float(out.stdout)
    writes = []
    for writers in (1, WRITERS):
        subprocess.run(["sync"], check=True)
        out = subprocess.run([*pin, sys.executable, os.path.join(HERE, "durablewrite.py"),
                              os.path.join(home, ".minecraft"), str(size), str(writers)],
                             stdout=subprocess.PIPE, text=True, check=True)
        writes.append(float(out.stdout))
    return transfer, writes


def tree_size(top):
    return sum(os.lstat(os.path.join(folder, name)).st_size for folder, _, names in os.walk(top) for name in names)


def fmt(values):
    return f"{statistics.median(values):.3f} [{min(values):.3f}–{max(values):.3f}]"


def startup(build, runs=40):
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    exe = os.path.join(build, "bench", "startupbench")
    times = {"installer": [], "bare": []}
    for _ in range(runs):
        for mode in times:
            start = time.perf_counter()
            subprocess.run([exe, mode], env=env, check=True, stderr=subprocess.DEVNULL)
            times[mode].append(time.perf_counter() - start)
    return {mode: statistics.median(v) for mode, v in times.items()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--sizes", default="small,medium,large")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--places", default="ext4,ntfs,2cores")
    parser.add_argument("--old", default="same,changed")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    if not shutil.which("bsdtar"):
        raise SystemExit("bsdtar is missing (bench/run.sh installs libarchive-tools)")

    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    print(f"machine: {os.cpu_count()} CPUs ({cpu}), {platform.platform()}")
    work = tempfile.mkdtemp(prefix="quorvane-bench-", dir=os.environ.get("BENCH_TMPDIR"))
    rows = []
    places = []
    try:
        places = [Place(name, work) for name in args.places.split(",")]
        for place in places:
            if place.skipped:
                print(f"{place.name}: skipped, {place.skipped}", flush=True)
        www = os.path.join(work, "www")
        os.makedirs(www)
        nginx, port = start_nginx(work, www)
        try:
            for size in args.sizes.split(","):
                jars, total = PACKS[size]
                archive = os.path.join(www, f"{size}.zip")
                t = time.perf_counter()
                subprocess.run([sys.executable, os.path.join(HERE, "..", "tests", "support", "genpack.py"), archive, str(jars), str(total)],
                               check=True)
                reference = os.path.join(work, f"reference-{size}")
                subprocess.run(["unzip", "-q", archive, "-d", reference], check=True)
                extracted = tree_size(reference)
                mb = os.path.getsize(archive) / 1e6
                print(f"{size}: {jars} jars, {mb:.0f} MB (generated in {time.perf_counter() - t:.0f} s)", flush=True)
                url = f"http://127.0.0.1:{port}/{size}.zip"

                for place in places:
                    if place.skipped:
                        continue
                    pin = place.pin
                    for old in args.old.split(","):
                        changed = old == "changed"
                        run_a(build, url, place.fresh_home(reference, changed), pin)  # warm-up
                        run_b(url, place.fresh_home(reference, changed), pin=pin)
                        a, b, c, b0, d, d_transfer, d_one, d_many, rss, transfer, extract = ([] for _ in range(11))
                        for _ in range(args.reps):
                            result = run_a(build, url, place.fresh_home(reference, changed), pin)
                            a.append(result["wall_ms"] / 1000)
                            rss.append(result["maxrss_kib"] / 1024)
                            transfer.append(result["transfer_ms"] / result["wall_ms"])
                            extract.append(result["extract_ms"] / result["wall_ms"])
                            b.append(run_b(url, place.fresh_home(reference, changed), pin=pin))
                            c.append(run_b(url, place.fresh_home(reference, changed), "--bsdtar", pin=pin))
                            b0.append(run_b(url, place.fresh_home(reference, changed), "--no-sync", pin=pin))
                            alone, (one, many) = run_d(url, place.fresh_home(reference, changed), extracted, pin=pin)
                            d_transfer.append(alone)
                            d_one.append(one)
                            d_many.append(many)
                            d.append(max(alone, min(one, many)))
                        med = statistics.median
                        rows.append((size, f"{mb:.0f} MB", place.name, old, fmt(a), fmt(b), fmt(c), fmt(d), med(a) / med(b),
                                     med(a) / med(c), med(a) / med(d), med(a) / med(b0), max(rss), med(transfer),
                                     med(extract), med(d_transfer), med(d_one), med(d_many)))
                        print(rows[-1], flush=True)
                os.remove(archive)
                shutil.rmtree(reference)
        finally:
            nginx.terminate()
            nginx.wait()
        up = startup(build)
    finally:
        for place in places:
            place.unmount()
        shutil.rmtree(work, ignore_errors=True)

    print()
    print("| pack | size | place | old mods | A: installer (s) | B: unzip floor (s) | C: bsdtar floor (s) | D: machine's limit (s) "
          "| A/B | A/C | A/D | A/B without sync | peak RSS of A (MiB) | transfer | extraction "
          f"| D: transfer / write by 1 / by {WRITERS} (s) |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for (size, mb, place, old, a, b, c, d, ratio, ratio_c, ratio_d, ratio0, rss, transfer, extract, d_transfer, d_one,
         d_many) in rows:
        print(f"| {size} | {mb} | {place} | {old} | {a} | {b} | {c} | {d} | {ratio:.2f} | {ratio_c:.2f} | {ratio_d:.2f} "
              f"| {ratio0:.2f} | {rss:.0f} | {transfer:.0%} | {extract:.0%} "
              f"| {d_transfer:.3f} / {d_one:.3f} / {d_many:.3f} |")
    print()
    print(f"start-up (offscreen, median of 40): installer window {up['installer'] * 1000:.1f} ms, "
          f"bare QMainWindow {up['bare'] * 1000:.1f} ms, ratio {up['installer'] / up['bare']:.2f}")


if __name__ == "__main__":
    main()
