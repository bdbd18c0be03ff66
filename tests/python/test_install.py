"""`pip install --no-build-isolation ./python` works offline with Debian's
setuptools, into a virtual environment that sees the system's numpy, and
what it installs is the module, working."""
import os
import shutil
import subprocess
import sys

from conftest import ROOT, need


def test_pip_install_offline(tmp_path):
    need("pip")
    # A copy: the build leaves its egg-info beside the sources.
    source = tmp_path / "python"
    shutil.copytree(os.path.join(ROOT, "python"), source, ignore=shutil.ignore_patterns("__pycache__", "*.egg-info"))
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", "--system-site-packages", venv], check=True)
    python = venv / ("Scripts" if os.name == "nt" else "bin") / "python"
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    r = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", source], env=env, cwd=tmp_path,
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    shutil.rmtree(source)  # what runs next comes from the environment alone
    r = subprocess.run([python, "-c", "import vxlfile, sys; print(vxlfile.__file__); print(vxlfile.library_version())"],
                       env=env, cwd=tmp_path, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    where, version = r.stdout.split()
    assert where.startswith(str(venv)) and version.count(".") == 2
