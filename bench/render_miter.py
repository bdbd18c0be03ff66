#!/usr/bin/python3
"""Prepares teem's miter as the peer of `vxl render` in bench/run.sh: writes
the transfer function as a NRRD table and a response file with the camera,
picture size, thread count, step and shading, so that the timed command is
miter alone:

    render_miter.py VOLUME.nhdr surface|volume THREADS SIZE AZIMUTH ELEVATION LEVEL TF PREFIX
    teem-miter @PREFIX.args -o OUT.nrrd

VOLUME.nhdr is the header `vxl sidecar` writes with its orientation replaced
by `spacings: 1 1 1` (bench/run.sh makes it). Without space directions miter
places the volume in its own world space:
centred on the origin, its longest axis 2 long. One voxel along a ray is then
2 / (longest side) in that space, and the camera follows `vxl render`'s: at
azimuth 0 and elevation 0 it looks along increasing rows with slice 0 up and
increasing columns to the right, the azimuth turns it about the slice axis,
the elevation tilts it toward slice 0. miter has no maximum intensity
projection, so only surface and volume are prepared.
"""
import math
import sys

from render_tf import read_tf


def sizes_of(header):
    with open(header) as f:
        for line in f:
            if line.startswith("sizes:"):
                return [int(x) for x in line.split()[1:]]
    sys.exit(f"{header}: no sizes line")


def at(points, v):
    """The piecewise-linear transfer function at v: (opacity, red, green, blue)."""
    if v <= points[0][0]:
        return points[0][1:]
    for (l0, *a), (l1, *b) in zip(points, points[1:]):
        if v <= l1:
            t = (v - l0) / (l1 - l0) if l1 > l0 else 1.0
            return tuple(x + t * (y - x) for x, y in zip(a, b))
    return points[-1][1:]


def write_table(path, rows, channels):
    """A node-centred lookup table over the sample values 0 to 248, one entry per value."""
    with open(path, "w") as f:
        f.write("NRRD0004\ntype: float\ndimension: 2\n")
        f.write(f"sizes: {len(channels)} {len(rows)}\n")
        f.write("centers: ??? node\naxis mins: NaN 0\naxis maxs: NaN 248\n")
        f.write(f'labels: "{channels}" "gage(scalar:v)"\nencoding: ascii\n\n')
        for row in rows:
            f.write(" ".join(f"{x:.6g}" for x in row) + "\n")


def main():
    if len(sys.argv) != 10:
        sys.exit(__doc__)
    header, mode, threads, size, azimuth, elevation, level, tf, prefix = sys.argv[1:]
    nx, ny, nz = sizes_of(header)
    voxel = 2.0 / max(nx, ny, nz)
    values = range(249)
    if mode == "surface":
        rows = [(1.0 if v >= float(level) else 0.0,) for v in values]
        write_table(prefix + ".txf.nrrd", rows, "A")
    elif mode == "volume":
        points = read_tf(tf)
        rows = [(r, g, b, a) for a, r, g, b in (at(points, v) for v in values)]
        write_table(prefix + ".txf.nrrd", rows, "RGBA")
    else:
        sys.exit(f"miter has no {mode} mode")

    a, e = math.radians(float(azimuth)), math.radians(float(elevation))
    d = (0.0, math.cos(e), math.sin(e))
    up = (0.0, math.sin(e), -math.cos(e))

    def turn(v):
        return (v[0] * math.cos(a) - v[1] * math.sin(a), v[0] * math.sin(a) + v[1] * math.cos(a), v[2])

    d, up = turn(d), turn(up)
    right = (up[1] * d[2] - up[2] * d[1], up[2] * d[0] - up[0] * d[2], up[0] * d[1] - up[1] * d[0])
    # Frame the bounding box as vxl render does: each voxel a unit cube
    # around its sample, the largest half-extent of the box's corners across
    # the picture.
    half = 0.0
    for x in (-nx / 2, nx / 2):
        for y in (-ny / 2, ny / 2):
            for z in (-nz / 2, nz / 2):
                half = max(half, abs(x * right[0] + y * right[1] + z * right[2]), abs(x * up[0] + y * up[1] + z * up[2]))
    half *= voxel
    reach = 2.0  # beyond the half-diagonal of the volume in miter's world space
    eye = " ".join(f"{-4 * x:.9g}" for x in d)
    args = [
        f"-i {header}", f"-txf {prefix}.txf.nrrd",
        # -rh puts row 0 of the picture at the top; U then runs to the
        # picture's left, so its range is given from the right.
        f"-fr {eye} -offfr -at 0 0 0 -up {' '.join(f'{x:.9g}' for x in up)} -or -rh",
        f"-ar -dn {-reach} -di 0 -df {reach}",
        f"-ur {half:.9g} {-half:.9g} -vr {-half:.9g} {half:.9g}",
        f"-is {size} {size}",
        f"-step {voxel:.9g} -ref {voxel:.9g}",  # one sample per voxel; opacities per voxel
        "-am 1 1 1 -ads 0.1 0.75 0.15 -sp 24",  # vxl render's lighting: ambient, diffuse, a little specular
        f"-nt {threads}",
    ]
    with open(prefix + ".args", "w") as f:
        f.write("\n".join(args) + "\n")


if __name__ == "__main__":
    main()
