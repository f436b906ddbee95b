#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every shell script of the tree passes shellcheck at warning level: the
# files named *.sh, those whose first line runs sh or bash, and sourced
# ones that declare their shell ("# shellcheck shell=bash").  Build trees
# are left out.  Sourced files are followed where a script names them
# ("# shellcheck source=...").
#
# Usage: shellcheck.sh SOURCE_DIR.  Exits 77 (skip) without shellcheck.
set -uo pipefail
src=${1:?usage: shellcheck.sh SOURCE_DIR}
cd "$src" || exit 1
if ! command -v shellcheck >/dev/null; then
	echo "SKIP: shellcheck is not installed (scripts/deps installs it)" >&2
	exit 77
fi

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
	mapfile -t all < <(git ls-files --cached --others --exclude-standard)
else
	mapfile -t all < <(find . -path ./build -prune -o -path ./.git -prune -o -type f -printf '%P\n')
fi
files=()
for f in "${all[@]}"; do
	[ -f "$f" ] && [ ! -L "$f" ] || continue
	case $f in
	build/* | */build/*) continue ;;
	*.sh) files+=("$f"); continue ;;
	esac
	if head -n 1 "$f" | grep -qE '^#!.*[/ ](ba)?sh( |$)' ||
		head -n 5 "$f" | grep -qE '^# shellcheck shell='; then
		files+=("$f")
	fi
done
[ ${#files[@]} -gt 0 ] || { echo "FAIL: no shell script found in $src" >&2; exit 1; }
echo "shellcheck $(shellcheck --version | sed -n 's/^version: //p'): ${#files[@]} files"
shellcheck --severity=warning --external-sources --source-path=SCRIPTDIR "${files[@]}" ||
	exit 1
echo PASS
