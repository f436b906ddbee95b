#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# An enabled example unit starts at boot: the first boot installs and
# enables it, the second finds it running.
. "$SYSTEM_TEST_DIR/lib.sh"
unit=daemon-example
examples=/usr/share/doc/daemon-supervisor/examples

if [ "$SYSTEM_TEST_BOOT" = 1 ]; then
	install_debs daemon-supervisor >/tmp/apt.log 2>&1 ||
		not_ok "install daemon-supervisor" "$(tail /tmp/apt.log)"
	cp "$examples/systemd/daemon-example.service" /etc/systemd/system/
	check "systemctl enable" systemctl enable $unit
	check "not started by enabling it" test "$(systemctl is-active $unit)" = inactive
	exit 75
fi

check "the enabled unit is active after the reboot" \
	wait_until 60 systemctl is-active --quiet $unit
main=$(systemctl show -p MainPID --value $unit)
check "its main process is the supervisor of $(cat /run/daemon-example.pid 2>/dev/null)" \
	test "$main" = "$(cat /run/daemon-example.pid 2>/dev/null)" -a "$(cat /proc/"$main"/comm)" = daemon
check "it was started by this boot's transaction" \
	sh -c "journalctl -b -q -u $unit -o cat | grep -q '^Started $unit.service'"
check "its first line reached the journal" \
	wait_until 20 sh -c "journalctl -b -q -t $unit -o cat | grep -qx '$unit: alive 1'"
timeout 60 systemctl stop $unit
check "and stops cleanly" test "$(systemctl is-active $unit)" = inactive

# The next check finds the system as this one found it.
systemctl disable --quiet $unit
rm -f /etc/systemd/system/$unit.service
systemctl daemon-reload
