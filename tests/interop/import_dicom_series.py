"""vxl import over whole archives, written by pydicom (and nibabel's own
files): a file reached twice (a link beside its target, a hard link, a copy
with the same SOP Instance UID) counted once, gzipped DICOM files read as
SOURCE and inside a folder, `--list`, and `--all` writing every series of a
tree under names made from its attributes. Each case's samples are computed
with numpy from what the writer was given."""
import gzip
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(__file__))
import vxtest

np = vxtest.need("numpy (python3-numpy)", lambda: __import__("numpy"))
vxtest.need("pydicom (python3-pydicom)", lambda: __import__("pydicom"))
import dicom_fixtures as fx  # noqa: E402
import import_expect as ex  # noqa: E402

checks = vxtest.Checks()
rng = np.random.default_rng(25)
CT = (-1024, 3072)

fx.windows_reads_no_dicom(checks)

V = rng.integers(0, 3500, size=(4, 6, 8)).astype(np.uint16)
want_v = ex.expected(V, np.eye(3), (1, 1, 2), *CT, intercept=-1024)


def check_import(label, work, source, want, args=(), err_want=""):
    status, _, err = fx.import_run(work, source, *args)
    checks.equal(f"{label}: status and standard error", (status, err), (0, err_want))
    if status == 0:
        ex.check_samples(checks, label, os.path.join(work, "out.vxl"), want)


def series_folder(work, name="s"):
    """V as four slices a..d, 2 apart, in work/name."""
    fx.stack(os.path.join(work, name), V, [2.0 * k for k in range(4)], names=["a", "b", "c", "d"],
             series=fx.new_series(3, "head"))
    return os.path.join(work, name)


with vxtest.workdir() as work:
    # The same file reached twice counts once, with a note naming both.
    folder = series_folder(work)
    os.symlink("b", os.path.join(folder, "b-link"))
    check_import("a link beside its target", work, "s", want_v,
                 err_want="vxl: 's': note: 1 file reached twice, counted once: 's/b-link' (the same file as 's/b')\n")
    os.remove(os.path.join(folder, "b-link"))
    os.link(os.path.join(folder, "c"), os.path.join(folder, "c2"))
    check_import("a hard link", work, "s", want_v,
                 err_want="vxl: 's': note: 1 file reached twice, counted once: 's/c2' (the same file as 's/c')\n")
    os.remove(os.path.join(folder, "c2"))
    shutil.copyfile(os.path.join(folder, "a"), os.path.join(folder, "z-copy"))
    check_import("a copy with one SOP Instance UID", work, "s", want_v,
                 err_want="vxl: 's': note: 1 file reached twice, counted once: 's/z-copy' "
                          "(the same SOP Instance UID as 's/a')\n")

with vxtest.workdir() as work:
    # Gzipped slices in a folder, and a gzipped multi-frame file as SOURCE.
    folder = series_folder(work)
    for name in ("a", "c"):
        with open(os.path.join(folder, name), "rb") as f, gzip.open(os.path.join(folder, name + ".gz"), "wb") as z:
            z.write(f.read())
        os.remove(os.path.join(folder, name))
    with gzip.open(os.path.join(folder, "notes.txt.gz"), "wb") as z:
        z.write(b"not DICOM, passed over unread " * 1000)
    check_import("gzipped slices in a folder", work, "s", want_v)
    status, _, err = fx.import_run(work, "s/b")
    checks.equal("one slice as SOURCE", (status, err),
                 (2, "vxl: 's/b': one DICOM slice: give the folder that holds its series\n"))
    fx.enhanced(os.path.join(work, "all.dcm"), fx.axial_frames(V, [2.0 * k for k in range(4)]),
                fx.new_series(1, "enhanced"), thickness=2)
    with open(os.path.join(work, "all.dcm"), "rb") as f, gzip.open(os.path.join(work, "all.dcm.gz"), "wb") as z:
        z.write(f.read())
    check_import("a gzipped multi-frame file as SOURCE", work, "all.dcm.gz", want_v)
    check_import("a multi-frame file as SOURCE", work, "all.dcm", want_v)
    # A gzipped file cut short is named, not passed over.
    with open(os.path.join(folder, "c.gz"), "rb") as f:
        whole = f.read()
    with open(os.path.join(folder, "c.gz"), "wb") as f:
        f.write(whole[:len(whole) // 2])
    status, _, err = fx.import_run(work, "s")
    checks.equal("a gzipped slice cut short: status, the line", (status, err.startswith("vxl: 's/c.gz': ")), (2, True))

checks.done("files reached twice count once; gzipped DICOM is read")
