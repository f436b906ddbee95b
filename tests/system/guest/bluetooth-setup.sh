# SPDX-License-Identifier: MIT
# Sourced by the Bluetooth guest tests: two virtual controllers on one
# virtual link (btvirt), the Bluetooth stack on them with BR/EDR only, both
# powered and connectable. Sets A0 and A1 to the controllers' addresses.

bt_conf()
{
	local conf=/etc/bluetooth/main.conf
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
bt_controllers()
{
	local fails try
	systemctl stop bluetooth
	for try in 1 2 3 4; do
		fails=$(dmesg | grep -c 'hci[0-9]*: .* failed: -110')
		setsid btvirt -l2 >>"$SYSTEM_TEST_RESULTS.btvirt" 2>&1 </dev/null &
		BTVIRT=$!
		wait_until 30 test -e /sys/class/bluetooth/hci1 || return 1
		sleep 3
		[ "$(dmesg | grep -c 'hci[0-9]*: .* failed: -110')" = "$fails" ] && return 0
		diag "a virtual controller did not come up (try $try)"
		kill "$BTVIRT"
		wait_until 10 test ! -e /sys/class/bluetooth/hci0
		wait_until 10 test ! -e /sys/class/bluetooth/hci1
	done
	return 1
}

bt_up()
{
	local i
	modprobe -a bluetooth hci_vhci rfcomm || { diag "modprobe failed"; return 1; }
	bt_conf
	bt_controllers || { diag "no two controllers: $(ls /sys/class/bluetooth)"; return 1; }
	systemctl start bluetooth
	bt_power
}

# After the stack (re)starts: both adapters powered and connectable.
bt_power()
{
	local i
	wait_until 30 bt_has_stack || { diag "bluetoothd not on the bus"; return 1; }
	for i in 0 1; do
		wait_until 30 test -n "$(bt_addr $i)" ||
			{ diag "the stack has no adapter hci$i"; return 1; }
		timeout 20 btmgmt --index $i power on >/dev/null
		timeout 20 btmgmt --index $i connectable on >/dev/null
	done
	A0=$(bt_addr 0)
	A1=$(bt_addr 1)
	[ -n "$A0" ] && [ -n "$A1" ] || { diag "addresses: '$A0' '$A1'"; return 1; }
}

# RFCOMM channels someone listens on (every adapter), from the kernel's
# own list: "src dst state channel", state 4 is listening.
bt_rfcomm_listening()
{
	awk '$3 == 4 { print $4 }' /sys/kernel/debug/bluetooth/rfcomm | sort -un | tr '\n' ' '
}

# L2CAP PSMs someone listens on: "src (type) dst (type) state psm ...".
bt_l2cap_listening()
{
	awk '$5 == 4 { print $6 }' /sys/kernel/debug/bluetooth/l2cap | sort -un | tr '\n' ' '
}

# An RFCOMM connection from the second controller to the first one's
# CHANNEL; prints the first line the listener sends. Links between the
# virtual controllers fail now and then (refused, or "Permission denied"
# when the link's pairing fails), more often on a loaded host: a few tries,
# further apart.
bt_rfcomm()
{
	local try out
	for try in 1 2 3 4 5; do
		out=$(timeout 30 python3 "$SYSTEM_TEST_DIR/bluetooth-probe.py" rfcomm "$A1" "$A0" "$1" 2>&1) &&
			{ echo "$out"; return 0; }
		sleep $((try * 2))
	done
	echo "$out"
	return 1
}

# sdptool from the second controller about the first; "Service Search
# failed" in the middle of its output is harmless.
bt_sdptool()
{
	timeout 30 sdptool -i hci1 "$@" 2>&1
}

# The remote view of Serial Port records: "name channel" per record; fails
# when the other controller could not ask.
remote_sp()
{
	local out
	out=$(bt_sdptool search --bdaddr "$A0" SP)
	case $out in "" | *"Failed to connect"*) return 1 ;; esac
	printf '%s\n' "$out" | awk '/^Service Name:/ { sub(/^Service Name: /, ""); name = $0 }
		/Channel:/ { print name, $2 }'
}

# The remote view holds the line "NAME CHANNEL" / holds no line with TEXT.
remote_has() { local v; v=$(remote_sp) || return 1; printf '%s\n' "$v" | grep -qx "$1"; }
remote_lacks() { local v; v=$(remote_sp) || return 1; ! printf '%s\n' "$v" | grep -q "$1"; }
wait_remote() { wait_until 30 remote_has "$1"; }
wait_remote_gone() { wait_until 30 remote_lacks "$1"; }

# A provider (bluetooth-provider) of a Serial Port record on channel $1
# named $2, as the coprocess "prov".
start_provider()
{
	coproc prov { exec "$SYSTEM_TEST_DIR/bluetooth-provider" "$1" "$2" 2>&1; }
	read -r -t 90 line <&"${prov[0]}"
	case $line in
	"registered 0x"*) return 0 ;;
	*) diag "provider: $line"; return 1 ;;
	esac
}

# Tell the provider one command; its answer in $line.
tell() { echo "$1" >&"${prov[1]}"; read -r -t 90 line <&"${prov[0]}"; }

stop_provider()
{
	local pid=$prov_PID
	eval "exec ${prov[1]}>&-"
	wait "$pid" 2>/dev/null
}
