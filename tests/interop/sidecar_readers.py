"""vxl sidecar, opened by the readers users have: teem's unu reads the NRRD
header, VTK's MetaImage reader the .mhd. Each must return exactly the file's
samples, its shape and its spacing, with no comment and with an odd-length
one, on hand-made volumes, on converter output, and on data files whose names
mean something else to a header (LIST, LOCAL, a leading blank); teem must
also give the orientation: LPS, columns toward the left, rows toward the back,
slices toward the feet. A file whose comment begins with a geometry block is
placed by it: both readers give its edge as the spacing (unless --spacing is
given) and its origin as the first sample's centre."""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import vxtest

np = vxtest.need("numpy (python3-numpy)", lambda: __import__("numpy"))
vtk_io = vxtest.need("VTK (python3-vtk9)", lambda: __import__("vtkmodules.vtkIOImage", fromlist=["x"]))
vtk_np = vxtest.need("VTK (python3-vtk9)", lambda: __import__("vtkmodules.util.numpy_support", fromlist=["x"]))
UNU = vxtest.need("teem-unu (teem-apps)", lambda: shutil.which("teem-unu") or (_ for _ in ()).throw(FileNotFoundError("teem-unu")))

checks = vxtest.Checks()


def read_with_unu(nhdr, work):
    """Has unu read the detached header and save an attached copy with its
    own raw little-endian encoding; returns its sizes, spacings and samples
    (slowest axis first)."""
    out = os.path.join(work, "unu-copy.nrrd")
    subprocess.run([UNU, "save", "-i", nhdr, "-o", out, "-f", "nrrd", "-e", "raw", "-en", "little"], check=True)
    with open(out, "rb") as f:
        data = f.read()
    head, _, raw = data.partition(b"\n\n")
    fields = dict(line.split(": ", 1) for line in head.decode().splitlines()[1:] if ": " in line)
    sizes = [int(v) for v in fields["sizes"].split()]
    directions = [[float(x) for x in v.strip("()").split(",")] for v in fields["space directions"].split()]
    samples = np.frombuffer(raw, dtype="<u2").reshape(sizes[::-1])
    origin = [float(x) for x in fields["space origin"].strip("()").split(",")] if "space origin" in fields else None
    return sizes, fields.get("space"), directions, origin, samples


def read_with_vtk(mhd):
    reader = vtk_io.vtkMetaImageReader()
    reader.SetFileName(mhd)
    reader.Update()
    image = reader.GetOutput()
    dims = list(image.GetDimensions())
    samples = vtk_np.vtk_to_numpy(image.GetPointData().GetScalars()).reshape(dims[::-1])
    return dims, list(image.GetSpacing()), list(image.GetOrigin()), samples


def check(label, work, name, shape, want, spacing_args, spacing, origin=None):
    """`want` holds the samples as slices x rows x row length; `origin`, the
    LPS centre of sample (0, 0, 0), or None where the file gives none."""
    vxtest.run("vxl", "sidecar", name, *spacing_args, cwd=work)
    stem = os.path.join(work, name[:-4] if name.endswith(".vxl") else name)
    sizes, space, directions, unu_origin, got = read_with_unu(stem + ".nhdr", work)
    checks.equal(f"{label}: unu space origin", unu_origin, origin)
    checks.equal(f"{label}: unu sizes", sizes, shape)
    checks.equal(f"{label}: unu space", space, "left-posterior-superior")
    checks.equal(f"{label}: unu space directions", directions,
                 [[spacing[0], 0, 0], [0, spacing[1], 0], [0, 0, -spacing[2]]])
    checks.equal(f"{label}: unu samples", (got.dtype.str, got.shape, bool(np.array_equal(got, want))),
                 ("<u2", want.shape, True))
    dims, spacings, vtk_origin, got = read_with_vtk(stem + ".mhd")
    checks.equal(f"{label}: VTK dimensions", dims, shape)
    checks.equal(f"{label}: VTK spacing", spacings, spacing)
    checks.equal(f"{label}: VTK origin", vtk_origin, origin or [0.0, 0.0, 0.0])
    checks.equal(f"{label}: VTK samples", (got.dtype, got.shape, bool(np.array_equal(got, want))),
                 (np.dtype("uint16"), want.shape, True))


def sample(s, r, c):
    return (s * 4099 + r * 257 + c * 3) % 65536  # every bit in use, big-endian mix-ups show


with vxtest.workdir() as work:
    for comment in (b"", b"<p>odd</p>\r\n\x00\xff"):
        label = f"hand-made, {len(comment)}-byte comment"
        name = f"hand {len(comment)}.vxl"  # a space in the name, as users' files have
        vxtest.volume_file(os.path.join(work, name), 7, 5, 3, comment, sample)
        want = np.array([[[sample(s, r, c) for c in range(7)] for r in range(5)] for s in range(3)], dtype=np.uint16)
        check(label, work, name, [7, 5, 3], want, [], [1.0, 1.0, 1.0])
        check(label + ", spacing", work, name, [7, 5, 3], want, ["--spacing", "0.5", "0.25", "2.5"], [0.5, 0.25, 2.5])

    # The geometry block's edge and origin, as an import writes them, before
    # a note of the user's.
    block = b'<meta name="vxl-geometry" content="edge=0.7;origin=-120.25,-130.5,85.125;window=-1024,3072;unit=HU">\n'
    vxtest.volume_file(os.path.join(work, "placed.vxl"), 7, 5, 3, block + b"CThead\n", sample)
    want = np.array([[[sample(s, r, c) for c in range(7)] for r in range(5)] for s in range(3)], dtype=np.uint16)
    check("geometry block", work, "placed.vxl", [7, 5, 3], want, [], [0.7, 0.7, 0.7], [-120.25, -130.5, 85.125])
    check("geometry block, spacing", work, "placed.vxl", [7, 5, 3], want, ["--spacing", "0.5", "0.25", "2.5"],
          [0.5, 0.25, 2.5], [-120.25, -130.5, 85.125])

    # Names that are words or patterns to the readers must still be the file.
    want = np.array([[[sample(s, r, c) for c in range(7)] for r in range(5)] for s in range(3)], dtype=np.uint16)
    for name in ("LIST", "LOCAL", " lead.vxl"):
        vxtest.volume_file(os.path.join(work, name), 7, 5, 3, b"", sample)
        check(f"data file {name!r}", work, name, [7, 5, 3], want, [], [1.0, 1.0, 1.0])

    # Converter output of the phantom with an odd-length comment: the readers
    # must give the sample block as the converter laid it out.
    os.mkdir(os.path.join(work, "CThead"))
    vxtest.run("vxgenslices", "CThead", cwd=work)
    with open(os.path.join(work, "massage.html"), "wb") as f:
        f.write(b"<p>phantom</p>\n")
    vxtest.run("vxlconv", "CThead", "phantom.vxl", cwd=work)
    with open(os.path.join(work, "phantom.vxl"), "rb") as f:
        f.seek(32 + 15)
        want = np.frombuffer(f.read(), dtype="<u2").reshape(225, 256, 256)
    check("converter output, 15-byte comment", work, "phantom.vxl", [256, 256, 225], want, [], [1.0, 1.0, 1.0])

checks.done("unu and VTK read every sidecar exactly")
