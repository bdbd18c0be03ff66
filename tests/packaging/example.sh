#!/bin/sh
# Builds examples/vxlinfo.c against an installed libvxlfile in every way
# docs/guide.md shows, runs each build on voxel files, and holds every line it
# prints against the shape, comment length and middle-slice mean that
# numpy reads from the file's bytes on its own.
#   tests/packaging/example.sh PREFIX BIN_DIR
#     Linux: PREFIX as `cmake --install --prefix` or the .deb left it
#     (/usr); pkg-config and cc (the shared library, and the archive named),
#     find_package (the shared and the static library), add_subdirectory of this source tree and of its lib/ folder.
#   tests/packaging/example.sh --windows ROOT BIN_DIR
#     ROOT the unpacked zip's folder (bin/, include/, lib/): the MinGW
#     cross compiler against vxlfile.dll's import library and against the
#     static library, run under Wine.
# BIN_DIR holds the host's vxgenslices and vxlconv, which make the phantom.
set -eu
tree=$(cd "$(dirname "$0")/../.." && pwd)
windows=
if [ "$1" = --windows ]; then
  windows=yes
  shift
fi
prefix=$(cd "$1" && pwd)
bin=$(cd "$2" && pwd)
python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "example: $*" >&2; exit 1; }

# The files: the phantom with an odd 13-byte comment, so that its samples
# start at an odd offset; a 3 x 2 x 6 volume of any 16-bit samples, 65535
# among them, behind a 1-byte comment; a file one byte short of its vxSize.
mkdir CThead
"$bin/vxgenslices" CThead > /dev/null || fail "vxgenslices failed"
printf '<p>smoke</p>\n' > massage.html
"$bin/vxlconv" CThead phantom.vxl > /dev/null 2>&1 || fail "vxlconv failed"
"$python" - <<'EOF'
import struct
import numpy as np
samples = np.arange(36, dtype="<u2").reshape(6, 2, 3) * 1800 + 1  # 1 to 63001
samples[3, 1, 2] = 65535
header = struct.pack("<8i", 0x004C5856, 32 + 1 + samples.nbytes, 33, 3, 2, 6, 16, samples.nbytes)
with open("odd.vxl", "wb") as f:
    f.write(header + b"x" + samples.tobytes())
with open("phantom.vxl", "rb") as f:
    with open("short.vxl", "wb") as g:
        g.write(f.read()[:-1])
EOF
files="phantom.vxl odd.vxl"

# What vxlinfo must print for FILE, read from its bytes with numpy alone.
expected() {
  "$python" - "$1" <<'EOF'
import struct, sys
import numpy as np
path = sys.argv[1]
data = open(path, "rb").read()
_, _, offset, columns, rows, slices, _, _ = struct.unpack("<8i", data[:32])
samples = np.frombuffer(data, dtype="<u2", offset=offset).reshape(slices, rows, columns)
middle = slices // 2
mean = int(samples[middle].sum(dtype=np.int64)) / (columns * rows)
print(f"{path}: {columns} x {rows} x {slices}, comment {offset - 32} bytes, slice {middle} mean {mean:.4f}")
EOF
}

# Runs the program built one way on every file, and on the short one.
check() {
  label=$1
  shift
  for file in $files; do
    got=$("$@" "$file" | tr -d '\r') || fail "$label: vxlinfo failed on $file"
    want=$(expected "$file")
    [ "$got" = "$want" ] || fail "$label: vxlinfo printed '$got', numpy reads '$want'"
  done
  if err=$("$@" short.vxl 2>&1); then
    fail "$label: vxlinfo took a file one byte short"
  fi
  case $err in
    *"short.vxl: vxSize is not the file's length (rule 3)"*) ;;
    *) fail "$label: vxlinfo on a short file said: $err" ;;
  esac
  echo "example: $label: vxlinfo prints what numpy reads"
}

# The library each build runs with: the installed one, or none at all.
# Paths are compared as the files they name (/lib is /usr/lib on Debian).
loads() {
  label=$1 program=$2 want=$3
  got=$(ldd "$program" | sed -n 's/^[[:space:]]*libvxlfile\.so\.1 => \([^ ]*\).*/\1/p')
  [ -z "$got" ] || got=$(readlink -f "$got")
  [ -z "$want" ] || want=$(readlink -f "$want")
  [ "$got" = "$want" ] || fail "$label: vxlinfo loads libvxlfile.so.1 from '$got', not '$want'"
}

if [ -z "$windows" ]; then
  export PKG_CONFIG_PATH
  PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -path '*/pkgconfig/vxlfile.pc' | head -n 1)")
  libdir=$(pkg-config --variable=libdir vxlfile) || fail "pkg-config finds no vxlfile under $prefix"
  [ -e "$libdir/libvxlfile.so.1" ] || fail "pkg-config's libdir $libdir holds no libvxlfile.so.1"

  # shellcheck disable=SC2046 # pkg-config's words are split on purpose
  cc -Wall -Wextra -Werror -o vxlinfo-pc "$tree/examples/vxlinfo.c" $(pkg-config --cflags --libs vxlfile) ||
    fail "pkg-config: cc failed"
  # cc sets no run path: the loader is told where a prefix of one's own is.
  (
    export LD_LIBRARY_PATH="$libdir"
    loads pkg-config vxlinfo-pc "$libdir/libvxlfile.so.1"
    check pkg-config ./vxlinfo-pc
  )
  # The archive named, as the README says to hold the library inside the
  # program: nothing is loaded then, wherever the shared library lies.
  # shellcheck disable=SC2046
  cc -Wall -Wextra -Werror -o vxlinfo-pc-static "$tree/examples/vxlinfo.c" $(pkg-config --cflags vxlfile) \
    -L"$libdir" -l:libvxlfile.a || fail "pkg-config with the archive: cc failed"
  loads "pkg-config with the archive" vxlinfo-pc-static ""
  check "pkg-config with the archive" ./vxlinfo-pc-static

  for way in shared static; do
    static=OFF
    [ "$way" = static ] && static=ON
    cmake -S "$tree/examples" -B "find-$way" -DCMAKE_PREFIX_PATH="$prefix" -DVXLINFO_STATIC=$static \
      -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" > "find-$way.log" 2>&1 &&
      cmake --build "find-$way" >> "find-$way.log" 2>&1 || { cat "find-$way.log" >&2; fail "find_package ($way) failed"; }
    if [ "$way" = shared ]; then
      loads "find_package ($way)" "find-$way/vxlinfo" "$libdir/libvxlfile.so.1"
    else
      loads "find_package ($way)" "find-$way/vxlinfo" ""
    fi
    check "find_package ($way)" "find-$way/vxlinfo"
  done

  # A copy of the tree, as a project that vendors it has one.
  mkdir vendored
  (cd "$tree" && git ls-files -z lib cmake CMakeLists.txt | xargs -0 cp --parents -t "$work/vendored")
  for source in vendored vendored/lib; do
    name=sub-$(basename "$source")
    cmake -S "$tree/examples" -B "$name" -DVXLFILE_SOURCE_DIR="$work/$source" > "$name.log" 2>&1 &&
      cmake --build "$name" -j 4 >> "$name.log" 2>&1 || { cat "$name.log" >&2; fail "add_subdirectory($source) failed"; }
    loads "add_subdirectory($source)" "$name/vxlinfo" "$work/$name/$(cd "$name" && find vxlfile -name libvxlfile.so.1)"
    check "add_subdirectory($source)" "$name/vxlinfo"
  done
else
  for dll in bin/vxlfile.dll lib/libvxlfile.dll.a lib/libvxlfile.a include/vxlfile.h; do
    [ -s "$prefix/$dll" ] || fail "the zip holds no $dll"
  done
  # The zip's vxlfile.pc names the folder it was unpacked into.
  # shellcheck disable=SC2046 # pkg-config's words are split on purpose
  i686-w64-mingw32-gcc -Wall -Wextra -Werror -o vxlinfo.exe "$tree/examples/vxlinfo.c" \
    $(PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" pkg-config --cflags --libs vxlfile) ||
    fail "MinGW: the build against vxlfile.dll failed"
  # The DLL beside the program, where Windows looks first.
  i686-w64-mingw32-objdump -p vxlinfo.exe | grep -q 'DLL Name: vxlfile.dll' || fail "vxlinfo.exe does not import vxlfile.dll"
  cp "$prefix/bin/vxlfile.dll" .
  check "MinGW, vxlfile.dll" wine ./vxlinfo.exe
  i686-w64-mingw32-gcc-posix -Wall -Wextra -Werror -DVXLFILE_STATIC -I"$prefix/include" -o vxlinfo-static.exe \
    "$tree/examples/vxlinfo.c" "$prefix/lib/libvxlfile.a" -static || fail "MinGW: the static build failed"
  if i686-w64-mingw32-objdump -p vxlinfo-static.exe | grep -q 'DLL Name: vxlfile.dll'; then
    fail "vxlinfo-static.exe imports vxlfile.dll"
  fi
  rm vxlfile.dll
  check "MinGW, libvxlfile.a" wine ./vxlinfo-static.exe
fi
