"""vxl import of NIfTI-1 and NIfTI-2 files written by nibabel: sform, or
qform when there is no sform, or neither; flipped and permuted affines; a
scale (scl_slope, scl_inter); gzip; every kind of scalar sample; and bad
files refused in one line. Expected samples are computed with numpy from the
array and affine nibabel was given."""
import gzip
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import vxtest

np = vxtest.need("numpy (python3-numpy)", lambda: __import__("numpy"))
nib = vxtest.need("nibabel (python3-nibabel)", lambda: __import__("nibabel"))
import import_expect as ex  # noqa: E402

checks = vxtest.Checks()
rng = np.random.default_rng(11)


def save(path, data, affine, version=1, sform=True, qform=True, slope=None, inter=None):
    """data is indexed [i][j][k], as nibabel takes it."""
    cls = nib.Nifti1Image if version == 1 else nib.Nifti2Image
    img = cls(data, affine)
    img.set_sform(affine, code=1 if sform else 0)
    img.set_qform(affine, code=1 if qform else 0)
    if slope is not None:
        img.header.set_slope_inter(slope, inter)
    img.to_filename(path)
    written = nib.load(path)  # what nibabel wrote: its scale, for the expected values
    s, i = written.dataobj.slope, written.dataobj.inter
    return float(s), float(i)


def ras_to_lps(affine):
    """Each index axis's unit direction in LPS, and its spacing."""
    columns = np.array(affine, dtype=float)[:3, :3].T * [-1, -1, 1]
    spacing = np.linalg.norm(columns, axis=1)
    return columns / spacing[:, None], spacing


D = rng.integers(0, 4000, size=(7, 5, 4)).astype(np.int16)  # [i][j][k]
diag = np.diag([1.0, 1.0, 1.0, 1.0])
flipped = np.diag([-1.0, 1.0, -2.0, 1.0])  # i toward the left, k toward the feet, 2 apart
permuted = np.array([[0, 0, -1.5, 0], [0.5, 0, 0, 0], [0, -0.5, 0, 0], [0, 0, 0, 1]], dtype=float)

cases = [
    # name, file, data, affine, version, sform, qform, slope/inter, window (None: default), oriented
    ("NIfTI-1, sform, identity", "a.nii", D, diag, 1, True, True, None, (0, 4096), True),
    ("NIfTI-1, sform flipped, slices 2 apart", "b.nii", D, flipped, 1, True, False, None, (0, 4096), True),
    ("NIfTI-2 gzipped, permuted sform, uneven spacing", "c.nii.gz", D, permuted, 2, True, True, None, (0, 4096), True),
    ("NIfTI-1, qform only, flipped", "d.nii", D, flipped, 1, False, True, None, (0, 4096), True),
    ("NIfTI-1, no sform nor qform", "e.nii", D, flipped, 1, False, False, None, (0, 4096), False),
    ("NIfTI-1 gzipped, scaled, default window", "f.nii.gz", D, diag, 1, True, True, (2.0, -10.0), None, True),
    ("NIfTI-2, uint8", "g.nii", (D % 256).astype(np.uint8), diag, 2, True, True, None, (0, 256), True),
    ("NIfTI-1, uint16", "h.nii", (D.astype(np.uint16) * 16), diag, 1, True, True, None, (0, 65536), True),
    ("NIfTI-1, int32", "i.nii", D.astype(np.int32) * 1000 - 2000000, diag, 1, True, True, None, (-2e6, 2e6), True),
    ("NIfTI-2, float32 with spacing", "j.nii", (D / 7.0).astype(np.float32), flipped, 2, True, True, None, (0, 600), True),
    ("NIfTI-1, float64", "k.nii.gz", D.astype(np.float64) / 3 - 100, diag, 1, True, True, None, (-100, 1300), True),
]

with vxtest.workdir() as work:
    if os.environ.get("VXL_TARGET") == "windows":
        save(os.path.join(work, "a.nii"), D, diag)
        status, err = ex.import_run(work, "a.nii")
        ex.check_no_library_reader(checks, status, err, "a.nii")
        checks.done("the Windows build says in one line that it reads no NIfTI")
        sys.exit(0)

    for name, file, data, affine, version, sform, qform, scale, window, oriented in cases:
        slope, inter = save(os.path.join(work, file), data, affine, version, sform, qform,
                            *(scale if scale else (None, None)))
        if np.isnan(slope):
            slope, inter = 1.0, 0.0
        status, err = ex.import_run(work, file, *(["--window", f"{window[0]:g}:{window[1]:g}"] if window else []))
        if status != 0:
            checks.equal(f"{name}: status", (status, err), (0, ""))
            continue
        directions, spacing = ras_to_lps(affine)
        if not oriented:
            # Index order kept: i, j, k become columns, rows, slices.
            directions, spacing = np.diag([1.0, 1.0, -1.0]), np.abs(np.diag(affine)[:3])
        volume = np.transpose(data, (2, 1, 0))  # [k][j][i]
        values = volume.astype(np.float64) * slope + inter
        low, high = window if window else (values.min(), values.max())
        integer = data.dtype.kind in "iu" and slope == int(slope) and inter == int(inter)
        want = ex.expected(volume, directions, spacing, low, high, integer=integer, slope=slope, intercept=inter)
        ex.check_samples(checks, name, os.path.join(work, "out.vxl"), want)

    # Refused in one line naming the file, status 2.
    save(os.path.join(work, "whole.nii"), D, diag)
    with open(os.path.join(work, "whole.nii"), "rb") as f:
        whole = f.read()
    with open(os.path.join(work, "cut.nii"), "wb") as f:
        f.write(whole[:-10])
    packed = bytearray(gzip.compress(whole))
    packed[len(packed) // 2] ^= 0x55
    with open(os.path.join(work, "bad.nii.gz"), "wb") as f:
        f.write(bytes(packed))
    with open(os.path.join(work, "short.nii.gz"), "wb") as f:
        f.write(gzip.compress(whole)[:-300])
    nib.Nifti1Image(np.zeros((2, 2, 2, 2), np.int16), diag).to_filename(os.path.join(work, "time.nii"))
    nib.Nifti1Image(np.zeros((2, 2, 2), np.complex64), diag).to_filename(os.path.join(work, "complex.nii"))
    for file, words in (("cut.nii", "holds fewer than the 280 bytes"), ("bad.nii.gz", "compressed data"),
                        ("short.nii.gz", "compressed data"), ("time.nii", "axis 4 has 2 samples"),
                        ("complex.nii", "not a scalar type")):
        if os.path.exists(os.path.join(work, "out.vxl")):
            os.remove(os.path.join(work, "out.vxl"))
        status, err = ex.import_run(work, file)
        checks.equal(f"{file}: status", status, 2)
        checks.equal(f"{file}: one line naming it, saying '{words}'",
                     (len(err.splitlines()), err.startswith(f"vxl: '{file}': "), words in err), (1, True, True))
        checks.equal(f"{file}: no output", os.path.exists(os.path.join(work, "out.vxl")), False)

checks.done("every NIfTI file imported as numpy says; bad ones refused in one line")
