#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Guest side of the hand-off benchmark: bluetoothd on two virtual
# controllers, the packages installed (the server runs under its unit),
# then handoff.py as root (no per-user share applies).
. "$SYSTEM_TEST_DIR/lib.sh"
. "$SYSTEM_TEST_DIR/bluetooth-setup.sh"
trap bt_down EXIT
bt_up || { not_ok "two virtual controllers under bluetoothd"; exit 1; }
install_debs >/var/tmp/install.log 2>&1 || { not_ok "the packages install"; exit 1; }
bt_wait 20 test -S /run/sdp-local.sock || { not_ok "the server runs"; exit 1; }
if out=$(timeout 1200 python3 -u "$SYSTEM_TEST_DIR/handoff.py" "$A1" "$A0" \
	"${BENCH_COUNT:-100}" "${BENCH_BATCH:-200}" 2>&1); then
	ok "benchmark ran"
else
	not_ok "benchmark ran"
fi
diag "$out"
diag "guest: $(nproc) CPUs, $(grep -m1 "model name" /proc/cpuinfo)"
