#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Guest side of the fleet benchmark: the same services under daemon (in a
# private PID namespace) and as systemd units, then the table.
. "$SYSTEM_TEST_DIR/lib.sh"
dir=$SYSTEM_TEST_DIR
read -r n idle storm <"$dir/fleet.args"
# This script's unit would cap the daemon fleet's processes.
systemctl set-property --runtime system-test.service TasksMax=infinity
install -m 0755 "$dir/daemon" /usr/local/sbin/daemon
bound=$((300 + 2 * n + idle + storm))
: >/var/tmp/fleet.out
if timeout -k 5 "$bound" unshare -m -p --fork --kill-child --mount-proc \
	python3 "$dir/fleet.py" one daemon /usr/local/sbin/daemon "$n" "$idle" "$storm" \
	>>/var/tmp/fleet.out 2>&1; then
	ok "daemon fleet ran"
else
	not_ok "daemon fleet ran"
fi
if timeout -k 5 "$bound" python3 "$dir/fleet.py" one systemd /usr/local/sbin/daemon \
	"$n" "$idle" "$storm" >>/var/tmp/fleet.out 2>&1; then
	ok "systemd fleet ran"
else
	not_ok "systemd fleet ran"
fi
diag "$(grep -v '^fleet-kind: ' /var/tmp/fleet.out)"
diag "$(python3 "$dir/fleet.py" table /var/tmp/fleet.out 2>&1)"
diag "guest: $(nproc) CPUs, $(grep -m1 "model name" /proc/cpuinfo), systemd $(systemctl --version | head -1)"
