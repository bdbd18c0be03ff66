#!/usr/bin/env bash
# Whole-run benchmark: each tool against the plain I/O it cannot avoid, as a
# ratio of medians, with the files in the page cache (warm) and, when run as
# root, with the page cache dropped before every run (cold); then each tool's
# peak resident memory. Everything it makes (a 256 MiB comment among it) is
# removed when it ends.
#
#   bench/run.sh [BUILD_DIR] [CTHEAD_DIR]
#
# BUILD_DIR defaults to build (configured and built as the README says).
# CTHEAD_DIR is an unpacked CThead archive; without it the synthetic phantom
# is generated and used. Needs hyperfine and GNU time (/usr/bin/time), and
# for the DICOM row pydicom (which writes the slices as a CT series once,
# outside the timing) and dcm2niix (the peer it is timed against):
#   apt-get install hyperfine time python3-pydicom dcm2niix
set -euo pipefail

build=$(realpath "${1:-build}")
data=${2:-}
for tool in vxlconv vxldump vxl vxgenslices bench/vx_iofloor; do
  [ -x "$build/$tool" ] || { echo "missing $build/$tool: build the project first" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "needs hyperfine (apt-get install hyperfine)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs GNU time (apt-get install time)" >&2; exit 1; }
command -v dcm2niix >/dev/null || { echo "needs dcm2niix (apt-get install dcm2niix)" >&2; exit 1; }
py=/usr/bin/python3
[ -x "$py" ] || py=python3
"$py" -c 'import pydicom, numpy' 2>/dev/null || { echo "needs pydicom (apt-get install python3-pydicom)" >&2; exit 1; }

work="$build/bench-work"
rm -rf "$work"
trap 'rm -rf "$work"' EXIT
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
head -c $((256 * 1024 * 1024)) /dev/urandom > "$work/comment/massage.html"

median() { awk -F, -v row="$2" 'NR == row + 1 { print $4 }' "$1"; }   # CSV column 4
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
peak_kib() { ( cd "$1" && shift && /usr/bin/time -f '%M' "$@" >/dev/null 2>"$work/time.txt" ) || true; tail -n 1 "$work/time.txt"; }

# Each run starts with its output removed, so no run waits on the previous
# run's file being truncated. Cold runs also start with the page cache
# dropped, so every input comes from the disk.
run_pair() {  # MODE NAME DIR RUNS COMMAND BASELINE
  local mode=$1 name=$2 dir=$3 runs=$4 prepare="rm -f out.vxl copy.html floor.vxl"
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

"$conv" "$data" "$work/plain/CThead.vxl" >/dev/null

# The slices as a DICOM CT series, as a scanner would store them: stored
# value = CThead sample, rescale intercept -1024, pixel spacing 1 x 1,
# slices 2 apart with slice 1 at the top; uncompressed, one file a slice.
mkdir -p "$work/dicom/series" "$work/dicom/nifti"
"$py" - "$data" "$work/dicom/series" <<'PY'
import os, sys
import numpy as np
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import CTImageStorage, ExplicitVRLittleEndian, generate_uid
source, out = sys.argv[1], sys.argv[2]
series, study = generate_uid(), generate_uid()
count = 0
while os.path.exists(os.path.join(source, f"CThead.{count + 1}")):
    count += 1
for n in range(1, count + 1):
    pixels = np.fromfile(os.path.join(source, f"CThead.{n}"), dtype=">u2").reshape(256, 256)
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID, meta.MediaStorageSOPInstanceUID = CTImageStorage, generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta, ds.is_little_endian, ds.is_implicit_VR = meta, True, False
    ds.SOPClassUID, ds.SOPInstanceUID = CTImageStorage, meta.MediaStorageSOPInstanceUID
    ds.StudyInstanceUID, ds.SeriesInstanceUID, ds.SeriesNumber, ds.Modality = study, series, 1, "CT"
    ds.InstanceNumber, ds.ImagePositionPatient = n, [-127.5, -127.5, 2.0 * (count - n)]
    ds.ImageOrientationPatient, ds.PixelSpacing = [1, 0, 0, 0, 1, 0], [1, 1]
    ds.RescaleIntercept, ds.RescaleSlope = -1024, 1
    ds.Rows, ds.Columns, ds.SamplesPerPixel, ds.PhotometricInterpretation = 256, 256, 1, "MONOCHROME2"
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 16, 15, 0
    ds.PixelData = pixels.astype("<u2").tobytes()
    ds.save_as(os.path.join(out, f"IM{n:04d}.dcm"), write_like_original=False)
PY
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
  run_pair "$mode" dicom "$work/dicom" 20 "$vxl import series out.vxl --quiet" \
    "dcm2niix -z n -w 1 -f ct -o nifti series"
done

# Thin volumes, all zero and sparse: preview's peak must stay near its
# pictures' own pixels (the four views; the sheet is made from them) whatever
# the shape. vxl refuses nothing here: the files are sound.
le32() { local h; h=$(printf '%08x' "$1"); echo "\\x${h:6:2}\\x${h:4:2}\\x${h:2:2}\\x${h:0:2}"; }  # as printf escapes
sparse_volume() {  # PATH ROW_LENGTH ROWS SLICES
  local image=$(( $2 * $3 * $4 * 2 ))
  printf "$(le32 $((0x004C5856)))$(le32 $((32 + image)))$(le32 32)$(le32 "$2")$(le32 "$3")$(le32 "$4")$(le32 16)$(le32 "$image")" > "$1"
  truncate -s $((32 + image)) "$1"
}
pictures_kib() { echo $(( (2 * $1 * $2 + $3 * $1 + $3 * $2) / 1024 )); }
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
rm -f "$work/dicom/rss.vxl"
dicom_rss=$(peak_kib "$work/dicom" "$vxl" import series rss.vxl --quiet)
dcm2niix_rss=$(peak_kib "$work/dicom" dcm2niix -z n -w 1 -f ct -o nifti series)
file_kib=$(( $(wc -c < "$work/plain/CThead.vxl") / 1024 ))

ms() { awk -v s="$1" 'BEGIN { printf "%.1f", s * 1000 }'; }
for mode in $modes; do
  printf '\n%-40s %10s %10s %8s %7s\n' "$mode runs (medians)" "tool ms" "base ms" "ratio" "target"
  for row in "convert|converter vs I/O floor|1.15" "dump|dumper vs cat of the file|1.15" \
             "comment|256 MiB comment vs cp of it|1.30" "check|vxl check vs cat of the file|2.00" \
             "preview|vxl preview vs cat of the file|3.00" "raw|vxl import raw slices vs vxlconv|1.30" \
             "dicom|vxl import DICOM vs dcm2niix|1.00"; do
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
