#!/bin/sh
# Makes the manual pages from their Markdown sources in docs/man: NAME.1 or
# NAME.3 (roff, installed on Linux) and NAME.1.html or NAME.3.html (shipped
# in the Windows zip).
# The generated pages are committed, so a build needs no pandoc.
#   tools/make-man.sh          regenerate them
#   tools/make-man.sh --check  fail if a committed page is not what its source makes
# Needs pandoc (apt-get install pandoc).
set -eu
cd "$(dirname "$0")/.."
command -v pandoc >/dev/null || { echo "make-man.sh: needs pandoc (apt-get install pandoc)" >&2; exit 1; }

# The version is set once, in the library's header.
version=$(sed -n 's/^#define VXLFILE_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\).*/\2/p' lib/vxlfile.h | paste -sd.)
[ -n "$version" ] || { echo "make-man.sh: no VXLFILE_VERSION_* in lib/vxlfile.h" >&2; exit 1; }

out=docs/man
if [ "${1:-}" = --check ]; then
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
fi

for source in docs/man/*.[0-9].md; do
  page=$(basename "$source" .md)
  # The tools' pages are vxlconv's, the library's page is libvxlfile's.
  case $page in *.3) footer="libvxlfile $version" ;; *) footer="vxlconv $version" ;; esac
  pandoc -s -t man -M footer="$footer" -M date="" "$source" -o "$out/$page"
  pandoc -s -t html --template=docs/man/page.html -M pagetitle="$page" -M footer="$footer" "$source" -o "$out/$page.html"
done

if [ "${1:-}" = --check ]; then
  stale=0
  for page in "$out"/*; do
    name=$(basename "$page")
    if ! cmp -s "$page" "docs/man/$name"; then
      echo "docs/man/$name is not what its source makes: run tools/make-man.sh" >&2
      stale=1
    fi
  done
  [ "$stale" -eq 0 ] && echo "manual pages are current"
  exit "$stale"
fi
