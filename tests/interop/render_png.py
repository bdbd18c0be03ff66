"""vxl render, decoded by an independent PNG reader (Pillow): the pictures'
kind and size, black for an empty volume, where markers written into a file's
columns, rows and slices land for the camera's angles, the silhouette areas of
two balls, and the colours a transfer function file gives."""
import math
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import vxtest

Image = vxtest.need("Pillow (python3-pil)", lambda: __import__("PIL.Image", fromlist=["Image"]))

checks = vxtest.Checks()


def render(work, name, sample, shape, *options):
    """Writes a volume of shape (columns, rows, slices), renders it, decodes the PNG."""
    columns, rows, slices = shape
    vxtest.volume_file(os.path.join(work, name + ".vxl"), columns, rows, slices, b"", sample)
    vxtest.run("vxl", "render", name + ".vxl", name + ".png", *options, cwd=work)
    with Image.open(os.path.join(work, name + ".png")) as picture:
        picture.load()
        return picture.format, picture.copy()


def lit(picture):
    """The (x, y) of every pixel that is not black."""
    width = picture.size[0]
    data = list(picture.getdata())
    return [(i % width, i // width) for i, p in enumerate(data) if (max(p) if isinstance(p, tuple) else p) > 0]


with vxtest.workdir() as work:
    # Kinds and sizes, and black for an empty volume in every mode.
    for mode, kind in (("surface", "L"), ("volume", "RGB"), ("mip", "L")):
        kind_of_file, picture = render(work, "empty-" + mode, lambda s, r, c: 0, (5, 4, 3), "--mode", mode,
                                       "--size", "40x24")
        checks.equal(f"{mode} format", (kind_of_file, picture.mode), ("PNG", kind))
        checks.equal(f"{mode} size", picture.size, (40, 24))
        checks.equal(f"{mode} of an empty volume is black", lit(picture), [])

    # A 3-voxel marker 12 voxels from the centre of a 31-voxel cube, toward
    # the top (slice 0), the front (row 0) or the patient's left (the last
    # columns). The picture is 62 pixels: two a voxel, the marker 24 off centre.
    def marker(c0, r0, s0):
        return lambda s, r, c: 248 if abs(c - c0) <= 1 and abs(r - r0) <= 1 and abs(s - s0) <= 1 else 0

    markers = {"top": marker(15, 15, 3), "front": marker(15, 3, 15), "left": marker(27, 15, 15)}
    # (marker, azimuth, elevation) -> (across, down): -1 left or up, 0 middle, +1 right or down.
    where = {
        ("top", 0, 0): (0, -1), ("front", 0, 0): (0, 0), ("left", 0, 0): (1, 0),
        ("front", 90, 0): (-1, 0), ("left", 90, 0): (0, 0),
        ("top", 0, 90): (0, 0), ("front", 0, 90): (0, 1), ("left", 0, 90): (1, 0),
    }

    def side(at):
        return -1 if at < 31 - 18 else 1 if at > 31 + 18 else 0 if abs(at - 31) < 4 else None

    for (name, azimuth, elevation), want in where.items():
        for mode in ("mip", "surface"):
            points = lit(render(work, "m", markers[name], (31, 31, 31), "--mode", mode, "--size", "62",
                                "--azimuth", str(azimuth), "--elevation", str(elevation))[1])
            n = max(len(points), 1)
            centre = (sum(x for x, _ in points) / n, sum(y for _, y in points) / n)
            checks.equal(f"{name} marker, {mode} at azimuth {azimuth} elevation {elevation}",
                         (side(centre[0]), side(centre[1])) if points else None, want)

    # Balls of radius 8 and 4 in one 40 x 20 x 20 box, at the default angles,
    # their surfaces at 124: silhouettes of pi r^2, whichever way the box is
    # framed, so 4 : 1.
    def ball(c0, r0, s0, radius):
        def value(s, r, c):
            d = math.sqrt((c - c0) ** 2 + (r - r0) ** 2 + (s - s0) ** 2)
            return int(round(max(0.0, min(248.0, 124 + 40 * (radius - d))) / 8)) * 8
        return value

    big, small = ball(9.5, 9.5, 9.5, 8), ball(30.5, 9.5, 9.5, 4)
    areas = []
    for b in (big, small):
        areas.append(len(lit(render(work, "ball", b, (40, 20, 20), "--size", "160", "--level", "124")[1])))
    checks.equal("two balls drawn", all(areas), True)
    if all(areas):
        checks.equal(f"silhouette areas {areas} stand as 4 : 1", abs(areas[0] / areas[1] - 4) < 0.4, True)

    # A transfer function of red alone: red everywhere it draws, green and
    # blue only from the white highlight, so equal to each other and never
    # above red.
    with open(os.path.join(work, "red.tf"), "w") as f:
        f.write("# level opacity red green blue\n0 0 1 0 0\n100 0.2 1 0 0\n248 1 1 0 0\n")
    _, picture = render(work, "red", big, (40, 20, 20), "--mode", "volume", "--tf", "red.tf", "--size", "30")
    pixels = list(picture.getdata())
    checks.equal("red transfer: red drawn", max(r for r, _, _ in pixels) > 100, True)
    checks.equal("red transfer: green and blue only as highlight",
                 [p for p in pixels if not (p[1] == p[2] <= p[0])], [])

checks.done("vxl render's pictures, read by Pillow")
