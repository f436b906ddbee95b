#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Guest side of the Bluetooth benchmarks: bluetoothd on two virtual
# controllers, the packages installed (the server runs under its unit),
# then, as root (no per-user share applies), handoff.py and the restart
# rounds of bluetooth-restarts.py, or the one named in the file "parts"
# beside this script (handoff or restarts).
. "$SYSTEM_TEST_DIR/lib.sh"
. "$SYSTEM_TEST_DIR/bluetooth-setup.sh"
trap bt_down EXIT
parts=$(cat "$SYSTEM_TEST_DIR/parts" 2>/dev/null || echo "handoff restarts")
bt_up || { not_ok "two virtual controllers under bluetoothd"; exit 1; }
install_server || exit 1
diag "guest: $(nproc) CPUs, $(grep -m1 "model name" /proc/cpuinfo)"
for part in $parts; do
	case $part in
	handoff) cmd=(handoff.py "$A1" "$A0" 100 200) ;;
	restarts) cmd=(bluetooth-restarts.py "$A1" "$A0" 20 60) ;;
	*) not_ok "unknown part $part"; continue ;;
	esac
	if out=$(timeout 1200 python3 -u "$SYSTEM_TEST_DIR/${cmd[0]}" "${cmd[@]:1}" 2>&1); then
		ok "$part: benchmark ran"
	else
		not_ok "$part: benchmark ran"
	fi
	diag "$out"
done
