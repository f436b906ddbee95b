# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the Bluetooth tests (these in debian/tests and the system
# tests' guest scripts, which get this file and its neighbours copied
# beside them): two virtual controllers on one virtual link (btvirt),
# bluetoothd on them with BR/EDR only, both powered and connectable.
#
#   bt_wait SECONDS CMD...   true once CMD succeeds, false once SECONDS
#                            have passed (a try may itself take seconds)
#   bt_up / bt_down          the stack up (sets A0, A1: the controllers'
#                            addresses) / put back as it was, without what
#                            bluetoothd kept of the virtual controllers
#   bt_power                 after bluetoothd (re)starts: waits for it and
#                            its adapters, powers them and sets A0, A1
#   remote_sp                the other controller's view of Serial Port
#                            records: "NAME CHANNEL" each (sdptool)
#   remote_has LINE / remote_lacks TEXT
#   bt_rfcomm CHANNEL        first line an RFCOMM connection to A0's
#                            CHANNEL from A1 reads (a few tries)
#   bt_rfcomm_listening / bt_l2cap_listening
#                            RFCOMM channels / L2CAP PSMs listened on
#   start_provider CHANNEL NAME / tell COMMAND / stop_provider
#                            a program that offers a Serial Port record
#                            (sdp-hold.py --listen) as the coprocess
#                            "prov"; its answers in $line
# Messages go through diag where the caller has one (the guest's lib.sh),
# as "# TEXT" lines otherwise. btvirt's output goes to btvirt.log in
# $AUTOPKGTEST_ARTIFACTS, beside the guest's results, or in $TMPDIR.

bt_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bt_log=${AUTOPKGTEST_ARTIFACTS:-${SYSTEM_TEST_RESULTS:+$(dirname "${SYSTEM_TEST_RESULTS:-}")}}
bt_log=${bt_log:-${AUTOPKGTEST_TMP:-${TMPDIR:-/tmp}}}/btvirt.log

bt_wait()
{
	local end=$((SECONDS + $1))
	shift
	until "$@"; do
		[ $SECONDS -lt $end ] || return 1
		sleep 0.1
	done
}

bt_note()
{
	if declare -F diag >/dev/null; then
		diag "$*"
	else
		printf '%s\n' "$*" | sed 's/^/# /'
	fi
}

bt_conf_saved=""
bt_conf()
{
	local conf=/etc/bluetooth/main.conf
	if [ -z "$bt_conf_saved" ]; then
		bt_conf_saved=$(mktemp)
		cp -p "$conf" "$bt_conf_saved"
	fi
	# RFCOMM between the virtual controllers fails now and then with LE on.
	bt_conf_set ControllerMode bredr
	# The side that accepts a link keeps its key and the side that makes
	# it does not: the next link pairs again, which the stack refuses by
	# default ("Permission denied", or the link reset) for a device it
	# holds a key of.
	bt_conf_set JustWorksRepairing always
}

# bt_conf_set KEY VALUE: KEY = VALUE in main.conf's [General].
bt_conf_set()
{
	local conf=/etc/bluetooth/main.conf
	if grep -q "^#* *$1 *=" "$conf"; then
		sed -i "s/^#* *$1 *=.*/$1 = $2/" "$conf"
	else
		sed -i "s/^\[General\]\$/[General]\n$1 = $2/" "$conf"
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

bt_reset_failures() { dmesg | grep -c 'hci[0-9]*: .* failed: -110'; }
bt_no_controllers() { [ ! -e /sys/class/bluetooth/hci0 ] && [ ! -e /sys/class/bluetooth/hci1 ]; }

# The kernel gives a virtual controller two seconds to answer its reset;
# under software emulation btvirt sometimes misses that, and the controller
# stays dead: then btvirt is started again.
BTVIRT=""
bt_controllers()
{
	local fails try
	for try in 1 2 3 4; do
		fails=$(bt_reset_failures)
		setsid btvirt -l2 >>"$bt_log" 2>&1 </dev/null &
		BTVIRT=$!
		bt_wait 30 test -e /sys/class/bluetooth/hci1 || return 1
		sleep 3
		[ "$(bt_reset_failures)" = "$fails" ] && return 0
		bt_note "a virtual controller did not come up (try $try)"
		kill "$BTVIRT"
		wait "$BTVIRT" 2>/dev/null
		BTVIRT=""
		bt_wait 10 bt_no_controllers
	done
	return 1
}

bt_was_active=""
bt_up()
{
	bt_was_active=$(systemctl is-active bluetooth.service) || true
	modprobe -a bluetooth hci_vhci rfcomm || { bt_note "modprobe failed"; return 1; }
	systemctl stop bluetooth.service
	bt_conf
	if ! bt_controllers; then
		bt_note "no two controllers: $(ls /sys/class/bluetooth)" \
			"$(dmesg | grep -i 'hci\|bluetooth' | tail -10)"
		return 1
	fi
	systemctl start bluetooth.service
	bt_power
}

bt_power()
{
	local i
	bt_wait 30 bt_has_stack || { bt_note "bluetoothd is not on the bus"; return 1; }
	for i in 0 1; do
		bt_wait 30 test -n "$(bt_addr $i)" ||
			{ bt_note "the stack has no adapter hci$i"; return 1; }
		timeout 20 btmgmt --index $i power on >/dev/null
		timeout 20 btmgmt --index $i connectable on >/dev/null
	done
	A0=$(bt_addr 0)
	A1=$(bt_addr 1)
	[ -n "$A0" ] && [ -n "$A1" ] || { bt_note "addresses: '$A0' '$A1'"; return 1; }
}

bt_down()
{
	local a
	systemctl stop bluetooth.service || true
	# What bluetoothd kept of the virtual controllers (their pairings):
	# stale keys would fail the next links between controllers that
	# btvirt makes with the same addresses.
	for a in ${A0:-} ${A1:-}; do
		rm -rf --one-file-system "/var/lib/bluetooth/${a:?}"
	done
	if [ -n "$BTVIRT" ]; then
		kill "$BTVIRT" 2>/dev/null || true
		wait "$BTVIRT" 2>/dev/null || true
		BTVIRT=""
		bt_wait 10 bt_no_controllers || bt_note "the virtual controllers stay"
	fi
	if [ -n "$bt_conf_saved" ]; then
		mv -f "$bt_conf_saved" /etc/bluetooth/main.conf
		bt_conf_saved=""
	fi
	[ "$bt_was_active" != active ] || systemctl start bluetooth.service
}

# sdptool from the second controller about the first; "Service Search
# failed" in the middle of its output is harmless.
bt_sdptool()
{
	timeout 30 sdptool -i hci1 "$@" 2>&1
}

# Fails when the other controller could not ask.
remote_sp()
{
	local out
	out=$(bt_sdptool search --bdaddr "$A0" SP)
	case $out in "" | *"Failed to connect"*) return 1 ;; esac
	printf '%s\n' "$out" | awk '/^Service Name:/ { sub(/^Service Name: /, ""); name = $0 }
		/Channel:/ { print name, $2 }'
}

remote_has() { local v; v=$(remote_sp) || return 1; printf '%s\n' "$v" | grep -qx "$1"; }
remote_lacks() { local v; v=$(remote_sp) || return 1; ! printf '%s\n' "$v" | grep -q "$1"; }

# From the kernel's own lists (debugfs): "src dst state channel" for
# RFCOMM, "src (type) dst (type) state psm ..." for L2CAP; state 4 is
# listening.
bt_debugfs()
{
	mountpoint -q /sys/kernel/debug || mount -t debugfs none /sys/kernel/debug
}
bt_rfcomm_listening()
{
	bt_debugfs
	awk '$3 == 4 { print $4 }' /sys/kernel/debug/bluetooth/rfcomm | sort -un | tr '\n' ' '
}
bt_l2cap_listening()
{
	bt_debugfs
	awk '$5 == 4 { print $6 }' /sys/kernel/debug/bluetooth/l2cap | sort -un | tr '\n' ' '
}

# A link between the virtual controllers may still fail now and then on a
# loaded host: a few tries, further apart; when all fail, what each said.
# A pairing that failed ("Permission denied") is forgotten on both sides
# before the next try: a key that only one side kept would fail every
# later link the same way.
bt_rfcomm()
{
	local try out tries=""
	for try in 1 2 3 4 5 6 7 8; do
		out=$(timeout 30 python3 -c '
import socket, sys
s = socket.socket(socket.AF_BLUETOOTH, socket.SOCK_STREAM, socket.BTPROTO_RFCOMM)
s.bind((sys.argv[1], 0))
s.settimeout(10)
try:
    s.connect((sys.argv[2], int(sys.argv[3])))
except OSError as e:
    sys.exit("refused: %s" % e)
try:
    print(s.recv(200).decode(errors="replace").strip() or "(closed)")
except OSError as e:
    print("connected; %s" % e)
' "$A1" "$A0" "$1" 2>&1) && { echo "$out"; return 0; }
		tries+="${tries:+; }$out"
		case $out in
		*"Permission denied"*)
			timeout 20 btmgmt --index 1 unpair "$A0" >/dev/null 2>&1 || true
			timeout 20 btmgmt --index 0 unpair "$A1" >/dev/null 2>&1 || true
			;;
		esac
		sleep $((try * 2))
	done
	echo "$tries"
	return 1
}

line=""
start_provider()
{
	coproc prov { exec python3 "$bt_here/sdp-hold.py" --listen "" "$2" "$1" 2>&1; }
	read -r -t 90 line <&"${prov[0]}" || line="(nothing)"
	case $line in
	"registered 0x"*) return 0 ;;
	*) bt_note "provider: $line"; return 1 ;;
	esac
}

tell()
{
	echo "$1" >&"${prov[1]}"
	read -r -t 90 line <&"${prov[0]}" || line="(no answer)"
}

# Closes the provider's input: it closes its session and exits.
stop_provider()
{
	local pid=${prov_PID:-} fd=${prov[1]:-}
	[ -n "$pid" ] || return 0
	[ -z "$fd" ] || eval "exec $fd>&-"
	wait "$pid" 2>/dev/null || bt_note "the provider ended with status $?"
}
