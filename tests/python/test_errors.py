"""What cannot be opened raises Python's usual OSError subclasses, at once
(a FIFO never blocks), from open, load and check alike; and how the module
finds the C library."""
import errno
import os
import pickle
import subprocess
import sys

import pytest

import vxlfile
from conftest import ROOT, header_bytes

READERS = [vxlfile.open, vxlfile.load, vxlfile.check]


@pytest.mark.parametrize("read", READERS, ids=lambda r: r.__name__)
def test_missing_file(tmp_path, read):
    with pytest.raises(FileNotFoundError) as caught:
        read(tmp_path / "none.vxl")
    assert caught.value.filename == str(tmp_path / "none.vxl")


@pytest.mark.parametrize("read", READERS, ids=lambda r: r.__name__)
def test_folder(tmp_path, read):
    with pytest.raises(IsADirectoryError):
        read(tmp_path)


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no FIFOs here")
@pytest.mark.parametrize("read", READERS, ids=lambda r: r.__name__)
@pytest.mark.parametrize("special", ["fifo", "/dev/null"])
def test_not_regular_refused_without_blocking(tmp_path, read, special):
    # No writer ever opens the FIFO: a reader that waited would hang here.
    if special == "fifo":
        special = tmp_path / "fifo"
        os.mkfifo(special)
    with pytest.raises(vxlfile.NotRegularFileError) as caught:
        read(special)
    assert isinstance(caught.value, OSError) and "not a regular file" in str(caught.value)


def test_names_of_every_kind(tmp_path):
    path = tmp_path / "ünïcode name.vxl"
    path.write_bytes(header_bytes(1, 1, 1, 0) + b"\x08\x00")
    for name in (path, str(path), os.fsencode(path)):
        assert vxlfile.check(name) == []
        with vxlfile.open(name) as f:
            assert f.samples.tolist() == [[[8]]]


def import_in_a_fresh_python(env):
    return subprocess.run([sys.executable, "-c", "import vxlfile; print(vxlfile.library_version())"],
                          env=env, cwd=os.path.join(ROOT, "python"), capture_output=True, text=True)


def test_library_found_by_its_soname():
    built = os.environ["VXLFILE_LIBRARY"]
    env = {k: v for k, v in os.environ.items() if k != "VXLFILE_LIBRARY"}
    env["LD_LIBRARY_PATH"] = os.path.dirname(built)
    r = import_in_a_fresh_python(env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == vxlfile.library_version()


def test_library_that_is_not_there(tmp_path):
    r = import_in_a_fresh_python(dict(os.environ, VXLFILE_LIBRARY=str(tmp_path / "libnone.so.1")))
    assert r.returncode != 0
    assert "ImportError" in r.stderr and "VXLFILE_LIBRARY" in r.stderr and "libnone.so.1" in r.stderr


def test_errors_survive_pickling(tmp_path):
    # As multiprocessing sends a worker's exception back to its parent.
    path = tmp_path / "short.vxl"
    path.write_bytes(b"VXL\x00")
    with pytest.raises(vxlfile.FormatError) as caught:
        vxlfile.open(path)
    for error in (caught.value, vxlfile.NotRegularFileError("/dev/null")):
        back = pickle.loads(pickle.dumps(error))
        assert type(back) is type(error) and str(back) == str(error)
        assert vars(back) == vars(error)
    assert back.filename == "/dev/null" and caught.value.rule == 1 and caught.value.filename == str(path)


@pytest.mark.parametrize("call", ["levels", "values"])
def test_file_shrunk_after_opening(tmp_path, call):
    """levels() and values() of a file that another process shrank after it
    was opened raise OSError; read through the mapping, it killed the
    interpreter (SIGBUS), so each runs in an interpreter of its own."""
    path = tmp_path / "shrunk.vxl"
    block = b'<meta name="vxl-geometry" content="window=-1024,3072">\n'
    path.write_bytes(header_bytes(64, 64, 8, len(block)) + block + bytes(2 * 64 * 64 * 8))
    script = ("import os, sys, vxlfile\n"
              "f = vxlfile.open(sys.argv[1])\n"
              "os.truncate(sys.argv[1], 4096)\n"
              "try:\n"
              f"    f.{call}()\n"
              "except OSError as e:\n"
              "    print(type(e).__name__, e.errno, e.strerror)\n")
    module = os.path.dirname(os.path.dirname(vxlfile.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [module, os.environ.get("PYTHONPATH")])))
    r = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True, env=env)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == f"OSError {errno.EIO} the file ended early: it changed while it was read\n"
