"""Shared by the vxlfile module's tests: the module and the C library under
test, the tools, the phantom converted by vxlconv, and voxel files written
and read by hand with struct and numpy.

CTest sets VXLFILE_LIBRARY to the library just built and VXL_DEFAULT_VXL,
VXL_DEFAULT_CONV, VXL_DEFAULT_GEN to the tools (VXL_VXL, VXL_CONV, VXL_GEN
choose others, and VXL_RUNNER a command to run them through). Run by hand,
they default to the build in `build/`. With
VXLFILE_TEST_INSTALLED set, the installed module is tested instead of the
one in python/.
"""
import os
import shlex
import struct
import subprocess
import sys

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(ROOT, "build")

if not os.environ.get("VXLFILE_TEST_INSTALLED"):
    sys.path.insert(0, os.path.join(ROOT, "python"))
    if not os.environ.get("VXLFILE_LIBRARY"):
        os.environ["VXLFILE_LIBRARY"] = os.path.join(BUILD, "lib", "libvxlfile.so.1")

TOOLS = {"vxl": ("VXL_VXL", "VXL_DEFAULT_VXL"), "vxlconv": ("VXL_CONV", "VXL_DEFAULT_CONV"),
         "vxgenslices": ("VXL_GEN", "VXL_DEFAULT_GEN")}
VXL_TYPE = 0x004C5856


def tool(name):
    """The command that runs a tool, behind VXL_RUNNER (say, valgrind) if set."""
    chosen, default = TOOLS[name]
    return shlex.split(os.environ.get("VXL_RUNNER", "")) + [
        os.environ.get(chosen) or os.environ.get(default) or os.path.join(BUILD, name)]


def run(name, *args, cwd, status=0):
    """Runs a tool in `cwd`; a status other than `status` (unless None) fails the test with its streams."""
    r = subprocess.run([*tool(name), *map(str, args)], cwd=cwd, capture_output=True, stdin=subprocess.DEVNULL)
    assert status is None or r.returncode == status, f"{name} {args}: status {r.returncode}\n{r.stdout!r}\n{r.stderr!r}"
    return r


def need(module):
    """Imports a reader the test needs: skipped when it is missing, except in CI (CI set)."""
    if os.environ.get("CI"):
        return __import__(module)
    return pytest.importorskip(module)


def header_bytes(columns, rows, slices, comment_length, **fields):
    """The 32 header bytes of a sound file of that shape, any field overridden by name."""
    image = 2 * columns * rows * slices
    values = {"vxType": VXL_TYPE, "vxSize": 32 + comment_length + image, "vxOffByte": 32 + comment_length,
              "vxLatitude": columns, "vxLongitude": rows, "vxAltitude": slices, "vxBitCount": 16,
              "vxSizeImage": image}
    values.update(fields)
    return struct.pack("<8i", *values.values())


def write_by_hand(path, samples, comment=b""):
    """A voxel file of `samples` (slices, rows, columns) laid out by hand."""
    slices, rows, columns = samples.shape
    with open(path, "wb") as f:
        f.write(header_bytes(columns, rows, slices, len(comment)))
        f.write(comment)
        f.write(np.ascontiguousarray(samples, dtype="<u2").tobytes())


def read_by_hand(path):
    """(the eight header fields, the comment, the samples) read with struct and numpy alone."""
    with open(path, "rb") as f:
        data = f.read()
    fields = struct.unpack("<8i", data[:32])
    offset, columns, rows, slices = fields[2], fields[3], fields[4], fields[5]
    samples = np.frombuffer(data, dtype="<u2", offset=offset).reshape(slices, rows, columns)
    return fields, data[32:offset], samples


def random_levels(shape, seed):
    return (np.random.default_rng(seed).integers(0, 32, size=shape) * 8).astype(np.uint16)


@pytest.fixture(scope="session")
def phantom_slices(tmp_path_factory):
    """The synthetic head phantom's 113 raw slices, in CThead's format."""
    folder = tmp_path_factory.mktemp("phantom") / "CThead"
    folder.mkdir()
    run("vxgenslices", folder, cwd=folder.parent)
    return folder


# A comment of odd length puts the samples at an odd offset.
PHANTOM_COMMENTS = {"no comment": None, "odd comment": b"<p>a phantom, 27 bytes</p>\n"}


@pytest.fixture(scope="session", params=list(PHANTOM_COMMENTS))
def phantom_vxl(request, phantom_slices, tmp_path_factory):
    """vxlconv's voxel file of the phantom, with no comment or one of odd length."""
    work = tmp_path_factory.mktemp("converted")
    comment = PHANTOM_COMMENTS[request.param]
    if comment is not None:
        (work / "massage.html").write_bytes(comment)
    run("vxlconv", phantom_slices, work / "CThead.vxl", cwd=work)
    return work / "CThead.vxl"
