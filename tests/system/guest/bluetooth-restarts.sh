#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# bluetoothd restarted, and killed, while clients of the packaged server
# register, change and unregister records: after each restart the remote
# view becomes the local one again, with no record missing and none left
# over, and none stays once the clients have gone. Convergence is bounded
# generously here; bench/sdp-bluez/run measures it.
. "$SYSTEM_TEST_DIR/lib.sh"
. "$SYSTEM_TEST_DIR/bluetooth-setup.sh"
trap bt_down EXIT

bt_up || { not_ok "two virtual controllers under bluetoothd"; exit 1; }
ok "two virtual controllers under bluetoothd ($A0, $A1)"
install_server || exit 1
diag "bluetooth.service: Restart=$(systemctl show -p Restart --value bluetooth)," \
	"RestartUSec=$(systemctl show -p RestartUSec --value bluetooth)"

out=$(timeout 900 python3 -u "$SYSTEM_TEST_DIR/bluetooth-restarts.py" "$A1" "$A0" 6 60 2>&1)
status=$?
diag "$out"
check "6 restarts (3 restarted, 3 killed): each time the remote view equals the local one within 60 s of bluetoothd's first answer" \
	test "$(grep -c '^round [0-9]* (.*): on the bus' <<<"$out")" = 6
check "at the end the views are equal" grep -qx 'at the end the views are equal' <<<"$out"
check "once the clients have gone, bluetoothd serves none of their records" \
	grep -q 'bluetoothd serves none of' <<<"$out"
check "the driver ends with status 0" test "$status" = 0
journalctl -u sdp-local-server -u bluetooth --no-pager -o short-monotonic \
	>"$SYSTEM_TEST_RESULTS.journal" 2>&1
