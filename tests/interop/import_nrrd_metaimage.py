"""vxl import of NRRD written by teem's unu (raw and gzip, attached and
detached, byte and line skips, space directions, every sample type) and of
MetaImage written by VTK (.mha and .mhd, compressed or not) or by hand (a
TransformMatrix); then the round trip: vxl sidecar's headers imported with
--window 0:256 give back the voxel file's own samples. Expected samples are
computed with numpy from what the writers were given."""
import gzip
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import vxtest

np = vxtest.need("numpy (python3-numpy)", lambda: __import__("numpy"))
vtk_io = vxtest.need("VTK (python3-vtk9)", lambda: __import__("vtkmodules.vtkIOImage", fromlist=["x"]))
vtk_common = vxtest.need("VTK (python3-vtk9)", lambda: __import__("vtkmodules.vtkCommonDataModel", fromlist=["x"]))
vtk_np = vxtest.need("VTK (python3-vtk9)", lambda: __import__("vtkmodules.util.numpy_support", fromlist=["x"]))
UNU = vxtest.need("teem-unu (teem-apps)", lambda: shutil.which("teem-unu") or (_ for _ in ()).throw(FileNotFoundError("teem-unu")))
import import_expect as ex  # noqa: E402

checks = vxtest.Checks()
rng = np.random.default_rng(5)


def unu(work, *args):
    subprocess.run([UNU, *args], cwd=work, check=True, capture_output=True)


def compare(label, work, source, want, args):
    status, err = ex.import_run(work, source, *args)
    if status != 0:
        checks.equal(f"{label}: status", (status, err), (0, ""))
        return
    ex.check_samples(checks, label, os.path.join(work, "out.vxl"), want)


V = rng.integers(0, 4000, size=(4, 5, 7)).astype(np.int16)  # [k][j][i]
UNORIENTED = np.diag([1.0, 1.0, -1.0])  # index order kept: k becomes the slice index as it is
WINDOW = ["--window", "0:4096"]

with vxtest.workdir() as work:
    V.astype(">i2").tofile(os.path.join(work, "v.raw"))
    with open(os.path.join(work, "skipped.raw"), "wb") as f:
        f.write(b"line one\nline two\n" + b"0123456789" + V.astype(">i2").tobytes())
    sizes = ["-s", "7", "5", "4"]
    unu(work, "make", "-i", "v.raw", "-t", "short", *sizes, "-sp", "1", "1", "2", "-e", "raw", "-en", "big", "-o", "a.nrrd")
    unu(work, "save", "-i", "a.nrrd", "-f", "nrrd", "-e", "gzip", "-o", "b.nrrd")
    unu(work, "save", "-i", "a.nrrd", "-f", "nrrd", "-e", "gzip", "-o", "c.nhdr")  # detached: c.raw.gz
    unu(work, "make", "-h", "-i", "skipped.raw", "-t", "short", *sizes, "-ls", "2", "-bs", "10", "-e", "raw", "-en", "big",
        "-o", "d.nhdr")
    unu(work, "make", "-h", "-i", "skipped.raw", "-t", "short", *sizes, "-bs", "-1", "-e", "raw", "-en", "big",
        "-o", "e.nhdr")
    dirs = "(0,1.5,0) (-1,0,0) (0,0,-3)"
    unu(work, "make", "-i", "v.raw", "-t", "short", *sizes, "-spc", "RAS", "-dirs", dirs, "-e", "raw", "-en", "big",
        "-o", "f.nrrd")
    unu(work, "make", "-i", "v.raw", "-t", "short", "-s", "7", "5", "4", "1", "-e", "raw", "-en", "big", "-o", "g.nrrd")
    even = ex.expected(V, UNORIENTED, (1, 1, 2), 0, 4096)
    for label, file in (("unu raw", "a.nrrd"), ("unu gzip", "b.nrrd"), ("unu gzip, detached", "c.nhdr"),
                        ("unu detached, line and byte skip", "d.nhdr"), ("unu detached, byte skip -1", "e.nhdr")):
        compare(label, work, file, even if file < "d" else ex.expected(V, UNORIENTED, (1, 1, 1), 0, 4096), WINDOW)
    # RAS directions: i toward anterior (-y in LPS), j toward the left... as LPS.
    lps = [(0, -1, 0), (1, 0, 0), (0, 0, -1)]
    compare("unu RAS space directions", work, "f.nrrd", ex.expected(V, lps, (1.5, 1, 3), 0, 4096), WINDOW)
    compare("unu fourth axis of one", work, "g.nrrd", ex.expected(V, UNORIENTED, (1, 1, 1), 0, 4096), WINDOW)

    # Every sample type unu names, with the default window (the values' range).
    for nrrd_type, dtype in (("uchar", "u1"), ("signed char", "i1"), ("ushort", "<u2"), ("uint", "<u4"), ("int", "<i4"),
                             ("ulonglong", "<u8"), ("longlong", "<i8"), ("float", "<f4"), ("double", "<f8")):
        if dtype[-1] == "1":
            values = (V % 120).astype(dtype)
        elif dtype[1] == "u":
            values = V.astype(dtype) * 3
        else:
            values = (V.astype(np.float64) * 1.5 - 700).astype(dtype)
        values.tofile(os.path.join(work, "t.raw"))
        unu(work, "make", "-i", "t.raw", "-t", nrrd_type, *sizes, "-e", "raw", "-en", "little", "-o", "t.nrrd")
        v = values.astype(np.float64)
        compare(f"unu {nrrd_type}", work, "t.nrrd",
                ex.expected(values, UNORIENTED, (1, 1, 1), v.min(), v.max(), integer=values.dtype.kind in "iu"), [])

    # Values whose level lies exactly on a boundary: (49 - 0) x 32 / 98 is
    # 16, not a hair below it.
    edges = np.array([0, 49, 98, 24, 73, 12], dtype=np.uint8).reshape(1, 2, 3)
    edges.tofile(os.path.join(work, "edges.raw"))
    unu(work, "make", "-i", "edges.raw", "-t", "uchar", "-s", "3", "2", "1", "-e", "raw", "-o", "edges.nrrd")
    compare("levels on their boundaries", work, "edges.nrrd", ex.expected(edges, UNORIENTED, (1, 1, 1), 0, 98), [])

    # MetaImage by VTK: .mha and .mhd, plain and zlib-compressed.
    image = vtk_common.vtkImageData()
    image.SetDimensions(7, 5, 4)
    image.SetSpacing(0.5, 0.5, 1.0)
    image.GetPointData().SetScalars(vtk_np.numpy_to_vtk(V.ravel(), deep=True, array_type=vtk_np.get_vtk_array_type(np.int16)))
    for name, compressed in (("vtk.mha", False), ("vtk-z.mha", True), ("vtk.mhd", False), ("vtk-z.mhd", True)):
        writer = vtk_io.vtkMetaImageWriter()
        writer.SetInputData(image)
        writer.SetFileName(os.path.join(work, name))
        if name.endswith(".mhd"):
            writer.SetRAWFileName(os.path.join(work, name[:-4] + ".raw"))
        writer.SetCompression(compressed)
        writer.Write()
        # VTK writes the identity TransformMatrix: k runs toward the head.
        compare(f"VTK {name}{', compressed' if compressed else ''}", work, name,
                ex.expected(V, np.eye(3), (0.5, 0.5, 1), 0, 4096), WINDOW)

    # By hand: a TransformMatrix (three numbers for each axis's direction)
    # putting i toward the back, j toward the feet, k toward the right.
    V.astype(">i2").tofile(os.path.join(work, "hand.raw"))
    with open(os.path.join(work, "hand.mhd"), "w") as f:
        f.write("ObjectType = Image\nNDims = 3\nDimSize = 7 5 4\nElementSpacing = 1 2 1\n"
                "TransformMatrix = 0 1 0 0 0 -1 -1 0 0\nOffset = 10 20 30\nElementType = MET_SHORT\n"
                "ElementByteOrderMSB = True\nElementDataFile = hand.raw\n")
    compare("hand-made TransformMatrix", work, "hand.mhd",
            ex.expected(V, [(0, 1, 0), (0, 0, -1), (-1, 0, 0)], (1, 2, 1), 0, 4096), WINDOW)

    # Round trip through vxl sidecar: samples that are already levels come
    # back as they are, whichever orientation fields the sidecars carry.
    def level(s, r, c):
        return 8 * ((s * 7 + r * 3 + c) % 32)

    vxtest.volume_file(os.path.join(work, "f.vxl"), 9, 6, 5, b"<p>note</p>", level)
    vxtest.run("vxl", "sidecar", "f.vxl", cwd=work)
    _, _, own = ex.read_vxl(os.path.join(work, "f.vxl"))
    # The oriented form of the same headers (slice 0 at the top of the head).
    offset = 32 + len(b"<p>note</p>")
    with open(os.path.join(work, "lps.nhdr"), "w") as f:
        f.write(f"NRRD0004\ntype: uint16\ndimension: 3\nsizes: 9 6 5\nspace: left-posterior-superior\n"
                f"space directions: (1,0,0) (0,1,0) (0,0,-1)\nendian: little\nencoding: raw\n"
                f"byte skip: {offset}\ndata file: f.vxl\n")
    with open(os.path.join(work, "lps.mhd"), "w") as f:
        f.write(f"ObjectType = Image\nNDims = 3\nDimSize = 9 6 5\nTransformMatrix = 1 0 0 0 1 0 0 0 -1\n"
                f"ElementType = MET_USHORT\nElementByteOrderMSB = False\nHeaderSize = {offset}\n"
                f"ElementDataFile = f.vxl\n")
    for header in ("f.nhdr", "f.mhd", "lps.nhdr", "lps.mhd"):
        compare(f"sidecar {header} round trip", work, header, own, ["--window", "0:256"])

    # Four axes: --volume N picks a volume, whichever axis they lie along
    # (unu join puts them last, or first with every volume's samples taking
    # turns; a hand-made header names the axis by its kind, gzipped).
    volumes = [rng.integers(0, 4000, size=(4, 5, 7)).astype(np.int16) for _ in range(3)]  # [k][j][i]
    for n, v in enumerate(volumes):
        v.astype(">i2").tofile(os.path.join(work, f"vol{n}.raw"))
        unu(work, "make", "-i", f"vol{n}.raw", "-t", "short", *sizes, "-sp", "1", "1", "2", "-e", "raw", "-en", "big",
            "-o", f"vol{n}.nrrd")
    unu(work, "join", "-i", "vol0.nrrd", "vol1.nrrd", "vol2.nrrd", "-a", "3", "-incr", "-o", "last.nrrd")
    unu(work, "join", "-i", "vol0.nrrd", "vol1.nrrd", "vol2.nrrd", "-a", "0", "-incr", "-o", "first.nrrd")
    turns = np.stack(volumes, axis=1)  # [k][volume][j][i]: the volumes along the third axis
    with open(os.path.join(work, "kinds.nrrd"), "wb") as f:
        f.write(b"NRRD0004\ntype: short\ndimension: 4\nsizes: 7 5 3 4\nkinds: domain domain list domain\n"
                b"spacings: 1 1 nan 2\nendian: little\nencoding: gzip\n\n")
        f.write(gzip.compress(turns.astype("<i2").tobytes()))
    for file in ("last.nrrd", "first.nrrd", "kinds.nrrd"):
        for n in (0, 2):
            compare(f"{file} --volume {n}", work, file, ex.expected(volumes[n], UNORIENTED, (1, 1, 2), 0, 4096),
                    WINDOW + ["--volume", str(n)])
        status, err = ex.import_run(work, file)
        checks.equal(f"{file} without --volume", (status, err),
                     (2, f"vxl: '{file}': holds 3 volumes: pick one with --volume N (0 to 2)\n"))

    # Outputs wider than the chunks they are made in (65536 samples): rows
    # in pieces, resampled along and across, the plane kept whole between
    # slices (up to 2^20 samples) or made afresh for each.
    e = 2.0 ** -10
    for label, rows in (("kept", 3), ("made for each slice", 16)):
        narrow = rng.integers(0, 4000, size=(2, 2, 2)).astype(np.int16)  # [k][j][i]
        narrow.astype("<i2").tofile(os.path.join(work, "narrow.raw"))
        spacing = (70000 * e, (rows - 1) * e, 1.5 * e)
        unu(work, "make", "-i", "narrow.raw", "-t", "short", "-s", "2", "2", "2", "-sp", *(repr(x) for x in spacing),
            "-e", "raw", "-en", "little", "-o", "wide.nrrd")
        compare(f"70001 x {rows} x 2 output, {label}", work, "wide.nrrd",
                ex.expected(narrow, UNORIENTED, spacing, 0, 4096, edge=e), WINDOW + ["--edge", repr(e)])

    # Refused in one line, status 2, no output.
    with open(os.path.join(work, "cut.nrrd"), "wb") as f:
        with open(os.path.join(work, "a.nrrd"), "rb") as g:
            f.write(g.read()[:-3])
    for file, words in (("cut.nrrd", "holds fewer than the 280 bytes"), ("nothing.nrrd", "no such file")):
        os.path.exists(os.path.join(work, "out.vxl")) and os.remove(os.path.join(work, "out.vxl"))
        status, err = ex.import_run(work, file)
        checks.equal(f"{file}: refused in one line naming it, saying '{words}'",
                     (status, len(err.splitlines()), err.startswith(f"vxl: '{file}': "), words in err),
                     (2, 1, True, True))
        checks.equal(f"{file}: no output", os.path.exists(os.path.join(work, "out.vxl")), False)

checks.done("unu's NRRD and VTK's MetaImage imported as numpy says; sidecars give back their samples")
