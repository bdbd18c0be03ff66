"""vxl preview, decoded by the independent PNG readers users have: Pillow,
teem's unu and VTK's vtkPNGReader. Every pixel of every picture must be what
the volume says, for a volume whose samples are their own grey levels, for
one that must be scaled, and for one large enough to be swept in several
parts."""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import vxtest

Image = vxtest.need("Pillow (python3-pil)", lambda: __import__("PIL.Image", fromlist=["Image"]))
np = vxtest.need("numpy (python3-numpy)", lambda: __import__("numpy"))
vtk_io = vxtest.need("VTK (python3-vtk9)", lambda: __import__("vtkmodules.vtkIOImage", fromlist=["x"]))
vtk_np = vxtest.need("VTK (python3-vtk9)", lambda: __import__("vtkmodules.util.numpy_support", fromlist=["x"]))
UNU = vxtest.need("teem-unu (teem-apps)", lambda: shutil.which("teem-unu") or (_ for _ in ()).throw(FileNotFoundError("teem-unu")))

checks = vxtest.Checks()


def expected_views(volume):
    """The five pictures as arrays of grey levels, from the samples
    (slices x rows x row length)."""
    largest = int(volume.max())
    grey = volume.astype(np.uint32) if largest <= 255 else volume.astype(np.uint32) * 255 // largest
    grey = grey.astype(np.uint8)
    slices, rows, row_length = volume.shape
    views = {"axial": grey[slices // 2], "coronal": grey[:, rows // 2, :], "sagittal": grey[:, :, row_length // 2],
             "mip": grey.max(axis=0)}
    sheet = np.zeros((max(rows, slices), 3 * row_length + rows), np.uint8)
    left = 0
    for name in ("axial", "coronal", "sagittal", "mip"):
        view = views[name]
        sheet[:view.shape[0], left:left + view.shape[1]] = view
        left += view.shape[1]
    views["sheet"] = sheet
    return views


def read_with_pillow(path):
    with Image.open(path) as picture:
        return (picture.format, picture.mode), np.array(picture)


def read_with_unu(path):
    """unu's own PNG reader, its pixels saved as text: one row a line."""
    r = subprocess.run([UNU, "save", "-f", "text", "-i", path, "-o", "-"], check=True, capture_output=True)
    return np.array([[int(v) for v in line.split()] for line in r.stdout.decode().splitlines()], np.uint8)


def read_with_vtk(path):
    reader = vtk_io.vtkPNGReader()
    reader.SetFileName(path)
    reader.Update()
    image = reader.GetOutput()
    width, height, _ = image.GetDimensions()
    checks.equal(f"{path}: VTK components", image.GetNumberOfScalarComponents(), 1)
    pixels = vtk_np.vtk_to_numpy(image.GetPointData().GetScalars()).reshape(height, width)
    return pixels[::-1]  # VTK's first row is the picture's bottom one


def check_volume(label, volume, comment):
    slices, rows, row_length = volume.shape
    with vxtest.workdir() as work:
        vxtest.volume_file(os.path.join(work, "v.vxl"), row_length, rows, slices, comment,
                           lambda s, r, c: int(volume[s, r, c]))
        vxtest.run("vxl", "preview", "v.vxl", "out", cwd=work)
        for name, want in expected_views(volume).items():
            path = os.path.join(work, f"out-{name}.png")
            kind, got = read_with_pillow(path)
            checks.equal(f"{label} {name} format", kind, ("PNG", "L"))
            for reader, pixels in (("Pillow", got), ("unu", read_with_unu(path)), ("VTK", read_with_vtk(path))):
                checks.equal(f"{label} {name} size ({reader})", pixels.shape, want.shape)
                checks.equal(f"{label} {name} pixels ({reader})", bool(np.array_equal(pixels, want)), True)


def volume(slices, rows, row_length, sample):
    s, r, c = np.meshgrid(np.arange(slices), np.arange(rows), np.arange(row_length), indexing="ij")
    return sample(s, r, c).astype(np.uint16)


# Distinct sizes on every axis and an odd comment, so that any mix-up of
# axes, middles or offsets shows. Samples up to 248: grey level = sample.
check_volume("levels", volume(6, 5, 7, lambda s, r, c: 8 * ((s * 5 + r * 3 + c * 7) % 32)), b"<p>odd\n")
# Samples up to 3000: scaled so that the largest is 255.
check_volume("scaled", volume(4, 9, 6, lambda s, r, c: (s * 997 + r * 131 + c * 17) % 3001), b"")
# More slices than rows: the sheet is as tall as the slice views.
check_volume("tall", volume(5, 2, 3, lambda s, r, c: 40 * s + 8 * r + c), b"x")
# 2.1 million samples behind an odd comment: read in parts of a million
# samples whose edges fall inside rows, and in two halves of the slices.
check_volume("parts", volume(3, 700, 1001, lambda s, r, c: (s * 7 + r * 3 + c) % 249 // 8 * 8), b"odd")
# Rows far longer than the encoder filters at a time, in several pieces of
# a sheet row.
check_volume("wide", volume(3, 2, 17000, lambda s, r, c: (c * 13 + r * 5 + s) % 32 * 8), b"")
checks.done("every pixel of every preview, read by Pillow, unu and VTK")
