#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The hand-off to bluetoothd under faults, seen from the other controller:
# whatever bluetoothd is doing (stopped for a while with SIGSTOP, answering
# after the server has gone), a record unregistered, closed with its
# program or left with a server that stops is not seen remotely once
# bluetoothd has read the server's calls. Also records, as diagnostics,
# what a server killed with SIGKILL leaves behind and what the adapter's
# UUID list shows for our records and for a direct registration.
. "$SYSTEM_TEST_DIR/lib.sh"
. "$SYSTEM_TEST_DIR/bluetooth-setup.sh"
probe="$SYSTEM_TEST_DIR/bluetooth-probe.py"
trap 'stop_provider; bt_down' EXIT

bt_up || { not_ok "two virtual controllers under bluetoothd"; exit 1; }
ok "two virtual controllers under bluetoothd ($A0, $A1)"
install_server || exit 1

bluetoothd_pid() { systemctl show -p MainPID --value bluetooth; }
stall() { kill -STOP "$(bluetoothd_pid)"; }
resume() { kill -CONT "$(bluetoothd_pid)"; }
server_up() { systemctl start sdp-local-server && bt_wait 20 test -S /run/sdp-local.sock; }
# (the socket too: a stop of the service alone makes systemctl warn that
# the socket may start it again)
server_down() { systemctl stop sdp-local-server.socket sdp-local-server.service; }

# NAME is not seen remotely within 60 s, and still not a few seconds
# later (a registration read late would show by then).
stays_gone()
{
	bt_wait 60 remote_lacks "$1" || return 1
	sleep 5
	remote_lacks "$1"
}

# ---- The server stops while bluetoothd is stopped ----
# SIGCONT comes while the server waits (after 2 s), or only once it has
# ended (its bound passed).
for when in moment ended; do
	name="Stalled $when"
	stall
	if ! start_provider 7 "$name"; then
		resume
		not_ok "a provider registers while bluetoothd is stopped ($when)"
		continue
	fi
	if [ $when = moment ]; then
		(sleep 2; resume) &
		resumer=$!
		t0=$(date +%s)
		server_down
		t1=$(date +%s)
		# (not a bare wait: that would wait for the provider too)
		wait "$resumer"
	else
		t0=$(date +%s)
		server_down
		t1=$(date +%s)
		resume
	fi
	diag "bluetoothd resumed $([ $when = moment ] && echo "after 2 s" || echo "once the server had ended"): systemctl stop took $((t1 - t0)) s"
	check "the stop took at most the server's bound and a little ($when)" test $((t1 - t0)) -le 8
	check "the server stopped cleanly ($when)" test "$(systemctl is-active sdp-local-server)" = inactive
	stop_provider
	check "no ghost: after bluetoothd resumes, '$name' is not seen remotely" stays_gone "$name"
	server_up
done

# ---- Register, then stop at once, five times ----
fails=0
for i in 1 2 3 4 5; do
	start_provider 7 "At once $i" || { fails=$((fails + 1)); continue; }
	server_down
	stop_provider
	stays_gone "At once $i" || { fails=$((fails + 1)); diag "run $i: seen after the stop"; }
	server_up
done
check "register-then-stop at once, 5 times: never seen afterwards" test $fails = 0

# ---- Unregister, or the program's exit, while bluetoothd is stopped ----
for how in unregister exit; do
	name="Withdrawn $how"
	start_provider 7 "$name" || { not_ok "a provider registers ($how)"; continue; }
	bt_wait 30 remote_has "$name 7" || diag "$name: never seen"
	stall
	if [ $how = unregister ]; then tell unregister; else stop_provider; fi
	# past the time the server gives a call
	sleep 7
	resume
	check "withdrawn by $how while bluetoothd was stopped: gone remotely" stays_gone "$name"
	[ $how = unregister ] && stop_provider
done

# ---- What the adapter advertises: our record against a direct one ----
uuids() { timeout 10 bluetoothctl show "$A0" 2>/dev/null | sed -n 's/^[[:space:]]*UUID: //p' | sort; }
before=$(uuids)
start_provider 7 "Advertised" && bt_wait 30 remote_has "Advertised 7"
ours=$(uuids)
stop_provider
bt_wait 30 remote_lacks "Advertised"
xml=/var/tmp/direct.xml
cat >"$xml" <<'XML'
<?xml version="1.0" encoding="UTF-8" ?>
<record>
  <attribute id="0x0001"><sequence><uuid value="0x1101" /></sequence></attribute>
  <attribute id="0x0004"><sequence><sequence><uuid value="0x0100" /></sequence>
    <sequence><uuid value="0x0003" /><uint8 value="0x07" /></sequence></sequence></attribute>
  <attribute id="0x0005"><sequence><uuid value="0x1002" /></sequence></attribute>
  <attribute id="0x0100"><text value="Direct" /></attribute>
</record>
XML
coproc direct { python3 "$probe" register 7a0e5d3c-1f2b-4c5d-8e9f-0a1b2c3d4e5f "$xml" 2>&1; }
read -r -t 60 line <&"${direct[0]}"
bt_wait 30 remote_has "Direct 7"
theirs=$(uuids)
# shellcheck disable=SC2154 # set by coproc
pid=$direct_PID
eval "exec ${direct[1]}>&-"
wait "$pid"
diag "adapter UUIDs before: $(echo $before)"
diag "with our record: $(echo $ours)"
diag "with a direct registration (private UUID 7a0e5d3c-...): $(echo $theirs)"
added_ours=$(comm -13 <(echo "$before") <(echo "$ours"))
added_theirs=$(comm -13 <(echo "$before") <(echo "$theirs"))
diag "added by ours: $(echo $added_ours); by the direct one: $(echo $added_theirs)"
check "our record adds to the adapter's UUIDs what a direct registration adds (the service's class, no private UUID)" \
	test -n "$added_ours" -a "$added_ours" = "$added_theirs"

# ---- SIGKILL with a registration in flight (what is left: diagnostics) ----
stall
start_provider 7 "Killed"
killed_path=$(printf '/org/sdp_local_server/record_%08x' "${line#registered }")
kill -KILL "$(systemctl show -p MainPID --value sdp-local-server)"
sleep 1
resume
stop_provider
if bt_wait 40 remote_has "Killed 7"; then
	diag "after SIGKILL with a registration in flight, the record stays with bluetoothd"
	# systemd restarts the server (Restart=on-failure); it tries to end it
	bt_wait 30 test -S /run/sdp-local.sock
	sleep 5
	remote_has "Killed 7" && diag "and stays after the server's restart"
	diag "UnregisterProfile $killed_path from another connection: $(busctl --system call org.bluez /org/bluez org.bluez.ProfileManager1 UnregisterProfile o "$killed_path" 2>&1)"
	remote_has "Killed 7" && diag "still seen after those calls; a restart of bluetoothd ends it"
else
	diag "after SIGKILL with a registration in flight, nothing stays"
fi
journalctl -u sdp-local-server --no-pager >"$SYSTEM_TEST_RESULTS.server-journal" 2>&1
