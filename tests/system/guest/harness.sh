#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The harness itself: the guest came up the way it was asked to, the share
# carries the run's packages and the results out, and the image holds what
# the other guest tests need.
. "$SYSTEM_TEST_DIR/lib.sh"

if [ "$SYSTEM_TEST_INIT" = systemd ]; then
	check "systemd is process 1" test "$(cat /proc/1/comm)" = systemd
	check "journald is running" systemctl is-active --quiet systemd-journald
	check "journald owns /dev/log" test -S /dev/log
	check "the system bus is up" busctl --system status --no-pager >/dev/null
else
	check "the test script is process 1's job" test "$(cat /proc/1/comm)" = system-test-ini
fi
check "the guest has no network but loopback" \
	test "$(ls /sys/class/net)" = lo
check "the run's packages are in the share" \
	ls "$SYSTEM_TEST_DEBS"/daemon-supervisor_*.deb
check "the root file system is writable" touch /var/tmp/system-test-write
# Later tests depend on these being in the image: the guest cannot fetch them.
for p in bluez bluez-test-tools python3-dbus python3-gi dbus kmod logrotate man-db sysvinit-utils; do
	check "package $p is installed" pkg_status "$p" installed
done
check "the Bluetooth modules load" modprobe -a bluetooth hci_vhci rfcomm
check "btvirt is there" command -v btvirt
