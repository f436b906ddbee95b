#!/bin/sh
# SPDX-License-Identifier: MIT
# Renders each manual page as a reader on Debian sees it, with groff (as
# man -l calls it and directly) and with mandoc, and checks what every
# renderer prints:
#   - no diagnostic (groff -ww, mandoc -W warning);
#   - the header line "TITLE(SECTION)  volume  TITLE(SECTION)" with the
#     volume Debian's pages give the section, centred, naming no other
#     system;
#   - a footer that names this project, not the system the page is read on.
# Symbolic links are followed: a link page shows the page it points to.
#
# usage: render.sh page ...
# Exits 0 when every page renders so, 1 when one does not, 77 (skipped) when
# groff, mandoc or man is missing.

LC_ALL=C.UTF-8
export LC_ALL
WIDTH=80
PROJECT=daemon_libsdp

for tool in groff mandoc man; do
	if ! command -v "$tool" >/dev/null 2>&1; then
		echo "render.sh: $tool not found" >&2
		exit 77
	fi
done
if [ $# -eq 0 ]; then
	echo "usage: render.sh page ..." >&2
	exit 1
fi

# The volume of each section, as Debian's own pages and both renderers'
# mdoc macros name it.
volume_of() {
	case $1 in
	1) echo "General Commands Manual" ;;
	2) echo "System Calls Manual" ;;
	3) echo "Library Functions Manual" ;;
	4) echo "Kernel Interfaces Manual" ;;
	5) echo "File Formats Manual" ;;
	6) echo "Games Manual" ;;
	7) echo "Miscellaneous Information Manual" ;;
	8) echo "System Manager's Manual" ;;
	*) return 1 ;;
	esac
}

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
trap 'exit 1' HUP INT TERM

status=0
fail() {
	echo "$page ($renderer): $*" >&2
	status=1
}

# check_output: $tmp/out is what $renderer printed, $tmp/err its
# diagnostics, $rc its exit status.
check_output() {
	if [ "$rc" -ne 0 ] || [ -s "$tmp/err" ]; then
		fail "exit $rc, diagnostics:"
		cat "$tmp/err" >&2
	fi
	header=$(grep -m1 . "$tmp/out")
	footer=$(grep . "$tmp/out" | tail -n 1)
	case $header in
	"$title("*") "*" $volume "*" $title("*")") ;;
	*) fail "header is '$header', not $title($section) with '$volume'" ;;
	esac
	case "$header $footer" in
	*BSD* | *Debian* | *Linux* | *GNU*)
		fail "header or footer names a system: '$header' / '$footer'" ;;
	esac
	case $footer in
	"$PROJECT"*) ;;
	*) fail "footer is '$footer', not $PROJECT's" ;;
	esac
	# The volume centred: the gaps beside it differ by one column at most
	# (a stray space in the volume string shifts it).
	gaps=$(printf '%s\n' "$header" | awk -v t="$title($section)" -v v="$volume" '{
		l = index($0, v) - length(t) - 1
		r = length($0) - 2 * length(t) - length(v) - l
		print l, r }')
	set -- $gaps
	if [ $(($1 - $2)) -gt 1 ] || [ $(($2 - $1)) -gt 1 ]; then
		fail "volume not centred ($1 and $2 columns beside it): '$header'"
	fi
}

for page in "$@"; do
	file=$(readlink -f "$page")
	if [ ! -r "$file" ]; then
		echo "$page: cannot read (dangling link?)" >&2
		status=1
		continue
	fi
	name=${file##*/}
	section=${name##*.}
	title=$(printf '%s\n' "${name%.*}" | tr '[:lower:]' '[:upper:]')
	if ! volume=$(volume_of "$section"); then
		echo "$page: no volume known for section $section" >&2
		status=1
		continue
	fi

	renderer="groff -mandoc"
	groff -ww -mandoc -Tutf8 -rLL=${WIDTH}n -rLT=${WIDTH}n -P-cbou \
	    "$file" >"$tmp/out" 2>"$tmp/err"
	rc=$?
	check_output

	# What man-db shows: its own pipeline, its own warnings option.
	renderer="man -l"
	MANWIDTH=$WIDTH MANPAGER=cat PAGER=cat MAN_KEEP_FORMATTING='' \
	    man --warnings -E UTF-8 -l "$file" >"$tmp/out" 2>"$tmp/err"
	rc=$?
	check_output

	renderer="mandoc"
	mandoc -W warning -T utf8 -O width=$WIDTH "$file" >"$tmp/out" 2>"$tmp/err"
	rc=$?
	check_output
done
exit $status
