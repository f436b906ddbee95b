#!/bin/bash
# SPDX-License-Identifier: MIT
# daemon's output file under real logrotate, while the command writes
# numbered lines as fast as it can:
#  - "create" with a postrotate that sends SIGHUP to the supervisor (-H),
#    also with "compress" and "delaycompress": the rotated files and the
#    live one, in order, hold every line exactly once and in order;
#  - "copytruncate": the supervisor survives, the file keeps receiving
#    output, holds no holes of zero bytes, and what it keeps is in order;
#    lines written between the copy and the truncation are lost, and the
#    test tells how many.
#   logrotate.sh DAEMON
set -u
# shellcheck source-path=SCRIPTDIR source=namespace.sh
. "$(dirname "$0")/namespace.sh"

daemon=$(realpath -- "${1:?usage: logrotate.sh DAEMON}") || exit 1
[[ -x $daemon ]] || e2e_fail "$daemon is not executable"
e2e_need logrotate pkill
ns_enter 150 "$daemon"

rotations=20
supervisor=''

# The command: numbered lines, one write each, until the stop file exists
# (looked for after every thousand lines).
# shellcheck disable=SC2016  # the command's own variables
writer='i=0
while :; do
	j=$((i + 1000))
	while [ $i -lt $j ]; do i=$((i + 1)); echo $i; done
	[ -e "$0" ] && exit 0
done'

# run_rotations NAME DAEMON_OPTIONS...: the writer under daemon with
# -o /var/log/NAME.log, and `logrotate -f` with /run/NAME.conf $rotations
# times, each once the live file has received output since the last.
run_rotations()
{
	local name=$1 log=/var/log/$1.log i rc
	shift
	rm -f /run/stop
	"$daemon" -P "/run/$name.pid" -o "$log" "$@" -- sh -c "$writer" /run/stop ||
	    e2e_fail "daemon exited with status $?"
	wait_until 50 read_pid "/run/$name.pid" supervisor || e2e_fail "no supervisor pidfile"
	for ((i = 1; i <= rotations; i++)); do
		wait_until 100 test -s "$log" ||
		    e2e_fail "$name: $log receives nothing before rotation $i"
		logrotate -f -s /run/logrotate.state "/run/$name.conf"
		rc=$?
		((rc == 0)) || e2e_fail "$name: logrotate returned $rc in rotation $i"
		alive "$supervisor" ||
		    e2e_fail "$name: the supervisor ended in rotation $i"
	done
	wait_until 100 test -s "$log" ||
	    e2e_fail "$name: $log receives nothing after the last rotation"
	touch /run/stop
	wait_until 100 gone "$supervisor" ||
	    e2e_fail "$name: the supervisor did not end after its command"
}

# The files in the order they were written: NAME.log.20 ... NAME.log.1,
# NAME.log (compressed ones with .gz).
files_in_order()
{
	local i
	for ((i = rotations; i >= 1; i--)); do
		if [[ -e /var/log/$1.log.$i.gz ]]; then
			echo "/var/log/$1.log.$i.gz"
		else
			[[ -e /var/log/$1.log.$i ]] || e2e_fail "no /var/log/$1.log.$i"
			echo "/var/log/$1.log.$i"
		fi
	done
	echo "/var/log/$1.log"
}

# every_line_once NAME: the files of NAME, in order and uncompressed, are
# the lines 1 to the last one, each exactly once.
every_line_once()
{
	local f last
	mapfile -t files < <(files_in_order "$1")
	for f in "${files[@]}"; do
		[[ -s $f ]] || e2e_fail "$1: $f is empty"
	done
	last=$(tail -n 1 "/var/log/$1.log")
	[[ $last =~ ^[1-9][0-9]*000$ ]] || e2e_fail "$1: last line is [$last]"
	zcat -f "${files[@]}" | cmp -s - <(seq 1 "$last") ||
	    e2e_fail "$1: the files in order are not the lines 1 to $last: $(zcat -f "${files[@]}" | cmp - <(seq 1 "$last") 2>&1)"
	echo "ok: $1: $last lines in $((rotations + 1)) files, each exactly once and in order"
}

# 1. create + postrotate SIGHUP, as a user's configuration has it; and the
# same with compression, delayed by one rotation so that nothing the
# supervisor writes before it takes the signal is lost.
cat >/run/create.conf <<'EOF'
/var/log/create.log {
	rotate 30
	create
	missingok
	postrotate
		pkill -HUP -L -F /run/create.pid
	endscript
}
EOF
run_rotations create -H
every_line_once create

cat >/run/compress.conf <<'EOF'
/var/log/compress.log {
	rotate 30
	create
	compress
	delaycompress
	missingok
	postrotate
		pkill -HUP -L -F /run/compress.pid
	endscript
}
EOF
run_rotations compress -H
[[ -e /var/log/compress.log.2.gz && -e /var/log/compress.log.1 ]] ||
    e2e_fail "compress: no compressed files: $(ls /var/log)"
every_line_once compress

# 2. copytruncate: the writer keeps its descriptor; daemon appends, so the
# truncated file starts again at offset 0 instead of growing a hole.
cat >/run/copy.conf <<'EOF'
/var/log/copy.log {
	rotate 30
	copytruncate
	missingok
}
EOF
run_rotations copy
mapfile -t files < <(files_in_order copy)
last=$(tail -n 1 /var/log/copy.log)
[[ $last =~ ^[1-9][0-9]*000$ ]] || e2e_fail "copytruncate: last line is [$last]"
! cat "${files[@]}" | tr -d '\n0-9' | grep -q . ||
    e2e_fail "copytruncate: bytes other than digits and newlines (a hole of zero bytes?)"
# Every file holds whole lines in rising order, and follows the one before;
# a file's last line may lack its newline if the copy caught a write midway.
for f in "${files[@]}"; do
	printf '%s\n' "$f"
	if [[ -z $(tail -c 1 "$f") ]]; then
		cat "$f"
	else
		sed '$d' "$f"
	fi
done | awk -v last="$last" '
	/^\// { file = $0; next }
	$0 <= prev { print "FAIL: copytruncate: " file ": " $0 " after " prev; bad = 1; exit 1 }
	{ prev = $0; kept++ }
	END {
		if (bad) exit 1
		if (prev != last) { print "FAIL: copytruncate: ends at " prev ", not " last; exit 1 }
		print "ok: copytruncate: supervisor survived, file kept receiving output, lines in order; " \
		    last - kept " of " last " lines lost between copy and truncation"
	}' || exit 1
