"""Shared by the Python tests: the tools under test, hand-made voxel files,
and what to do when a reader is missing (skip on a developer's machine, fail
in CI, where every reader is installed)."""
import os
import shlex
import struct
import subprocess
import sys
import tempfile

SKIP = 77  # CTest's SKIP_RETURN_CODE for these tests


# Each tool: the variable that points at another build's, and the one CTest
# sets to this build's.
TOOLS = {
    "vxl": ("VXL_VXL", "VXL_DEFAULT_VXL"),
    "vxlconv": ("VXL_CONV", "VXL_DEFAULT_CONV"),
    "vxldump": ("VXL_DUMP", "VXL_DEFAULT_DUMP"),
    "vxgenslices": ("VXL_GEN", "VXL_DEFAULT_GEN"),
}


def tool(name):
    """The command that runs a tool, behind VXL_RUNNER (say, wine) if set."""
    chosen, default = TOOLS[name]
    return shlex.split(os.environ.get("VXL_RUNNER", "")) + [os.environ.get(chosen) or os.environ[default]]


def run(name, *args, cwd):
    """Runs a tool; a non-zero status fails the test with its streams."""
    r = subprocess.run(tool(name) + list(args), cwd=cwd, capture_output=True, stdin=subprocess.DEVNULL)
    if r.returncode != 0:
        sys.exit(f"{name} {' '.join(args)}: status {r.returncode}\n{r.stdout!r}\n{r.stderr!r}")
    return r


def need(module_or_program, importer):
    """Imports a reader, or skips (exits 77) when it is missing outside CI."""
    try:
        return importer()
    except (ImportError, FileNotFoundError) as e:
        if os.environ.get("CI"):
            sys.exit(f"reader {module_or_program} is missing in CI: {e}")
        print(f"skipped: reader {module_or_program} is missing ({e})")
        sys.exit(SKIP)


def volume_file(path, row_length, rows, slices, comment, sample):
    """Writes a sound voxel file of sample(s, r, c) behind `comment`."""
    image = row_length * rows * slices * 2
    offset = 32 + len(comment)
    header = struct.pack("<8i", 0x004C5856, offset + image, offset, row_length, rows, slices, 16, image)
    data = struct.pack(f"<{row_length * rows * slices}H",
                       *(sample(s, r, c) for s in range(slices) for r in range(rows) for c in range(row_length)))
    with open(path, "wb") as f:
        f.write(header + comment + data)


def workdir():
    return tempfile.TemporaryDirectory(prefix="vxl-interop-")


class Checks:
    """Collects failures so one run reports every mismatch, then exits 1."""

    def __init__(self):
        self.failures = []

    def equal(self, what, got, want):
        if got != want:
            self.failures.append(f"{what}: got {got!r}, want {want!r}")

    def done(self, passed_what):
        for f in self.failures:
            print("FAIL", f)
        if self.failures:
            sys.exit(1)
        print("ok:", passed_what)
