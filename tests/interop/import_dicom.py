"""vxl import of DICOM series written by pydicom (and pydicom's own
compressed test files): the slices found and sorted by position whatever the
file names, uneven spacing honoured, several series told apart, localizers
set aside and tilted series resliced, signed pixels, rescale, stored bits
and the compressed transfer syntaxes. Each case's samples are computed with
numpy from what the writer was given. Then the identity: a CT series of the
phantom's slices gives byte for byte the samples vxlconv writes."""
import os
import random
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import vxtest

np = vxtest.need("numpy (python3-numpy)", lambda: __import__("numpy"))
pydicom = vxtest.need("pydicom (python3-pydicom)", lambda: __import__("pydicom"))
from pydicom.uid import DeflatedExplicitVRLittleEndian, RLELossless  # noqa: E402
import import_expect as ex  # noqa: E402
import dicom_fixtures as fx  # noqa: E402
from dicom_fixtures import import_run, new_series, stack, write_slice  # noqa: E402

checks = vxtest.Checks()
rng = np.random.default_rng(7)


def check_output(label, work, want, stderr_has=None, args=()):
    status, _, err = import_run(work, "series", *args)
    if status != 0:
        checks.equal(f"{label}: status", (status, err), (0, ""))
        return
    ex.check_samples(checks, label, os.path.join(work, "out.vxl"), want)
    if stderr_has:
        checks.equal(f"{label}: standard error names '{stderr_has}'", stderr_has in err, True)


def check_refused(label, work, words, lines=1, args=()):
    status, _, err = import_run(work, "series", *args)
    checks.equal(f"{label}: status", status, 2)
    checks.equal(f"{label}: lines of standard error", len(err.splitlines()), lines)
    checks.equal(f"{label}: standard error says '{words}' ({err.strip()!r})", words in err, True)
    checks.equal(f"{label}: no output left", os.path.exists(os.path.join(work, "out.vxl")), False)


fx.windows_reads_no_dicom(checks)

# A small volume [k][j][i] of 5 slices of 6 rows of 8 columns, stored values
# as a CT scanner stores them (0 = -1024 HU).
V = rng.integers(0, 3500, size=(5, 6, 8)).astype(np.uint16)
CT = (-1024, 3072)

cases = []
with vxtest.workdir() as root:
    def case(name):
        work = os.path.join(root, name)
        os.makedirs(os.path.join(work, "series"))
        return work, os.path.join(work, "series")

    # Positions ascending with k (the first file name is the top slice's,
    # the last the bottom's): sorted by position, not by name or number.
    work, folder = case("shuffled")
    stack(folder, V, [2.0 * k for k in range(5)], names=[f"z{9 - k}" for k in range(5)])
    want = ex.expected(V, np.eye(3), (1, 1, 2), *CT, intercept=-1024)
    check_output("shuffled names, slice 1 at the bottom", work, want)

    # Sagittal slices: rows run toward the feet, columns toward the back,
    # the normal toward the right.
    work, folder = case("sagittal")
    sag = (0, 1, 0, 0, 0, -1)
    stack(folder, V, [(-3.0 * k, 0, 0) for k in range(5)], orientation=sag, spacing=(1, 1))
    # k runs along -x (positions), so along the normal (-1, 0, 0): ascending.
    want = ex.expected(V, [(0, 1, 0), (0, 0, -1), (-1, 0, 0)], (1, 1, 3), *CT, intercept=-1024)
    check_output("sagittal slices permuted onto the axes", work, want)

    # A gap: slice positions 0 2 4 8 10, resampled at their true places.
    work, folder = case("gap")
    positions = [0, 2, 4, 8, 10]
    stack(folder, V, positions)
    on, _ = ex.to_convention(V.astype(float) - 1024, np.eye(3))
    want = ex.levels(ex.cube(on, (1, 1, 2), slice_positions=positions[::-1]), *CT)
    check_output("a gap in the positions", work, want, stderr_has="gap")

    # Signed MR pixels with a slope: the window is the values' range.
    work, folder = case("signed")
    S = (V.astype(np.int32) - 2000).astype(np.int16)
    stack(folder, S, [1.0 * k for k in range(5)], modality="MR", signed=True, slope=2, intercept=-100)
    values = S.astype(float) * 2 - 100
    want = ex.expected(S, np.eye(3), (1, 1, 1), values.min(), values.max(), slope=2, intercept=-100)
    check_output("signed MR pixels, slope 2, default window", work, want)

    # 12 stored bits, signed, with other bits set above them.
    work, folder = case("bits")
    twelve = (V.astype(np.int32) - 2048).astype(np.int16)
    noisy = ((twelve.astype(np.int32) & 0x0FFF) | 0x5000).astype(np.uint16).view(np.int16)
    stack(folder, noisy, [1.0 * k for k in range(5)], signed=True, bits_stored=12, intercept=0)
    want = ex.expected(twelve, np.eye(3), (1, 1, 1), -2048, 2048)
    check_output("12 of 16 bits stored, signed", work, want, args=("--window", "-2048:2048"))

    # RLE Lossless, compressed by pydicom itself.
    work, folder = case("rle")
    stack(folder, V, [2.0 * k for k in range(5)], syntax=RLELossless)
    check_output("RLE Lossless written by pydicom", work,
                 ex.expected(V, np.eye(3), (1, 1, 2), *CT, intercept=-1024))

    # Deflated Explicit VR Little Endian, deflated by pydicom.
    work, folder = case("deflated")
    stack(folder, V, [2.0 * k for k in range(5)], syntax=DeflatedExplicitVRLittleEndian)
    with open(os.path.join(folder, os.listdir(folder)[0]), "rb") as f:
        checks.equal("deflated: pydicom deflated it", b"1.2.840.10008.1.2.1.99" in f.read(400), True)
    check_output("Deflated Explicit VR Little Endian written by pydicom", work,
                 ex.expected(V, np.eye(3), (1, 1, 2), *CT, intercept=-1024))
    # A deflated enhanced file, its frames stored out of order: each read
    # on from the place where its pixel data begin, on one thread and three.
    work, folder = case("deflated-enhanced")
    path = os.path.join(folder, "e")
    ds = fx.enhanced(path, fx.axial_frames(V, [2.0 * k for k in range(5)]), new_series(1, "deflated"),
                     order=[3, 1, 4, 0, 2])
    ds.file_meta.TransferSyntaxUID = DeflatedExplicitVRLittleEndian
    ds.save_as(path, write_like_original=False)
    for threads in ("1", "3"):
        check_output(f"a deflated enhanced file, {threads} threads", work,
                     ex.expected(V, np.eye(3), (1, 1, 2), *CT, intercept=-1024), args=("--threads", threads))

    # Slices made side by side on the threads and written to their places:
    # after a comment of odd length, where every sample lies at an odd
    # offset, and where the file size limit stops the samples part way,
    # which leaves the file that was there as it was.
    work, folder = case("odd-comment")
    stack(folder, V, [2.0 * k for k in range(5)])
    with open(os.path.join(work, "note.html"), "wb") as f:
        f.write(b"<p>odd</p>\r\n\x00")
    want = ex.expected(V, np.eye(3), (1, 1, 2), *CT, intercept=-1024)
    for threads in ("1", "4"):
        label = f"a comment of odd length, {threads} threads"
        check_output(label, work, want, args=("--comment", "note.html", "--threads", threads))
        _, comment, _ = ex.read_vxl(os.path.join(work, "out.vxl"))
        checks.equal(f"{label}: the comment after the block", comment.endswith(b"\n<p>odd</p>\r\n\x00"), True)
    if os.name == "posix" and not os.environ.get("VXL_RUNNER"):
        import resource
        import signal

        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (400, 400))  # the header and a few slices

        for threads in ("1", "4"):
            with open(os.path.join(work, "out.vxl"), "wb") as f:
                f.write(b"precious")
            r = subprocess.run(vxtest.tool("vxl") + ["import", "series", "out.vxl", "--force", "--threads", threads],
                               cwd=work, capture_output=True, stdin=subprocess.DEVNULL, preexec_fn=limited)
            label = f"the file size limit, {threads} threads"
            checks.equal(f"{label}: status and standard error", (r.returncode, r.stderr),
                         (2, b"vxl: 'out.vxl': cannot write: file too large\n"))
            with open(os.path.join(work, "out.vxl"), "rb") as f:
                checks.equal(f"{label}: the old file kept", f.read(), b"precious")
            checks.equal(f"{label}: nothing else left", sorted(os.listdir(work)), ["note.html", "out.vxl", "series"])

    # Two series and a localizer in one folder: listed, then chosen.
    work, folder = case("several")
    loc = new_series(1, "scout")
    write_slice(os.path.join(folder, "loc"), V[0, :, :6].T.copy(), (0, 0, 0), loc, orientation=(0, 1, 0, 0, 0, -1),
                ImageType=["ORIGINAL", "PRIMARY", "LOCALIZER"])
    a = stack(folder, V, [2.0 * k for k in range(5)], names=[f"a{k}" for k in range(5)],
              series=new_series(2, "head"))
    W = (3500 - V[:4]).astype(np.uint16)
    stack(folder, W, [1.0 * k for k in range(4)], names=[f"b{k}" for k in range(4)], series=new_series(3, "bone"))
    # The localizer's series is no volume: listed without a place. The
    # refusal points to --list, whose lines give each series' place (what
    # --series takes) and its own Series Number.
    check_refused("two series, none chosen", work, "--list")
    r = subprocess.run(vxtest.tool("vxl") + ["import", "series", "--list"], cwd=work, capture_output=True,
                       stdin=subprocess.DEVNULL)
    listed = [", ".join(entry.split(", ")[:2]) for entry in r.stdout.decode().splitlines()]
    checks.equal("the numbered list", listed,
                 ["-: Series Number 1, 1 slice of 6 x 6", "1: Series Number 2, 5 slices of 8 x 6",
                  "2: Series Number 3, 4 slices of 8 x 6"])
    checks.equal("the localizer's line says why it is never read", r.stdout.decode().splitlines()[0].endswith(
        ", scout, in loc: never read: 'series/loc': no slice of its series is left: 1 is set aside "
        "(the first: a localizer)"), True)
    check_output("--series 1", work, ex.expected(V, np.eye(3), (1, 1, 2), *CT, intercept=-1024), args=("--series", "1"))
    check_output("--series 2", work, ex.expected(W, np.eye(3), (1, 1, 1), *CT, intercept=-1024), args=("--series", "2"))
    # A localizer filed in the series itself is set aside.
    write_slice(os.path.join(folder, "a-scout"), V[0, :, :6].T.copy(), (0, 0, 0), a, orientation=(0, 1, 0, 0, 0, -1))
    check_output("a localizer inside the series", work, ex.expected(V, np.eye(3), (1, 1, 2), *CT, intercept=-1024),
                 args=("--series", "1"))

    # Positions off the normal (a tilted gantry) are resliced, each slice
    # where its position puts it (import_reslice checks the samples); a
    # Gantry/Detector Tilt whose positions run along the normal is read as
    # they say, and --no-reslice refuses the tilted one in one line.
    work, folder = case("tilt")
    stack(folder, V, [(0, 0.4 * k, 2.0 * k) for k in range(5)])
    status, _, err = import_run(work, "series")
    checks.equal("positions off the normal: resliced", (status, "11.3 degrees off their normal (gantry tilt)" in err),
                 (0, True))
    os.remove(os.path.join(work, "out.vxl"))
    check_refused("positions off the normal, --no-reslice", work, "gantry tilt", args=("--no-reslice",))
    work, folder = case("tilt-tag")
    stack(folder, V, [2.0 * k for k in range(5)], GantryDetectorTilt=15)
    check_output("a Gantry/Detector Tilt, positions along the normal", work,
                 ex.expected(V, np.eye(3), (1, 1, 2), *CT, intercept=-1024))

    # Refused, in one line each.
    work, folder = case("size")
    series = stack(folder, V, [2.0 * k for k in range(5)], names=[f"s{k}" for k in range(5)])
    write_slice(os.path.join(folder, "s2"), V[2, :5, :], (0, 0, 4), series)
    check_refused("a slice of another size", work, "s2': a slice of 8 x 5 in a series of 8 x 6")
    work, folder = case("empty")
    check_refused("an empty folder", work, "empty")
    # Cut files: the header ending inside an element, the pixel data short
    # of what the header declares; the import ends in one line naming the file.
    for name, keep in (("header cut", 300), ("pixel data cut", -20)):
        work, folder = case(name.replace(" ", "-"))
        stack(folder, V, [2.0 * k for k in range(5)], names=[f"c{k}" for k in range(5)])
        with open(os.path.join(folder, "c3"), "rb") as f:
            data = f.read()
        with open(os.path.join(folder, "c3"), "wb") as f:
            f.write(data[:keep])
        check_refused(f"a file with its {name}", work, "c3': ")

    # pydicom's own compressed files of one MR slice, against its
    # uncompressed copy decoded by pydicom.
    from pydicom.data import get_testdata_file
    reference = pydicom.dcmread(get_testdata_file("MR_small.dcm"))
    mr = reference.pixel_array[np.newaxis].astype(np.int16)
    o = [float(v) for v in reference.ImageOrientationPatient]
    normal = np.cross(o[:3], o[3:])
    ps = [float(v) for v in reference.PixelSpacing]
    mr_want = ex.expected(mr, [o[:3], o[3:], normal], (ps[1], ps[0], 1), 0, 2200)
    for name in ("MR_small_RLE.dcm", "MR_small_jpeg_ls_lossless.dcm", "MR_small_jp2klossless.dcm",
                 "MR_small_expb.dcm", "MR_small_implicit.dcm"):
        work, folder = case(name)
        path = get_testdata_file(name)
        if path is None:
            checks.equal(f"pydicom test file {name}", "missing", "present")
            continue
        with open(path, "rb") as src, open(os.path.join(folder, "slice"), "wb") as dst:
            dst.write(src.read())
        check_output(f"pydicom's {name}", work, mr_want, args=("--window", "0:2200"))

    # The identity: the phantom as a CT series (stored = phantom sample,
    # intercept -1024, slices 2 apart, slice 1 at the top), in shuffled
    # file names, gives vxlconv's samples with the default window.
    work = os.path.join(root, "identity")
    os.makedirs(os.path.join(work, "CThead"))
    vxtest.run("vxgenslices", "CThead", cwd=work)
    vxtest.run("vxlconv", "CThead", "conv.vxl", cwd=work)
    phantom = np.stack([np.fromfile(os.path.join(work, "CThead", f"CThead.{n}"), dtype=">u2").reshape(256, 256)
                        for n in range(1, 114)])
    series = new_series(1, "phantom")
    os.makedirs(os.path.join(work, "series"))
    for n in random.Random(3).sample(range(1, 114), 113):
        write_slice(os.path.join(work, "series", f"{(n * 37) % 113:03d}.dcm"), phantom[n - 1],
                    (-127.5, -127.5, 2.0 * (113 - n)), series, number=n)
    status, _, err = import_run(work, "series")
    checks.equal("identity: status", (status, err), (0, ""))
    if status == 0:
        _, _, got = ex.read_vxl(os.path.join(work, "out.vxl"))
        _, _, conv = ex.read_vxl(os.path.join(work, "conv.vxl"))
        checks.equal("identity: same shape as vxlconv's", got.shape, conv.shape)
        checks.equal("identity: same samples as vxlconv's", got.tobytes() == conv.tobytes(), True)

checks.done("every DICOM series imported as numpy says, and the phantom series as vxlconv converts it")
