#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Judges one check of a guest session (run-guest.sh) from what the guest
# left in the run directory, prints its results and, when it failed, the
# end of its output and of the guest's console.
#
# Usage: check-result.sh [--brief] RUN_DIR NAME
#   --brief  one line: "NAME: PASS", "FAIL: why" or "SKIP: why".
# Exit status: 0 when its results hold "ok" lines and no "not ok" and the
# script ended with status 0; 77 when it skipped itself ("1..0 # SKIP
# why") or the session skipped (no guest can run here); 1 otherwise.
set -uo pipefail
brief=false
if [ "${1:-}" = --brief ]; then
	brief=true
	shift
fi
[ $# -eq 2 ] || { echo "usage: check-result.sh [--brief] RUN_DIR NAME" >&2; exit 2; }
out=$1 name=$2
dir=$out/share/results/$name
res=$dir/results.tap

say() { if $brief; then echo "$name: $*"; else echo "$*"; fi; }
show_logs()
{
	$brief && return
	if [ -s "$dir/script.log" ]; then
		echo "--- end of the script's output ($dir/script.log):"
		tail -n 60 "$dir/script.log"
	fi
	echo "--- end of the guest's console ($out/console.log):"
	tail -n 30 "$out/console.log" 2>/dev/null || true
	if [ -s "$out/share/results/session.log" ]; then
		echo "--- the session ($out/share/results/session.log):"
		cat "$out/share/results/session.log"
	fi
}

if [ -f "$out/skipped" ]; then
	say "SKIP: $(cat "$out/skipped")"
	exit 77
fi
if [ ! -f "$res" ]; then
	why="the guest wrote no results for it"
	[ -s "$out/ended" ] && why="$why: $(cat "$out/ended")"
	[ -d "$out" ] || why="no guest session ran ($out is missing)"
	say "FAIL: $why"
	show_logs
	exit 1
fi
$brief || cat "$res"
if grep -q '^1\.\.0 # SKIP' "$res"; then
	say "SKIP: $(sed -n 's/^1\.\.0 # SKIP //p' "$res" | head -1)"
	exit 77
fi
fail=""
grep -q '^not ok' "$res" && fail="some checks failed"
grep -q '^ok' "$res" || fail="${fail:-no check passed}"
last=$(sed -n 's/^# exit \([0-9]*\)$/\1/p' "$res" | tail -1)
if [ -z "$last" ]; then
	fail="${fail:-the script did not finish}"
	[ -s "$out/ended" ] && fail="$fail: $(cat "$out/ended")"
elif [ "$last" != 0 ]; then
	fail="${fail:-the script ended with status $last}"
fi
if [ -n "$fail" ]; then
	say "FAIL: $fail"
	show_logs
	exit 1
fi
say "PASS"
