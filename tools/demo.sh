#!/bin/sh
# Generates the phantom, converts it with a comment, dumps the result, then
# checks it, draws it and writes the headers that open it elsewhere.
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
echo "== vxl check CThead.vxl"
"$vxl" check CThead.vxl
echo "== vxl preview CThead.vxl"
"$vxl" preview CThead.vxl
echo "== vxl sidecar CThead.vxl"
"$vxl" sidecar CThead.vxl
echo "== wrote $work/CThead.vxl ($(wc -c < CThead.vxl) bytes), its pictures and its headers"
