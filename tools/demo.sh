#!/bin/sh
# Generates the phantom, converts it with a comment, and dumps the result.
# Usage: demo.sh VXGENSLICES VXLCONV VXLDUMP MASSAGE_HTML WORK_DIR
set -eu
gen=$1 conv=$2 dump=$3 comment=$4 work=$5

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
echo "== wrote $work/CThead.vxl ($(wc -c < CThead.vxl) bytes)"
