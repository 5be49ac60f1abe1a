#!/usr/bin/env python3
"""Writes BYTES bytes into FOLDER and flushes them; prints the seconds it took.

The write half of the benchmark's column D: the least any installer has to
write durably for a pack of that extracted size. The bytes go into WRITERS
files of equal share, written and flushed at once by as many threads (each
write and fsync lets the others run), then the files are removed. One
writer is the cheapest way on a disk that takes one stream best; on ntfs-3g,
which serves one request at a time, one writer waits for each reply while
several keep it busy, as the installer's parts do. The bytes are not zeros,
so that nothing on the way (a file system, a virtual disk) can skip them as
a hole; each file must hold all of its blocks once flushed.

usage: durablewrite.py FOLDER BYTES WRITERS
"""

import os
import sys
import threading
import time

BLOCK = 1 << 20


def write(path, size, block, failures):
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
        try:
            left = size
            while left > 0:
                left -= os.write(fd, block[:min(left, BLOCK)])
            os.fsync(fd)
            held = os.fstat(fd).st_blocks * 512
        finally:
            os.close(fd)
        if held < size:
            failures.append(f"{path}: {size} bytes written but only {held} held on the disk")
    except OSError as error:
        failures.append(str(error))


def main():
    folder, size, writers = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    block = os.urandom(BLOCK)
    paths = [os.path.join(folder, f"durable-write-{i}.bin") for i in range(writers)]
    shares = [size // writers + (1 if i < size % writers else 0) for i in range(writers)]
    failures = []
    threads = [threading.Thread(target=write, args=(path, share, block, failures)) for path, share in zip(paths, shares)]
    start = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    elapsed = time.perf_counter() - start
    for path in paths:
        if os.path.exists(path):
            os.remove(path)
    if failures:
        raise SystemExit("\n".join(failures))
    print(f"{elapsed:.6f}")


if __name__ == "__main__":
    main()
