#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# End to end on a real Bluetooth stack: sdp-local-server from its package,
# started by its unit, hands a provider's Serial Port record to bluetoothd;
# the other controller sees the record, its changes and its removal, and
# reaches the provider on the record's RFCOMM channel, channel 3 included,
# which bluetoothd must leave alone.
. "$SYSTEM_TEST_DIR/lib.sh"
. "$SYSTEM_TEST_DIR/bluetooth-setup.sh"
probe="$SYSTEM_TEST_DIR/bluetooth-probe.py"

bt_up || { not_ok "two virtual controllers under bluetoothd"; exit 1; }
ok "two virtual controllers under bluetoothd ($A0, $A1)"
rfcomm_before=$(bt_rfcomm_listening)
l2cap_before=$(bt_l2cap_listening)
diag "listening before: RFCOMM channels [$rfcomm_before], L2CAP PSMs [$l2cap_before]"

install_debs >/var/tmp/install.log 2>&1 || { not_ok "the packages install" "$(tail -20 /var/tmp/install.log)"; exit 1; }
ok "the packages install"
check "the server's unit is enabled" systemctl is-enabled --quiet sdp-local-server
wait_until 20 systemctl is-active --quiet sdp-local-server
check "the server's unit is active" systemctl is-active --quiet sdp-local-server
after=$(systemctl show -p After --value sdp-local-server)
case " $after " in
*" bluetooth.service "*) ok "the unit starts after bluetooth.service" ;;
*) not_ok "the unit starts after bluetooth.service" "After=$after" ;;
esac
wait_until 20 test -S /run/sdp-local.sock
check "the server's socket is there" test -S /run/sdp-local.sock

# ---- A record on channel 7 ----
start_provider 7 "Test Serial" || { not_ok "the provider registers its record on channel 7"; exit 1; }
ok "the provider registers its record on channel 7"
wait_remote "Test Serial 7"
check "sdptool search SP from the other controller shows the name and channel 7" remote_has "Test Serial 7"
browse=$(bt_sdptool browse "$A0")
if printf '%s\n' "$browse" | grep -A12 'Service Name: Test Serial' | grep -q 'Channel: 7' &&
	printf '%s\n' "$browse" | grep -A12 'Service Name: Test Serial' | grep -q '"Serial Port" (0x1101)'; then
	ok "sdptool browse shows the record, its class and its channel"
else
	not_ok "sdptool browse shows the record, its class and its channel" "$browse"
fi
# The attributes arrive as the provider wrote them.
attrs=$(timeout 30 python3 "$probe" records "$A1" "$A0" 0x1101 2>&1 | grep -v ' 0x0000 ')
want="record 0 0x0001 3503191101
record 0 0x0004 350c350319010035051900030807
record 0 0x0005 3503191002
record 0 0x0100 250b546573742053657269616c"
if [ "$attrs" = "$want" ]; then
	ok "every attribute arrives unchanged"
else
	not_ok "every attribute arrives unchanged" "got: $attrs" "want: $want"
fi

# Every kind of data element, as the stack reads it from the server's XML.
types="
0x0001 3503191101
0x0004 350c350319010035051900030807
0x0005 3503191002
0x0100 25055479706573
0x0200 00
0x0201 08fe
0x0202 091234
0x0203 0a12345678
0x0204 0b0102030405060708
0x0205 0c000102030405060708090a0b0c0d0e0f
0x0206 10ff
0x0207 118000
0x0208 12fffffffe
0x0209 138000000000000001
0x020a 1480000000000000000000000000000001
0x020b 1a00011101
0x020c 1c123456789abcdef0123456789abcdef0
0x020d 25073c6126623e2227
0x020e 2503616200
0x020f 250343c3a9
0x0210 2500
0x0211 450468c3a92f
0x0212 2801
0x0213 2800
0x0214 3500
0x0215 3d083502080135020802"
body=$(printf '%s\n' $types | awk 'NR % 2 { printf "09%s", substr($0, 3) } !(NR % 2) { printf "%s", $0 }')
hex=$(printf '36%04x%s' $((${#body} / 2)) "$body")
tell "data $hex"
check "the provider registers a record of every kind of element" test "$line" = changed
want_types=$(printf '%s\n' $types | paste -d' ' - - | sed 's/^/record 0 /')
types_arrived()
{
	got=$(timeout 30 python3 "$probe" records "$A1" "$A0" 0x1101 2>&1 | grep -v ' 0x0000 ')
	[ "$got" = "$want_types" ]
}
if wait_until 30 types_arrived; then
	ok "every kind of element arrives unchanged"
else
	not_ok "every kind of element arrives unchanged" "got: $got" "want: $want_types"
fi
tell "name Test Serial"

out=$(bt_rfcomm 7)
check "an RFCOMM connection to channel 7 reaches the provider" test "$out" = "provider 7"

# ---- Nobody but the provider listens on what the record names ----
rfcomm_now=$(bt_rfcomm_listening)
l2cap_now=$(bt_l2cap_listening)
diag "listening now: RFCOMM channels [$rfcomm_now], L2CAP PSMs [$l2cap_now]"
check "the stack took no RFCOMM channel of its own for the record" \
	test "$rfcomm_now" = "$(printf '%s\n' $rfcomm_before 7 | sort -un | tr '\n' ' ')"
check "the stack took no L2CAP PSM for the record" test "$l2cap_now" = "$l2cap_before"

# Serial Port is the profile bluetoothd would serve on channel 3 itself.
stop_provider
wait_remote_gone "Test Serial 7"
start_provider 3 "Three" || not_ok "a provider registers its record on channel 3"
wait_remote "Three 3"
check "the record on channel 3 is seen" remote_has "Three 3"
out=$(bt_rfcomm 3)
check "an RFCOMM connection to channel 3 reaches the provider, not the stack" \
	test "$out" = "provider 3"
stop_provider
wait_remote_gone "Three 3"

# ---- Change, unregister, exit ----
start_provider 7 "Test Serial" || not_ok "the provider registers again"
wait_remote "Test Serial 7"
tell "name Renamed Serial"
check "the provider changes its record" test "$line" = changed
wait_remote "Renamed Serial 7"
check "after the change the other controller sees the new name" remote_has "Renamed Serial 7"
check "and no longer the old one" remote_lacks "Test Serial"

tell unregister
check "the provider unregisters its record" test "$line" = unregistered
wait_remote_gone "Renamed Serial 7"
check "after unregister the record is gone remotely" remote_lacks "Renamed Serial"
stop_provider

start_provider 7 "Short Lived" || not_ok "the provider registers again"
wait_remote "Short Lived 7"
check "a new record is seen" remote_has "Short Lived 7"
stop_provider
wait_remote_gone "Short Lived 7"
check "after the provider exits its record is gone remotely" remote_lacks "Short Lived"

# ---- bluetoothd restarts: the server publishes again ----
start_provider 7 "Survivor" || not_ok "the provider registers again"
wait_remote "Survivor 7"
systemctl restart bluetooth
bt_power
wait_remote "Survivor 7"
check "after bluetoothd restarts the record is published again" remote_has "Survivor 7"
# (An RFCOMM connection right after the restart fails its pairing with
# "Permission denied" on a loaded host, whoever listens: not checked.)
check "and the restarted stack took no RFCOMM channel for it either" \
	test "$(bt_rfcomm_listening)" = "7 "
check "nor an L2CAP PSM" test "$(bt_l2cap_listening)" = "$l2cap_before"

# ---- The unit stops: the stack drops the records with its connection ----
systemctl stop sdp-local-server
wait_remote_gone "Survivor 7"
check "after the server stops its records are gone remotely" remote_lacks "Survivor"
check "the stopped unit is inactive, not failed" test "$(systemctl is-active sdp-local-server)" = inactive
stop_provider
journalctl -u sdp-local-server --no-pager >"$SYSTEM_TEST_RESULTS.server-journal" 2>&1
