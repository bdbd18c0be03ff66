"""vxl import of sources whose axes lie off the patient's (oblique) or do
not stand at right angles (a CT gantry tilted), resliced onto the voxel
file's axes, against an independent resampling: scipy's map_coordinates
(trilinear) on the source's physical grid, at the points of the output's
grid worked out here from the source's box in LPS. Agreement: a mean
absolute difference of at most half a level, and at least 99 % of the
samples within one level (they differ only where a point lies a hair
inside or outside the source). Fixtures: NRRD volumes rotated 5, 20 and 45
degrees about each patient axis; a CT series tilted 22 degrees written by
pydicom; nibabel's own oblique files. The geometry block's origin is the
box's corner."""
import gzip
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.dirname(__file__))
import vxtest

np = vxtest.need("numpy (python3-numpy)", lambda: __import__("numpy"))
ndimage = vxtest.need("scipy (python3-scipy)", lambda: __import__("scipy.ndimage").ndimage)
import import_expect as ex  # noqa: E402

checks = vxtest.Checks()
WINDOWS = os.environ.get("VXL_TARGET") == "windows"


def rotation(axis, degrees):
    t = np.radians(degrees)
    c, s = np.cos(t), np.sin(t)
    m = np.eye(3)
    a, b = [n for n in range(3) if n != axis]
    m[a, a], m[a, b], m[b, a], m[b, b] = c, -s, s, c
    return m


def phantom(shape, seed):
    """A smooth volume [k][j][i] of uint16 values below 4096, with some detail."""
    rng = np.random.default_rng(seed)
    k, j, i = np.meshgrid(*[np.linspace(-1, 1, n) for n in shape], indexing="ij")
    v = 1500 + 1200 * np.sin(3 * i + 1) * np.cos(2 * j) + 800 * k + rng.integers(0, 200, size=shape)
    return np.clip(v, 0, 4095).astype(np.uint16)


def expected(data, columns, slope=1.0, intercept=0.0, integer=True, window=None, edge=None):
    """The output of reslicing `data` [k][j][i], whose sample (i, j, k) lies
    at columns @ (i, j, k) in LPS (from sample 0), as levels [slice][row][column]."""
    columns = np.asarray(columns, dtype=float)
    n = np.array(data.shape[::-1])
    corners = np.array([[a, b, c] for a in (0, n[0] - 1) for b in (0, n[1] - 1) for c in (0, n[2] - 1)], float)
    points = corners @ columns.T
    low, high = points.min(axis=0), points.max(axis=0)
    spacing = np.linalg.norm(columns, axis=0)
    if edge is None:
        edge = min(s for s, m in zip(spacing, n) if m > 1)
    count = [int(np.floor((high[c] - low[c]) / edge + 1e-6)) + 1 for c in range(3)]
    s, r, c = np.meshgrid(*[np.arange(m) for m in count[::-1]], indexing="ij")
    lps = np.stack([low[0] + c * edge, low[1] + r * edge, high[2] - s * edge], axis=-1)
    index = lps.reshape(-1, 3) @ np.linalg.inv(columns).T  # (i, j, k) of each output sample
    outside = np.zeros(len(index), bool)
    for a in range(3):
        if n[a] == 1:  # a single sample reaches half a step either side
            outside |= np.abs(index[:, a]) > 0.5
            index[:, a] = 0
        else:  # a point a rounding error outside a face lies on it
            near = (index[:, a] > -1e-6) & (index[:, a] < n[a] - 1 + 1e-6)
            index[near, a] = np.clip(index[near, a], 0, n[a] - 1)
    values = ndimage.map_coordinates(data.astype(np.float64) * slope + intercept, index[:, ::-1].T, order=1,
                                     mode="constant", cval=np.nan)
    values[outside] = np.nan
    if integer:
        values = np.floor(values + 1e-6)
    if window is None:
        window = (float(data.min()) * slope + intercept, float(data.max()) * slope + intercept)
    levels = ex.levels(np.nan_to_num(values, nan=-np.inf), *window)
    return levels.reshape(count[::-1])


def corner(data, columns, origin):
    """Where output sample (0, 0, 0) lies in LPS: the box's right, front and
    top, from the source's sample (0, 0, 0) at `origin`."""
    n = np.array(data.shape[::-1])
    corners = np.array([[a, b, c] for a in (0, n[0] - 1) for b in (0, n[1] - 1) for c in (0, n[2] - 1)], float)
    points = corners @ np.asarray(columns, dtype=float).T + origin
    return np.array([points[:, 0].min(), points[:, 1].min(), points[:, 2].max()])


def compare(label, work, want, output="out.vxl", blank=False, origin=None):
    _, comment, got = ex.read_vxl(os.path.join(work, output))
    if origin is not None:
        found = re.search(rb"origin=([^;\"]*)", comment)
        at = [float(v) for v in found.group(1).split(b",")] if found else None
        checks.equal(f"{label}: the geometry block's origin {at} is {list(origin)}",
                     at is not None and bool(np.allclose(at, origin, atol=1e-6)), True)
    checks.equal(f"{label}: shape", got.shape, want.shape)
    if got.shape != want.shape:
        return
    d = np.abs(got.astype(int) - want.astype(int)) / 8
    checks.equal(f"{label}: mean difference {d.mean():.3f} level(s) at most 0.5", bool(d.mean() <= 0.5), True)
    checks.equal(f"{label}: {100 * np.mean(d <= 1):.2f} % within one level, at least 99", bool(np.mean(d <= 1) >= 0.99),
                 True)
    checks.equal(f"{label}: something inside the source", bool((got > 0).any()), not blank)


def write_nrrd(path, data, columns, gzipped=False):
    """data [k][j][i] as uint16, sample (i, j, k) at columns @ (i, j, k) in LPS."""
    directions = " ".join("(" + ",".join(f"{v:.17g}" for v in columns[:, a]) + ")" for a in range(3))
    header = ("NRRD0004\ntype: uint16\ndimension: 3\nspace: left-posterior-superior\n"
              f"sizes: {data.shape[2]} {data.shape[1]} {data.shape[0]}\nspace directions: {directions}\n"
              f"endian: little\nencoding: {'gzip' if gzipped else 'raw'}\nspace origin: (10,-20,30)\n\n")
    body = data.astype("<u2").tobytes()
    with open(path, "wb") as f:
        f.write(header.encode() + (gzip.compress(body) if gzipped else body))


with vxtest.workdir() as work:
    # Rotated 5, 20 and 45 degrees about x, y and z, spacing 0.9 x 1.0 x 1.6;
    # some gzipped (a reader that reads only forward), some with k toward
    # the head (the slabs then run backwards through the source).
    spacing = np.diag([0.9, 1.0, 1.6])
    flip = np.diag([1.0, 1.0, -1.0])  # k toward the feet, as the output's slices run
    cases = [(axis, degrees, (axis + degrees) % 2 == 1, degrees == 20)
             for axis in range(3) for degrees in (5, 20, 45)]
    data = phantom((9, 14, 17), 5)
    for axis, degrees, gzipped, up in cases:
        label = f"rotated {degrees} degrees about {'xyz'[axis]}{', gzip' if gzipped else ''}{', k up' if up else ''}"
        columns = rotation(axis, degrees) @ (np.eye(3) if up else flip) @ spacing
        write_nrrd(os.path.join(work, "r.nrrd"), data, columns, gzipped)
        status, err = ex.import_run(work, "r.nrrd", "--window", "0:4096")
        checks.equal(f"{label}: status", (status, "resliced: axis" in err, err.count("\n")), (0, True, 1))
        if status == 0:
            compare(label, work, expected(data, columns, window=(0, 4096)), origin=corner(data, columns, (10, -20, 30)))
    # The note names each axis's angle, and --no-reslice refuses as before.
    columns = rotation(2, 20) @ flip @ spacing
    write_nrrd(os.path.join(work, "r.nrrd"), data, columns)
    status, err = ex.import_run(work, "r.nrrd", "--window", "0:4096")
    checks.equal("the note", err, "vxl: 'r.nrrd': note: resliced: axis i lay 20.0 degrees off L, axis j 20.0 "
                                  "degrees off P, axis k 0.0 degrees off I\n")
    status, err = ex.import_run(work, "r.nrrd", "--window", "0:4096", "--no-reslice")
    checks.equal("--no-reslice", (status, err),
                 (2, "vxl: 'r.nrrd': oblique: axis i lies 20.0 degrees off the nearest patient axis, more than "
                     "the 3.0 that are taken as that axis, and --no-reslice was given\n"))
    # The same bytes on one thread as on every core; the default window
    # (the source's least and largest value) and --edge.
    columns = rotation(0, 20) @ rotation(2, 9) @ flip @ spacing
    write_nrrd(os.path.join(work, "r.nrrd"), data, columns)
    ex.import_run(work, "r.nrrd", "--edge", "0.7")
    status, err = ex.import_run(work, "r.nrrd", "--edge", "0.7", "--threads", "1")
    shutil.move(os.path.join(work, "out.vxl"), os.path.join(work, "one.vxl"))
    ex.import_run(work, "r.nrrd", "--edge", "0.7", "--threads", "7")
    with open(os.path.join(work, "one.vxl"), "rb") as a, open(os.path.join(work, "out.vxl"), "rb") as b:
        checks.equal("--threads 1 and 7 write the same bytes", a.read() == b.read(), True)
    compare("default window, --edge 0.7", work, expected(data, columns, edge=0.7))

    if not WINDOWS:
        # A CT series tilted 22 degrees, written by pydicom: each slice where
        # its Image Position (Patient) puts it, 1.25 apart along the table
        # (z), its rows tilted toward the head.
        import dicom_fixtures as fx
        t = np.radians(22)
        volume = phantom((12, 20, 24), 7)
        orientation = (1, 0, 0, 0, np.cos(t), np.sin(t))
        series = os.path.join(work, "tilt")
        fx.stack(series, volume, [(-5, 3, 1.25 * k) for k in range(len(volume))], orientation=orientation,
                 spacing=(0.8, 0.7))
        columns = np.array([[0.7, 0, 0], [0, 0.8 * np.cos(t), 0], [0, 0.8 * np.sin(t), 1.25]])
        status, _, err = fx.import_run(work, "tilt")
        checks.equal("CT tilted 22 degrees: status and note",
                     (status, err), (0, "vxl: 'tilt': note: resliced: axis i lay 0.0 degrees off L, axis j 22.0 "
                                        "degrees off P, axis k 0.0 degrees off S; its slices stand 22.0 degrees off "
                                        "their normal (gantry tilt)\n"))
        if status == 0:
            compare("CT tilted 22 degrees", work, expected(volume, columns, intercept=-1024, window=(-1024, 3072)),
                    origin=corner(volume, columns, (-5, 3, 0)))
        status, _, err = fx.import_run(work, "tilt", "--no-reslice")
        checks.equal("CT tilted 22 degrees, --no-reslice", (status, err),
                     (2, "vxl: 'tilt': its slices stand 22.0 degrees off their normal (gantry tilt), and "
                         "--no-reslice was given\n"))

        # nibabel's own oblique files (9.3 degrees about x).
        nib = vxtest.need("nibabel (python3-nibabel)", lambda: __import__("nibabel"))
        data_dir = os.path.join(os.path.dirname(nib.__file__), "tests", "data")
        for name, volume_number in (("example4d.nii.gz", 0), ("example_nifti2.nii.gz", 1)):
            img = nib.load(os.path.join(data_dir, name))
            stored = np.asarray(img.dataobj.get_unscaled())[..., volume_number]
            slope, inter = img.dataobj.slope, img.dataobj.inter
            slope, inter = (1.0, 0.0) if np.isnan(slope) else (float(slope), float(inter))
            columns = np.diag([-1.0, -1.0, 1.0]) @ img.affine[:3, :3]  # RAS to LPS
            status, err = ex.import_run(work, os.path.join(data_dir, name), "--volume", str(volume_number))
            checks.equal(f"nibabel's {name}: status", (status, "resliced: " in err), (0, True))
            if status == 0:
                compare(f"nibabel's {name}, volume {volume_number}", work,
                        expected(np.transpose(stored, (2, 1, 0)), columns, slope, inter,
                                 integer=slope == int(slope) and inter == int(inter)))

        # nibabel's decimal_rescale.dcm: one MR slice 5.8 degrees oblique,
        # 5 mm thick, its pixels all 0 (so level 0 throughout).
        pydicom = vxtest.need("pydicom (python3-pydicom)", lambda: __import__("pydicom"))
        decimal = os.path.join(os.path.dirname(nib.__file__), "nicom", "tests", "data", "decimal_rescale.dcm")
        os.makedirs(os.path.join(work, "decimal"))
        shutil.copy(decimal, os.path.join(work, "decimal"))
        ds = pydicom.dcmread(decimal)
        o = np.array([float(v) for v in ds.ImageOrientationPatient])
        row, column = o[:3] / np.linalg.norm(o[:3]), o[3:] / np.linalg.norm(o[3:])
        normal = np.cross(row, column)
        columns = np.stack([row * float(ds.PixelSpacing[1]), column * float(ds.PixelSpacing[0]),
                            normal * float(ds.SliceThickness)], axis=1)
        stored = ds.pixel_array[None, :, :]
        slope, inter = float(ds.RescaleSlope), float(ds.RescaleIntercept)
        status, _, err = fx.import_run(work, "decimal")
        checks.equal("nibabel's decimal_rescale.dcm: status", (status, "resliced: " in err), (0, True))
        if status == 0:
            compare("nibabel's decimal_rescale.dcm", work,
                    expected(stored, columns, slope, inter, integer=slope == int(slope) and inter == int(inter)),
                    blank=True)

checks.done("oblique and tilted sources resliced as scipy resamples them")
