"""The geometry block through vxlfile: written by save and read back as
given, the comment after it kept byte for byte, values() and affine() taken
from it, to_levels' mapping at the levels' edges; and the module's public
face."""
import math
import os

import numpy as np
import pytest

import vxlfile
from conftest import random_levels, run, write_by_hand

Geometry = vxlfile.Geometry


def test_public_names_are_the_module_s_own():
    public = {name for name in dir(vxlfile) if not name.startswith("_")}
    assert public == set(vxlfile.__all__)
    for module in ("builtins", "collections", "ctypes", "math", "numpy", "os", "stat", "threading"):
        assert module not in dir(vxlfile)


def test_repr_names_the_axes(tmp_path):
    path = tmp_path / "r.vxl"
    vxlfile.save(path, np.zeros((2, 3, 4), np.uint16))
    f = vxlfile.open(path)
    assert repr(f) == f"<vxlfile.VoxelFile {str(path)!r} 2 slices x 3 rows x 4 columns>"
    f.close()
    assert repr(f) == f"<vxlfile.VoxelFile {str(path)!r} closed>"


GEOMETRIES = {
    "all of it": Geometry(0.5, (-120.25, -130.0, 85.5), (-1024.0, 3072.0), "HU", "CT"),
    "edge alone": Geometry(edge=2.0),
    "origin alone, numbers at their shortest": Geometry(origin=(1e-300, -0.1, 0.30000000000000004)),
    "window alone": Geometry(window=(0.1, 0.2)),
    "tokens alone": Geometry(unit="mm2_s-1", modality="MR"),
    "nothing": Geometry(),
}


@pytest.mark.parametrize("name", list(GEOMETRIES))
@pytest.mark.parametrize("comment", [b"", b"<p>odd</p>\r\n\x00\xff"])
def test_saved_geometry_reads_back(tmp_path, name, comment):
    geometry = GEOMETRIES[name]
    path = tmp_path / "g.vxl"
    samples = random_levels((2, 3, 4), seed=1)
    vxlfile.save(path, samples, comment=comment, geometry=geometry)
    with vxlfile.open(path) as f:
        assert f.geometry == geometry
        assert f.geometry_problem is None
        assert f.note == comment
        block = f.comment[:len(f.comment) - len(comment)]
        assert block.startswith(b'<meta name="vxl-geometry" content="') and block.endswith(b'">\n')
        assert block.count(b"\n") == 1
        np.testing.assert_array_equal(f.samples, samples)
    run("vxl", "check", path, cwd=tmp_path)  # a block changes no rule


def test_without_a_block(tmp_path):
    path = tmp_path / "plain.vxl"
    write_by_hand(path, random_levels((2, 3, 4), seed=2), comment=b"<p>no block here</p>")
    with vxlfile.open(path) as f:
        assert (f.geometry, f.geometry_problem) == (None, None)
        assert f.note == f.comment == b"<p>no block here</p>"
        np.testing.assert_array_equal(f.affine(), [[0, 0, -1, 0], [0, -1, 0, 0], [-1, 0, 0, 0], [0, 0, 0, 1]])
        with pytest.raises(ValueError, match="no window"):
            f.values()


def test_a_malformed_block_is_no_geometry(tmp_path):
    comment = b'<meta name="vxl-geometry" content="edge=0.5;edge=0.5">\nthe rest'
    path = tmp_path / "twice.vxl"
    write_by_hand(path, random_levels((1, 2, 2), seed=3), comment=comment)
    with vxlfile.open(path) as f:
        assert f.geometry is None
        assert isinstance(f.geometry_problem, str) and "edge" in f.geometry_problem
        assert f.note == f.comment == comment
        with pytest.raises(ValueError, match="edge"):
            f.values()
    assert vxlfile.check(path) == []  # a block never breaks a rule


@pytest.mark.parametrize("geometry", [
    Geometry(edge=0), Geometry(edge=-1.0), Geometry(edge=math.nan), Geometry(origin=(math.inf, 0, 0)),
    Geometry(origin=(1, 2)), Geometry(window=(3.0, 1.0)), Geometry(window=(1.0, 1.0)), Geometry(unit="H U"),
    Geometry(unit=""), Geometry(modality="M" * 16), Geometry(modality="CT\n"),
])
def test_save_refuses_what_the_block_cannot_carry(tmp_path, geometry):
    with pytest.raises(ValueError):
        vxlfile.save(tmp_path / "bad.vxl", np.zeros((1, 1, 1), np.uint16), geometry=geometry)
    assert os.listdir(tmp_path) == []


def test_values_at_the_middle_of_each_level(tmp_path):
    path = tmp_path / "v.vxl"
    levels = (np.arange(32, dtype=np.uint16) * 8).reshape(1, 4, 8)
    vxlfile.save(path, levels, geometry=Geometry(window=(-1024.0, 3072.0)))
    with vxlfile.open(path) as f:
        values = f.values()
    assert values.dtype == np.float32 and values.shape == (1, 4, 8)
    # Each level is 128 HU wide: level 0 holds -1024 up to -896.
    np.testing.assert_array_equal(values.reshape(-1), -1024 + 128 * np.arange(32) + 64)
    # Each value's level is the level it came from.
    np.testing.assert_array_equal(vxlfile.to_levels(values, (-1024, 3072)), levels)


def test_affine_from_the_block(tmp_path):
    path = tmp_path / "a.vxl"
    vxlfile.save(path, np.zeros((2, 3, 4), np.uint16), geometry=Geometry(edge=0.5, origin=(10.0, -20.0, 30.0)))
    with vxlfile.open(path) as f:
        for edge, affine in ((0.5, f.affine()), (2.0, f.affine(edge=2.0))):
            for s, r, c in ((0, 0, 0), (1, 2, 3), (1, 0, 2)):
                # LPS (10 + e c, -20 + e r, 30 - e s) as RAS.
                want = [-(10 + edge * c), -(-20 + edge * r), 30 - edge * s, 1]
                np.testing.assert_allclose(affine @ [s, r, c, 1], want)
    vxlfile.save(path, np.zeros((1, 1, 1), np.uint16), geometry=Geometry(origin=(1.0, 2.0, 3.0)), overwrite=True)
    with vxlfile.open(path) as f:  # no edge: 1 mm
        np.testing.assert_array_equal(f.affine()[:, 3], [-1, -2, 3, 1])
        np.testing.assert_array_equal(np.abs(f.affine()[:3, :3]).sum(axis=0), [1, 1, 1])


def test_to_levels_at_the_edges():
    values = [0, 127.99, 128, 4095.9, 4096, 1e300, -5, -1e300, math.nan, math.inf, -math.inf]
    want = [0, 0, 8, 248, 248, 248, 0, 0, 0, 248, 0]
    got = vxlfile.to_levels(np.array(values), (0, 4096))
    assert got.dtype == np.uint16
    np.testing.assert_array_equal(got, want)
    # Every level's first value lands on it, exactly: LO + k x (HI - LO) / 32.
    for low, high in ((-1024, 3072), (0, 1), (-3, 61)):
        starts = low + np.arange(32) * ((high - low) / 32)
        np.testing.assert_array_equal(vxlfile.to_levels(starts, (low, high)), 8 * np.arange(32))
    np.testing.assert_array_equal(vxlfile.to_levels(np.arange(-2, 3, dtype=np.int16).reshape(1, 5, 1), (-2, 30)),
                                  np.array([0, 8, 16, 24, 32]).reshape(1, 5, 1))
    for window in ((1, 1), (2, 1), (math.nan, 1), (0, math.inf)):
        with pytest.raises(ValueError):
            vxlfile.to_levels([0], window)
