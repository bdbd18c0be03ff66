"""The transfer function file both render peers read (bench/render_vtk.py,
bench/render_miter.py): `level opacity red green blue` lines, as
`vxl render --tf` reads them."""
import sys


def read_tf(path):
    """`level opacity red green blue` lines, as `vxl render --tf` reads them."""
    points = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if line:
                fields = line.split()
                if len(fields) != 5:
                    sys.exit(f"{path}:{number}: want 'level opacity red green blue'")
                points.append(tuple(float(x) for x in fields))
    if not points:
        sys.exit(f"{path}: no transfer function points")
    return sorted(points)
