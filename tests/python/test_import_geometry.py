"""What `vxl import` records in the geometry block, read back through
vxlfile: sources written by nibabel, pydicom and by hand (NRRD, MetaImage,
raw slices), each with uneven spacing and an origin away from 0, must give
the edge, the origin of output sample (0, 0, 0) after the flips, the window,
the unit and the modality worked out here from what the writer was given;
affine() must agree with nibabel's own reorientation of the source's
affine; and to_levels must give exactly the levels the import writes."""
import os
import sys

import numpy as np
import pytest

import vxlfile
from conftest import need, run

Geometry = vxlfile.Geometry
INTEROP = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "interop")

# 4 columns x 3 rows x 5 slices as [i][j][k] for NIfTI, [k][j][i] for the rest.
VOLUME = (np.arange(60, dtype=np.int16).reshape(5, 3, 4) * 37) % 3000
SPACING = (0.7, 0.9, 2.5)  # along i, j, k


def nifti(work):
    nib = need("nibabel")
    # RAS: i toward the right, j toward the front, k up; every axis is
    # flipped, so output sample (0, 0, 0) is source (3, 2, 4).
    affine = np.array([[0.7, 0, 0, 10], [0, 0.9, 0, -20], [0, 0, 2.5, 30], [0, 0, 0, 1]])
    nib.Nifti1Image(VOLUME.transpose(2, 1, 0).copy(), affine).to_filename(work / "v.nii")
    return "v.nii"


def nrrd(work):
    # RAS directions: i right, j front, k down; the origin (10, -20, 30) RAS.
    header = ("NRRD0004\ntype: short\ndimension: 3\nsizes: 4 3 5\nspace: right-anterior-superior\n"
              "space directions: (0.7,0,0) (0,0.9,0) (0,0,-2.5)\nspace origin: (10,-20,30)\nendian: little\n"
              "encoding: raw\n\n")
    (work / "v.nrrd").write_bytes(header.encode() + VOLUME.astype("<i2").tobytes())
    return "v.nrrd"


def metaimage(work):
    # LPS: i left, j back, k up (flipped).
    header = ("ObjectType = Image\nNDims = 3\nDimSize = 4 3 5\nElementSpacing = 0.7 0.9 2.5\n"
              "TransformMatrix = 1 0 0 0 1 0 0 0 1\nOffset = 5 -6 7\nElementType = MET_SHORT\n"
              "ElementByteOrderMSB = False\nElementDataFile = LOCAL\n")
    (work / "v.mha").write_bytes(header.encode() + VOLUME.astype("<i2").tobytes())
    return "v.mha"


def dicom(modality, **extra):
    def write(work):
        need("pydicom")
        sys.path.insert(0, INTEROP)
        import dicom_fixtures as dx
        # Axial slices from z = 30 up by 2.5 at (-50, -60): rows 0.9 apart,
        # columns 0.7. The slice index turns toward the feet.
        dx.stack(work / "series", VOLUME.astype(np.uint16), [(-50, -60, 30 + 2.5 * k) for k in range(5)],
                 spacing=(0.9, 0.7), modality=modality, **extra)
        return "series"
    return write


def enhanced(**rescale):
    def write(work):
        need("pydicom")
        sys.path.insert(0, INTEROP)
        import dicom_fixtures as dx
        (work / "series").mkdir()
        frames = [dict(pixels=VOLUME[k].astype(np.uint16), position=(-50, -60, 30 + 2.5 * k)) for k in range(5)]
        dx.enhanced(work / "series" / "all.dcm", frames, dx.new_series(1, "enhanced"), spacing=(0.9, 0.7),
                    thickness=2.5, **rescale)
        return "series"
    return write


def raw(*options):
    def write(work):
        (work / "s").mkdir()
        for k in range(5):
            (work / "s" / f"slice.{k + 1}").write_bytes(VOLUME[k].astype(">u2").tobytes())
        return ["--raw", "s/slice.%d", "--size", "4", "3", "--spacing", *map(str, SPACING), *options]
    return write


MR_RANGE = (float(VOLUME.min()), float(VOLUME.max()))
CASES = {
    "NIfTI": (nifti, ["--window", "0:4096"], Geometry(0.7, (-12.1, 18.2, 40.0), (0.0, 4096.0))),
    "NRRD": (nrrd, ["--window", "0:4096"], Geometry(0.7, (-12.1, 18.2, 30.0), (0.0, 4096.0))),
    "MetaImage": (metaimage, ["--window", "0:4096"], Geometry(0.7, (5.0, -6.0, 17.0), (0.0, 4096.0))),
    "DICOM CT": (dicom("CT"), [], Geometry(0.7, (-50.0, -60.0, 40.0), (-1024.0, 3072.0), "HU", "CT")),
    "DICOM CT of another unit": (dicom("CT", RescaleType="US"), [],
                                 Geometry(0.7, (-50.0, -60.0, 40.0), (-1024.0, 3072.0), None, "CT")),
    "DICOM MR": (dicom("MR", intercept=0), [], Geometry(0.7, (-50.0, -60.0, 40.0), MR_RANGE, None, "MR")),
    # Rescale Type in the functional groups: HU shared by every frame, or
    # US in each frame's own.
    "enhanced CT": (enhanced(), [], Geometry(0.7, (-50.0, -60.0, 40.0), (-1024.0, 3072.0), "HU", "CT")),
    "enhanced CT of another unit": (enhanced(per_frame_rescale=[(-1024, 1)] * 5), [],
                                    Geometry(0.7, (-50.0, -60.0, 40.0), (-1024.0, 3072.0), None, "CT")),
    "raw slices": (raw(), ["--window", "0:4096"], Geometry(0.7, None, (0.0, 4096.0))),
    "raw slices, --origin": (raw("--origin", "1.5", "-2", "3e2"), ["--window", "0:4096"],
                             Geometry(0.7, (1.5, -2.0, 300.0), (0.0, 4096.0))),
}


@pytest.mark.parametrize("kind", list(CASES))
def test_import_records_the_geometry(tmp_path, kind):
    write, options, want = CASES[kind]
    source = write(tmp_path)
    arguments = source if isinstance(source, list) else [source]
    (tmp_path / "note.html").write_bytes(b"<p>kept\r\n\x00</p>")
    run("vxl", "import", *arguments, "out.vxl", "--quiet", "--comment", "note.html", *options, cwd=tmp_path)
    with vxlfile.open(tmp_path / "out.vxl") as f:
        got = f.geometry
        assert f.geometry_problem is None
        assert f.note == b"<p>kept\r\n\x00</p>"
        # floor((n - 1) x spacing / 0.7) + 1 along each axis.
        assert f.shape == (15, 3, 4)
    assert got is not None
    assert (got.edge, got.window, got.unit, got.modality) == (want.edge, want.window, want.unit, want.modality)
    if want.origin is None:
        assert got.origin is None
    else:
        assert got.origin == pytest.approx(want.origin, rel=1e-6, abs=1e-9)


def test_affine_agrees_with_nibabel(tmp_path):
    nib = need("nibabel")
    # i toward the front, j toward the feet, k toward the right, each at its
    # own spacing: the voxel file's axes are k (flipped), i (flipped) and j.
    source = np.array([[0, 0, 0.7, 10], [0.9, 0, 0, -20], [0, -2.5, 0, 30], [0, 0, 0, 1]])
    nib.Nifti1Image(VOLUME.transpose(2, 1, 0).copy(), source).to_filename(tmp_path / "s.nii")
    run("vxl", "import", "s.nii", "out.vxl", "--quiet", "--window", "0:4096", cwd=tmp_path)
    # nibabel's own reorientation onto (slice toward I, row toward P, column toward L).
    stored = nib.load(tmp_path / "s.nii").affine
    turn = nib.orientations.ornt_transform(nib.orientations.io_orientation(stored),
                                           nib.orientations.axcodes2ornt(("I", "P", "L")))
    reoriented = stored @ nib.orientations.inv_ornt_aff(turn, VOLUME.transpose(2, 1, 0).shape)
    zooms = nib.affines.voxel_sizes(reoriented)
    with vxlfile.open(tmp_path / "out.vxl") as f:
        ours = f.affine()
        edge = f.geometry.edge
        # Back to NIfTI with it and imported again: the same place, the same
        # samples (the window 0:256 maps every level to itself).
        nib.Nifti1Image(f.samples, ours).to_filename(tmp_path / "back.nii")
        run("vxl", "import", "back.nii", "again.vxl", "--quiet", "--window", "0:256", cwd=tmp_path)
        with vxlfile.open(tmp_path / "again.vxl") as again:
            assert again.geometry.edge == edge
            np.testing.assert_allclose(again.affine(), ours, atol=1e-5)
            np.testing.assert_array_equal(again.samples, f.samples)
    assert edge == 0.7
    np.testing.assert_allclose(ours[:3, 3], reoriented[:3, 3], atol=1e-5)
    np.testing.assert_allclose(ours[:3, :3] / edge, reoriented[:3, :3] / zooms, atol=1e-6)
    # And the samples are nibabel's reoriented ones where no axis is resampled.
    reordered = nib.orientations.apply_orientation(VOLUME.transpose(2, 1, 0), turn)
    assert reordered.shape == (3, 4, 5)  # the columns, from k, lie 0.7 apart: the edge
    np.testing.assert_array_equal(vxlfile.load(tmp_path / "out.vxl")[0, 0, :],
                                  vxlfile.to_levels(reordered[0, 0, :], (0, 4096)))


RNG = np.random.default_rng(7)
FLOATS = np.concatenate([RNG.normal(0, 700, 203), -1000 + np.arange(33) * 62.5, [np.nan, np.inf, -np.inf, 1e30]])
LEVEL_CASES = {
    # A float source: the mapping in double precision.
    "float32, window given": (FLOATS.astype(np.float32), ("--window", "-1000:1000"), (-1000.0, 1000.0)),
    # Integers over a window 2^k wide: a shift in the import.
    "int16, 4096 wide": (RNG.integers(-2000, 4000, 240).astype(np.int16), ("--window", "-1024:3072"),
                         (-1024.0, 3072.0)),
    # Integers over any other window: a table in the import.
    "int16, 507 wide": (RNG.integers(-100, 600, 240).astype(np.int16), ("--window", "-7:500"), (-7.0, 500.0)),
    "int32, huge": (RNG.integers(-2**31, 2**31 - 1, 240).astype(np.int32), ("--window", "-3e9:1e9"), (-3e9, 1e9)),
    # No window: the range of the finite values, as the block then says.
    "float64, its own range": (FLOATS * 3.3, (), None),
}


@pytest.mark.parametrize("kind", list(LEVEL_CASES))
def test_to_levels_is_the_import_s_mapping(tmp_path, kind):
    nib = need("nibabel")
    values, options, window = LEVEL_CASES[kind]
    values = values[:240].reshape(4, 6, 10)  # [i][j][k]
    # LPS axes as the voxel file's (columns left, rows back, slices down): no flips, no resampling.
    nib.Nifti1Image(values, np.diag([-1.0, -1.0, -1.0, 1.0])).to_filename(tmp_path / "v.nii")
    run("vxl", "import", "v.nii", "out.vxl", "--quiet", *options, cwd=tmp_path)
    with vxlfile.open(tmp_path / "out.vxl") as f:
        recorded = f.geometry.window
        samples = np.array(f.samples)
    if window is None:
        finite = values[np.isfinite(values)]
        window = (float(finite.min()), float(finite.max()))
    assert recorded == window
    np.testing.assert_array_equal(samples, vxlfile.to_levels(values.transpose(2, 1, 0), recorded))
