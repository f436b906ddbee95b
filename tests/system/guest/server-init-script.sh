#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# sdp-local-server's init script from the package, on a guest booted without
# systemd (plain) and with it: the package's own test of the script
# (debian/tests/server-init-script) run directly, its hand-off to
# bluetoothd included, and under systemd the script's actions redirected to
# the unit.
. "$SYSTEM_TEST_DIR/lib.sh"
tests=$SYSTEM_TEST_DIR/tests
script=/etc/init.d/sdp-local-server

if install_debs libsdp1 sdp-local-server >/tmp/apt.log 2>&1; then
	ok "the packages install ($SYSTEM_TEST_INIT)"
else
	not_ok "the packages install ($SYSTEM_TEST_INIT)" "$(tail -20 /tmp/apt.log)"
	exit 1
fi
diag "install: $(grep -i 'sdp-local-server\|invoke-rc\|runlevel' /tmp/apt.log | tail -5)"

export AUTOPKGTEST_TMP=/var/tmp/init-test
mkdir -p "$AUTOPKGTEST_TMP"
if out=$(timeout 300 bash "$tests/server-init-script" 2>&1); then
	ok "the init script's own test passes ($SYSTEM_TEST_INIT)"
else
	not_ok "the init script's own test passes ($SYSTEM_TEST_INIT)" "$out"
fi
printf '%s\n' "$out" | grep '^ok' | sed 's/^/# /' | tee -a "$SYSTEM_TEST_RESULTS" >/dev/null
# The guest has Bluetooth in its kernel and bluez: the test must not have
# left the hand-off out.
check "the server's records reach bluetoothd from the init script ($SYSTEM_TEST_INIT)" \
	grep -q '^ok: a record reaches bluetoothd' <<<"$out"

if [ "$SYSTEM_TEST_INIT" = systemd ]; then
	# The script hands its actions to the unit, which keeps the server.
	wait_until 20 systemctl is-active --quiet sdp-local-server
	check "after the test the unit runs again" systemctl is-active --quiet sdp-local-server
	timeout 60 $script stop >/dev/null 2>&1
	check "$script stop stops the unit" test "$(systemctl is-active sdp-local-server)" = inactive
	check "and no server runs" test "$(pgrep -xc sdp-local-serve)" = 0
	timeout 60 $script start >/dev/null 2>&1
	check "$script start starts the unit" systemctl is-active --quiet sdp-local-server
	check "one server runs, the unit's" \
		test "$(pgrep -x sdp-local-serve)" = "$(systemctl show -p MainPID --value sdp-local-server)"
	timeout 30 $script status >/dev/null 2>&1
	check "$script status: 0 while the unit runs" test $? = 0
fi
