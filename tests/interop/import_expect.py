"""What `vxl import` must write, computed with numpy from the samples an
independent writer was given (never by reading the source back with our own
code): the axes put on the voxel file's convention (columns toward the
patient's left, rows toward the back, slices toward the feet) by permuting
and flipping, resampling to cube voxels, and the 32 levels. Also reads a
voxel file's samples, runs the import as the tests do and checks what it
wrote. Shared by the import_* tests."""
import json
import os
import struct
import subprocess

import numpy as np

import vxtest


def import_run(work, source, *args):
    """`vxl import SOURCE out.vxl --force --quiet ARGS...` in `work`: (status, standard error, with the CRLF
    line ends of a Windows build as LF)."""
    r = subprocess.run(vxtest.tool("vxl") + ["import", source, "out.vxl", "--force", "--quiet", *args], cwd=work,
                       capture_output=True, stdin=subprocess.DEVNULL)
    return r.returncode, r.stderr.decode(errors="replace").replace("\r\n", "\n")


def read_vxl(path):
    """(header fields, comment bytes, samples as slices x rows x columns)."""
    with open(path, "rb") as f:
        data = f.read()
    fields = struct.unpack("<8i", data[:32])
    offset, columns, rows, slices = fields[2], fields[3], fields[4], fields[5]
    samples = np.frombuffer(data[offset:], dtype="<u2").reshape(slices, rows, columns)
    return fields, data[32:offset], samples


def check_no_library_reader(checks, status, err, source):
    """What the Windows build, which has no DICOM or NIfTI reader, says of such a `source`: one line, status 2."""
    checks.equal("Windows: status", status, 2)
    checks.equal("Windows: the one line", err.replace("\r\n", "\n"),
                 f"vxl: '{source}': this build of vxl reads neither DICOM nor NIfTI "
                 "(only raw slices, NRRD and MetaImage)\n")


def check_samples(checks, label, path, want):
    """The voxel file at `path` holds the samples `want`: its shape, then the first places they differ."""
    _, _, got = read_vxl(path)
    checks.equal(f"{label}: shape", got.shape, want.shape)
    if got.shape == want.shape:
        checks.equal(f"{label}: samples differ at", np.argwhere(got != want)[:3].tolist(), [])


def geometry(work, path):
    """The geometry block of the voxel file at `path`, as vxl check --json tells it."""
    r = subprocess.run(vxtest.tool("vxl") + ["check", "--json", path], cwd=work, capture_output=True)
    return json.loads(r.stdout)["geometry"] or {}


def check_same_volume(checks, label, work, paths):
    """The two voxel files at `paths` hold the same axes and samples, byte for
    byte, the same edge and window, and origins within 1e-3 mm (a NIfTI
    file's float precision); then they are removed."""
    if all(os.path.exists(p) for p in paths):
        (fields, _, samples), (other_fields, _, other_samples) = (read_vxl(p) for p in paths)
        checks.equal(f"{label}: the same axes", fields[3:6], other_fields[3:6])
        checks.equal(f"{label}: the same samples", samples.tobytes() == other_samples.tobytes(), True)
        mine, theirs = (geometry(work, p) for p in paths)
        for key in ("edge", "window"):
            checks.equal(f"{label}: the same {key}", mine[key], theirs[key])
        checks.equal(f"{label}: origins within 1e-3 mm",
                     bool(np.allclose(mine["origin"], theirs["origin"], rtol=0, atol=1e-3)), True)
    for p in paths:
        if os.path.exists(p):
            os.remove(p)


def to_convention(volume, directions):
    """`volume` indexed [k][j][i]; directions[a] is index axis a's unit
    vector in LPS (a = 0 for i). Returns the volume indexed [slice][row]
    [column] on the convention, and for each output axis (column, row,
    slice) the source index axis it came from."""
    directions = np.asarray(directions, dtype=float)
    source_of = [int(np.argmax(np.abs(directions[:, o]))) for o in range(3)]  # output x, y, z
    assert sorted(source_of) == [0, 1, 2], f"no axis permutation fits {directions}"
    # numpy axis of source index axis a is 2 - a; output numpy order is
    # (slice <- z, row <- y, column <- x).
    out = np.transpose(volume, [2 - source_of[2], 2 - source_of[1], 2 - source_of[0]])
    if directions[source_of[0], 0] < 0:
        out = out[:, :, ::-1]
    if directions[source_of[1], 1] < 0:
        out = out[:, ::-1, :]
    if directions[source_of[2], 2] > 0:  # slice index runs toward the feet, -z
        out = out[::-1, :, :]
    return np.ascontiguousarray(out), source_of


def resample(values, axis, positions, edge, integer):
    """Linear interpolation along numpy `axis` at 0, edge, 2 edge, ... from
    the first sample, whose samples lie at `positions` (increasing from 0).
    An integer source is rounded down from the exact value (fractions, so
    that a value that is whole is never taken for one just below)."""
    from fractions import Fraction as F

    def exact(v):
        return F(v).limit_denominator(1 << 20)

    positions = [exact(p) for p in positions]
    edge = exact(edge)
    count = int(positions[-1] / edge) + 1
    moved = np.moveaxis(values, axis, 0)
    out = np.empty((count,) + moved.shape[1:])
    for j in range(count):
        x = j * edge
        hi = next((n for n, p in enumerate(positions) if p > x), len(positions))
        if hi >= len(positions):
            out[j] = moved[-1]
            continue
        lo = hi - 1
        f = (x - positions[lo]) / (positions[hi] - positions[lo])
        if integer:
            a, b = moved[lo].astype(np.int64), moved[hi].astype(np.int64)
            num = a * (f.denominator - f.numerator) + b * f.numerator
            out[j] = np.floor_divide(num, f.denominator)
        else:
            out[j] = moved[lo] * (1 - float(f)) + moved[hi] * float(f)
    return np.moveaxis(out, 0, axis)


def cube(values, spacing, edge=None, integer=True, slice_positions=None):
    """Resamples a volume on the convention (slice, row, column), whose
    spacing is given as (column, row, slice), to cube voxels: columns, then
    rows, then slices. `slice_positions`, in output slice order, replaces the
    even slice spacing."""
    edge = edge or min(spacing)
    out = values.astype(np.float64)
    for axis, s in ((2, spacing[0]), (1, spacing[1]), (0, spacing[2])):
        n = out.shape[axis]
        if axis == 0 and slice_positions is not None:
            p = np.abs(np.asarray(slice_positions, dtype=float) - slice_positions[0])
        elif abs(s - edge) <= 1e-6 * edge:
            continue
        else:
            p = np.arange(n) * s
        out = resample(out, axis, p, edge, integer)
    return out


def levels(values, low, high):
    """8 x clamp(floor((v - LO) x 32 / (HI - LO)), 0, 31), as the voxel file's uint16."""
    v = np.floor((np.asarray(values, dtype=np.float64) - low) * 32 / (high - low))
    return (8 * np.clip(v, 0, 31)).astype(np.uint16)


def expected(volume, directions, spacing, low, high, integer=True, slope=1.0, intercept=0.0, edge=None):
    """The samples import writes for `volume` [k][j][i] with `spacing`
    along i, j, k and the window LO:HI."""
    values = volume.astype(np.float64) * slope + intercept
    on, source_of = to_convention(values, directions)
    return levels(cube(on, [spacing[a] for a in source_of], edge, integer), low, high)
