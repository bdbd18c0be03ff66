#!/bin/sh
# The Python module as the python3-vxlfile package installed it: imported by
# Debian's own python3 from its dist-packages, on the installed
# libvxlfile.so.1 (no VXLFILE_LIBRARY), it reads the phantom that BIN_DIR's
# tools make exactly as numpy reads the file's bytes, and finds it sound.
#   tests/packaging/python.sh BIN_DIR
set -eu
bin=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir CThead
"$bin/vxgenslices" CThead > /dev/null
printf '<p>smoke</p>\n' > massage.html
"$bin/vxlconv" CThead phantom.vxl > /dev/null 2>&1
library=$(dpkg -L libvxlfile1 | grep '/libvxlfile\.so\.1$')
env -u VXLFILE_LIBRARY /usr/bin/python3 - phantom.vxl "$library" <<'PY'
import os, struct, sys
import numpy as np
import vxlfile
path, library = sys.argv[1:]
where = os.path.dirname(vxlfile.__file__)
assert where == "/usr/lib/python3/dist-packages/vxlfile", where
data = open(path, "rb").read()
_, _, offset, columns, rows, slices, _, _ = struct.unpack("<8i", data[:32])
want = np.frombuffer(data, dtype="<u2", offset=offset).reshape(slices, rows, columns)
f = vxlfile.open(path)
assert f.shape == want.shape, f.shape
assert f.comment == data[32:offset], f.comment
assert np.array_equal(f.samples, want)
assert vxlfile.check(path) == [], vxlfile.check(path)
loaded = [line.split()[-1] for line in open("/proc/self/maps") if "libvxlfile.so" in line]
assert loaded and all(os.path.realpath(p) == os.path.realpath(library) for p in loaded), loaded
print(f"python.sh: {where} reads {path} as numpy does, on {loaded[0]}")
PY
