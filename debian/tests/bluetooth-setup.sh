# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the Bluetooth tests: two virtual controllers on one virtual
# link (btvirt), bluetoothd on them with BR/EDR only, both powered and
# connectable. bt_up sets A0 and A1 to the controllers' addresses;
# bt_down puts the stack back as it was.

# bt_wait SECONDS CMD...: true once CMD succeeds, false once SECONDS have
# passed (a try of CMD may itself take seconds).
bt_wait()
{
	local end=$((SECONDS + $1))
	shift
	until "$@"; do
		[ $SECONDS -lt $end ] || return 1
		sleep 0.1
	done
}

bt_conf_saved=""
bt_conf()
{
	local conf=/etc/bluetooth/main.conf
	bt_conf_saved=$(mktemp)
	cp -p "$conf" "$bt_conf_saved"
	# RFCOMM between the virtual controllers fails now and then with LE on.
	if grep -q '^#* *ControllerMode *=' "$conf"; then
		sed -i 's/^#* *ControllerMode *=.*/ControllerMode = bredr/' "$conf"
	else
		sed -i 's/^\[General\]$/[General]\nControllerMode = bredr/' "$conf"
	fi
}

bt_has_stack()
{
	busctl --system call org.freedesktop.DBus /org/freedesktop/DBus \
		org.freedesktop.DBus NameHasOwner s org.bluez 2>/dev/null |
		grep -q true
}

bt_addr()
{
	busctl --system get-property org.bluez "/org/bluez/hci$1" \
		org.bluez.Adapter1 Address 2>/dev/null | sed -n 's/^s "\(.*\)"$/\1/p'
}

# The kernel gives a virtual controller two seconds to answer its reset;
# under software emulation btvirt sometimes misses that, and the controller
# stays dead: then btvirt is started again.
BTVIRT=""
bt_controllers()
{
	local fails try
	for try in 1 2 3 4; do
		fails=$(dmesg | grep -c 'hci[0-9]*: .* failed: -110')
		setsid btvirt -l2 >>"$AUTOPKGTEST_TMP/btvirt.log" 2>&1 </dev/null &
		BTVIRT=$!
		bt_wait 30 test -e /sys/class/bluetooth/hci1 || return 1
		sleep 3
		[ "$(dmesg | grep -c 'hci[0-9]*: .* failed: -110')" = "$fails" ] && return 0
		echo "# a virtual controller did not come up (try $try)"
		kill "$BTVIRT"
		bt_wait 10 test ! -e /sys/class/bluetooth/hci0
		bt_wait 10 test ! -e /sys/class/bluetooth/hci1
	done
	return 1
}

bt_was_active=""
bt_up()
{
	local i
	bt_was_active=$(systemctl is-active bluetooth.service || true)
	modprobe -a bluetooth hci_vhci || { echo "# modprobe failed"; return 1; }
	systemctl stop bluetooth.service
	bt_conf
	bt_controllers || { echo "# no two controllers: $(ls /sys/class/bluetooth)"; return 1; }
	systemctl start bluetooth.service
	bt_wait 30 bt_has_stack || { echo "# bluetoothd is not on the bus"; return 1; }
	for i in 0 1; do
		bt_wait 30 test -n "$(bt_addr $i)" ||
			{ echo "# the stack has no adapter hci$i"; return 1; }
		timeout 20 btmgmt --index $i power on >/dev/null
		timeout 20 btmgmt --index $i connectable on >/dev/null
	done
	A0=$(bt_addr 0)
	A1=$(bt_addr 1)
	[ -n "$A0" ] && [ -n "$A1" ] || { echo "# addresses: '$A0' '$A1'"; return 1; }
}

bt_down()
{
	systemctl stop bluetooth.service
	if [ -n "$BTVIRT" ]; then
		kill "$BTVIRT" 2>/dev/null
		wait "$BTVIRT" 2>/dev/null
	fi
	[ -n "$bt_conf_saved" ] && mv -f "$bt_conf_saved" /etc/bluetooth/main.conf
	[ "$bt_was_active" = active ] && systemctl start bluetooth.service
	return 0
}
