"""vxlfile.save: the bytes it writes, read back with struct and numpy and
held against vxlconv's own output, and what it refuses, leaving the folder
as it was."""
import os

import numpy as np
import pytest

import vxlfile
from conftest import header_bytes, random_levels, read_by_hand, run


def test_same_bytes_as_the_converter(phantom_vxl, tmp_path):
    fields, comment, samples = read_by_hand(phantom_vxl)
    vxlfile.save(tmp_path / "again.vxl", samples, comment=comment)
    assert (tmp_path / "again.vxl").read_bytes() == phantom_vxl.read_bytes()


@pytest.mark.parametrize("shape, comment", [
    ((1, 1, 1), b""),
    ((1, 1, 1), b"x"),
    ((3, 4, 5), b"seven b"),
    ((2, 1, 700), bytearray(b"\x00\xff" * 9)),
])
def test_round_trip(tmp_path, shape, comment):
    samples = random_levels(shape, seed=len(comment))
    path = tmp_path / "out.vxl"
    vxlfile.save(path, samples, comment=comment)
    fields, got_comment, got = read_by_hand(path)
    assert path.read_bytes()[:32] == header_bytes(shape[2], shape[1], shape[0], len(comment))
    assert got_comment == bytes(comment)
    np.testing.assert_array_equal(got, samples)
    run("vxl", "check", path, cwd=tmp_path)


@pytest.mark.parametrize("make", [
    lambda s: s.astype(">u2"),                 # big-endian samples
    lambda s: np.asfortranarray(s),            # another memory order
    lambda s: np.ascontiguousarray(s.transpose(2, 1, 0)).transpose(2, 1, 0),  # a transposed view
    lambda s: np.repeat(s, 2, axis=2)[:, :, ::2],   # a strided view
    lambda s: np.frombuffer(b"\x00" + s.astype("<u2").tobytes(), dtype="<u2", offset=1).reshape(s.shape),  # unaligned
])
def test_any_layout_is_written_in_index_order(tmp_path, make):
    samples = random_levels((3, 4, 5), seed=2)
    vxlfile.save(tmp_path / "out.vxl", make(samples))
    np.testing.assert_array_equal(read_by_hand(tmp_path / "out.vxl")[2], samples)


def test_memmap_written_over_its_own_file(tmp_path):
    path = tmp_path / "self.vxl"
    original = random_levels((4, 3, 2), seed=5)
    vxlfile.save(path, original)
    mapped = vxlfile.load(path)
    vxlfile.save(path, mapped[::-1], overwrite=True)  # read from the old file while the new one is written
    np.testing.assert_array_equal(read_by_hand(path)[2], original[::-1])
    np.testing.assert_array_equal(mapped, original)  # the old file, still mapped, is unchanged


def off_level_samples():
    s = random_levels((2, 3, 4), seed=3)
    s[1, 2, 0] = 9
    s[1, 2, 3] = 4
    return s


@pytest.mark.parametrize("samples, comment, error, words", [
    (np.zeros((2, 2, 2), np.int16), b"", TypeError, "unsigned 16-bit"),
    (np.zeros((2, 2, 2), np.uint8), b"", TypeError, "unsigned 16-bit"),
    (np.zeros((2, 2, 2), np.float32), b"", TypeError, "unsigned 16-bit"),
    ([[[0, 8]]], b"", TypeError, "unsigned 16-bit"),  # a list holds Python's integers
    (np.zeros((4, 4), np.uint16), b"", ValueError, "3-D"),
    (np.zeros((1, 2, 2, 2), np.uint16), b"", ValueError, "3-D"),
    (np.zeros((2, 0, 2), np.uint16), b"", ValueError, "every axis"),
    (np.zeros((2, 2, 2), np.uint16), "text", TypeError, "bytes"),
    # 2^30 samples, 2^31 bytes: one more than the header can count (nothing is copied to find out).
    (np.broadcast_to(np.uint16(0), (1, 32768, 32768)), b"", ValueError, "2147483647 bytes"),
    (np.broadcast_to(np.uint16(0), (1, 32767, 32768)), b"x" * 65536, ValueError, "2147483647 bytes"),
    (off_level_samples(), b"", vxlfile.FormatError, r"\(rule 7\): samples\[1, 2, 0\] is 9$"),
])
def test_refused(tmp_path, samples, comment, error, words):
    with pytest.raises(error, match=words):
        vxlfile.save(tmp_path / "out.vxl", samples, comment=comment)
    assert os.listdir(tmp_path) == []


def test_existing_file_replaced_only_when_asked(tmp_path):
    path = tmp_path / "out.vxl"
    first, second = random_levels((2, 2, 2), seed=1), random_levels((3, 1, 1), seed=2)
    vxlfile.save(path, first)
    with pytest.raises(FileExistsError):
        vxlfile.save(path, second)
    np.testing.assert_array_equal(read_by_hand(path)[2], first)
    vxlfile.save(path, second, overwrite=True)
    np.testing.assert_array_equal(read_by_hand(path)[2], second)
    assert os.listdir(tmp_path) == ["out.vxl"]


@pytest.mark.parametrize("target, error", [
    ("missing-folder/out.vxl", FileNotFoundError),
    (".", IsADirectoryError),
])
def test_unwritable_targets(tmp_path, target, error):
    with pytest.raises(error):
        vxlfile.save(tmp_path / target, random_levels((1, 1, 2), seed=0), overwrite=True)
    assert os.listdir(tmp_path) == []
