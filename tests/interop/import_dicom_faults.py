"""What a DICOM folder can hold that must not cut a series short, change
its values or cost memory it does not hold, written by pydicom (and
nibabel's and pydicom's own test files): FIFOs, sockets and links to devices
among the slices; slices whose orientations differ by noise, and slices set
aside, each named; samples stored in the high bits; files without a Series
Instance UID, and colour images, said to be what they are; and headers that
claim far more pixels than the file holds."""
import os
import re
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import vxtest

np = vxtest.need("numpy (python3-numpy)", lambda: __import__("numpy"))
pydicom = vxtest.need("pydicom (python3-pydicom)", lambda: __import__("pydicom"))
import dicom_fixtures as fx  # noqa: E402
import import_expect as ex  # noqa: E402

checks = vxtest.Checks()
rng = np.random.default_rng(20)
CT = (-1024, 3072)

fx.windows_reads_no_dicom(checks)

# Peaks are measured only where vxl runs as itself (not under valgrind or wine).
MEASURED = not os.environ.get("VXL_RUNNER")


def run(work, source, *args):
    """The import, with a time limit (a reader may block on a FIFO): (status, standard error)."""
    p = subprocess.Popen(vxtest.tool("vxl") + ["import", source, "out.vxl", "--force", "--quiet", *args], cwd=work,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        _, err = p.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        return None, "timed out"
    return p.returncode, unrun(err.decode(errors="replace"))


def unrun(err):
    """Standard error without valgrind's own lines (for the GDCM processes a broken file stops)."""
    if "valgrind" not in os.environ.get("VXL_RUNNER", ""):
        return err
    return "".join(line for line in err.splitlines(True) if not re.match(r"==\d+== ", line))


def peak_of(work, source, *args):
    """The import in a process of its own, so that its peak is its own: (status, standard error, KiB)."""
    code = ("import os, resource, subprocess, sys\n"
            "r = subprocess.run(sys.argv[1:], capture_output=True, stdin=subprocess.DEVNULL)\n"
            "sys.stderr.write(r.stderr.decode(errors='replace'))\n"
            "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
            "sys.exit(r.returncode)\n")
    r = subprocess.run([sys.executable, "-c", code] + vxtest.tool("vxl") +
                       ["import", source, "out.vxl", "--force", "--quiet", *args], cwd=work, capture_output=True,
                       timeout=120)
    return r.returncode, unrun(r.stderr.decode(errors="replace")), int(r.stdout.decode().strip() or 0)


V = rng.integers(0, 3500, size=(6, 5, 7)).astype(np.uint16)
want_v = ex.expected(V, np.eye(3), (1, 1, 2), *CT, intercept=-1024)

with vxtest.workdir() as root:
    def case(name):
        work = os.path.join(root, name)
        os.makedirs(os.path.join(work, "series"))
        return work, os.path.join(work, "series")

    # What is no regular file, among six slices or listed before them: the
    # six are read, and one note names what was passed over.
    def fifo(path):
        os.mkfifo(path)

    def bound_socket(path):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(path)
        return s

    def link_to_fifo(path):
        os.mkfifo(path + "-target")
        os.symlink(os.path.basename(path) + "-target", path)

    sockets = []
    for label, name, make, kind in (("a link to /dev/zero", "zz", lambda p: os.symlink("/dev/zero", p), "a device"),
                                    ("a socket", "sock", lambda p: sockets.append(bound_socket(p)), "a socket"),
                                    ("a FIFO", "fifo", fifo, "a FIFO"),
                                    ("a link to a FIFO", "zlink", link_to_fifo, "a link to a FIFO"),
                                    ("a link to /dev/zero listed first", "000", lambda p: os.symlink("/dev/zero", p),
                                     "a device")):
        work, folder = case(name)
        fx.stack(folder, V, [2.0 * k for k in range(6)], names=[f"s{k}" for k in range(6)])
        make(os.path.join(folder, name))
        status, err = run(work, "series")
        checks.equal(f"{label}: status", (status, err if status != 0 else ""), (0, ""))
        if status == 0:
            ex.check_samples(checks, f"{label}: all six slices", os.path.join(work, "out.vxl"), want_v)
            lines = err.splitlines()
            checks.equal(f"{label}: one note line ({err!r})", len(lines) == 1 and "note:" in lines[0], True)
            checks.equal(f"{label}: the note names it", f"'{name}' (" in err and kind in err, True)
    for s in sockets:
        s.close()

    # Orientation noise within the 3 degrees: one series of eight slices.
    # The noise is balanced, so that the stack's mean orientation is exact.
    work, folder = case("noise")
    N = rng.integers(0, 3500, size=(8, 4, 5)).astype(np.uint16)
    signs = [1, -1, -1, 1, -1, 1, 1, -1]
    series = fx.new_series(1, "noisy")
    for k in range(8):
        d = 2e-3 * signs[k]
        fx.write_slice(os.path.join(folder, f"n{k}"), N[k], (0, 0, 2.0 * k), series,
                       orientation=(1, d, -d, -d, 1, d), number=k + 1)
    status, err = run(work, "series")
    checks.equal("cosine noise of 2e-3: status", (status, err), (0, ""))
    if status == 0:
        ex.check_samples(checks, "cosine noise of 2e-3: all eight slices", os.path.join(work, "out.vxl"),
                         ex.expected(N, np.eye(3), (1, 1, 2), *CT, intercept=-1024))
    # A slice of another orientation, and one without a position, in the
    # series: set aside, each named in a line of its own.
    fx.write_slice(os.path.join(folder, "turned"), N[0][:4, :4], (0, 0, 0), series, orientation=(0, 1, 0, 0, 0, -1))
    fx.write_slice(os.path.join(folder, "nowhere"), N[0], None, series)
    status, err = run(work, "series")
    checks.equal("two slices set aside: status", status, 0)
    lines = err.splitlines()
    checks.equal("two slices set aside: a line each", len(lines), 2)
    checks.equal("two slices set aside: named, with why",
                 sorted(line.split("': ")[0].rsplit("/", 1)[-1] for line in lines) == ["nowhere", "turned"] and
                 any("no Image Position" in line for line in lines) and
                 any("degrees from that of the series' other slices" in line for line in lines),
                 True)
    # Rows and columns along one line span no plane, so the slices have no
    # normal to be stacked along: refused in one line, nothing written.
    work, folder = case("one_line")
    series = fx.new_series(1, "one line")
    for k in range(3):
        fx.write_slice(os.path.join(folder, f"l{k}"), N[k], (0, 0, 2.0 * k), series,
                       orientation=(1, 0, 0, 1, 0, 0), number=k + 1)
    status, err = run(work, "series")
    checks.equal("rows along columns: status and one line", (status, len(err.splitlines())), (2, 1))
    checks.equal(f"rows along columns: says why ({err!r})", "lays rows and columns along one line" in err, True)
    checks.equal("rows along columns: nothing written", os.path.exists(os.path.join(work, "out.vxl")), False)
    # Eight slices each turned 5 degrees from the one before: no stack of
    # two, and a volume of one slice of the eight is refused.
    work, folder = case("turning")
    series = fx.new_series(1, "turning")
    for k in range(8):
        a = np.radians(5 * k)
        fx.write_slice(os.path.join(folder, f"t{k}"), N[k], (0, 0, 2.0 * k), series,
                       orientation=(np.cos(a), np.sin(a), 0, -np.sin(a), np.cos(a), 0), number=k + 1)
    status, err = run(work, "series")
    checks.equal("orientations 5 degrees apart: status", status, 2)
    checks.equal(f"orientations 5 degrees apart: one line ({err!r})", len(err.splitlines()), 1)
    checks.equal("orientations 5 degrees apart: says why", "set aside" in err and "nothing written" in err, True)
    checks.equal("orientations 5 degrees apart: nothing written", os.path.exists(os.path.join(work, "out.vxl")),
                 False)

    # 12 bits stored in the high bits of each 16 (High Bit 15), other bits
    # below them: shifted down, unsigned and signed.
    for signed in (False, True):
        work, folder = case(f"high-bits-{signed}")
        low = -2048 if signed else 0
        values = (rng.integers(0, 4096, size=(5, 4, 6)) + low).astype(np.int32)
        below = rng.integers(0, 16, size=values.shape)
        words = ((values & 0x0FFF) << 4 | below).astype(np.uint16)
        series = fx.new_series(1, "high bits")
        for k in range(5):
            stored = words[k].view(np.int16) if signed else words[k]
            fx.write_slice(os.path.join(folder, f"h{k}"), values[k], (0, 0, 1.0 * k), series, signed=signed,
                           bits_stored=12, high_bit=15, intercept=0, stored=stored)
        status, err = run(work, "series", "--window", f"{low}:{low + 4096}")
        checks.equal(f"high bits, signed {signed}: status", (status, err), (0, ""))
        if status == 0:
            ex.check_samples(checks, f"high bits, signed {signed}", os.path.join(work, "out.vxl"),
                             ex.expected(values, np.eye(3), (1, 1, 1), low, low + 4096))

    # Files without Series Instance UID but with positions: a series of
    # their own. nibabel's such file is oblique, and resliced
    # (import_reslice checks its samples).
    work, folder = case("no-uid")
    for k in range(3):
        fx.slice_dataset(V[k], (0, 0, 2.0 * k), {"description": "no uid"}).save_as(
            os.path.join(folder, f"u{k}"), write_like_original=False)
    status, err = run(work, "series")
    checks.equal("no Series Instance UID, positions: status", (status, err), (0, ""))
    if status == 0:
        ex.check_samples(checks, "no Series Instance UID, positions", os.path.join(work, "out.vxl"),
                         ex.expected(V[:3], np.eye(3), (1, 1, 2), *CT, intercept=-1024))
    nibabel = vxtest.need("nibabel (python3-nibabel)", lambda: __import__("nibabel"))
    decimal = os.path.join(os.path.dirname(nibabel.__file__), "nicom", "tests", "data", "decimal_rescale.dcm")
    work, folder = case("decimal-rescale")
    with open(decimal, "rb") as f, open(os.path.join(folder, "decimal_rescale.dcm"), "wb") as g:
        g.write(f.read())
    status, err = run(work, "series")
    checks.equal(f"nibabel's decimal_rescale.dcm: read as a series, resliced ({err!r})",
                 status == 0 and "resliced" in err and len(err.splitlines()) == 1, True)
    work, folder = case("no-uid-nowhere")
    ds = fx.slice_dataset(V[0], None, {"description": "lost"}, orientation=None)
    ds.save_as(os.path.join(folder, "lost.dcm"), write_like_original=False)
    status, err = run(work, "series")
    checks.equal("no Series Instance UID, no position: status", status, 2)
    checks.equal(f"no Series Instance UID, no position: says so ({err!r})",
                 len(err.splitlines()) == 1 and "lost.dcm': has no Series Instance UID" in err, True)

    # A PALETTE COLOR series: a colour image, in one line.
    work, folder = case("palette")
    series = fx.new_series(1, "palette")
    for k in range(3):
        ds = fx.slice_dataset(V[k].astype(np.uint8) % 200, (0, 0, 1.0 * k), series, intercept=0)
        ds.PhotometricInterpretation = "PALETTE COLOR"
        ds.BitsAllocated, ds.BitsStored, ds.HighBit = 8, 8, 7
        for colour in ("Red", "Green", "Blue"):
            setattr(ds, f"{colour}PaletteColorLookupTableDescriptor", [256, 0, 16])
            setattr(ds, f"{colour}PaletteColorLookupTableData", np.arange(256, dtype="<u2").tobytes())
        ds.PixelData = (V[k] % 200).astype(np.uint8).tobytes()
        ds.save_as(os.path.join(folder, f"p{k}"), write_like_original=False)
    status, err = run(work, "series")
    checks.equal("PALETTE COLOR: status", status, 2)
    checks.equal(f"PALETTE COLOR: a colour image, in one line ({err!r})",
                 len(err.splitlines()) == 1 and "is a colour image (PALETTE COLOR)" in err, True)

    # Headers that claim more than the file holds: 8192 x 8192 with 640
    # bytes of pixel data; pydicom's 4464-byte SC_rgb_jpeg.dcm. Refused in
    # one line, without the memory of the claim.
    work, folder = case("claim")
    ds = fx.slice_dataset(np.zeros((16, 20), np.uint16), (0, 0, 0), fx.new_series(1, "claim"))
    ds.Rows, ds.Columns = 8192, 8192
    ds.save_as(os.path.join(folder, "big.dcm"), write_like_original=False)
    checks.equal("the claim's file is small", os.path.getsize(os.path.join(folder, "big.dcm")) < 2048, True)
    status, err, peak = peak_of(work, "series")
    checks.equal("8192 x 8192 claimed: status", status, 2)
    checks.equal(f"8192 x 8192 claimed: cut short, one line ({err!r})",
                 len(err.splitlines()) == 1 and "big.dcm': its pixel data is cut short" in err, True)
    if MEASURED:
        checks.equal(f"8192 x 8192 claimed: peak under 64 MiB ({peak} KiB)", peak < 65536, True)
    from pydicom.data import get_testdata_file
    work, folder = case("jpeg")
    with open(get_testdata_file("SC_rgb_jpeg.dcm"), "rb") as f, open(os.path.join(folder, "rgb.dcm"), "wb") as g:
        g.write(f.read())
    status, err, peak = peak_of(work, "series")
    checks.equal("SC_rgb_jpeg: status", status, 2)
    checks.equal(f"SC_rgb_jpeg: a colour image, one line ({err!r})",
                 len(err.splitlines()) == 1 and "is a colour image" in err, True)
    if MEASURED:
        checks.equal(f"SC_rgb_jpeg: peak under 64 MiB ({peak} KiB)", peak < 65536, True)

    # A slice cut at any point, or with any of its header bytes changed:
    # status 0 or 2, the second with one line naming the file, or the list
    # when the change made the slice a series of its own (the sanitizer
    # build and valgrind see the reader's every step on it).
    work, folder = case("cut-and-changed")
    fx.stack(folder, V[:3], [2.0 * k for k in range(3)], names=["a", "b", "c"])
    with open(os.path.join(folder, "b"), "rb") as f:
        whole = f.read()
    header = len(whole) - V[0].size * 2
    # Every few bytes; under valgrind, where a run takes a second, fewer.
    cut_step, change_step = (9, 7) if MEASURED else (45, 35)
    variants = [("cut at byte %d" % n, whole[:n]) for n in range(0, header + 8, cut_step)]
    for n in range(128, header, change_step):
        for value in (0x00, 0xff):
            variants.append((f"byte {n} set to {value:#x}", whole[:n] + bytes([value]) + whole[n + 1:]))
    sound = True
    for label, data in variants:
        with open(os.path.join(folder, "b"), "wb") as f:
            f.write(data)
        status, err = run(work, "series", "--threads", "2")
        lines = [line for line in err.splitlines() if "note:" not in line and "warning:" not in line]
        listed = status == 2 and len(lines) == 1 and "series: --list lists them" in lines[0]
        fine = status == 0 or listed or (status == 2 and len(lines) == 1 and "series/" in lines[0])
        if not fine and sound:
            checks.equal(f"slice {label}: status 0, or 2 and one line naming a file", (status, err), "0 or 2")
            sound = False
    checks.equal(f"{len(variants)} cut or changed slices, each read or refused in one line", sound, True)

    # A compressed slice whose RLE header claims 327682 segments, which
    # stopped GDCM at one of its checks: refused from its header before GDCM
    # sees it, the slice named in one line, on one thread and on several.
    from pydicom.uid import RLELossless
    work, folder = case("rle-segments")
    fx.stack(folder, V, [2.0 * k for k in range(6)], names=[f"r{k}" for k in range(6)], syntax=RLELossless)
    with open(os.path.join(folder, "r3"), "rb") as f:
        data = bytearray(f.read())
    pixels = data.rfind(b"\xe0\x7f\x10\x00")
    table = int.from_bytes(data[pixels + 16:pixels + 20], "little")
    fragment = pixels + 12 + 8 + table + 8  # the first fragment's bytes: its RLE header
    checks.equal("the RLE header says 2 segments", int.from_bytes(data[fragment:fragment + 4], "little"), 2)
    data[fragment + 2] = 5
    with open(os.path.join(folder, "r3"), "wb") as f:
        f.write(data)
    for threads in ("1", "4"):
        status, err = run(work, "series", "--threads", threads)
        checks.equal(f"327682 RLE segments, {threads} threads: status", status, 2)
        checks.equal(f"327682 RLE segments, {threads} threads: one line naming the slice", err.endswith(
            "series/r3': its RLE frame has 327682 segments, where 16-bit grey samples take 2\n") and
            len(err.splitlines()) == 1, True)

    # The decoding process stopped, then killed from outside, while vxl
    # waits on it: vxl names the process and says the file is not to blame,
    # in one line, and leaves no process, output or temporary file behind.
    work, folder = case("decoder-killed")
    series = fx.new_series(1, "killed")
    one = fx.slice_dataset(rng.integers(0, 3500, size=(128, 128)).astype(np.uint16), (0, 0, 0), series)
    one.compress(RLELossless)
    for k in range(300):
        one.ImagePositionPatient = [0.0, 0.0, 1.0 * k]
        one.InstanceNumber = k + 1
        one.SOPInstanceUID = one.file_meta.MediaStorageSOPInstanceUID = pydicom.uid.generate_uid()
        one.save_as(os.path.join(folder, f"k{k:03d}"), write_like_original=False)
    p = subprocess.Popen(vxtest.tool("vxl") + ["import", "series", "out.vxl", "--quiet", "--threads", "1"], cwd=work,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def children(pid):
        """The processes `pid` started, as its threads' lists say."""
        found = []
        try:
            for task in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{task}/children") as f:
                    found += [int(c) for c in f.read().split()]
        except OSError:
            pass
        return found

    decoder = None
    for _ in range(60000):
        if p.poll() is not None:
            break
        found = children(p.pid)
        if found:
            decoder = found[0]
            os.kill(decoder, signal.SIGSTOP)
            break
        time.sleep(0.001)
    checks.equal("a decoding process was there to stop", decoder is not None, True)
    if decoder is not None:
        time.sleep(0.5)
        checks.equal("the import waits on the stopped process", p.poll(), None)
        maps = open(f"/proc/{decoder}/maps").read() if os.path.exists(f"/proc/{decoder}/maps") else ""
        checks.equal("the decoded frame's memory is not a file of /dev/shm", "/dev/shm" in maps, False)
        os.kill(decoder, signal.SIGKILL)
    try:
        _, err = p.communicate(timeout=60)
        status, err = p.returncode, unrun(err.decode(errors="replace"))
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        status, err = None, "timed out"
    checks.equal("decoder killed from outside: status", status, 2)
    checks.equal(f"decoder killed from outside: one line naming the process and the signal ({err!r})",
                 len(err.splitlines()) == 1 and f"(pid {decoder}) was killed by SIGKILL from outside vxl" in err and
                 "not a fault of the file" in err, True)
    checks.equal("decoder killed from outside: nothing left in the folder", sorted(os.listdir(work)), ["series"])

    # A deflated slice whose data set holds a private element of 250 MiB
    # of zeros (250 KiB deflated) before its pixels: passed over as it is
    # inflated, in memory that does not follow its length. One of 300 MiB
    # goes past what is inflated of a header, and is refused as such.
    def deflated_with_zeros(path, pixels, position, series, zeros):
        import zlib
        from pydicom.dataset import Dataset
        from pydicom.filebase import DicomBytesIO
        from pydicom.filewriter import write_dataset, write_file_meta_info
        ds = fx.slice_dataset(pixels, position, series)
        ds.file_meta.TransferSyntaxUID = pydicom.uid.DeflatedExplicitVRLittleEndian
        ds.add_new(0x00090010, "LO", "VXL TEST")
        before, after = Dataset(), Dataset()
        for e in ds:
            (before if e.tag < 0x00091010 else after).add(e)

        def encoded(part):
            fp = DicomBytesIO()
            fp.is_little_endian, fp.is_implicit_VR = True, False
            write_dataset(fp, part)
            return fp.getvalue()
        with open(path, "wb") as f:
            meta = DicomBytesIO()
            meta.is_little_endian, meta.is_implicit_VR = True, False
            write_file_meta_info(meta, ds.file_meta)
            f.write(b"\0" * 128 + b"DICM" + meta.getvalue())
            z = zlib.compressobj(6, zlib.DEFLATED, -15)
            f.write(z.compress(encoded(before) + b"\x09\x00\x10\x10OB\0\0" + zeros.to_bytes(4, "little")))
            mib = bytes(1 << 20)
            for _ in range(zeros >> 20):
                f.write(z.compress(mib))
            f.write(z.compress(encoded(after)) + z.flush())

    for mib, refused in ((250, False), (300, True)):
        work, folder = case(f"deflated-{mib}-mib")
        series = fx.new_series(1, "deflated zeros")
        for k in range(3):
            if k == 1:
                deflated_with_zeros(os.path.join(folder, f"d{k}"), V[k], (0, 0, 2.0 * k), series, mib << 20)
            else:
                fx.write_slice(os.path.join(folder, f"d{k}"), V[k], (0, 0, 2.0 * k), series, number=k + 1,
                               syntax=pydicom.uid.DeflatedExplicitVRLittleEndian)
        checks.equal(f"{mib} MiB of zeros: the file is small", os.path.getsize(os.path.join(folder, "d1")) < mib << 11,
                     True)
        status, err, peak = peak_of(work, "series", "--threads", "2")
        if refused:
            checks.equal(f"{mib} MiB of zeros: refused in one line that says why ({err!r})",
                         status == 2 and len(err.splitlines()) == 1 and
                         "d1': cannot be read as DICOM: its deflated data set inflates to more than 256 MiB "
                         "before its pixel data, more than is read" in err, True)
        else:
            checks.equal(f"{mib} MiB of zeros: status", (status, err), (0, ""))
            if status == 0:
                ex.check_samples(checks, f"{mib} MiB of zeros", os.path.join(work, "out.vxl"),
                                 ex.expected(V[:3], np.eye(3), (1, 1, 2), *CT, intercept=-1024))
        if MEASURED:
            checks.equal(f"{mib} MiB of zeros: peak under 64 MiB ({peak} KiB)", peak < 65536, True)

checks.done("nothing cut short, set aside unnamed, misread or over-allocated in a DICOM folder")
