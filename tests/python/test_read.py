"""vxlfile.open and vxlfile.load on files written by our converter and
importer and by hand with numpy, held against what struct and numpy read
from the same bytes."""
import numpy as np
import pytest

import vxlfile
from conftest import read_by_hand, random_levels, run, write_by_hand


def expect_as_read_by_hand(f, path):
    fields, comment, samples = read_by_hand(path)
    assert tuple(f.header) == fields
    assert f.header.vxOffByte == fields[2] and f.header.vxLatitude == fields[3]  # names in the C struct's order
    assert f.shape == samples.shape == (fields[5], fields[4], fields[3])
    assert f.comment == comment
    assert isinstance(f.samples, np.memmap)
    assert f.samples.dtype == np.dtype("<u2") and f.samples.shape == f.shape
    np.testing.assert_array_equal(f.samples, samples)


def test_converter_output(phantom_vxl):
    with vxlfile.open(phantom_vxl) as f:
        expect_as_read_by_hand(f, phantom_vxl)
        assert f.shape == (225, 256, 256)
        assert f.size == phantom_vxl.stat().st_size


def test_importer_output(phantom_slices, tmp_path):
    run("vxl", "import", "--raw", f"{phantom_slices}/CThead.%d", "--size", "256", "256", "--spacing", "1", "1", "2",
        "--window", "0:4096", "--quiet", tmp_path / "imported.vxl", cwd=tmp_path)
    with vxlfile.open(tmp_path / "imported.vxl") as f:
        expect_as_read_by_hand(f, tmp_path / "imported.vxl")


@pytest.mark.parametrize("shape, comment", [
    ((1, 1, 1), b""),
    ((1, 1, 1), b"x"),                      # the one sample at offset 33
    ((2, 3, 5), b"odd comment\x00\r\n\x1a"),  # any bytes, odd length
    ((40, 1, 2), b""),
    ((1, 1, 300), b"<html>" * 3),
    ((3, 200, 1), bytes(range(256)) * 5 + b"?"),
])
def test_written_by_hand(tmp_path, shape, comment):
    path = tmp_path / "hand.vxl"
    write_by_hand(path, random_levels(shape, seed=sum(shape)), comment)
    with vxlfile.open(path) as f:
        expect_as_read_by_hand(f, path)
    np.testing.assert_array_equal(vxlfile.load(path), read_by_hand(path)[2])
    assert isinstance(vxlfile.load(path), np.memmap)


def test_samples_are_read_only(phantom_vxl):
    samples = vxlfile.load(phantom_vxl)
    before = bytes(phantom_vxl.read_bytes())
    with pytest.raises(ValueError):
        samples[0, 0, 0] = 8
    assert not samples.flags.writeable
    assert phantom_vxl.read_bytes() == before


@pytest.mark.parametrize("shape, fill, changes", [
    # (what every sample is, then {flat index: value}); the expected report is numpy's.
    ((2, 3, 5), 0, {}),
    ((2, 3, 5), 200, {0: 0, 17: 248}),
    ((2, 3, 5), 64, {5: 3, 9: 65535, 23: 256}),   # not levels: a low bit, the largest sample, above 248
    ((2, 3, 5), 8, {29: 7}),                       # the last sample alone
    # Samples are tallied 65536 at a time: the first off level at each side of a block's end.
    ((3, 256, 256), 16, {65535: 3, 65536: 4, 2 * 65536 + 7: 9}),
    ((3, 256, 256), 16, {65536: 4, 65535 + 9: 248}),
])
def test_levels(tmp_path, shape, fill, changes):
    samples = np.full(shape, fill, dtype=np.uint16)
    for index, value in changes.items():
        samples.reshape(-1)[index] = value
    path = tmp_path / "levels.vxl"
    write_by_hand(path, samples, comment=b"abc")
    flat = samples.reshape(-1)
    is_level = (flat % 8 == 0) & (flat <= 248)
    off = np.flatnonzero(~is_level)
    with vxlfile.open(path) as f:
        assert f.levels() == (flat.min(), flat.max(), tuple(int(v) for v in np.unique(flat[is_level])), off.size,
                              off[0] if off.size else -1)
        assert f.levels().present == tuple(sorted(f.levels().present))


def test_levels_of_the_converter_output(phantom_vxl):
    samples = read_by_hand(phantom_vxl)[2]
    with vxlfile.open(phantom_vxl) as f:
        levels = f.levels()
    assert (levels.min, levels.max, levels.off_level, levels.first_off_level) == (samples.min(), samples.max(), 0, -1)
    assert levels.present == tuple(int(v) for v in np.unique(samples))


def test_closing(tmp_path):
    path = tmp_path / "small.vxl"
    samples = random_levels((2, 2, 3), seed=4)
    write_by_hand(path, samples, comment=b"note")
    with vxlfile.open(path) as f:
        kept = f.samples
        view = f.samples[1]
        assert not f.closed
    assert f.closed
    for use in (lambda: f.samples, lambda: f.comment, f.levels):
        with pytest.raises(ValueError, match="closed"):
            use()
    assert f.shape == (2, 2, 3) and f.header.vxOffByte == 36  # plain values stay
    f.close()  # twice is fine
    del f
    # Arrays taken before the close keep the mapping.
    np.testing.assert_array_equal(kept, samples)
    np.testing.assert_array_equal(view, samples[1])
