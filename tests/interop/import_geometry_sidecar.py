"""The place survives the road DICOM -> vxl import -> vxl sidecar -> another
reader: bright markers at known places in a DICOM series (written by
pydicom, with uneven spacing, its rows running toward the feet and its
stack toward the right, so that the import flips and permutes) must lie, as
teem's unu reads the sidecar's NRRD header (space origin and directions),
at the same point of the patient as the series says, within half an edge
along each axis. Where a marker lies in the series is worked out from its
own attributes (Image Position and Orientation, Pixel Spacing) by the DICOM
equation, as pydicom reads them back. VTK's MetaImage reader must find the
same origin, the edge as its spacing and the same samples in the .mhd (VTK
9.1 drops the TransformMatrix, so it cannot place the markers itself).
Debian 12 has no ITK for Python, so teem and VTK are the readers here."""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import vxtest

np = vxtest.need("numpy (python3-numpy)", lambda: __import__("numpy"))
pydicom = vxtest.need("pydicom (python3-pydicom)", lambda: __import__("pydicom"))
vtk_io = vxtest.need("VTK (python3-vtk9)", lambda: __import__("vtkmodules.vtkIOImage", fromlist=["x"]))
vtk_np = vxtest.need("VTK (python3-vtk9)", lambda: __import__("vtkmodules.util.numpy_support", fromlist=["x"]))
UNU = vxtest.need("teem-unu (teem-apps)", lambda: shutil.which("teem-unu") or (_ for _ in ()).throw(FileNotFoundError("teem-unu")))
import dicom_fixtures as fx  # noqa: E402

checks = vxtest.Checks()
fx.windows_reads_no_dicom(checks)

# Sagittal slices: along a row toward the back (+y), down a column toward
# the feet (-z); the stack runs toward the patient's right (-x).
ORIENTATION = (0, 1, 0, 0, 0, -1)
ROWS, COLUMNS, SLICES = 9, 11, 6
PIXEL_SPACING = (0.8, 0.6)  # between rows, between columns
SLICE_SPACING = 1.5
FIRST = np.array([40.0, -70.0, 120.0])  # Image Position (Patient) of the first slice
MARKERS = [(1, 2, 3), (4, 7, 0), (5, 0, 8)]  # (slice, row, column) in the series


def dicom_points(folder):
    """Each marker's LPS point, from the series' attributes as pydicom reads them."""
    files = [pydicom.dcmread(os.path.join(folder, name)) for name in sorted(os.listdir(folder))]
    points = []
    for _, r, c in MARKERS:  # no two markers share a row and column
        ds = next(d for d in files if d.pixel_array[r, c] > 0)
        along_row, along_column = np.array(ds.ImageOrientationPatient[:3]), np.array(ds.ImageOrientationPatient[3:])
        row_spacing, column_spacing = (float(v) for v in ds.PixelSpacing)
        points.append(np.array(ds.ImagePositionPatient, dtype=float) + c * column_spacing * along_row +
                      r * row_spacing * along_column)
    return points


def brightest(samples, count):
    """The indices (fastest axis first) of the `count` brightest samples, apart from one another."""
    found = []
    values = samples.astype(np.float64).copy()
    for _ in range(count):
        index = np.unravel_index(int(np.argmax(values)), values.shape)
        found.append(index[::-1])
        lo = [max(i - 3, 0) for i in index]
        values[lo[0]:index[0] + 4, lo[1]:index[1] + 4, lo[2]:index[2] + 4] = -1
    return found


def read_with_unu(nhdr, work):
    out = os.path.join(work, "unu-copy.nrrd")
    subprocess.run([UNU, "save", "-i", nhdr, "-o", out, "-f", "nrrd", "-e", "raw", "-en", "little"], check=True)
    with open(out, "rb") as f:
        head, _, raw = f.read().partition(b"\n\n")
    fields = dict(line.split(": ", 1) for line in head.decode().splitlines()[1:] if ": " in line)
    sizes = [int(v) for v in fields["sizes"].split()]
    directions = np.array([[float(x) for x in v.strip("()").split(",")] for v in fields["space directions"].split()])
    origin = np.array([float(x) for x in fields["space origin"].strip("()").split(",")])
    checks.equal("unu: space", fields.get("space"), "left-posterior-superior")
    return origin, directions, np.frombuffer(raw, dtype="<u2").reshape(sizes[::-1])


def read_with_vtk(mhd):
    reader = vtk_io.vtkMetaImageReader()
    reader.SetFileName(mhd)
    reader.Update()
    image = reader.GetOutput()
    samples = vtk_np.vtk_to_numpy(image.GetPointData().GetScalars()).reshape(image.GetDimensions()[::-1])
    return np.array(image.GetOrigin()), list(image.GetSpacing()), samples


with vxtest.workdir() as work:
    volume = np.zeros((SLICES, ROWS, COLUMNS), np.uint16)
    for s, r, c in MARKERS:
        volume[s, r, c] = 3000
    positions = [FIRST + k * SLICE_SPACING * np.array([-1.0, 0, 0]) for k in range(SLICES)]
    fx.stack(os.path.join(work, "series"), volume, positions, orientation=ORIENTATION, spacing=PIXEL_SPACING)
    want = dicom_points(os.path.join(work, "series"))

    status, _, err = fx.import_run(work, "series", "--window", "0:3000")
    checks.equal("import", (status, err), (0, ""))
    vxtest.run("vxl", "sidecar", "out.vxl", cwd=work)
    edge = min(PIXEL_SPACING + (SLICE_SPACING,))
    origin, directions, samples = read_with_unu(os.path.join(work, "out.nhdr"), work)
    checks.equal("unu: voxel sizes", np.linalg.norm(directions, axis=1).round(9).tolist(), [edge] * 3)
    got = [origin + np.array(index) @ directions for index in brightest(samples, len(MARKERS))]
    # Matched by nearness: each marker to the bright sample closest to it.
    for marker, point in zip(MARKERS, want):
        nearest = min(got, key=lambda g: float(np.linalg.norm(g - point)))
        off = np.abs(nearest - point)
        checks.equal(f"unu: marker {marker} at {point.tolist()} found at {nearest.tolist()}: within half an edge "
                     "on every axis", bool((off <= edge / 2 + 1e-6).all()), True)
    vtk_origin, vtk_spacing, vtk_samples = read_with_vtk(os.path.join(work, "out.mhd"))
    checks.equal("VTK: origin", np.allclose(vtk_origin, origin, rtol=0, atol=1e-9), True)
    checks.equal("VTK: spacing", [round(v, 9) for v in vtk_spacing], [edge] * 3)
    checks.equal("VTK: samples", bool(np.array_equal(vtk_samples, samples)), True)

checks.done("the markers of a DICOM series lie where the sidecar headers say, for unu and VTK")
