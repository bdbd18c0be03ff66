"""Runs tests of the vxlfile module under pytest: `run.py [PYTEST ARGS...]`,
the test files of this folder by default. Exits 77 (CTest's skip) when
pytest or numpy is missing on a developer's machine; in CI (CI set), where
both are installed, that fails instead."""
import os
import sys

SKIP = 77


def need(module, package):
    try:
        return __import__(module)
    except ImportError as e:
        if os.environ.get("CI"):
            sys.exit(f"{module} is missing in CI ({package}): {e}")
        print(f"skipped: {module} is missing ({package}): {e}")
        sys.exit(SKIP)


pytest = need("pytest", "python3-pytest")
need("numpy", "python3-numpy")
here = os.path.dirname(os.path.abspath(__file__))
args = sys.argv[1:] or [here]
# No cache in the source tree; the reasons of skipped tests shown.
sys.exit(pytest.main(["-q", "-rs", "-p", "no:cacheprovider", "--rootdir", here, *args]))
