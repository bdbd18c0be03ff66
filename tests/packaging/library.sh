#!/bin/sh
# libvxlfile as installed under PREFIX (by `cmake --install`, or /usr by the
# Debian packages): the header, both libraries and the links between them,
# vxlfile.pc, the CMake package and the manual page are there, the shared
# library's SONAME carries the major version, and it exports exactly the
# vxlfile_* functions that packaging/libvxlfile1.symbols records.
#   tests/packaging/library.sh PREFIX
set -eu
tree=$(cd "$(dirname "$0")/../.." && pwd)
prefix=$1
fail() { echo "library: $*" >&2; exit 1; }

so=$(find "$prefix"/lib* -name libvxlfile.so.1 2>/dev/null | head -n 1)
[ -n "$so" ] || fail "no libvxlfile.so.1 under $prefix"
libdir=$(dirname "$so")
for file in "$prefix/include/vxlfile.h" "$libdir/libvxlfile.a" "$libdir/pkgconfig/vxlfile.pc" \
            "$libdir/cmake/VxlFile/VxlFileConfig.cmake" "$libdir/cmake/VxlFile/VxlFileConfigVersion.cmake" \
            "$libdir/cmake/VxlFile/VxlFileTargets.cmake" "$prefix/share/man/man3/vxlfile.3.gz"; do
  [ -s "$file" ] || fail "$file is missing"
done
version=$(sed -n 's/^#define VXLFILE_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\).*/\2/p' "$tree/lib/vxlfile.h" | paste -sd.)
[ "$(readlink "$so")" = "libvxlfile.so.$version" ] || fail "libvxlfile.so.1 links to $(readlink "$so")"
[ "$(readlink "$libdir/libvxlfile.so")" = libvxlfile.so.1 ] || fail "libvxlfile.so links to $(readlink "$libdir/libvxlfile.so")"
soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libvxlfile.so.1 ] || fail "the SONAME is '$soname'"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
nm -D --defined-only "$so" | awk '{print $3}' | sort > "$work/exported"
stray=$(grep -v '^vxlfile_' "$work/exported" || true)
[ -z "$stray" ] || fail "libvxlfile.so.1 exports more than vxlfile_*: $(echo $stray)"
sed -n 's/^ \(vxlfile_[a-z_]*\)@Base .*/\1/p' "$tree/packaging/libvxlfile1.symbols" | sort > "$work/recorded"
diff "$work/recorded" "$work/exported" >&2 ||
  fail "the exported functions (>) and packaging/libvxlfile1.symbols (<) differ"
echo "library: $so exports only vxlfile_*: $(echo $(cat "$work/exported"))"
