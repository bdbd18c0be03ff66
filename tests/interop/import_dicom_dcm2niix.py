"""vxl import against dcm2niix, the converter users have: each DICOM
fixture (written by pydicom) converted by dcm2niix to NIfTI and that NIfTI
imported gives the same samples, byte for byte, as importing the DICOM
directly with the same window, and the same geometry (the edge, the window
and, within NIfTI's float precision, the origin; the unit and modality only
DICOM has): classic slices, an enhanced multi-frame
file, a sagittal stack, signed rescaled MR, RLE-compressed slices, two
echoes of one series, and a tree with a DICOMDIR holding two series."""
import glob
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import vxtest

np = vxtest.need("numpy (python3-numpy)", lambda: __import__("numpy"))
vxtest.need("pydicom (python3-pydicom)", lambda: __import__("pydicom"))
vxtest.need("dcm2niix", lambda: subprocess.run(["dcm2niix", "-v"], capture_output=True))
from pydicom.fileset import FileSet  # noqa: E402
from pydicom.uid import RLELossless  # noqa: E402
import dicom_fixtures as fx  # noqa: E402
import import_expect as ex  # noqa: E402

checks = vxtest.Checks()
rng = np.random.default_rng(2)

fx.windows_reads_no_dicom(checks)


def converted(work, source):
    """dcm2niix's NIfTI files of `source`, by name without the folder."""
    out = os.path.join(work, "nifti-" + source.replace("/", "-"))
    os.makedirs(out)
    r = subprocess.run(["dcm2niix", "-z", "n", "-f", "%d_%s", "-o", out, source], cwd=work, capture_output=True)
    checks.equal(f"{source}: dcm2niix status", r.returncode, 0)
    return {os.path.basename(p): p for p in sorted(glob.glob(os.path.join(out, "*.nii")))}


def same(label, work, dicom, nifti, window, series=None):
    """The voxel files of the DICOM (with --series) and of dcm2niix's NIfTI, with one window."""
    args = ["--window", window] + (["--series", str(series)] if series else [])
    status, _, err = fx.import_run(work, dicom, *args, output="from-dicom.vxl")
    checks.equal(f"{label}: DICOM imported", (status, err), (0, ""))
    status, _, err = fx.import_run(work, nifti, "--window", window, output="from-nifti.vxl")
    checks.equal(f"{label}: dcm2niix's NIfTI imported", (status, err), (0, ""))
    paths = [os.path.join(work, name) for name in ("from-dicom.vxl", "from-nifti.vxl")]
    ex.check_same_volume(checks, label, work, paths)


V = rng.integers(0, 3500, size=(7, 10, 12)).astype(np.uint16)

with vxtest.workdir() as work:
    # Classic CT slices, names shuffled.
    fx.stack(os.path.join(work, "ct"), V, [2.0 * k for k in range(7)], series=fx.new_series(1, "ct"))
    files = converted(work, "ct")
    checks.equal("ct: one volume", len(files), 1)
    for name, path in files.items():
        same("classic CT slices", work, "ct", path, "-1024:3072")

    # The same volume as one enhanced file, frames shuffled.
    os.makedirs(os.path.join(work, "enhanced"))
    fx.enhanced(os.path.join(work, "enhanced", "all.dcm"), fx.axial_frames(V, [2.0 * k for k in range(7)]),
                fx.new_series(1, "enhanced"), thickness=2, order=[3, 6, 0, 2, 5, 1, 4])
    for name, path in converted(work, "enhanced").items():
        same("an enhanced file", work, "enhanced", path, "-1024:3072")

    # Sagittal slices: rows toward the feet, the stack toward the right.
    fx.stack(os.path.join(work, "sagittal"), V, [(-1.0 * k, 0, 0) for k in range(7)],
             orientation=(0, 1, 0, 0, 0, -1), series=fx.new_series(1, "sagittal"))
    for name, path in converted(work, "sagittal").items():
        same("sagittal slices", work, "sagittal", path, "-1024:3072")

    # Signed MR pixels with a slope and intercept.
    S = (V.astype(np.int32) - 2000).astype(np.int16)
    fx.stack(os.path.join(work, "mr"), S, [1.5 * k for k in range(7)], modality="MR", signed=True, slope=2,
             intercept=-100, series=fx.new_series(1, "mr"))
    for name, path in converted(work, "mr").items():
        same("signed MR, slope 2", work, "mr", path, "-4100:3100")

    # RLE-compressed slices, decoded by GDCM on vxl's side.
    fx.stack(os.path.join(work, "rle"), V, [2.0 * k for k in range(7)], syntax=RLELossless,
             series=fx.new_series(1, "rle"))
    for name, path in converted(work, "rle").items():
        same("RLE slices", work, "rle", path, "-1024:3072")

    # Two echoes in one series: dcm2niix writes one NIfTI per echo.
    E = rng.integers(0, 2000, size=(2, 5, 10, 12)).astype(np.uint16)
    os.makedirs(os.path.join(work, "echoes"))
    echoes = fx.new_series(3, "echoes")
    for e in range(2):
        for k in range(5):
            fx.write_slice(os.path.join(work, "echoes", f"e{e}s{k}"), E[e, k], (0, 0, 2.0 * k), echoes, modality="MR",
                           intercept=0, EchoNumbers=e + 1, EchoTime=12.5 * (e + 1), number=e * 5 + k + 1)
    files = converted(work, "echoes")
    checks.equal("echoes: dcm2niix's files", sorted(files), ["echoes_3_e1.nii", "echoes_3_e2.nii"])
    for e in range(2):
        if f"echoes_3_e{e + 1}.nii" in files:
            same(f"echo {e + 1}", work, "echoes", files[f"echoes_3_e{e + 1}.nii"], "0:2000", series=e + 1)

    # A tree with a DICOMDIR: two series in two folders.
    tree = FileSet()
    head, bone = fx.new_series(4, "head"), fx.new_series(5, "bone")
    W = (3500 - V[:5]).astype(np.uint16)
    for k in range(7):
        tree.add(fx.slice_dataset(V[k], (0, 0, 2.0 * k), head, number=k + 1))
    for k in range(5):
        tree.add(fx.slice_dataset(W[k], (0, 0, 1.0 * k), bone, number=k + 1))
    tree.write(os.path.join(work, "cd"))
    files = converted(work, "cd")
    checks.equal("tree: dcm2niix's files", sorted(files), ["bone_5.nii", "head_4.nii"])
    if "head_4.nii" in files and "bone_5.nii" in files:
        same("tree, series 1", work, "cd", files["head_4.nii"], "-1024:3072", series=1)
        same("tree, series 2", work, "cd", files["bone_5.nii"], "-1024:3072", series=2)

checks.done("every DICOM fixture imports as dcm2niix's NIfTI of it does")
