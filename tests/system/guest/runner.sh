#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the test script of this guest run (named in the share's "script"),
# started by the image's system-test-init with the share's path, and powers
# the guest off.  Under systemd it first waits until the system is up.
#
# The script finds: SYSTEM_TEST_DIR (its own directory, with lib.sh),
# SYSTEM_TEST_DEBS (the packages of this run), SYSTEM_TEST_RESULTS (the
# TAP-like results file, written through lib.sh), SYSTEM_TEST_INIT (systemd
# or plain) and SYSTEM_TEST_BOOT (1 on the first boot).  Its output goes to
# results/script.log.  A script that exits with status 75 under systemd asks
# for a reboot: it is run again after it, with SYSTEM_TEST_BOOT one higher.
share=$1
res=$share/results
mkdir -p "$res"
boot=$(( $(cat "$res/boots" 2>/dev/null || echo 0) + 1 ))
echo "$boot" >"$res/boots"
SYSTEM_TEST_DIR=$share/tests
SYSTEM_TEST_DEBS=$share/debs
SYSTEM_TEST_RESULTS=$res/results.tap
SYSTEM_TEST_BOOT=$boot
export SYSTEM_TEST_DIR SYSTEM_TEST_DEBS SYSTEM_TEST_RESULTS SYSTEM_TEST_BOOT
script=$(cat "$share/script")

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

if [ "$boot" -gt 3 ]; then
	echo "not ok - the guest booted more than 3 times" >>"$SYSTEM_TEST_RESULTS"
	echo "# exit 1" >>"$SYSTEM_TEST_RESULTS"
	power_off
fi

if [ "$SYSTEM_TEST_INIT" = systemd ]; then
	# The boot is over when the job queue is empty; a failed unit of the
	# base system is noted, not fatal.
	state=$(timeout 120 systemctl is-system-running --wait 2>&1)
	echo "boot $boot: system $state" >>"$res/script.log"
	[ "$state" = degraded ] && systemctl --failed --no-pager >>"$res/script.log" 2>&1
fi

echo "=== boot $boot: $script" >>"$res/script.log"
cd "$SYSTEM_TEST_DIR" || exit 1
status=0
bash "./$script" >>"$res/script.log" 2>&1 </dev/null || status=$?
if [ "$status" -eq 75 ] && [ "$SYSTEM_TEST_INIT" = systemd ]; then
	echo "=== boot $boot: the script asks for a reboot" >>"$res/script.log"
	power_off reboot
fi
echo "# exit $status" >>"$SYSTEM_TEST_RESULTS"
power_off
