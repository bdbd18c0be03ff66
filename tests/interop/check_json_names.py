"""vxl check --json, read by Python's own json module: every line must be
JSON, and every path must give back the file's name byte for byte through
os.fsencode (surrogateescape), also for names that are not UTF-8 or that hold
control characters. Names that differ must never print alike."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import vxtest

if os.environ.get("VXL_TARGET") == "windows":
    print("skipped: Windows names hold neither line breaks nor bytes outside the code page")
    sys.exit(vxtest.SKIP)

checks = vxtest.Checks()

NAMES = [b"plain.vxl", b"\xff.vxl", b"\xfe.vxl", b"caf\xc3\xa9.vxl", b"caf\xe9.vxl", b"a\nb.vxl",
         b"esc\x1b[2J.vxl", b"c1\xc2\x9b.vxl", b"quote\"back\\.vxl", b"cut\xe2\x82.vxl"]

with vxtest.workdir() as work:
    root = os.fsencode(work)
    for name in NAMES:
        vxtest.volume_file(os.path.join(root, name), 2, 2, 1, b"", lambda s, r, c: 8 * (r + c))
    r = vxtest.run("vxl", "check", "--json", *[os.fsdecode(n) for n in NAMES], cwd=work)
    lines = r.stdout.split(b"\n")
    checks.equal("lines", len(lines), len(NAMES) + 1)
    paths = []
    for name, line in zip(NAMES, lines):
        try:
            record = json.loads(line)
        except ValueError as e:
            checks.equal(f"{name!r}: JSON", str(e), "valid")
            continue
        paths.append(record["path"])
        checks.equal(f"{name!r}: name back", os.fsencode(record["path"]), name)
        checks.equal(f"{name!r}: ok", record["ok"], True)
    checks.equal("distinct paths", len(set(paths)), len(NAMES))

checks.done("every --json path gives back its name")
