#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Bluetooth stack in the guest is ready for the SDP tests: bluetoothd
# on two virtual controllers, and a record registered through its D-Bus
# API by a small client on one is read by sdptool from the other.
. "$SYSTEM_TEST_DIR/lib.sh"
. "$SYSTEM_TEST_DIR/bluetooth-setup.sh"
probe="$SYSTEM_TEST_DIR/bluetooth-probe.py"
trap bt_down EXIT

bt_up || { not_ok "two virtual controllers under bluetoothd"; exit 1; }
ok "two virtual controllers under bluetoothd ($A0, $A1)"

xml=/var/tmp/smoke.xml
cat >"$xml" <<'XML'
<?xml version="1.0" encoding="UTF-8" ?>
<record>
  <attribute id="0x0001"><sequence><uuid value="0x1101" /></sequence></attribute>
  <attribute id="0x0004"><sequence><sequence><uuid value="0x0100" /></sequence>
    <sequence><uuid value="0x0003" /><uint8 value="0x0b" /></sequence></sequence></attribute>
  <attribute id="0x0005"><sequence><uuid value="0x1002" /></sequence></attribute>
  <attribute id="0x0100"><text value="Smoke Serial" /></attribute>
</record>
XML
before=$(bt_sdptool browse "$A0")
case $before in
*"Smoke Serial"*) not_ok "the record is not there before it is registered" ;;
*) ok "the record is not there before it is registered" ;;
esac

coproc client { python3 "$probe" register 7a0e5d3c-1f2b-4c5d-8e9f-0a1b2c3d4e5f "$xml" 2>&1; }
read -r -t 120 line <&"${client[0]}"
check "RegisterProfile with a ServiceRecord succeeds" test "$line" = registered

browsed() { out=$(bt_sdptool browse "$A0"); [[ $out == *"$1"* ]]; }
bt_wait 30 browsed "Smoke Serial"
if printf '%s\n' "$out" | grep -q 'Service Name: Smoke Serial' &&
	printf '%s\n' "$out" | grep -A12 'Service Name: Smoke Serial' | grep -q 'Channel: 11'; then
	ok "the other controller reads the record with its name and channel"
else
	not_ok "the other controller reads the record with its name and channel" "$out"
fi

# shellcheck disable=SC2154 # set by coproc
pid=$client_PID
eval "exec ${client[1]}>&-"
wait "$pid"
bt_wait 30 eval '! browsed "Smoke Serial"'
case $out in
*"Smoke Serial"*) not_ok "the record goes with the client's bus connection" "$out" ;;
*) ok "the record goes with the client's bus connection" ;;
esac
