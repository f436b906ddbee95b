#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# daemon under systemd, through the example unit as installed by the
# package: start, the journal's fields, reload with logrotate, stop, and the
# restart of a killed supervisor.
. "$SYSTEM_TEST_DIR/lib.sh"
unit=daemon-example
pidfile=/run/daemon-example.pid
child_pidfile=/run/daemon-example-child.pid
log=/var/log/daemon-example.log
examples=/usr/share/doc/daemon-supervisor/examples

install_debs daemon-supervisor >/tmp/apt.log 2>&1 || not_ok "install daemon-supervisor" "$(tail /tmp/apt.log)"
# The guest may have run other checks of the example before: only the log
# and the journal entries of this run count.
rm -f $log $log.*
# (Not --after-cursor: with a match, this journalctl skips the first entry
# that matches after the cursor.)
journal_start=$(date +%s.%6N)
journal() { journalctl -q --since="@$journal_start" "$@"; }
cp "$examples/systemd/daemon-example.service" /etc/systemd/system/
echo INTERVAL=0.02 >/etc/default/daemon-example

# A copy of the unit under another name NEW, with sed expression EXPR
# applied as well.
variant()
{
	sed -e "s/daemon-example/$1/g" -e "$2" /etc/systemd/system/$unit.service \
		>"/etc/systemd/system/$1.service"
	echo INTERVAL=0.02 >"/etc/default/$1"
}
variant dxlocal3 's/-l daemon -s info/-l local3 -s warning/'
variant dxfail '/^SuccessExitStatus=/d'
systemctl daemon-reload

main_pid() { systemctl show -p MainPID --value "$1"; }
# The command's shell loops, wherever they run.
copies() { count_processes "^/bin/sh -c trap .* $1 "; }
cgroup_procs() { cat "/sys/fs/cgroup/system.slice/$1.service/cgroup.procs" 2>/dev/null; }

# --- start -----------------------------------------------------------------
timeout 60 systemctl start $unit
check "systemctl start: the unit is active" systemctl is-active --quiet $unit
main=$(main_pid $unit)
sup=$(cat $pidfile 2>/dev/null)
if [ -n "$sup" ] && [ "$main" = "$sup" ] && [ "$(cat /proc/"$main"/comm)" = daemon ]; then
	ok "the unit's main process is the supervisor ($main, from $pidfile)"
else
	not_ok "the unit's main process is the supervisor" "MainPID=$main pidfile=$sup"
fi
child=$(cat $child_pidfile 2>/dev/null)
check "the command is the supervisor's child" \
	test "$(awk '{ print $4 }' /proc/"$child"/stat 2>/dev/null)" = "$main"
in_cgroup() { cgroup_procs $unit | grep -qx "$1"; }
check "the supervisor is in the unit's cgroup" in_cgroup "$main"
check "the command is in the unit's cgroup" in_cgroup "$child"

# --- the journal -----------------------------------------------------------
timeout 60 systemctl start dxlocal3
alive_lines() { journal -t "$1" -o cat | grep -c alive | awk '$1 >= 30 {f=1} END {exit !f}'; }
wait_until 20 alive_lines daemon-example
wait_until 20 alive_lines dxlocal3
timeout 60 systemctl stop dxlocal3
for v in "daemon-example 3 6 daemon,info" "dxlocal3 19 4 local3,warning"; do
	set -- $v
	if out=$(journal -o json -t "$1" | python3 "$SYSTEM_TEST_DIR/journal_lines.py" "$1" "$2" "$3" "$1.service"); then
		ok "-S -l/-s/-T $4: journald has every line with SYSLOG_FACILITY=$2, PRIORITY=$3, SYSLOG_IDENTIFIER=$1 ($out)"
	else
		not_ok "-S $4: journald has every line with SYSLOG_FACILITY=$2, PRIORITY=$3, SYSLOG_IDENTIFIER=$1" "$out"
	fi
done

# --- reload with logrotate -------------------------------------------------
cat >/tmp/rotate.conf <<EOT
$log {
	rotate 100
	create 0600 root root
	missingok
	postrotate
		systemctl reload $unit
	endscript
}
EOT
rotations=0
for i in $(seq 12); do
	sleep 0.4
	logrotate -f -s /tmp/rotate.state /tmp/rotate.conf && rotations=$((rotations + 1))
done
check "logrotate -f with systemctl reload ran 12 times" test $rotations = 12
sleep 1
# Everything the file received, oldest first; the journal has every line.
files=$(ls $log.* 2>/dev/null | sort -t. -k3,3 -rn)
nums=$(cat $files $log | sed -n 's/^daemon-example: alive \([0-9]*\)$/\1/p')
count=$(echo "$nums" | wc -l)
last=$(echo "$nums" | tail -1)
if [ "$nums" = "$(seq 1 "$last")" ] && [ "$count" -gt 100 ]; then
	ok "reload: across $(echo $files | wc -w) rotated files and the new one, lines 1..$last, none lost or twice"
else
	not_ok "reload: no line lost or written twice across the rotations" \
		"count=$count last=$last" "$(echo "$nums" | uniq -d | head -5)" "$(diff <(echo "$nums") <(seq 1 "$last") | head -10)"
fi
check "reload: the unit is still active with the same supervisor" \
	test "$(systemctl is-active $unit)/$(main_pid $unit)" = "active/$main"

# --- stop ------------------------------------------------------------------
timeout 60 systemctl stop $unit
state=$(systemctl is-active $unit)
result=$(systemctl show -p Result --value $unit)
check "systemctl stop: inactive ($state), result $result, not failed" \
	test "$state/$result" = inactive/success
check "both pidfiles are removed" test ! -e $pidfile -a ! -e $child_pidfile
check "no process is left in the unit's cgroup" test -z "$(cgroup_procs $unit)"
check "no copy of the command runs" test "$(copies daemon-example)" = 0
timeout 60 systemctl start dxfail
timeout 60 systemctl stop dxfail
check "without SuccessExitStatus=1 the same stop leaves a unit failed" \
	test "$(systemctl is-active dxfail)" = failed

# --- SIGKILL of the supervisor ---------------------------------------------
timeout 60 systemctl start $unit
old=$(main_pid $unit)
old_child=$(cat $child_pidfile 2>/dev/null)
kill -KILL "$old"
# Sample the command's copies until the unit runs again under a new
# supervisor, then a little longer.
most=0 new="" i=0 after=0
while [ $i -lt 400 ] && [ $after -lt 40 ]; do
	n=$(copies daemon-example)
	[ "$n" -gt $most ] && most=$n
	if [ -z "$new" ]; then
		m=$(main_pid $unit)
		if [ "$m" != 0 ] && [ "$m" != "$old" ] && systemctl is-active --quiet $unit; then new=$m; fi
	else
		after=$((after + 1))
	fi
	sleep 0.05
	i=$((i + 1))
done
check "after SIGKILL of the supervisor, Restart= brings the unit back under a new one" \
	test -n "$new" -a "$(systemctl show -p NRestarts --value $unit)" -ge 1
check "the new supervisor is in $pidfile" test "$(cat $pidfile 2>/dev/null)" = "$new"
check "never two copies of the command (at most $most seen), one now" \
	test "$most" -le 1 -a "$(copies daemon-example)" = 1
check "the old command is gone" test ! -e "/proc/$old_child"
timeout 60 systemctl stop $unit
check "stopped again: inactive, not failed, no process left" \
	test "$(systemctl is-active $unit)/$(cgroup_procs $unit)" = inactive/

# The next check finds the system as this one found it.
rm -f /etc/systemd/system/{$unit,dxlocal3,dxfail}.service /etc/default/{$unit,dxlocal3,dxfail} $log $log.*
systemctl reset-failed dxfail 2>/dev/null
systemctl daemon-reload
