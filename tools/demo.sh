#!/bin/sh
# Generates the phantom, converts it with a comment, dumps the result, then
# checks it, draws it, writes the headers that open it elsewhere, renders it
# in 3D, and imports the same slices again with vxl import, which gives the
# converter's very samples.
# Usage: demo.sh VXGENSLICES VXLCONV VXLDUMP VXL MASSAGE_HTML WORK_DIR
set -eu
gen=$1 conv=$2 dump=$3 vxl=$4 comment=$5 work=$6

mkdir -p "$work/CThead"
"$gen" "$work/CThead"
cp "$comment" "$work/massage.html"
cd "$work"

# The converter's and dumper's texts are Shift_JIS; show them readable on a
# UTF-8 terminal when iconv is there.
show() {
  if command -v iconv >/dev/null 2>&1; then iconv -f SHIFT_JIS -t UTF-8; else cat; fi
}

{ "$conv" CThead; echo $? > .status; } | show
status=$(cat .status) && rm -f .status
[ "$status" -eq 0 ] || exit "$status"
echo
echo "== vxldump CThead.vxl"
"$dump" CThead.vxl
# Each vxl command is shown as it is run, from the same words.
vxl_step() {
  echo "== vxl $*"
  "$vxl" "$@"
}
vxl_step check CThead.vxl
vxl_step preview CThead.vxl
vxl_step sidecar CThead.vxl
vxl_step render CThead.vxl
vxl_step import --raw 'CThead/CThead.%d' --size 256 256 --spacing 1 1 2 --window 0:4096 --quiet --force imported.vxl
# The sample blocks are the files' last 29491200 bytes (the comments differ).
tail -c 29491200 CThead.vxl > samples.conv && tail -c 29491200 imported.vxl > samples.import
cmp samples.conv samples.import && echo "imported.vxl holds the same samples as CThead.vxl"
rm -f samples.conv samples.import
echo "== wrote $work/CThead.vxl ($(wc -c < CThead.vxl) bytes), its pictures and its headers"
