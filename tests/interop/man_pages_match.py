"""Each manual page's synopsis must be what its tool says it takes: vxl's for
every command in its own command list, the usage lines of vxlconv and
vxldump, and both usage lines of vxgenslices --help."""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import vxtest

MAN = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "man")
checks = vxtest.Checks()


def synopsis_lines(page):
    """The SYNOPSIS section of a Markdown page, markup removed, one entry a line."""
    with open(os.path.join(MAN, page + ".1.md"), encoding="utf-8") as f:
        text = f.read()
    section = text.split("# SYNOPSIS", 1)[1].split("\n# ", 1)[0]
    plain = re.sub(r"\*\*|\*|\\", "", section)
    return [line.strip() for line in plain.splitlines() if line.strip()]


def output(name, *args):
    r = subprocess.run(vxtest.tool(name) + list(args), capture_output=True, stdin=subprocess.DEVNULL)
    return (r.stdout + r.stderr).decode("latin-1").replace("\r\n", "\n")


vxl_synopsis = synopsis_lines("vxl")
commands = re.findall(r"^  (\w+) ", output("vxl", "--help"), re.M)
checks.equal("vxl commands", bool(commands), True)
for command in commands:
    usage = output("vxl", "help", command).splitlines()[0]
    checks.equal(f"vxl.1 synopsis of {command}", usage.replace("usage: ", "", 1) in vxl_synopsis, True)

for tool, lead in (("vxlconv", "\nusage: "), ("vxldump", "usage: ")):
    text = output(tool)
    usage = text[text.index(lead) + len(lead):].splitlines()[0]
    arguments = usage.split(" ", 1)[1]  # after the program name, as the runner spelled it
    checks.equal(f"{tool}.1 synopsis", synopsis_lines(tool), [f"{tool} {arguments}"])

help_lines = output("vxgenslices", "--help").splitlines()
gen_usage = [help_lines[0].replace("usage: ", "", 1)] + [line.strip() for line in help_lines[1:2]]
checks.equal("vxgenslices.1 synopsis", synopsis_lines("vxgenslices"), gen_usage)

checks.done("the manual pages' synopses match the tools")
