# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Checks of the installed server's privileges, shared by server-unit and
# server-init-script (sourced; they need $here, this directory): the
# server runs as its own user without capabilities, its socket is as it
# should be, the rules of who may register hold, and its records reach
# bluetoothd, which it calls as that user.
: "${here:?}"
server_user=_sdp-local
sock=/run/sdp-local.sock
no_caps=0000000000000000

# runs_unprivileged PID: all four user and group ids are the server
# user's, its groups hold bluetooth, no capability is permitted, effective
# or ambient, and it can gain none.
runs_unprivileged()
{
	local pid=$1 uid gid bt want got groups
	uid=$(id -u $server_user) && gid=$(id -g $server_user) &&
		bt=$(getent group bluetooth | cut -d: -f3) ||
		{ echo "# no user $server_user or no group bluetooth"; return 1; }
	want="Uid: $uid $uid $uid $uid
Gid: $gid $gid $gid $gid
CapPrm: $no_caps
CapEff: $no_caps
CapAmb: $no_caps
NoNewPrivs: 1"
	got=$(awk '$1 ~ /^(Uid|Gid|CapPrm|CapEff|CapAmb|NoNewPrivs):$/ { $1 = $1; print }' \
		"/proc/$pid/status")
	if [ "$got" != "$want" ]; then
		echo "# /proc/$pid/status:" $got
		return 1
	fi
	groups=" $(awk '$1 == "Groups:" { $1 = ""; print }' "/proc/$pid/status") "
	case $groups in
	*" $bt "*) ;;
	*) echo "# groups$groups, not bluetooth ($bt)"; return 1 ;;
	esac
}

# socket_as_made: every user may connect, the group shows who may register.
socket_as_made()
{
	local got
	got=$(stat -c '%F %U %G %a' $sock)
	[ "$got" = "socket root bluetooth 666" ] || { echo "# $sock: $got"; return 1; }
}

# register_as SETPRIV-OPTIONS...: what a client run with those credentials
# says when it registers a record on the default socket (and at once
# closes its session): "registered 0x..." or why not.
register_as()
{
	(cd / && timeout 30 setpriv "$@" python3 -c "$(cat "$here/sdp-hold.py")" \
		"" "privileges" 9 </dev/null 2>&1)
}

# who_may_register: root, the server's own user and the members of
# bluetooth may; any other user may not (the server answers with an error,
# which the library reports as EIO).
who_may_register()
{
	local bt out
	bt=$(getent group bluetooth | cut -d: -f3)
	while IFS='|' read -r who opts want; do
		# shellcheck disable=SC2086 # the options are words
		out=$(register_as $opts)
		case $out in
		"$want"*) ;;
		*) echo "# $who: $out (want $want)"; return 1 ;;
		esac
	done <<EOT
root|--reuid=0 --regid=0 --clear-groups|registered 0x
the server's user|--reuid=$server_user --regid=$server_user --clear-groups|registered 0x
a member of bluetooth|--reuid=65534 --regid=65534 --groups=$bt|registered 0x
another user|--reuid=65534 --regid=65534 --clear-groups|register failed: error 5
EOT
}

# bus_answer SETPRIV-OPTIONS...: the name of the answer a caller with those
# credentials gets from the system bus for a RegisterProfile call to
# bluetoothd (one that bluetoothd refuses for its arguments, if the bus lets
# it through: nothing stays registered).
bus_answer()
{
	(cd / && timeout 30 setpriv "$@" python3 -c '
import dbus
bus = dbus.SystemBus()
pm = dbus.Interface(bus.get_object("org.bluez", "/org/bluez"),
                    "org.bluez.ProfileManager1")
try:
    pm.RegisterProfile("/sdp_local_server_test/policy", "not a UUID", {})
    print("accepted")
except dbus.exceptions.DBusException as e:
    print(e.get_dbus_name())
' 2>&1)
}

# bluez_on_bus: bluetoothd has its name on the system bus.
bluez_on_bus()
{
	[ "$(busctl --system call org.freedesktop.DBus /org/freedesktop/DBus \
		org.freedesktop.DBus NameHasOwner s org.bluez 2>/dev/null)" = "b true" ]
}

# handed_over NAME: a record registered by root on the default socket
# reaches bluetoothd: the bus carries the server's RegisterProfile call for
# it, bluetoothd answers it without an error, and the connection that made
# the call is the server user's. Needs the system bus and bluetoothd.
handed_over()
{
	local log tmp line handle mon verdict sender uid
	tmp=$(mktemp -d)
	log=$tmp/bus.json
	busctl --system monitor --json=short >"$log" 2>"$tmp/monitor.err" &
	mon=$!
	# The monitor is watching once it has seen a call of ours.
	for _ in $(seq 100); do
		busctl --system call org.freedesktop.DBus /org/freedesktop/DBus \
			org.freedesktop.DBus GetId >/dev/null 2>&1
		grep -q '"member":"GetId"' "$log" && break
		sleep 0.1
	done
	coproc hold { exec python3 "$here/sdp-hold.py" "" "$1" 9 2>&1; }
	read -r -t 30 line <&"${hold[0]}" || line="(nothing)"
	handle=${line#registered 0x}
	verdict=""
	for _ in $(seq 100); do
		verdict=$(python3 - "$log" "$handle" <<'EOT'
import json
import sys

calls, verdict = {}, "no call"
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    try:
        m = json.loads(line)
    except ValueError:
        continue
    data = m.get("payload", {}).get("data") or [""]
    # The profile's object path names the record's handle.
    if (m.get("member") == "RegisterProfile" and
            sys.argv[2].lower() in str(data[0]).lower()):
        calls[(m["sender"], m["cookie"])] = True
        verdict = "no answer"
    elif (m.get("destination"), m.get("reply_cookie")) in calls:
        verdict = ("accepted " + m["destination"] if m["type"] == "method_return"
                   else "refused " + m.get("error_name", "?"))
print(verdict)
EOT
)
		case $verdict in accepted* | refused*) break ;; esac
		sleep 0.1
	done
	# The caller's user, asked while the server still holds the record.
	sender=${verdict#accepted }
	uid=""
	case $verdict in
	accepted*)
		uid=$(busctl --system call org.freedesktop.DBus /org/freedesktop/DBus \
			org.freedesktop.DBus GetConnectionUnixUser s "$sender" 2>&1)
		;;
	esac
	eval "exec ${hold[1]}>&-"
	# shellcheck disable=SC2154 # set by coproc
	wait "$hold_PID" 2>/dev/null || true
	kill "$mon" 2>/dev/null
	wait "$mon" 2>/dev/null || true
	rm -rf "$tmp"
	case $line in "registered 0x"*) ;; *) echo "# client: $line"; return 1 ;; esac
	case $verdict in
	accepted*) ;;
	*) echo "# the record's RegisterProfile: $verdict"; return 1 ;;
	esac
	[ "$uid" = "u $(id -u $server_user)" ] ||
		{ echo "# the call came from $sender, user $uid"; return 1; }
}
