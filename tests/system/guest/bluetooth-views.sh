#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# One view of a record: the local listing (sdp-records) and a remote device
# reading the record through bluetoothd from the other controller show the
# same bytes, for a record holding every kind of data element in every
# header size, the forms the stack rewrites included.
. "$SYSTEM_TEST_DIR/lib.sh"
. "$SYSTEM_TEST_DIR/bluetooth-setup.sh"
probe="$SYSTEM_TEST_DIR/bluetooth-probe.py"
trap 'stop_provider; bt_down' EXIT

bt_up || { not_ok "two virtual controllers under bluetoothd"; exit 1; }
ok "two virtual controllers under bluetoothd ($A0, $A1)"
install_server || exit 1

start_provider 7 "Views" || { not_ok "the provider registers its record"; exit 1; }
ok "the provider registers its record"

# Attribute ID and value: every element kind and header size.
# (Text: U+FFFE, which a D-Bus string cannot hold; a NUL; UTF-8.)
elements="
0x0001 3503191101
0x0100 250456696577
0x0200 00
0x0201 08fe
0x0202 091234
0x0203 0a12345678
0x0204 0b0102030405060708
0x0205 0c000102030405060708090a0b0c0d0e0f
0x0206 0a00000001
0x0207 10ff
0x0208 118000
0x0209 12fffffffe
0x020a 138000000000000001
0x020b 1480000000000000000000000000000001
0x020c 191101
0x020d 1a00001101
0x020e 1a00011101
0x020f 1c0000110100001000800000805f9b34fb
0x0210 1c0001110100001000800000805f9b34fb
0x0211 1c123456789abcdef0123456789abcdef0
0x0212 25026869
0x0213 2600026869
0x0214 27000000026869
0x0215 250461efbfbe
0x0216 2503610062
0x0217 250343c3a9
0x0218 4503612f62
0x0219 460003612f62
0x021a 4700000003612f62
0x021b 2800
0x021c 2801
0x021d 2802
0x021e 35020801
0x021f 3600020801
0x0220 370000000208 01
0x0221 3d020801
0x0222 3e00020801
0x0223 3f000000020801
0x0224 360006360003191101
0x0225 3d0a3502280235043e000100"
elements=$(printf '%s\n' "$elements" | tr -d ' ' | sed -n 's/^\(0x....\)\(.*\)$/\1 \2/p')
body=$(printf '%s\n' "$elements" | awk '{ printf "09%s%s", substr($1, 3), $2 }')
hex=$(printf '36%04x%s' $((${#body} / 2)) "$body")
tell "data $hex"
# shellcheck disable=SC2154 # line: the provider's answer (bluetooth-setup.sh)
check "the provider registers the record of every element kind" test "$line" = changed

# "0xID HEX" per attribute, handle left out: the stack numbers its own.
local_view()
{
	timeout 30 sdp-records -x 1101 | awk '/^  0x/ {
		id = $1; sub(/:$/, "", id); sub(/^[^:]*: /, ""); gsub(/ /, "")
		print id, $0 }' |
		grep -v '^0x0000 '
}
remote_view()
{
	timeout 30 python3 "$probe" records "$A1" "$A0" 0x1101 2>&1 |
		awk '$1 == "record" { print $3, $4 }' | grep -v '^0x0000 '
}
arrived() { remote=$(remote_view); printf '%s\n' "$remote" | grep -q '^0x0225 '; }
bt_wait 60 arrived
localv=$(local_view)
diag "local view:" "$localv"
diag "remote view:" "$remote"
if [ -n "$localv" ] && [ "$localv" = "$remote" ]; then
	ok "the local listing and the remote read agree byte for byte"
else
	not_ok "the local listing and the remote read agree byte for byte" \
		"$(diff <(printf '%s\n' "$localv") <(printf '%s\n' "$remote"))"
fi
# Text the bus could not carry as it is arrives with its own bytes.
for want in "0x0215 250461efbfbe" "0x0216 2503610062" "0x0217 250343c3a9"; do
	check "text ${want%% *} arrives with its bytes" grep -qx "$want" <<<"$remote"
done
