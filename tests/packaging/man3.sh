#!/bin/sh
# vxlfile(3) documents every function lib/vxlfile.h declares: each is in the
# page's SYNOPSIS and has its own entry under FUNCTIONS.
set -eu
cd "$(dirname "$0")/../.."
page=docs/man/vxlfile.3.md
functions=$(sed -n 's/^VXLFILE_API [^(]*[ *]\(vxlfile_[a-z_]*\)(.*/\1/p' lib/vxlfile.h)
[ -n "$functions" ] || { echo "man3: lib/vxlfile.h declares no function" >&2; exit 1; }
synopsis=$(sed -n '/^# SYNOPSIS/,/^# DESCRIPTION/p' $page)
entries=$(sed -n '/^# FUNCTIONS/,/^# RETURN VALUE/p' $page | grep -v '^ ')
missing=
for f in $functions; do
  printf '%s\n' "$synopsis" | grep -q "[ *]$f(" || missing="$missing $f (SYNOPSIS)"
  printf '%s\n' "$entries" | grep -q "\*\*$f\*\*(" || missing="$missing $f (FUNCTIONS)"
done
[ -z "$missing" ] || { echo "man3: $page does not document:$missing" >&2; exit 1; }
echo "man3: $page documents all $(echo $functions | wc -w) functions of lib/vxlfile.h"
