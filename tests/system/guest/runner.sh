#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the checks of this guest session in turn, started by the image's
# system-test-init with the share's path, and powers the guest off after
# the last.  Under systemd it first waits until the system is up.
#
# The share's "checks" file names them in order, one a line: NAME, the
# bound of its run in seconds, and its script (tab-separated); each finds
# its script, lib.sh and its files in tests/NAME/ and writes results/NAME/.
# A script finds: SYSTEM_TEST_DIR (its own directory), SYSTEM_TEST_DEBS (the
# packages of this run), SYSTEM_TEST_RESULTS (its TAP-like results file,
# written through lib.sh), SYSTEM_TEST_INIT (systemd or plain) and
# SYSTEM_TEST_BOOT (1 on its first boot).  Its output goes to
# results/NAME/script.log.  A script that exits with status 75 under
# systemd asks for a reboot: it is run again after it, with
# SYSTEM_TEST_BOOT one higher, and the checks after it follow.
#
# Each check starts as on a fresh guest as far as the project goes: what a
# script leaves running of its own (processes it started, not the services
# it had systemd start) is ended before the next one starts, as each runs
# in a control group of its own, and the run's packages it installed are
# purged.
share=$1
res=$share/results
mkdir -p "$res"
boot=$(( $(cat "$res/boots" 2>/dev/null || echo 0) + 1 ))
echo "$boot" >"$res/boots"
SYSTEM_TEST_DEBS=$share/debs
export SYSTEM_TEST_DEBS

power_off()
{
	sync
	if [ "$SYSTEM_TEST_INIT" = systemd ]; then
		journalctl -b --no-pager -o short-monotonic >"$res/journal-boot$boot.txt" 2>&1
		sync
		# -f: the units are not stopped one by one (all processes are
		# killed, file systems unmounted): the results are out already,
		# and an orderly shutdown takes minutes on a loaded host.
		systemctl "${1:-poweroff}" -f --no-block
		# Returning would power off at once (system-test-init): wait
		# for systemd to end this service on its way down.
		sleep 300
		exit 0
	fi
	umount "$share" 2>/dev/null
	echo 1 >/proc/sys/kernel/sysrq
	echo o >/proc/sysrq-trigger
	sleep 60
}

if [ "$SYSTEM_TEST_INIT" = systemd ]; then
	# The boot is over when the job queue is empty; a failed unit of the
	# base system is noted, not fatal.
	state=$(timeout 120 systemctl is-system-running --wait 2>&1)
	echo "boot $boot: system $state $(cut -d' ' -f1 /proc/uptime) s after the kernel started" >>"$res/session.log"
	[ "$state" = degraded ] && systemctl --failed --no-pager >>"$res/session.log" 2>&1
else
	# A control group of its own for each check.
	mountpoint -q /sys/fs/cgroup || mount -t cgroup2 cgroup2 /sys/fs/cgroup
	echo "boot $boot: up $(cut -d' ' -f1 /proc/uptime) s after the kernel started" >>"$res/session.log"
fi

# run_check NAME LIMIT SCRIPT: the script's exit status (124: it took longer
# than LIMIT seconds), everything it started ended.
run_check()
{
	unit=system-test-check-$1
	if [ "$SYSTEM_TEST_INIT" = systemd ]; then
		# A scope: systemd ends whatever is left in it when it is stopped.
		systemd-run --scope --quiet --unit="$unit" --property=TimeoutStopSec=10 \
			timeout -k 10 "$2" bash "./$3" >>"$dir/script.log" 2>&1 </dev/null
		st=$?
		systemctl stop "$unit.scope" 2>/dev/null
		return $st
	fi
	cg=/sys/fs/cgroup/$unit
	mkdir -p "$cg"
	sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' cg "$cg" \
		timeout -k 10 "$2" bash "./$3" >>"$dir/script.log" 2>&1 </dev/null
	st=$?
	echo 1 >"$cg/cgroup.kill"
	i=0
	while [ -s "$cg/cgroup.procs" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
	rmdir "$cg" 2>/dev/null
	return $st
}

# A kernel that panics reboots into the same run: a bound for that too.
if [ "$boot" -gt 8 ]; then
	echo "boot $boot: too many boots; the checks not done are given up" >>"$res/session.log"
	power_off
fi

# purge_packages NAME: purges whatever of the run's packages is installed,
# with their services and files.
purge_packages()
{
	pkgs=""
	for deb in "$SYSTEM_TEST_DEBS"/*.deb; do
		p=${deb##*/}
		p=${p%%_*}
		s=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)
		[ -z "$s" ] || [ "$s" = not-installed ] || pkgs="$pkgs $p"
	done
	[ -n "$pkgs" ] || return 0
	# shellcheck disable=SC2086 # a list of names
	if ! DEBIAN_FRONTEND=noninteractive apt-get purge -y -q $pkgs >"$res/$1/purge.log" 2>&1; then
		echo "$1: purging$pkgs afterwards failed (see $1/purge.log)" >>"$res/session.log"
	fi
}

tab=$(printf '\t')
last=$(tail -n 1 "$share/checks" | cut -f1)
while IFS=$tab read -r name limit script; do
	[ -n "$name" ] || continue
	dir=$res/$name
	mkdir -p "$dir"
	[ -e "$dir/done" ] && continue
	SYSTEM_TEST_DIR=$share/tests/$name
	SYSTEM_TEST_RESULTS=$dir/results.tap
	SYSTEM_TEST_BOOT=$(( $(cat "$dir/boots" 2>/dev/null || echo 0) + 1 ))
	export SYSTEM_TEST_DIR SYSTEM_TEST_RESULTS SYSTEM_TEST_BOOT
	echo "$SYSTEM_TEST_BOOT" >"$dir/boots"
	if [ "$SYSTEM_TEST_BOOT" -gt 3 ]; then
		echo "not ok - the check asked for more than 2 reboots" >>"$SYSTEM_TEST_RESULTS"
		echo "# exit 1" >>"$SYSTEM_TEST_RESULTS"
		: >"$dir/done"
		continue
	fi
	start=$(cut -d' ' -f1 /proc/uptime)
	echo "=== boot $boot: $script" >>"$dir/script.log"
	cd "$SYSTEM_TEST_DIR" || exit 1
	run_check "$name" "$limit" "$script"
	status=$?
	cd / || exit 1
	echo "$name (boot $SYSTEM_TEST_BOOT): status $status, $start to $(cut -d' ' -f1 /proc/uptime) s" >>"$res/session.log"
	if [ "$status" -eq 75 ] && [ "$SYSTEM_TEST_INIT" = systemd ]; then
		echo "=== boot $boot: the script asks for a reboot" >>"$dir/script.log"
		power_off reboot
	fi
	if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
		echo "not ok - the script did not finish within $limit s" >>"$SYSTEM_TEST_RESULTS"
	fi
	echo "# exit $status" >>"$SYSTEM_TEST_RESULTS"
	[ "$name" = "$last" ] || purge_packages "$name"
	: >"$dir/done"
	sync
done <"$share/checks"
echo "# session done" >>"$res/session.log"
power_off
