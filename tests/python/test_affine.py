"""VoxelFile.affine as nibabel reads it: the voxel file's axes (columns
toward the patient's left, rows toward the back, slices toward the feet)
in RAS millimetres, so that a NIfTI file written with it is upright, and
`vxl import` of that file gives the samples back."""
import numpy as np
import pytest

import vxlfile
from conftest import need, read_by_hand, run


@pytest.mark.parametrize("edge", [1.0, 2.5])
def test_nibabel_sees_the_axes(phantom_vxl, edge):
    nib = need("nibabel")
    with vxlfile.open(phantom_vxl) as f:
        affine = f.affine(edge)
        image = nib.Nifti1Image(f.samples, affine)
        assert nib.aff2axcodes(affine) == ("I", "P", "L")  # slice, row, column
        np.testing.assert_allclose(nib.affines.voxel_sizes(affine), [edge] * 3)
        # RAS+ as a viewer shows it: x runs to the right (columns from the last
        # to the first), y to the front (rows from the back), z up (slices
        # from the bottom to slice 0 at the top of the head).
        canonical = np.asarray(nib.as_closest_canonical(image).dataobj)
        np.testing.assert_array_equal(canonical, f.samples[::-1, ::-1, ::-1].transpose(2, 1, 0))


@pytest.mark.parametrize("edge", [1.0, 2.0])
def test_nifti_round_trip_through_vxl_import(phantom_vxl, tmp_path, edge):
    nib = need("nibabel")
    with vxlfile.open(phantom_vxl) as f:
        nib.Nifti1Image(f.samples, f.affine(edge)).to_filename(tmp_path / "head.nii")
        samples = np.array(f.samples)
    # The window 0:256 maps each level to itself (8 x floor(v x 32 / 256)).
    run("vxl", "import", "head.nii", "back.vxl", "--window", "0:256", "--quiet", cwd=tmp_path)
    np.testing.assert_array_equal(read_by_hand(tmp_path / "back.vxl")[2], samples)


@pytest.mark.parametrize("edge", [0, -1.0, float("nan"), float("inf"), "wide"])
def test_edge_must_be_a_positive_length(phantom_vxl, edge):
    with vxlfile.open(phantom_vxl) as f, pytest.raises(ValueError):
        f.affine(edge)
