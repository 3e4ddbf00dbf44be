#!/usr/bin/env bash
# Fetches SQLite's sources from Debian's source package and builds its amalgamation
# (sqlite3.c, sqlite3.h) and its shell (shell.c) into build/sqlite-amalgamation, for the
# static-link benchmark. Needs curl, tar with xz, a C compiler for the host and tclsh.
#
# Usage: bench/armlink/fetch-sqlite.sh [DIR]      (default build/sqlite-amalgamation)
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${1:-build/sqlite-amalgamation}
version=3.40.1
tarball=sqlite3_${version}.orig.tar.xz
url=http://deb.debian.org/debian/pool/main/s/sqlite3/$tarball
# The checksum of the tarball, as Debian's source description gives it.
sha256=aaa776260ab4dc976db34aa7891819484c8676b5b2783123ebc6301e2ca5d655

if [ -e "$dir/sqlite3.c" ] && [ -e "$dir/shell.c" ] && [ -e "$dir/sqlite3.h" ]; then
  exit 0
fi
command -v tclsh >/dev/null || { echo "fetch-sqlite: tclsh is needed (apt-get install tcl)" >&2; exit 1; }
work="$dir.part"
rm -rf "$work"
mkdir -p "$work"
curl -fsS -o "$work/$tarball" "$url"
echo "$sha256  $work/$tarball" | sha256sum -c --quiet -
tar -xJf "$work/$tarball" -C "$work"
src="$work/sqlite3-$version"
# The amalgamation and the shell are made targets of the source tree's own makefile.
(cd "$src" && ./configure --disable-tcl >/dev/null && make -s sqlite3.c shell.c >/dev/null)
mkdir -p "$dir"
cp "$src/sqlite3.c" "$src/sqlite3.h" "$src/shell.c" "$dir/"
rm -rf "$work"
echo "sqlite amalgamation in $dir"
