#!/bin/sh
# A fresh configure of the source tree says what it found and nothing more:
# no warning, and none of the lines a dependency's package files print about
# files they name but do not hold (Debian's GDCM once printed some 130).
#   tests/packaging/configure_quiet.sh CMAKE SOURCE_DIR CXX_COMPILER
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
"$1" -S "$2" -B "$work/build" -DCMAKE_CXX_COMPILER="$3" > "$work/out" 2> "$work/err" || status=$?
[ "$status" -eq 0 ] || { cat "$work/out" "$work/err" >&2; echo "configure_quiet: the configure failed" >&2; exit 1; }
if [ -s "$work/err" ] || grep -v -e '^-- ' "$work/out" | grep -q .; then
  cat "$work/err" >&2
  grep -v -e '^-- ' "$work/out" >&2
  echo "configure_quiet: the configure printed the lines above besides its status lines" >&2
  exit 1
fi
if grep -q -i -e 'does not exist' -e 'warning' "$work/out"; then
  grep -i -e 'does not exist' -e 'warning' "$work/out" >&2
  echo "configure_quiet: the configure's status lines tell of trouble" >&2
  exit 1
fi
echo "configure_quiet: $(wc -l < "$work/out") status lines, nothing else"
