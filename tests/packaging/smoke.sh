#!/bin/sh
# Runs the four shipped tools from BIN_DIR on the phantom, in a fresh folder
# far from the source tree, as a user would after installing them; fails on
# any unexpected status, output or file.
#   tests/packaging/smoke.sh BIN_DIR [SUFFIX [RUNNER...]]
# SUFFIX is ".exe" for the Windows programs, RUNNER what runs them (wine).
set -eu
bin=$(cd "$1" && pwd)
suffix=${2:-}
[ $# -ge 2 ] && shift 2 || shift 1
runner="$*"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "smoke: $*" >&2; exit 1; }
# The runner's words are split on purpose ("wine", or nothing).
tool() { name=$1; shift; $runner "$bin/$name$suffix" "$@"; }

mkdir CThead
tool vxgenslices CThead || fail "vxgenslices failed"
printf '<p>smoke</p>\n' > massage.html   # 13 bytes
tool vxlconv CThead > conv.out || fail "vxlconv failed"
size=$(wc -c < CThead.vxl)
[ "$size" -eq $((29491232 + 13)) ] || fail "CThead.vxl holds $size bytes"

tool vxldump CThead.vxl > comment.out 2> report.out || fail "vxldump failed"
cmp -s comment.out massage.html || fail "vxldump's comment is not massage.html"
grep -q "int vxOffByte;   // int  4byte  45" report.out || fail "vxldump's report: $(cat report.out)"

out=$(tool vxl check CThead.vxl) || fail "vxl check failed: $out"
case $out in
  "CThead.vxl: ok: 256 x 256 x 225, 16-bit, comment 13 bytes, samples 0..200 in 19 of the 32 levels"*) ;;
  *) fail "vxl check said: $out" ;;
esac
tool vxl preview CThead.vxl > /dev/null || fail "vxl preview failed"
for view in axial coronal sagittal mip sheet; do
  [ "$(head -c 8 "CThead-$view.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
    fail "CThead-$view.png is no PNG"
done
tool vxl sidecar CThead.vxl > /dev/null || fail "vxl sidecar failed"
grep -q "^byte skip: 45$" CThead.nhdr || fail "CThead.nhdr: $(cat CThead.nhdr)"
grep -q "^HeaderSize = 45$" CThead.mhd || fail "CThead.mhd: $(cat CThead.mhd)"
version=$(tool vxl --version | tr -d "\r") || fail "vxl --version failed"
echo "smoke: vxgenslices, vxlconv, vxldump and $version work from $bin"
