"""vxlfile judges every file as `vxl check` does: check() gives the very
sentences `vxl check --json` lists, and open() raises FormatError with the
first of them, over both fuzz corpora and a table of broken headers."""
import json
import pathlib
import re

import pytest

import vxlfile
from conftest import ROOT, VXL_TYPE, header_bytes, run

CORPORA = [pathlib.Path(ROOT, "tests", "fuzz", name) for name in ("vxl_corpus", "corpus")]
CORPUS_FILES = sorted(p for folder in CORPORA for p in folder.iterdir() if p.is_file())

PLAIN = 29491232  # the converter's file without a comment
INT32_MAX = 2**31 - 1

# name: (the header's bytes, the file's length). Files are the header and a
# hole up to their length; only sound structures have their samples read.
BROKEN = {
    "sound, odd comment": (header_bytes(256, 256, 225, 7), PLAIN + 7),
    "31 bytes": (b"\x00" * 31, 31),
    "kind tag": (header_bytes(256, 256, 225, 0, vxType=0x4C58564E), PLAIN),
    "file cut short": (header_bytes(256, 256, 225, 0), PLAIN - 1),
    "offset inside the header": (header_bytes(256, 256, 225, 0, vxOffByte=31), PLAIN),
    "bit count and a zero axis": (header_bytes(256, 256, 225, 0, vxBitCount=8, vxAltitude=0), PLAIN),
    "product wraps 32 bits": (header_bytes(65536, 65536, 1, 0, vxSize=32, vxSizeImage=0), 32),
    "product leaves 64 bits": (header_bytes(INT32_MAX, INT32_MAX, INT32_MAX, 0, vxSize=32, vxSizeImage=0), 32),
    "end wraps 32 bits": (header_bytes(1, 1, 1, 0, vxSize=INT32_MAX, vxOffByte=INT32_MAX, vxSizeImage=INT32_MAX),
                          INT32_MAX),
    "negative axis": (header_bytes(-1, 2, 3, 0, vxSize=44, vxSizeImage=12), 44),
    "every rule": (header_bytes(-1, 0, 3, 0, vxType=0, vxSize=10**6, vxOffByte=-5, vxBitCount=12), 99),
    "larger than the header can say": (header_bytes(1, 1, 1, 0, vxType=VXL_TYPE), 2**32 + 34),
}


@pytest.fixture(scope="module")
def broken_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("broken")
    paths = {}
    for name, (header, length) in BROKEN.items():
        path = folder / name.replace(" ", "_").replace(",", "")
        with open(path, "wb") as f:
            f.write(header[:length])
            f.truncate(length)
        paths[name] = path
    return paths


def vxl_check(path):
    """What `vxl check --json` says of the file: its list of sentences."""
    r = run("vxl", "check", "--json", path, cwd=path.parent, status=None)
    assert r.returncode in (0, 1), r.stderr
    report = json.loads(r.stdout)
    assert report["ok"] == (r.returncode == 0) == (report["problems"] == [])
    return report["problems"]


def agree(path):
    said = vxl_check(path)
    assert vxlfile.check(path) == said
    structure = [s for s in said if not s.startswith("rule 7:")]
    if structure:
        with pytest.raises(vxlfile.FormatError) as caught:
            vxlfile.open(path)
        assert str(caught.value) == structure[0]
        assert caught.value.rule == int(structure[0].split(":")[0].split()[1])
        assert isinstance(caught.value, ValueError)
        with pytest.raises(vxlfile.FormatError, match="^" + re.escape(structure[0]) + "$"):
            vxlfile.load(path)
    else:
        # Rule 7 needs every sample: open() takes such a file, levels() reports it.
        with vxlfile.open(path) as f:
            assert (f.levels().off_level > 0) == bool(said)
    return said


@pytest.mark.parametrize("path", CORPUS_FILES, ids=lambda p: f"{p.parent.name}/{p.name}")
def test_corpus(path):
    agree(path)


@pytest.mark.parametrize("name", list(BROKEN))
def test_broken_headers(broken_files, name):
    said = agree(broken_files[name])
    assert bool(said) == (name != "sound, odd comment")


def test_corpora_hold_every_rule():
    # The agreement above means little unless the files break every rule between them.
    rules = {int(s.split(":")[0].split()[1]) for p in CORPUS_FILES for s in vxlfile.check(p)}
    assert rules == set(range(1, 8))
    assert any(vxlfile.check(p) == [] for p in CORPUS_FILES)

