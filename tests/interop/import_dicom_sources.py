"""vxl import of DICOM as scanners and archives hand it over, written by
pydicom: a tree of folders with a DICOMDIR (searched to a depth, links to
folders not followed), enhanced multi-frame images (functional groups, one
or several stacks, frames in any order), series holding several volumes
(echoes, temporal positions), and the slices decoded on any number of
threads giving the same bytes. Each case's samples are computed with numpy
from what the writer was given."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import vxtest

np = vxtest.need("numpy (python3-numpy)", lambda: __import__("numpy"))
vxtest.need("pydicom (python3-pydicom)", lambda: __import__("pydicom"))
from pydicom.fileset import FileSet  # noqa: E402
from pydicom.uid import RLELossless  # noqa: E402
import dicom_fixtures as fx  # noqa: E402
import import_expect as ex  # noqa: E402

checks = vxtest.Checks()
rng = np.random.default_rng(21)
CT = (-1024, 3072)
SAGITTAL = (0, 1, 0, 0, 0, -1)

fx.windows_reads_no_dicom(checks)


def listed(work, source):
    """The import of `source` refused in one line that points to --list, and
    --list's entries: (entries without the folder that holds each, those
    folders)."""
    status, _, err = fx.import_run(work, source)
    checks.equal(f"{source}: refused in one line pointing to --list", (status, err.count("\n"), "--list lists them" in err),
                 (2, 1, True))
    r = subprocess.run(vxtest.tool("vxl") + ["import", source, "--list"], cwd=work, capture_output=True,
                       stdin=subprocess.DEVNULL)
    lines = r.stdout.decode(errors="replace").replace("\r\n", "\n").splitlines()
    checks.equal(f"{source}: --list status and standard error", (r.returncode, r.stderr), (0, b""))
    return [e.rsplit(", in ", 1)[0] for e in lines], [e.rsplit(", in ", 1)[-1] for e in lines]


def check_import(label, work, source, want, args=(), quiet_err=True):
    status, _, err = fx.import_run(work, source, *args)
    if status != 0 or (quiet_err and err):
        checks.equal(f"{label}: status and standard error", (status, err), (0, ""))
        return None
    ex.check_samples(checks, label, os.path.join(work, "out.vxl"), want)
    with open(os.path.join(work, "out.vxl"), "rb") as f:
        return f.read()


V = rng.integers(0, 3500, size=(5, 6, 8)).astype(np.uint16)
W = (3500 - rng.integers(0, 3500, size=(4, 6, 8))).astype(np.uint16)
want_v = ex.expected(V, np.eye(3), (1, 1, 2), *CT, intercept=-1024)
want_w = ex.expected(W, np.eye(3), (1, 1, 1), *CT, intercept=-1024)

with vxtest.workdir() as root:
    def case(name):
        work = os.path.join(root, name)
        os.makedirs(work)
        return work

    # A tree as a CD holds it: DICOMDIR, PT/ST/SE folders, two series in
    # two folders; a third series 16 folders down is found, a fourth 17
    # down is not searched; a link to a folder is not followed (its series
    # would be found twice). The list names each series' folder.
    work = case("tree")
    files = FileSet()
    head, bone = fx.new_series(2, "head"), fx.new_series(3, "bone")
    for k in range(5):
        files.add(fx.slice_dataset(V[k], (0, 0, 2.0 * k), head, number=k + 1))
    for k in range(4):
        files.add(fx.slice_dataset(W[k], (0, 0, 1.0 * k), bone, number=k + 1))
    files.write(os.path.join(work, "cd"))
    deep16 = os.path.join(*[f"d{n}" for n in range(1, 17)])
    deep17 = os.path.join(deep16, "d17")
    os.makedirs(os.path.join(work, "cd", deep17))
    fx.stack(os.path.join(work, "cd", deep16), V[:3], [2.0 * k for k in range(3)], series=fx.new_series(4, "deep"))
    fx.stack(os.path.join(work, "cd", deep17), V[:2], [2.0 * k for k in range(2)], series=fx.new_series(5, "deeper"))
    os.symlink("PT000000", os.path.join(work, "cd", "again"))
    entries, where = listed(work, "cd")
    checks.equal("tree: each series' folder below SOURCE", where,
                 ["PT000000/ST000000/SE000000", "PT000000/ST000000/SE000001", deep16.replace(os.sep, "/")])
    checks.equal("tree: each series' place and Series Number", [e.split(", ")[0] for e in entries],
                 ["1: Series Number 2", "2: Series Number 3", "3: Series Number 4"])
    check_import("tree --series 1", work, "cd", want_v, ("--series", "1"), quiet_err=False)
    _, _, err = fx.import_run(work, "cd", "--series", "1")
    checks.equal("tree: one note line on standard error", len(err.splitlines()), 1)
    checks.equal("tree: the note names the link and the folder too deep",
                 "note:" in err and "'again' (a link to a folder, not followed)" in err and
                 f"'{deep17.replace(os.sep, '/')}' (a folder deeper than 16 levels" in err, True)
    check_import("tree --series 2", work, "cd", want_w, ("--series", "2"), quiet_err=False)
    check_import("tree --series 3", work, "cd", ex.expected(V[:3], np.eye(3), (1, 1, 2), *CT, intercept=-1024),
                 ("--series", "3"), quiet_err=False)

    # One volume three ways: single files, one enhanced file, and one whose
    # frames are stored shuffled; sagittal, so the axes are permuted, and
    # the stack runs toward the patient's right, so the slices are read
    # from the last. The three give the same bytes.
    work = case("three-ways")
    S = rng.integers(0, 3500, size=(6, 5, 7)).astype(np.uint16)
    positions = [(-1.5 * k, 0, 0) for k in range(6)]
    fx.stack(os.path.join(work, "single"), S, positions, orientation=SAGITTAL, spacing=(1, 1.5),
             series=fx.new_series(1, "sagittal"))
    frames = [dict(pixels=S[k], position=positions[k], orientation=SAGITTAL) for k in range(6)]
    os.makedirs(os.path.join(work, "enhanced"))
    os.makedirs(os.path.join(work, "shuffled"))
    fx.enhanced(os.path.join(work, "enhanced", "all.dcm"), frames, fx.new_series(1, "sagittal"), spacing=(1, 1.5),
                thickness=1.5)
    fx.enhanced(os.path.join(work, "shuffled", "all.dcm"), frames, fx.new_series(1, "sagittal"), spacing=(1, 1.5),
                thickness=1.5, order=[4, 0, 5, 2, 1, 3])
    want_s = ex.expected(S, [(0, 1, 0), (0, 0, -1), (-1, 0, 0)], (1.5, 1, 1.5), *CT, intercept=-1024)
    got = [check_import(f"one volume as {name}", work, name, want_s) for name in ("single", "enhanced", "shuffled")]
    checks.equal("single files, enhanced, shuffled: the same bytes", got[0] is not None and got[0] == got[1] == got[2],
                 True)

    # An enhanced file with two stacks of two orientations: two entries.
    work = case("two-stacks")
    A = rng.integers(0, 3500, size=(4, 6, 8)).astype(np.uint16)
    B = rng.integers(0, 3500, size=(3, 6, 8)).astype(np.uint16)
    frames = [dict(pixels=A[k], position=(0, 0, 2.0 * k), orientation=fx.AXIAL, stack=1, in_stack=k + 1)
              for k in range(4)]
    frames += [dict(pixels=B[k], position=(-1.0 * k, 0, 0), orientation=SAGITTAL, stack=2, in_stack=k + 1)
               for k in range(3)]
    os.makedirs(os.path.join(work, "series"))
    fx.enhanced(os.path.join(work, "series", "stacks.dcm"), frames, fx.new_series(7, "two stacks"),
                order=[5, 0, 3, 6, 1, 2, 4])
    entries, where = listed(work, "series")
    checks.equal("two stacks: the list", entries,
                 ["1: Series Number 7, 4 slices of 8 x 6, CT, two stacks, stack 1",
                  "2: Series Number 7, 3 slices of 8 x 6, CT, two stacks, stack 2"])
    checks.equal("two stacks: in their one file", where, ["stacks.dcm", "stacks.dcm"])
    check_import("two stacks: stack 1", work, "series", ex.expected(A, np.eye(3), (1, 1, 2), *CT, intercept=-1024),
                 ("--series", "1"))
    check_import("two stacks: stack 2", work, "series",
                 ex.expected(B, [(0, 1, 0), (0, 0, -1), (-1, 0, 0)], (1, 1, 1), *CT, intercept=-1024),
                 ("--series", "2"))

    # Several volumes in one series: two echoes (MR, classic files), three
    # temporal positions (CT), and two echoes of an enhanced MR file told
    # apart by their Effective Echo Time.
    E = rng.integers(0, 2000, size=(2, 5, 6, 8)).astype(np.uint16)
    T = rng.integers(0, 3500, size=(3, 4, 6, 8)).astype(np.uint16)
    work = case("echoes")
    os.makedirs(os.path.join(work, "series"))
    echoes = fx.new_series(8, "echoes")
    for e in range(2):
        for k in range(5):
            fx.write_slice(os.path.join(work, "series", f"e{e}s{k}"), E[e, k], (0, 0, 2.0 * k), echoes, modality="MR",
                           intercept=0,
                           EchoNumbers=e + 1, EchoTime=12.5 * (e + 1), number=e * 5 + k + 1)
    entries, _ = listed(work, "series")
    checks.equal("two echoes: one entry each", entries,
                 ["1: Series Number 8, 5 slices of 8 x 6, MR, echoes, Echo Number 1",
                  "2: Series Number 8, 5 slices of 8 x 6, MR, echoes, Echo Number 2"])
    for e in range(2):
        check_import(f"echo {e + 1}", work, "series", ex.expected(E[e], np.eye(3), (1, 1, 2), 0, 2000),
                     ("--series", str(e + 1), "--window", "0:2000"))
    work = case("temporal")
    os.makedirs(os.path.join(work, "series"))
    dynamic = fx.new_series(9, "dynamic")
    for t in range(3):
        for k in range(4):
            fx.write_slice(os.path.join(work, "series", f"t{t}s{k}"), T[t, k], (0, 0, 3.0 * k), dynamic,
                           TemporalPositionIdentifier=t + 1, number=t * 4 + k + 1)
    entries, _ = listed(work, "series")
    checks.equal("three temporal positions: one entry each", [e.split(", ")[-1] for e in entries],
                 [f"Temporal Position Identifier {t + 1}" for t in range(3)])
    for t in range(3):
        check_import(f"temporal position {t + 1}", work, "series",
                     ex.expected(T[t], np.eye(3), (1, 1, 3), *CT, intercept=-1024, edge=1), ("--series", str(t + 1)))
    work = case("enhanced-echoes")
    os.makedirs(os.path.join(work, "series"))
    frames = [dict(pixels=E[e, k], position=(0, 0, 2.0 * k), echo_time=12.5 * (e + 1)) for e in range(2)
              for k in range(5)]
    fx.enhanced(os.path.join(work, "series", "mr.dcm"), frames, fx.new_series(10, "multi-echo"), modality="MR",
                intercept=0, thickness=2, order=list(range(9, -1, -1)))
    entries, _ = listed(work, "series")
    checks.equal("enhanced echoes: one entry each", [e.split(", ")[-1] for e in entries],
                 ["Echo Time 12.5", "Echo Time 25"])
    check_import("enhanced echo 2", work, "series", ex.expected(E[1], np.eye(3), (1, 1, 2), 0, 2000),
                 ("--series", "2", "--window", "0:2000"))

    # Positions repeated with nothing to tell the volumes apart: refused in
    # one line naming both slices (or both frames of one file).
    work = case("repeated")
    os.makedirs(os.path.join(work, "series"))
    same = fx.new_series(12, "repeated")
    for name, k in (("a", 0), ("b", 1), ("c", 1)):
        fx.write_slice(os.path.join(work, "series", name), V[k], (0, 0, 2.0 * k), same)
    status, _, err = fx.import_run(work, "series")
    checks.equal(f"repeated positions: refused in one line ({err!r})",
                 (status, len(err.splitlines())), (2, 1))
    checks.equal("repeated positions: both slices named",
                 "series/c': lies at the same position as 'series/b', and no attribute tells" in err, True)
    os.makedirs(os.path.join(work, "enhanced"))
    fx.enhanced(os.path.join(work, "enhanced", "two.dcm"), fx.axial_frames(V[:2], [0.0, 0.0]), same)
    status, _, err = fx.import_run(work, "enhanced")
    checks.equal(f"repeated frame positions: refused in one line naming both frames ({err!r})",
                 status == 2 and len(err.splitlines()) == 1 and "frame 2 lies at the same position as its frame 1" in err,
                 True)

    # Each frame of an enhanced file rescaled by its own group.
    work = case("own-rescale")
    os.makedirs(os.path.join(work, "series"))
    rescale = [(-1000 + 3 * k, 1 + 0.5 * k) for k in range(5)]
    fx.enhanced(os.path.join(work, "series", "own.dcm"), fx.axial_frames(V, [2.0 * k for k in range(5)]),
                fx.new_series(11, "own rescale"), thickness=2, per_frame_rescale=rescale)
    values = np.stack([V[k] * rescale[k][1] + rescale[k][0] for k in range(5)])
    check_import("each frame's own rescale", work, "series",
                 ex.expected(values, np.eye(3), (1, 1, 2), -1000, 7000, integer=False), ("--window", "-1000:7000"))

    # Any thread count gives the same bytes: uncompressed slices, slices
    # GDCM decodes (RLE), and an enhanced file; read up and read down.
    work = case("threads")
    D = rng.integers(0, 3500, size=(37, 9, 11)).astype(np.uint16)
    fx.stack(os.path.join(work, "plain"), D, [1.5 * k for k in range(37)], series=fx.new_series(1, "plain"))
    fx.stack(os.path.join(work, "rle"), D, [1.5 * k for k in range(37)], series=fx.new_series(1, "rle"),
             syntax=RLELossless)
    os.makedirs(os.path.join(work, "enhanced"))
    fx.enhanced(os.path.join(work, "enhanced", "all.dcm"), fx.axial_frames(D, [1.5 * k for k in range(37)]),
                fx.new_series(1, "enhanced"), thickness=1.5, order=list(rng.permutation(37)))
    fx.stack(os.path.join(work, "down"), D, [(-1.5 * k, 0, 0) for k in range(37)], orientation=SAGITTAL,
             series=fx.new_series(1, "down"))
    want_up = ex.expected(D, np.eye(3), (1, 1, 1.5), *CT, intercept=-1024)
    want_down = ex.expected(D, [(0, 1, 0), (0, 0, -1), (-1, 0, 0)], (1, 1, 1.5), *CT, intercept=-1024)
    for source, want in (("plain", want_up), ("rle", want_up), ("enhanced", want_up), ("down", want_down)):
        outputs = [check_import(f"{source}, --threads {t}", work, source, want, ("--threads", str(t)))
                   for t in (1, 2, 3, 8, 64)]
        checks.equal(f"{source}: the same bytes for 1, 2, 3, 8 and 64 threads",
                     outputs[0] is not None and all(o == outputs[0] for o in outputs), True)

checks.done("DICOM trees, enhanced images, series of several volumes and every thread count imported as numpy says")
