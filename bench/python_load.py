"""The Python module against numpy alone, in one process with the file in
the page cache: vxlfile.load(FILE).sum() against numpy.fromfile(FILE,
"<u2", offset=vxOffByte).sum() (the offset found beforehand, so the
baseline does the least it can), taken in turns; and vxlfile.open(FILE)
with its close. Each pass starts afresh: a new mapping or a new array,
dropped at its end.

    python_load.py FILE [RUNS]

Prints the medians in seconds, one line: load fromfile open. Both sums are
checked to agree before anything is timed. Needs numpy and the vxlfile
module (PYTHONPATH=python, VXLFILE_LIBRARY=build/lib/libvxlfile.so.1 for
the tree's own).
"""
import statistics
import struct
import sys
import time

import numpy

import vxlfile


def main():
    path = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    with open(path, "rb") as f:
        offset = struct.unpack("<8i", f.read(32))[2]

    def load():
        return vxlfile.load(path).sum()

    def fromfile():
        return numpy.fromfile(path, dtype="<u2", offset=offset).sum()

    def opened():
        vxlfile.open(path).close()

    if load() != fromfile():
        sys.exit("vxlfile.load and numpy.fromfile give different sums")
    times = {load: [], fromfile: [], opened: []}
    for run in range(runs + 3):
        for work in times:
            start = time.perf_counter()
            work()
            took = time.perf_counter() - start
            if run >= 3:  # three rounds to warm up
                times[work].append(took)
    print(" ".join(f"{statistics.median(times[w]):.6f}" for w in (load, fromfile, opened)))


if __name__ == "__main__":
    main()
