"""vxl import over whole archives, written by pydicom (and nibabel's own
files): a file reached twice (a link beside its target, a hard link, a copy
with the same SOP Instance UID) counted once, gzipped DICOM files read as
SOURCE and inside a folder, `--list`, and `--all` writing every series of a
tree under names made from its attributes. Each case's samples are computed
with numpy from what the writer was given."""
import gzip
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import vxtest

np = vxtest.need("numpy (python3-numpy)", lambda: __import__("numpy"))
pydicom = vxtest.need("pydicom (python3-pydicom)", lambda: __import__("pydicom"))
from pydicom.uid import RLELossless  # noqa: E402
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



def vxl(work, *args):
    """`vxl import ARGS...` in `work`: (status, standard output lines, standard error lines)."""
    r = subprocess.run(vxtest.tool("vxl") + ["import", *args], cwd=work, capture_output=True,
                       stdin=subprocess.DEVNULL)
    text = [stream.decode(errors="replace").replace("\r\n", "\n").splitlines() for stream in (r.stdout, r.stderr)]
    return r.returncode, text[0], text[1]


W = (3500 - rng.integers(0, 3500, size=(3, 6, 8))).astype(np.uint16)
E = rng.integers(0, 2000, size=(2, 3, 6, 8)).astype(np.uint16)
want_w = ex.expected(W, np.eye(3), (1, 1, 1), *CT, intercept=-1024)

with vxtest.workdir() as work:
    # A tree of five entries and one that is never read: a tri-planar
    # localizer, two series under one name (its description holding a
    # slash), and two echoes of one series.
    tree = os.path.join(work, "cd")
    loc = fx.new_series(1, "loc")
    os.makedirs(os.path.join(tree, "loc"))
    os.makedirs(os.path.join(tree, "e"))
    for n, o in enumerate([(1, 0, 0, 0, 1, 0), (0, 1, 0, 0, 0, -1), (1, 0, 0, 0, 0, -1)]):
        fx.write_slice(os.path.join(tree, "loc", f"l{n}"), V[0], (0, 0, 0), loc, orientation=o)
    fx.stack(os.path.join(tree, "a"), V, [2.0 * k for k in range(4)], series=fx.new_series(2, "head"))
    # One Series Number: listed by their UIDs.
    for name, uid in (("b", fx.STUDY + ".3.1"), ("c", fx.STUDY + ".3.2")):
        fx.stack(os.path.join(tree, name), W, [1.0 * k for k in range(3)],
                 series={"uid": uid, "number": 3, "description": "bone/x"})
    echoes = fx.new_series(5, "t2 echoes")
    for e in range(2):
        for k in range(3):
            fx.write_slice(os.path.join(tree, "e", f"e{e}s{k}"), E[e, k], (0, 0, 2.0 * k), echoes, modality="MR",
                           intercept=0, EchoNumbers=e + 1, number=e * 3 + k + 1)

    status, out, err = vxl(work, "cd", "--list")
    never = ("-: Series Number 1, 1 slice of 8 x 6, CT, loc, in loc/l0: never read: 'cd/loc/l0': the only slice "
             "of its series left: 2 are set aside (the first: its orientation is 90 degrees from that of the "
             "series' other slices); nothing written")
    checks.equal("--list: status, lines, standard error", (status, out, err), (0, [
        never,
        "1: Series Number 2, 4 slices of 8 x 6, CT, head, in a",
        "2: Series Number 3, 3 slices of 8 x 6, CT, bone/x, in b",
        "3: Series Number 3, 3 slices of 8 x 6, CT, bone/x, in c",
        "4: Series Number 5, 3 slices of 8 x 6, MR, t2 echoes, Echo Number 1, in e",
        "5: Series Number 5, 3 slices of 8 x 6, MR, t2 echoes, Echo Number 2, in e"], []))
    checks.equal("--list wrote nothing", sorted(os.listdir(work)), ["cd"])
    status, _, err = vxl(work, "cd", "x.vxl")
    checks.equal("several series, none chosen: the one line points to --list", (status, err), (2, [
        "vxl: 'cd': holds 5 series: --list lists them, --series N takes one, --all takes them all"]))
    status, _, err = vxl(work, "cd/loc", "x.vxl")
    checks.equal("the localizer alone: refused as before", (status, err), (2, [never.split("never read: ")[1].join(
        ["vxl: ", ""])]))

    names = ["2_head.vxl", "3_bone_x.vxl", "3_bone_x-2.vxl", "5_t2_echoes.vxl", "5_t2_echoes-2.vxl"]
    status, out, err = vxl(work, "cd", "out/more", "--all")
    checks.equal("--all: status, standard error", (status, err), (0, ["vxl: note: never read: " + never[
        never.index("'cd/loc/l0': the only"):]]))
    checks.equal("--all: one report line a file, each naming it", sorted(line.split(":")[0] for line in out),
                 sorted(os.path.join("out/more", n) for n in names))
    checks.equal("--all: the files", sorted(os.listdir(os.path.join(work, "out", "more"))), sorted(names))
    echo = [ex.expected(E[e], np.eye(3), (1, 1, 2), int(E[e].min()), int(E[e].max())) for e in range(2)]
    for name, want in (("2_head", want_v), ("3_bone_x", want_w), ("3_bone_x-2", want_w), ("5_t2_echoes", echo[0]),
                       ("5_t2_echoes-2", echo[1])):
        ex.check_samples(checks, f"--all: {name}", os.path.join(work, "out", "more", name + ".vxl"), want)

    # Existing files are not replaced without --force: each is refused in a
    # line, and the status says how many were written.
    os.remove(os.path.join(work, "out", "more", "3_bone_x.vxl"))
    status, out, err = vxl(work, "cd", "out/more", "--all", "--threads", "2")
    checks.equal("--all again: status 1, the one written", (status, [line.split(":")[0] for line in out]),
                 (1, [os.path.join("out/more", "3_bone_x.vxl")]))
    checks.equal("--all again: a line for each file not replaced", sorted(err[1:]), sorted(
        f"vxl: '{os.path.join('out/more', n)}': exists; not replaced (--force replaces it)" for n in names
        if n != "3_bone_x.vxl"))
    status, out, err = vxl(work, "cd", "out/more", "--all", "--force")
    checks.equal("--all --force: every one written", (status, len(out)), (0, 5))
    status, out, err = vxl(work, "cd", "out/more", "--all")
    checks.equal("--all: nothing written, status 2", (status, len(out), len(err)), (2, 0, 6))

    # --name: the place, patient, date and what tells the volumes apart;
    # nothing in a name reaches outside OUTDIR.
    status, out, _ = vxl(work, "cd", "named", "--all", "--name", "%p_%i_%t_%v")
    checks.equal("--name: the files", (status, sorted(os.listdir(os.path.join(work, "named")))), (0, sorted([
        "1_VXL0001_20240101.vxl", "2_VXL0001_20240101.vxl", "3_VXL0001_20240101.vxl",
        "4_VXL0001_20240101_Echo_Number_1.vxl", "5_VXL0001_20240101_Echo_Number_2.vxl"])))
    status, out, _ = vxl(work, "cd", "safe", "--all", "--name", "../%d/..")
    checks.equal("--name with separators and dots: inside OUTDIR", (status, sorted(os.listdir(os.path.join(
        work, "safe")))), (0, sorted(["head.vxl", "bone_x.vxl", "bone_x-2.vxl", "t2_echoes.vxl", "t2_echoes-2.vxl"])))
    checks.equal("--name: nothing beside OUTDIR", sorted(os.listdir(work)), ["cd", "named", "out", "safe"])
    for args, line in ((("--all",), "--all needs OUTDIR, the folder to write into"),
                       (("o", "--list"), "--list writes nothing: give no OUTPUT"),
                       (("o", "--all", "--series", "2"), "--all takes every entry: give no --series or --volume"),
                       (("o", "--name", "%n"), "--name names the files of --all: give --all too"),
                       (("o", "--all", "--name", "%x"), "name '%x': % is followed by one of n d p v i t %")):
        status, out, err = vxl(work, "cd", *args)
        checks.equal(f"usage: {' '.join(args)}", (status, err), (2, ["vxl import: " + line, "Try 'vxl help import'."]))

with vxtest.workdir() as work:
    # Series GDCM decodes are written one at a time, beside plain ones: the
    # same samples either way.
    for name, syntax in (("plain", fx.ExplicitVRLittleEndian), ("rle", RLELossless), ("rle2", RLELossless)):
        fx.stack(os.path.join(work, "t", name), V, [2.0 * k for k in range(4)], series=fx.new_series(1, name),
                 syntax=syntax)
    status, out, err = vxl(work, "t", "out", "--all")
    checks.equal("--all, compressed series among them: status, files", (status, err, len(out)), (0, [], 3))
    for name in ("1_plain", "1_rle", "1_rle2"):
        ex.check_samples(checks, f"--all: {name}", os.path.join(work, "out", name + ".vxl"), want_v)

NIBABEL = "/usr/lib/python3/dist-packages/nibabel/nicom/tests/data"


def dcm2niix(work, source):
    """dcm2niix's one NIfTI of `source` (None when it writes other than one)."""
    out = os.path.join(work, "nifti-" + os.path.basename(source))
    os.makedirs(out)
    r = subprocess.run(["dcm2niix", "-z", "n", "-f", "%s", "-o", out, source], cwd=work, capture_output=True)
    found = sorted(f for f in os.listdir(out) if f.endswith(".nii"))
    checks.equal(f"{source}: dcm2niix status and its one NIfTI", (r.returncode, len(found)), (0, 1))
    return os.path.join(out, found[0]) if len(found) == 1 else None


def same_volume(label, work, a, b, window):
    """`a` and `b` imported with one window give the same axes and samples,
    byte for byte, the same edge and window, and origins within a NIfTI
    file's float precision."""
    paths = [os.path.join(work, name) for name in ("from-a.vxl", "from-b.vxl")]
    for source, path in zip((a, b), paths):
        status, _, err = fx.import_run(work, source, "--window", window, output=os.path.basename(path))
        checks.equal(f"{label}: {source} imported", (status, err), (0, ""))
    ex.check_same_volume(checks, label, work, paths)


with vxtest.workdir() as work:
    vxtest.need("dcm2niix", lambda: subprocess.run(["dcm2niix", "-v"], capture_output=True))
    # A mosaic of three tiles in a 2 x 2 grid, the slice normal of its CSA
    # header against the orientation's: as dcm2niix unpacks it.
    T = rng.integers(0, 2000, size=(4, 6, 8)).astype(np.uint16)
    T[3] = 0
    os.makedirs(os.path.join(work, "m"))
    fx.mosaic(os.path.join(work, "m", "mosaic.dcm"), T[:3], 2, fx.new_series(4, "ep2d"), (-10, -20, 30), count=3,
              normal=(0, 0, -1), spacing=(2, 2), SliceThickness=3, SpacingBetweenSlices=3.5)
    nifti = dcm2niix(work, "m")
    if nifti:
        same_volume("a mosaic, against dcm2niix", work, "m", nifti, "0:2000")
        same_volume("a mosaic file as SOURCE, against dcm2niix", work, "m/mosaic.dcm", nifti, "0:2000")
    status, out, _ = vxl(work, "m", "--list")
    checks.equal("a mosaic: its tiles are the slices", out, ["1: Series Number 4, 3 slices of 8 x 6, MR, ep2d, in mosaic.dcm"])
    # Without a CSA header the Acquisition Matrix gives the tiles: all four,
    # along the orientation's normal.
    fx.mosaic(os.path.join(work, "m", "mosaic.dcm"), T[:3], 2, fx.new_series(4, "ep2d"), (-10, -20, 30),
              spacing=(2, 2), SliceThickness=3.5)
    check_import("a mosaic without a CSA header", work, "m",
                 ex.expected(T, np.eye(3), (2, 2, 3.5), int(T.min()), int(T.max())))

    # nibabel's two DTI mosaics of 48 tiles of 36 x 36 in 256 x 256: the
    # geometry as dcm2niix's NIfTI of each gives it, the samples each tile's.
    for name in ("0.dcm", "1.dcm"):
        os.makedirs(os.path.join(work, "alone-" + name))
        shutil.copyfile(os.path.join(NIBABEL, name), os.path.join(work, "alone-" + name, name))
        nifti = dcm2niix(work, "alone-" + name)
        status, out, err = vxl(work, os.path.join(NIBABEL, name), "%s.vxl" % name, "--window", "0:4096")
        checks.equal(f"nibabel's {name}: imported", (status, err), (0, []))
        if nifti:
            status, theirs, err = vxl(work, nifti, "theirs.vxl", "--window", "0:4096", "--force")
            checks.equal(f"nibabel's {name}: size and edge as dcm2niix's", out[0].split(": ", 1)[1:],
                         theirs[0].split(": ", 1)[1:])
        pixels = pydicom.dcmread(os.path.join(NIBABEL, name)).pixel_array
        tiles = np.array([pixels[(t // 7) * 36:(t // 7 + 1) * 36, (t % 7) * 36:(t % 7 + 1) * 36] for t in range(48)])
        # Its orientation lies 0.3 degrees from the axes; its CSA normal
        # runs with the orientation's, toward the head.
        ex.check_samples(checks, f"nibabel's {name}", os.path.join(work, name + ".vxl"),
                         ex.expected(tiles, np.eye(3), (1.796875, 1.796875, 3), 0, 4096))

    # Mosaics that cannot be unpacked are refused, never read as one slice.
    for label, kw, why in (
            ("more tiles than the matrix holds", dict(count=300),
             "a mosaic of 300 tiles, which do not fit its 16 x 12 in a grid of 18 x 18"),
            ("no tile count", dict(AcquisitionMatrix=None),
             "a mosaic whose tile count is given neither by its CSA header nor by an Acquisition Matrix"),
            ("compressed", dict(count=3, syntax=RLELossless),
             "a mosaic whose pixel data are compressed, which is not unpacked")):
        fx.mosaic(os.path.join(work, "m", "mosaic.dcm"), T[:3], 2, fx.new_series(4, "ep2d"), (-10, -20, 30),
                  spacing=(2, 2), SliceThickness=3.5, **kw)
        status, _, err = fx.import_run(work, "m")
        checks.equal(f"a mosaic, {label}: refused in one line", (status, err), (2, f"vxl: 'm/mosaic.dcm': {why}\n"))

checks.done("files reached twice count once; gzipped DICOM is read; --list lists a tree, --all writes it; "
            "mosaics unpacked as dcm2niix unpacks them")
