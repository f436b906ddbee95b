#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the project's Debian packages from this tree for the guests.
# Usage: debs.sh SOURCE_DIR OUT_DIR
# The tree as it is (committed or not, build trees left out) is copied to
# OUT_DIR/src, since dpkg-buildpackage writes into the parent directory; the
# packages land in OUT_DIR/debs, their debug symbols in OUT_DIR/debs/dbgsym
# (not for the guests), and the path they were built at in
# OUT_DIR/debs/.path.  A copy identical to the one the packages in OUT_DIR
# were built from is not built again.  The test suite is not run in the
# package build (nocheck): the guests test the packages themselves, and
# scripts/check-install takes these as the twin of its build with the
# tests, which must give the same bytes.
set -euo pipefail
src=$(realpath "$1")
out=$(realpath -m "$2")
mkdir -p "$out"
copy=$out/src/daemon-libsdp
rm -rf "$out/src"
mkdir -p "$copy"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
	(cd "$src" && git ls-files -z --cached --others --exclude-standard |
		xargs -0 sh -c 'for f; do [ -e "$f" ] || [ -L "$f" ] && printf "%s\0" "$f"; done' sh |
		tar --null -T - -cf -) | tar -xf - -C "$copy"
else
	(cd "$src" && tar --exclude=./build -cf - .) | tar -xf - -C "$copy"
fi
key=$(cd "$copy" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -c1-32)
if [ -f "$out/debs/.key" ] && [ "$(cat "$out/debs/.key")" = "$key" ]; then
	echo "debs: up to date in $out/debs"
	ls "$out/debs"
	exit 0
fi
rm -rf "$out/debs"
echo "debs: building in $copy"
# Niced: it runs beside the suite's tests, which must not wait for it.
if ! (cd "$copy" && DEB_BUILD_OPTIONS="nocheck parallel=2" timeout -k 10 900 \
	nice -n 10 dpkg-buildpackage -us -uc -b -Pnocheck) >"$out/build.log" 2>&1; then
	echo "debs: dpkg-buildpackage failed; the end of $out/build.log:" >&2
	tail -40 "$out/build.log" >&2
	exit 1
fi
rm -rf "$out/debs.new"
mkdir -p "$out/debs.new/dbgsym"
find "$out/src" -maxdepth 1 -name '*-dbgsym_*.deb' -exec mv -t "$out/debs.new/dbgsym" {} +
find "$out/src" -maxdepth 1 -name '*.deb' -exec mv -t "$out/debs.new" {} +
[ -n "$(find "$out/debs.new" -maxdepth 1 -name '*.deb')" ] || { echo "debs: no package was built" >&2; exit 1; }
echo "$copy" >"$out/debs.new/.path"
echo "$key" >"$out/debs.new/.key"
mv -T "$out/debs.new" "$out/debs"
rm -rf "$out/src"
ls "$out/debs"
