#!/usr/bin/env bash
# Whole-run benchmark: each tool against the plain I/O it cannot avoid, as a
# ratio of medians, with the files in the page cache (warm) and, when run as
# root, with the page cache dropped before every run (cold); then each tool's
# peak resident memory. Everything it makes (a 256 MiB comment among it) is
# removed when it ends.
#
#   bench/run.sh [BUILD_DIR] [CTHEAD_DIR] [io|render|library|view]
#
# BUILD_DIR defaults to build (configured and built as the README says).
# CTHEAD_DIR is an unpacked CThead archive; without it the synthetic phantom
# is generated and used. Needs hyperfine and GNU time (/usr/bin/time), and
# for the DICOM rows pydicom (which writes the slices as a CT series, and a
# large series, once, outside the timing) and dcm2niix (the peer they are
# timed against):
#   apt-get install hyperfine time python3-pydicom dcm2niix
# `io` as the third argument runs these rows alone.
#
# Then `vxl render` against the CPU ray casters users have, VTK
# (bench/render_vtk.py, under an X server of its own) and teem's miter
# (bench/render_miter.py prepares it), in each mode, with one thread and with
# every core; a missing peer skips its rows. `render` as the third argument
# runs these rows alone. With VXL_BENCH_PICTURES=DIR set, the pictures of the
# all-core runs are kept in DIR, to look at.
#   apt-get install python3-vtk9 xvfb teem-apps
#
# Then libvxlfile and its Python module on the converter's file: vxlfile_read
# of every sample against dd of the file, vxlfile_check_levels against that
# read (build/bench/vx_libread), and vxlfile.load(...).sum() against
# numpy.fromfile(...).sum() in one Python process (bench/python_load.py,
# skipped without numpy). `library` as the third argument runs these alone.
#
# Last, vxl view against gzip -1 of the file, and its page in Chromium on the
# software GPU beside NiiVue, the peer, on CThead and on a noisy 512 x 512 x
# 400 volume (bench/view.mjs; NiiVue comes from `npm ci` in bench/view, a lock
# file of its own, never shipped); `view` as the third argument runs these alone.
set -euo pipefail

build=$(realpath "${1:-build}")
data=${2:-}
only=${3:-}
bench=$(cd "$(dirname "$0")" && pwd)
for tool in vxlconv vxldump vxl vxgenslices bench/vx_iofloor bench/vx_libread; do
  [ -x "$build/$tool" ] || { echo "missing $build/$tool: build the project first" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "needs hyperfine (apt-get install hyperfine)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs GNU time (apt-get install time)" >&2; exit 1; }
py=/usr/bin/python3
[ -x "$py" ] || py=python3
if [ "$only" != render ] && [ "$only" != library ] && [ "$only" != view ]; then
  command -v dcm2niix >/dev/null || { echo "needs dcm2niix (apt-get install dcm2niix)" >&2; exit 1; }
  "$py" -c 'import pydicom, numpy' 2>/dev/null || { echo "needs pydicom (apt-get install python3-pydicom)" >&2; exit 1; }
fi

work="$build/bench-work"
rm -rf "$work"
xvfb_pid=
cleanup() {
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/plain" "$work/comment"
if [ -n "$data" ]; then
  data=$(realpath "$data")
  label="CThead ($data)"
else
  data="$work/phantom"
  mkdir -p "$data"
  "$build/vxgenslices" "$data"
  label="synthetic phantom"
fi
conv="$build/vxlconv"
dump="$build/vxldump"
vxl="$build/vxl"
floor="$build/bench/vx_iofloor"

# 256 MiB comment, random so that nothing can skip or compress it.
[ "$only" = render ] || [ "$only" = library ] || [ "$only" = view ] || head -c $((256 * 1024 * 1024)) /dev/urandom > "$work/comment/massage.html"

median() { awk -F, -v row="$2" 'NR == row + 1 { print $4 }' "$1"; }   # CSV column 4
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
peak_kib() { ( cd "$1" && shift && /usr/bin/time -f '%M' "$@" >/dev/null 2>"$work/time.txt" ) || true; tail -n 1 "$work/time.txt"; }

# Each run starts with its output removed, so no run waits on the previous
# run's file being truncated. Cold runs also start with the page cache
# dropped, so every input comes from the disk.
run_pair() {  # MODE NAME DIR RUNS COMMAND BASELINE [MORE_PREPARATION]
  local mode=$1 name=$2 dir=$3 runs=$4 prepare="rm -f out.vxl copy.html floor.vxl${7:+; $7}"
  [ "$mode" = cold ] && prepare="$prepare; sync; echo 3 > /proc/sys/vm/drop_caches"
  ( cd "$dir" && hyperfine -N --style none --warmup 2 --runs "$runs" \
      --prepare "sh -c '$prepare'" \
      --export-csv "$work/$mode-$name.csv" "$5" "$6" >/dev/null )
}

echo "data: $label"
echo "machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n 1)"

# Warm: every file in the page cache. Cold: only where this user may drop it.
modes="warm"
[ -w /proc/sys/vm/drop_caches ] && modes="warm cold"

ms() { awk -v s="$1" 'BEGIN { printf "%.1f", s * 1000 }'; }

"$conv" "$data" "$work/plain/CThead.vxl" >/dev/null

# The converter, dumper and vxl against the plain I/O they cannot avoid.
le32() { local h; h=$(printf '%08x' "$1"); echo "\\x${h:6:2}\\x${h:4:2}\\x${h:2:2}\\x${h:0:2}"; }  # as printf escapes
sparse_volume() {  # PATH ROW_LENGTH ROWS SLICES
  local image=$(( $2 * $3 * $4 * 2 ))
  printf "$(le32 $((0x004C5856)))$(le32 $((32 + image)))$(le32 32)$(le32 "$2")$(le32 "$3")$(le32 "$4")$(le32 16)$(le32 "$image")" > "$1"
  truncate -s $((32 + image)) "$1"
}
pictures_kib() { echo $(( (2 * $1 * $2 + $3 * $1 + $3 * $2) / 1024 )); }
io_rows() {
# The slices as a DICOM CT series, as a scanner would store them, and a
# 512 x 512 x 400 CT series at 0.5 mm, as single files and as one enhanced
# file, all written by pydicom outside the timing (bench/dicom_series.py).
mkdir -p "$work/dicom/nifti"
"$py" "$bench/dicom_series.py" cthead "$data" "$work/dicom/series"
"$py" "$bench/dicom_series.py" large "$work/dicom/large"
"$py" "$bench/dicom_series.py" enhanced "$work/dicom/enhanced"
"$py" "$bench/dicom_series.py" tree "$work/dicom/tree"
# The same volume with the gantry tilted 22 degrees (dcm2niix corrects the
# tilt too), and 20 degrees for the memory row.
"$py" "$bench/dicom_series.py" tilted "$work/dicom/tilted"
"$py" "$bench/dicom_series.py" tilted "$work/dicom/tilted20" 20

  for mode in $modes; do
    run_pair "$mode" convert "$work/plain" 30 "$conv $data out.vxl" "$floor $data floor.vxl"
    run_pair "$mode" dump "$work/plain" 30 "$dump CThead.vxl" "cat CThead.vxl"
    run_pair "$mode" check "$work/plain" 30 "$vxl check CThead.vxl" "cat CThead.vxl"
    run_pair "$mode" preview "$work/plain" 30 "$vxl preview CThead.vxl" "cat CThead.vxl"
    run_pair "$mode" comment "$work/comment" 10 "$conv $data out.vxl" "cp massage.html copy.html"
    # The raw slices as vxlconv reads them: the very samples vxlconv writes.
    run_pair "$mode" raw "$work/plain" 30 \
      "$vxl import --raw $data/CThead.%d --size 256 256 --spacing 1 1 2 --window 0:4096 --quiet out.vxl" \
      "$conv $data out.vxl"
    # dcm2niix: uncompressed NIfTI, overwriting its previous run's file.
    # vxl on every core (its default), then on one thread.
    run_pair "$mode" dicom "$work/dicom" 20 "$vxl import series out.vxl --quiet" \
      "dcm2niix -z n -w 1 -f ct -o nifti series"
    run_pair "$mode" dicom1 "$work/dicom" 20 "$vxl import series out.vxl --quiet --threads 1" \
      "dcm2niix -z n -w 1 -f ct -o nifti series"
    run_pair "$mode" large "$work/dicom" 10 "$vxl import large out.vxl --quiet" \
      "dcm2niix -z n -w 1 -f large -o nifti large"
    run_pair "$mode" enhanced "$work/dicom" 10 "$vxl import enhanced out.vxl --quiet" \
      "dcm2niix -z n -w 1 -f enhanced -o nifti enhanced"
    # Every series of a tree of 20, each to a file of its own.
    # Both into folders of their own, emptied before each run as the
    # other rows' outputs are removed.
    run_pair "$mode" tree "$work/dicom" 10 "$vxl import tree all --all --quiet --force" \
      "dcm2niix -z n -w 1 -f %s_%d -o nifti-tree tree" "rm -rf all nifti-tree && mkdir nifti-tree"
    run_pair "$mode" tilted "$work/dicom" 10 "$vxl import tilted out.vxl --quiet" \
      "dcm2niix -z n -w 1 -f tilted -o nifti tilted"
  done

  # Thin volumes, all zero and sparse: preview's peak must stay near its
  # pictures' own pixels (the four views; the sheet is made from them)
  # whatever the shape. vxl refuses nothing here: the files are sound.
  mkdir -p "$work/thin"
  sparse_volume "$work/thin/row.vxl" 22369621 1 1
  sparse_volume "$work/thin/column.vxl" 1 8000 8000
  thin_row_rss=$(peak_kib "$work/thin" "$vxl" preview row.vxl)
  thin_column_rss=$(peak_kib "$work/thin" "$vxl" preview column.vxl)

  conv_rss=$(peak_kib "$work/plain" "$conv" "$data" rss.vxl)
  comment_rss=$(peak_kib "$work/comment" "$conv" "$data" rss.vxl)
  dump_rss=$(peak_kib "$work/plain" "$dump" CThead.vxl)
  check_rss=$(peak_kib "$work/plain" "$vxl" check CThead.vxl)
  preview_rss=$(peak_kib "$work/plain" "$vxl" preview CThead.vxl)
  raw_rss=$(peak_kib "$work/plain" "$vxl" import --raw "$data/CThead.%d" --size 256 256 --spacing 1 1 2 \
    --window 0:4096 --quiet --force rss.vxl)
  dicom_rss=$(peak_kib "$work/dicom" "$vxl" import series rss.vxl --quiet --force)
  # Memory set by the data, not by a header's claim or the output's shape:
  # a 10000001 x 1 x 1 output from two samples, and a gzipped NRRD whose
  # header claims 8192 x 8192 x 15 samples of the few bytes it holds.
  mkdir -p "$work/claims"
  printf 'NRRD0004\ntype: uchar\ndimension: 3\nsizes: 2 1 1\nspacings: 1 1e-7 1\nencoding: raw\n\n\001\002' \
    > "$work/claims/wide.nrrd"
  { printf 'NRRD0004\ntype: short\ndimension: 3\nsizes: 8192 8192 15\nendian: little\nencoding: gzip\n\n'
    printf 'xy' | gzip -n; } > "$work/claims/claim.nrrd"
  wide_rss=$(peak_kib "$work/claims" "$vxl" import wide.nrrd rss.vxl --edge 1e-7 --quiet --force)
  claim_rss=$(peak_kib "$work/claims" "$vxl" import claim.nrrd rss.vxl --quiet --force)
  dcm2niix_rss=$(peak_kib "$work/dicom" dcm2niix -z n -w 1 -f ct -o nifti series)
  large_rss=$(peak_kib "$work/dicom" "$vxl" import large rss.vxl --quiet --force)
  large_dcm2niix_rss=$(peak_kib "$work/dicom" dcm2niix -z n -w 1 -f large -o nifti large)
  enhanced_rss=$(peak_kib "$work/dicom" "$vxl" import enhanced rss.vxl --quiet --force)
  enhanced_dcm2niix_rss=$(peak_kib "$work/dicom" dcm2niix -z n -w 1 -f enhanced -o nifti enhanced)
  tilted_rss=$(peak_kib "$work/dicom" "$vxl" import tilted20 rss.vxl --quiet --force)
  file_kib=$(( $(wc -c < "$work/plain/CThead.vxl") / 1024 ))

  for mode in $modes; do
    printf '\n%-40s %10s %10s %8s %7s\n' "$mode runs (medians)" "tool ms" "base ms" "ratio" "target"
    for row in "convert|converter vs I/O floor|1.15" "dump|dumper vs cat of the file|1.15" \
               "comment|256 MiB comment vs cp of it|1.30" "check|vxl check vs cat of the file|2.00" \
               "preview|vxl preview vs cat of the file|3.00" "raw|vxl import raw slices vs vxlconv|1.30" \
               "dicom|vxl import DICOM vs dcm2niix|1.30" "dicom1|the same, one thread|1.00" \
               "large|512 x 512 x 400 DICOM vs dcm2niix|0.35" "enhanced|the same, one enhanced file|-" \
               "tree|--all over 20 series vs dcm2niix|0.50" "tilted|the same, gantry tilted 22 degrees|1.00"; do
      IFS='|' read -r name text target <<< "$row"
      t=$(median "$work/$mode-$name.csv" 1); b=$(median "$work/$mode-$name.csv" 2)
      printf '%-40s %10s %10s %8s %7s\n' "$text" "$(ms "$t")" "$(ms "$b")" "$(ratio "$t" "$b")" "$target"
    done
  done
  printf '\n%-40s %10s %12s\n' "peak resident memory" "KiB" "target KiB"
  printf '%-40s %10s %12s\n' "converter" "$conv_rss" "32768"
  printf '%-40s %10s %12s\n' "converter with 256 MiB comment" "$comment_rss" "-"
  printf '%-40s %10s %12s\n' "dumper" "$dump_rss" "$((file_kib + 4096))"
  printf '%-40s %10s %12s\n' "vxl check" "$check_rss" "16384"
  printf '%-40s %10s %12s\n' "vxl preview" "$preview_rss" "16384"
  # Target: the pictures' own pixels and 8 MiB.
  printf '%-40s %10s %12s\n' "vxl preview, 22369621 x 1 x 1" "$thin_row_rss" "$(( $(pictures_kib 22369621 1 1) + 8192 ))"
  printf '%-40s %10s %12s\n' "vxl preview, 1 x 8000 x 8000" "$thin_column_rss" "$(( $(pictures_kib 1 8000 8000) + 8192 ))"
  printf '%-40s %10s %12s\n' "vxl import of the raw slices" "$raw_rss" "65536"
  printf '%-40s %10s %12s\n' "vxl import of the DICOM series" "$dicom_rss" "65536"
  printf '%-40s %10s %12s\n' "dcm2niix of the DICOM series" "$dcm2niix_rss" "-"
  printf '%-40s %10s %12s\n' "vxl import, 512 x 512 x 400 DICOM" "$large_rss" "65536"
  printf '%-40s %10s %12s\n' "dcm2niix of it" "$large_dcm2niix_rss" "-"
  printf '%-40s %10s %12s\n' "vxl import, its enhanced file" "$enhanced_rss" "65536"
  printf '%-40s %10s %12s\n' "dcm2niix of it" "$enhanced_dcm2niix_rss" "-"
  printf '%-40s %10s %12s\n' "vxl import, it tilted 20 degrees" "$tilted_rss" "131072"
  printf '%-40s %10s %12s\n' "vxl import, 10000001 x 1 x 1 output" "$wide_rss" "65536"
  printf '%-40s %10s %12s\n' "vxl import, gzip claiming 2 GB" "$claim_rss" "65536"
}

# vxl render against VTK's vtkFixedPointVolumeRayCastMapper and teem's miter:
# the whole process, one 512 x 512 frame written to a file, each peer given
# the same view, thread count, one sample per voxel along each ray and the
# same transfer function (bench/render-tf.txt; in the surface mode an opacity
# step at the level). miter has no maximum intensity projection, and its
# own output (a NRRD) is what is timed.
render_size=512 render_azimuth=30 render_elevation=20 render_level=100
render_modes="surface volume mip"
render_threads="1"
[ "$(nproc)" -gt 1 ] && render_threads="1 $(nproc)"
render_notes=()

# An X server for VTK, started once here and never inside a timing.
start_xvfb() {
  local n
  for n in $(seq 99 -1 50); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] || break
  done
  Xvfb ":$n" -nolisten tcp -screen 0 1024x768x24 >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 50); do
    [ -e "/tmp/.X11-unix/X$n" ] && { export DISPLAY=":$n"; return 0; }
    sleep 0.1
  done
  return 1
}

# The peers this machine has, each tried once on the volume.
find_render_peers() {
  local dir=$1
  vtk_py=
  for py in /usr/bin/python3 python3; do
    if command -v "$py" >/dev/null && "$py" -c 'import vtk' 2>/dev/null; then vtk_py=$(command -v "$py"); break; fi
  done
  if [ -z "$vtk_py" ]; then
    render_notes+=("VTK: python3 cannot import vtk (apt-get install python3-vtk9): its rows are skipped")
  elif ! command -v Xvfb >/dev/null; then
    render_notes+=("VTK: no Xvfb for Debian's VTK to draw on (apt-get install xvfb): its rows are skipped"); vtk_py=
  elif ! start_xvfb; then
    render_notes+=("VTK: Xvfb did not start ($(tail -n 1 "$work/xvfb.log")): its rows are skipped"); vtk_py=
  elif ! ( cd "$dir" && "$vtk_py" "$bench/render_vtk.py" CThead.mhd probe-vtk.png --mode mip --threads 1 --size 16 ) \
         >"$work/probe.txt" 2>&1; then
    render_notes+=("VTK: a trial frame failed ($(tail -n 1 "$work/probe.txt")): its rows are skipped"); vtk_py=
  fi
  miter=
  prep_py=$(command -v /usr/bin/python3 python3 | head -n 1)   # writes miter's table and arguments
  if ! command -v teem-miter >/dev/null; then
    render_notes+=("miter: teem-miter not found (apt-get install teem-apps): its rows are skipped")
  elif [ -z "$prep_py" ]; then
    render_notes+=("miter: no python3 to prepare its transfer function: its rows are skipped")
  elif ! ( cd "$dir" && "$prep_py" "$bench/render_miter.py" CThead-miter.nhdr surface 1 16 0 0 "$render_level" - probe \
             && teem-miter @probe.args -o probe.nrrd ) >"$work/probe.txt" 2>&1; then
    render_notes+=("miter: a trial frame failed ($(tail -n 1 "$work/probe.txt")): its rows are skipped")
  else
    miter=$(command -v teem-miter)
  fi
}

# What each mode is given besides the view: the level, the transfer function, nothing.
render_choice() {  # MODE TF
  case $1 in
    surface) echo "--level $render_level" ;;
    volume) echo "--tf $2" ;;
  esac
}

render_rows() {
  local dir="$work/plain" tf="$bench/render-tf.txt" mode t runs
  if ! "$vxl" render "$dir/CThead.vxl" "$work/probe.png" --size 16 --threads 1 >"$work/probe.txt" 2>&1; then
    echo "vxl render does not work in $build ($(tail -n 1 "$work/probe.txt")): render rows skipped"
    return 0
  fi
  "$vxl" sidecar "$dir/CThead.vxl" >/dev/null   # CThead.mhd for VTK, CThead.nhdr (below) for miter
  # miter places a volume with space directions in world units and one with
  # spacings in its own unit box, which is where render_miter.py puts the
  # camera: it gets the sidecar with spacings in place of the orientation.
  sed -e '/^space: /d' -e 's/^space directions: .*/spacings: 1 1 1/' "$dir/CThead.nhdr" > "$dir/CThead-miter.nhdr"
  find_render_peers "$dir"

  local view="--size $render_size --azimuth $render_azimuth --elevation $render_elevation"
  # Other work on the machine slows the longer runs most, the peers' above all.
  render_load=$(cut -d ' ' -f 1-3 /proc/loadavg)
  for mode in $render_modes; do
    local chosen
    chosen=$(render_choice "$mode" "$tf")
    for t in $render_threads; do
      local cmds=("$vxl render CThead.vxl out-vxl.png --mode $mode --threads $t $view $chosen")
      [ -n "$vtk_py" ] &&
        cmds+=("$vtk_py $bench/render_vtk.py CThead.mhd out-vtk.png --mode $mode --threads $t $view $chosen")
      if [ -n "$miter" ] && [ "$mode" != mip ]; then
        ( cd "$dir" && "$prep_py" "$bench/render_miter.py" CThead-miter.nhdr "$mode" "$t" "$render_size" \
            "$render_azimuth" "$render_elevation" "$render_level" "$tf" "miter-$mode-$t" )
        cmds+=("$miter @miter-$mode-$t.args -o out-miter.nrrd")
      fi
      # One thread takes seconds a frame for the peers: fewer runs there.
      # With every core, runs are short and other work on the machine shows
      # in a few of them: more runs keep the medians steady.
      runs=20
      [ "$t" = 1 ] && runs=5
      ( cd "$dir" && hyperfine -N --style none --warmup 1 --runs "$runs" \
          --prepare "rm -f out-vxl.png out-vtk.png out-miter.nrrd" \
          --export-csv "$work/render-$mode-$t.csv" "${cmds[@]}" >/dev/null 2>"$work/hyperfine.txt" ) ||
        { echo "render $mode, $t threads:" >&2; cat "$work/hyperfine.txt" >&2; exit 1; }
      [ -n "${VXL_BENCH_PICTURES:-}" ] && [ "$t" != 1 ] && keep_pictures "$dir" "$mode" "${cmds[@]}"
    done
  done

  render_peak_rows "$dir" "$tf" "$view"
  print_render_rows
}

# Each run removes every program's picture first, so the pictures are made
# once more here, untimed, to be kept.
keep_pictures() {  # DIR MODE COMMAND...: the pictures, miter's as PNG
  local dir=$1 mode=$2 keep cmd
  shift 2
  keep=$(mkdir -p "$VXL_BENCH_PICTURES" && cd "$VXL_BENCH_PICTURES" && pwd)
  # shellcheck disable=SC2086  # each command is words, as hyperfine -N takes it
  for cmd in "$@"; do ( cd "$dir" && $cmd >/dev/null 2>&1 ); done
  cp "$dir/out-vxl.png" "$keep/render-$mode-vxl.png"
  [ -f "$dir/out-vtk.png" ] && cp "$dir/out-vtk.png" "$keep/render-$mode-vtk.png"
  if [ -f "$dir/out-miter.nrrd" ]; then
    teem-unu crop -i "$dir/out-miter.nrrd" -min 0 0 0 -max 2 M M | teem-unu quantize -b 8 -min 0 -max 1 |
      teem-unu save -f png -o "$keep/render-$mode-miter.png"
  fi
}

# Peak resident memory of each program, every core, each mode.
render_peak_rows() {
  local dir=$1 tf=$2 view=$3 mode chosen t
  t=$(nproc)
  for mode in $render_modes; do
    chosen=$(render_choice "$mode" "$tf")
    # shellcheck disable=SC2086  # the options are words
    printf -v "peak_vxl_$mode" '%s' "$(peak_kib "$dir" "$vxl" render CThead.vxl rss.png --mode "$mode" --threads "$t" $view $chosen)"
    printf -v "peak_vtk_$mode" '%s' "-"
    printf -v "peak_miter_$mode" '%s' "-"
    # shellcheck disable=SC2086
    [ -n "$vtk_py" ] && printf -v "peak_vtk_$mode" '%s' \
      "$(peak_kib "$dir" "$vtk_py" "$bench/render_vtk.py" CThead.mhd rss.png --mode "$mode" --threads "$t" $view $chosen)"
    [ -n "$miter" ] && [ "$mode" != mip ] && printf -v "peak_miter_$mode" '%s' \
      "$(peak_kib "$dir" "$miter" "@miter-$mode-$t.args" -o rss.nrrd)"
  done
  return 0
}

print_render_rows() {
  local mode t csv vxl_s row v_ms v_r m_ms m_r n
  printf '\nvxl render at %s x %s, azimuth %s, elevation %s (medians; load average before: %s)\n' \
    "$render_size" "$render_size" "$render_azimuth" "$render_elevation" "$render_load"
  printf '%-8s %7s %9s %9s %7s %6s %9s %7s %6s\n' mode threads "vxl ms" "VTK ms" "/VTK" target "miter ms" "/miter" target
  for mode in $render_modes; do
    for t in $render_threads; do
      csv="$work/render-$mode-$t.csv"
      vxl_s=$(median "$csv" 1); row=2
      v_ms=-; v_r=-; m_ms=-; m_r=-
      if [ -n "$vtk_py" ]; then
        v_ms=$(ms "$(median "$csv" $row)"); v_r=$(ratio "$vxl_s" "$(median "$csv" $row)"); row=$((row + 1))
      fi
      if [ -n "$miter" ] && [ "$mode" != mip ]; then
        m_ms=$(ms "$(median "$csv" $row)"); m_r=$(ratio "$vxl_s" "$(median "$csv" $row)")
      fi
      printf '%-8s %7s %9s %9s %7s %6s %9s %7s %6s\n' "$mode" "$t" "$(ms "$vxl_s")" "$v_ms" "$v_r" 0.50 "$m_ms" "$m_r" 0.05
    done
  done
  [ -z "$miter" ] || echo "(miter has no maximum intensity projection: mip is compared with VTK alone)"
  for n in "${render_notes[@]}"; do echo "$n"; done

  # The volume as 8-bit samples, plus 32 MiB.
  local target
  target=$(awk '/^sizes:/ { printf "%d", $2 * $3 * $4 / 1024 + 32768 }' "$work/plain/CThead.nhdr")
  printf '\n%-40s %10s %12s %10s %10s\n' "peak resident memory, $(nproc) threads" "vxl KiB" "target KiB" "VTK KiB" "miter KiB"
  for mode in $render_modes; do
    local pv="peak_vxl_$mode" pk="peak_vtk_$mode" pm="peak_miter_$mode"
    printf '%-40s %10s %12s %10s %10s\n' "vxl render --mode $mode" "${!pv}" "$target" "${!pk}" "${!pm}"
  done
}

library_rows() {
  local dir="$work/plain" lib="$build/bench/vx_libread" mode row name text target t b times open
  for mode in $modes; do
    run_pair "$mode" libstream "$dir" 30 "$lib stream CThead.vxl" "dd if=CThead.vxl of=/dev/null bs=1M status=none"
    run_pair "$mode" libread "$dir" 30 "$lib read CThead.vxl" "dd if=CThead.vxl of=/dev/null bs=1M status=none"
    run_pair "$mode" liblevels "$dir" 30 "$lib levels CThead.vxl" "$lib stream CThead.vxl"
    printf '\n%-40s %10s %10s %8s %7s\n' "$mode runs, libvxlfile (medians)" "tool ms" "base ms" "ratio" "target"
    # The whole-buffer read also pays for faulting in 28 MiB of fresh
    # memory, which dd, reusing 1 MiB, never does: no target.
    for row in "libstream|vxlfile_read 1 MiB at a time vs dd|1.10" "libread|vxlfile_read into one buffer vs dd|-" \
               "liblevels|vxlfile_check_levels vs the read|1.30"; do
      IFS='|' read -r name text target <<< "$row"
      t=$(median "$work/$mode-$name.csv" 1); b=$(median "$work/$mode-$name.csv" 2)
      printf '%-40s %10s %10s %8s %7s\n' "$text" "$(ms "$t")" "$(ms "$b")" "$(ratio "$t" "$b")" "$target"
    done
  done
  if ! "$py" -c 'import numpy' 2>/dev/null; then
    echo "vxlfile in Python: no numpy (apt-get install python3-numpy): its rows are skipped"
    return 0
  fi
  times=$(VXLFILE_LIBRARY="$build/lib/libvxlfile.so.1" PYTHONPATH="$bench/../python" \
    "$py" "$bench/python_load.py" "$dir/CThead.vxl" 30)
  read -r t b open <<< "$times"
  printf '\n%-40s %10s %10s %8s %7s\n' "warm, one Python process (medians)" "tool ms" "base ms" "ratio" "target"
  printf '%-40s %10s %10s %8s %7s\n' "vxlfile.load().sum() vs numpy.fromfile" "$(ms "$t")" "$(ms "$b")" "$(ratio "$t" "$b")" 1.00
  printf '%-40s %10s %10s %8s %7s\n' "vxlfile.open() and close()" "$(ms "$open")" "-" "-" "5 ms"
}

[ "$only" = render ] || [ "$only" = library ] || [ "$only" = view ] || io_rows
[ "$only" = io ] || [ "$only" = render ] || [ "$only" = view ] || library_rows
[ "$only" = io ] || [ "$only" = library ] || [ "$only" = view ] || render_rows
# vxl view and its page in a browser: bench/view.mjs (needs node, Debian's
# chromium-headless-shell and `npm ci` in tests/browser; NiiVue's rows need
# `npm ci` in bench/view, and are skipped without it).
if [ -z "$only" ] || [ "$only" = view ]; then
  node "$bench/view.mjs" "$vxl" "$work/plain/CThead.vxl" "$work/view" || echo "vxl view rows skipped (see above)"
fi
