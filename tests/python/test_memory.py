"""Opening a voxel file copies nothing: resident memory does not grow by
the file's size until the samples are used."""
import os
import sys

import numpy as np
import pytest

import vxlfile
from conftest import header_bytes

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")

MIB = 1 << 20
SLICES, ROWS, COLUMNS = 256, 512, 512  # 128 MiB of samples


def resident():
    """This process's resident memory in bytes (VmRSS)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS in /proc/self/status")


@pytest.fixture(scope="module")
def large(tmp_path_factory):
    """A sound file of 128 MiB of samples (every one a level), written in pieces, never held."""
    path = tmp_path_factory.mktemp("large") / "large.vxl"
    piece = np.full((ROWS, COLUMNS), 64, dtype="<u2").tobytes()
    with open(path, "wb") as f:
        f.write(header_bytes(COLUMNS, ROWS, SLICES, 3) + b"abc")
        for _ in range(SLICES):
            f.write(piece)
    return path


def test_open_maps_without_copying(large):
    size = os.path.getsize(large)
    before = resident()
    f = vxlfile.open(large)
    samples = f.samples
    corner = int(samples[0, 0, 0]) + int(samples[-1, -1, -1])  # two pages read
    header, shape, comment = f.header, f.shape, f.comment
    grown = resident() - before
    assert (corner, shape, comment, header.vxSize) == (128, (SLICES, ROWS, COLUMNS), b"abc", size)
    assert grown < 8 * MIB, f"opening grew resident memory by {grown / MIB:.1f} MiB of a {size / MIB:.0f} MiB file"

    # The measure sees pages once they are used: reading them all maps them in.
    total = int(samples.sum())
    assert total == 64 * SLICES * ROWS * COLUMNS
    assert resident() - before > size // 2
    f.close()
