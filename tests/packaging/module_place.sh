#!/bin/sh
# The DICOM and NIfTI module is looked for in one place: by the installed vxl
# in its own LIBDIR/vxlconv, found from the folder it runs from, and never in
# the build tree it was built in; by the build tree's vxl in the build tree
# only, wherever the program is run from. When the module is not there, the
# one line says where it was looked for.
#   tests/packaging/module_place.sh CMAKE BUILD_DIR [sanitized]
set -eu
cmake=$1
build=$(cd "$2" && pwd)
sanitized=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "module_place: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$work/prefix" > /dev/null
vxl=$work/prefix/bin/vxl
module=$(find "$work/prefix" -name vxl-import-libs.so)
[ -n "$module" ] || fail "no module installed"
# Its code and data, that is: a build with debug information names its build
# folder there too, which no package ships.
strip -o "$work/stripped" "$vxl"
! grep -q -a -F "$build/vxl-import-libs" "$work/stripped" || fail "the installed vxl holds the build tree's module path"
# A sanitized build keeps the source file of every global in its data, some
# of them generated in the build folder: there only the module's path counts.
[ -n "$sanitized" ] || ! grep -q -a -F "$build" "$work/stripped" ||
  fail "the installed vxl holds the build folder's path $build"

# A file named as NIfTI that is none: only the module's reader can say so
# (the DICOM reader is vxl's own; only its GDCM decoding is in the module).
cd "$work"
echo x > "$work/d.nii"
want="vxl: 'd.nii': not a readable NIfTI-1 or NIfTI-2 file (shorter than a header)"
[ "$("$vxl" import d.nii 2>&1)" = "$want" ] || fail "installed vxl: $("$vxl" import d.nii 2>&1)"

# Moved away, the installed module is missing: the build tree's copy must not
# be taken instead.
mv "$module" "$work/away.so"
status=0
said=$("$vxl" import d.nii 2>&1) || status=$?
[ "$status" -eq 2 ] || fail "installed vxl without its module: status $status ($said)"
[ "$said" = "vxl: 'd.nii': vxl's DICOM and NIfTI readers cannot be loaded (there is no $module)" ] ||
  fail "installed vxl without its module said: $said"

# The build tree's vxl, run from elsewhere, takes the build tree's module and
# not a file of that name beside it.
cp "$build/vxl" "$work/vxl"
echo "no module" > "$work/vxl-import-libs.so"
[ "$("$work/vxl" import d.nii 2>&1)" = "$want" ] || fail "the build tree's vxl, copied: $("$work/vxl" import d.nii 2>&1)"
echo "module_place: the installed vxl looks only in $(dirname "$module"), the build tree's only in $build"
