"""vxl import of NIfTI-1 and NIfTI-2 files written by nibabel: sform, or
qform when there is no sform, or neither; flipped and permuted affines; a
scale (scl_slope, scl_inter); gzip; every kind of scalar sample; and bad
files refused in one line. Expected samples are computed with numpy from the
array and affine nibabel was given."""
import gzip
import os
import struct
import subprocess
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
                        ("short.nii.gz", "compressed data"),
                        ("time.nii", "holds 2 volumes: pick one with --volume N (0 to 1)"),
                        ("complex.nii", "not a scalar type")):
        if os.path.exists(os.path.join(work, "out.vxl")):
            os.remove(os.path.join(work, "out.vxl"))
        status, err = ex.import_run(work, file)
        checks.equal(f"{file}: status", status, 2)
        checks.equal(f"{file}: one line naming it, saying '{words}'",
                     (len(err.splitlines()), err.startswith(f"vxl: '{file}': "), words in err), (1, True, True))
        checks.equal(f"{file}: no output", os.path.exists(os.path.join(work, "out.vxl")), False)

    def report(file, *args):
        """`vxl import FILE out.vxl --force --quiet ARGS...`: (status, standard output, standard error)."""
        r = subprocess.run(vxtest.tool("vxl") + ["import", file, "out.vxl", "--force", "--quiet", *args], cwd=work,
                           capture_output=True, stdin=subprocess.DEVNULL)
        return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")

    def check_import(label, file, want, *args):
        status, err = ex.import_run(work, file, *args)
        if status != 0:
            checks.equal(f"{label}: status", (status, err), (0, ""))
        else:
            ex.check_samples(checks, label, os.path.join(work, "out.vxl"), want)

    def check_refused(label, file, line, *args):
        if os.path.exists(os.path.join(work, "out.vxl")):
            os.remove(os.path.join(work, "out.vxl"))
        status, err = ex.import_run(work, file, *args)
        checks.equal(f"{label}: refused in that one line", (status, err), (2, f"vxl: '{file}': {line}\n"))
        checks.equal(f"{label}: no output", os.path.exists(os.path.join(work, "out.vxl")), False)

    # Read whatever the name says: another kind's extension, gzip without
    # .gz and .gz without gzip, no extension, and the .hdr of a pair.
    directions, spacing = ras_to_lps(diag)
    want_d = ex.expected(np.transpose(D, (2, 1, 0)), directions, spacing, 0, 4096)
    with open(os.path.join(work, "whole.nii"), "rb") as f:
        whole = f.read()
    named = {"scan.nrrd": whole, "packed.nii": gzip.compress(whole), "flat.nii.gz": whole, "noname": whole,
             "noname2": gzip.compress(whole)}
    for file, content in named.items():
        with open(os.path.join(work, file), "wb") as f:
            f.write(content)
        check_import(f"NIfTI named {file}", file, want_d, "--window", "0:4096")
    for cls, file in ((nib.Nifti1Pair, "pair.hdr"), (nib.Nifti2Pair, "pair2.hdr"), (nib.Nifti1Pair, "packed.hdr.gz")):
        img = cls(D, diag)
        img.set_sform(diag, code=1)
        img.to_filename(os.path.join(work, file))
        check_import(f"{cls.__name__} {file}", file, want_d, "--window", "0:4096")

    # vox_offset, written at byte 108 (NIfTI-1, a float) or 168 (NIfTI-2):
    # inside the header, past the end, negative or not whole is one line.
    nib.Nifti2Image(D, diag).to_filename(os.path.join(work, "two.nii"))
    with open(os.path.join(work, "two.nii"), "rb") as f:
        two = f.read()
    size = len(whole)
    for value, line in ((1e12, f"its vox_offset 1e+12 lies past the end of the file ({size} bytes)"),
                        (3e9, f"its vox_offset 3e+09 lies past the end of the file ({size} bytes)"),
                        (-400, "its vox_offset -400 is negative"),
                        (100, "its vox_offset 100 lies within its 348-byte header"),
                        (0, "its vox_offset 0 lies within its 348-byte header"),
                        (352.5, "its vox_offset 352.5 is not a whole number of bytes")):
        with open(os.path.join(work, "offset.nii"), "wb") as f:
            f.write(whole[:108] + struct.pack("<f", value) + whole[112:])
        check_refused(f"vox_offset {value}", "offset.nii", line)
    for value, line in ((100, "its vox_offset 100 lies within its 540-byte header"),
                        (10**15, f"its vox_offset 1000000000000000 lies past the end of the file ({len(two)} bytes)")):
        with open(os.path.join(work, "offset2.nii"), "wb") as f:
            f.write(two[:168] + struct.pack("<q", value) + two[176:])
        check_refused(f"NIfTI-2 vox_offset {value}", "offset2.nii", line)

    # Four dimensions: --volume N (from 0) picks one, without it a line says
    # how many there are. nibabel's own 4-D files, and ours.
    V4 = rng.integers(0, 4000, size=(7, 5, 4, 3)).astype(np.int16)  # [i][j][k][volume]
    nib.Nifti1Image(V4, diag).to_filename(os.path.join(work, "four.nii.gz"))
    nib.Nifti2Image(V4, flipped).to_filename(os.path.join(work, "four2.nii"))
    for file, affine in (("four.nii.gz", diag), ("four2.nii", flipped)):
        directions, spacing = ras_to_lps(affine)
        for v in (0, 2):
            want = ex.expected(np.transpose(V4[..., v], (2, 1, 0)), directions, spacing, 0, 4096)
            check_import(f"{file} --volume {v}", file, want, "--volume", str(v), "--window", "0:4096")
        check_refused(f"{file} without --volume", file, "holds 3 volumes: pick one with --volume N (0 to 2)")
        check_refused(f"{file} --volume 3", file, "--volume 3: it holds 3 volumes (0 to 2)", "--volume", "3")
    shipped = os.path.join(os.path.dirname(nib.__file__), "tests", "data")
    functional = os.path.join(shipped, "functional.nii")
    if os.path.exists(functional):
        img = nib.load(functional)
        raw = np.asanyarray(img.dataobj.get_unscaled())
        slope, inter = float(img.dataobj.slope), float(img.dataobj.inter)
        directions, spacing = ras_to_lps(img.affine)
        for v in (0, 19):
            volume = np.transpose(raw[..., v], (2, 1, 0))
            values = volume.astype(np.float64) * slope + inter
            want = ex.expected(volume, directions, spacing, values.min(), values.max(), integer=False,
                               slope=slope, intercept=inter)
            check_import(f"functional.nii --volume {v}", functional, want, "--volume", str(v))
        status, err = ex.import_run(work, functional)
        checks.equal("functional.nii without --volume", (status, err),
                     (2, f"vxl: '{functional}': holds 20 volumes: pick one with --volume N (0 to 19)\n"))
    example = os.path.join(shipped, "example4d.nii.gz")
    if os.path.exists(example):
        status, err = ex.import_run(work, example)
        checks.equal("example4d.nii.gz without --volume", (status, err),
                     (2, f"vxl: '{example}': holds 2 volumes: pick one with --volume N (0 to 1)\n"))

    # A spacing of 0.9 kept as a float (0.8999999761581421) is reported as
    # the edge 0.9, and infinities lie outside the default window.
    nib.Nifti1Image(D, np.diag([0.9, 0.9, 0.9, 1.0])).to_filename(os.path.join(work, "fine.nii"))
    checks.equal("a float spacing of 0.9: the edge reported", report("fine.nii", "--window", "0:4096"),
                 (0, "out.vxl: 7 x 5 x 4, edge 0.9, window 0:4096\n", ""))
    F = (D[:, :, :] % 500 + 100).astype(np.float32)
    F[0, 0, 0], F[1, 0, 0], F[2, 0, 0] = np.inf, -np.inf, np.nan
    nib.Nifti1Image(F, diag).to_filename(os.path.join(work, "inf.nii"))
    finite = F[np.isfinite(F)].astype(np.float64)
    status, out, err = report("inf.nii")
    checks.equal("infinities: the default window is the finite range", (status, out, err),
                 (0, f"out.vxl: 7 x 5 x 4, edge 1, window {finite.min():g}:{finite.max():g}\n", ""))
    if status == 0:
        directions, spacing = ras_to_lps(diag)
        want = ex.expected(np.transpose(np.nan_to_num(F, nan=-np.inf), (2, 1, 0)), directions, spacing,
                           finite.min(), finite.max(), integer=False)
        ex.check_samples(checks, "infinities: +Inf at the top level, -Inf and NaN at 0", os.path.join(work, "out.vxl"),
                         want)

checks.done("every NIfTI file imported as numpy says; bad ones refused in one line")
