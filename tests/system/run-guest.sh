#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Boots the cached Debian 12 guest under qemu and runs one guest test script
# in it, then reads its results.
#
# Usage: run-guest.sh [--init systemd|plain] [--debs DIR] [--timeout SEC]
#                     [--mem MIB] --out DIR SCRIPT [FILE...]
#   --init     systemd (default): the script runs from a service once the
#              system is up; plain: the script runs as process 1's job, with
#              no init system and no udev (a quicker boot).
#   --debs     directory whose *.deb files the guest finds in
#              $SYSTEM_TEST_DEBS (nothing is installed for the script).
#   --timeout  bound of the whole guest run (default 300 s); qemu is killed
#              when it is reached.
#   --out      run directory, emptied first: console.log (the guest's serial
#              console), share/ (what the guest saw: the script, its helpers,
#              the packages) and share/results/ (results.tap, script.log,
#              the journal of each boot).
#   FILE...    more files for the script, beside it in $SYSTEM_TEST_DIR.
# Exit status: 0 when the script's results hold "ok" lines and no "not ok"
# and the script ended with status 0; 77 when it skipped itself ("1..0 #
# SKIP why") or no guest can run here; 1 otherwise.
set -euo pipefail
. "$(dirname "$0")/common.sh"

init=systemd debs="" limit=300 mem=384 out=""
while [ $# -gt 0 ]; do
	case $1 in
	--init) init=$2; shift 2 ;;
	--debs) debs=$2; shift 2 ;;
	--timeout) limit=$2; shift 2 ;;
	--mem) mem=$2; shift 2 ;;
	--out) out=$2; shift 2 ;;
	--) shift; break ;;
	-*) echo "run-guest: unknown option $1" >&2; exit 2 ;;
	*) break ;;
	esac
done
[ $# -ge 1 ] && [ -n "$out" ] || { sed -n '5,20s/^# \{0,1\}//p' "$0" >&2; exit 2; }
case $init in systemd | plain) ;; *) echo "run-guest: --init systemd or plain" >&2; exit 2 ;; esac
script=$1
shift
require_guest_host
if ! qemu-system-x86_64 -accel help 2>/dev/null | grep -qx tcg; then
	echo "SKIP: this qemu-system-x86_64 has no software emulation (tcg)" >&2
	exit 77
fi

image=$(image_path)
# Held until the guest is gone (qemu inherits the lock), and recorded.
if ! use_image "$image"; then
	echo "run-guest: no image at $image: run tests/system/image.sh (CTest: system_image)" >&2
	exit 1
fi

out=$(realpath -m "$out")
rm -rf --one-file-system "$out"
share=$out/share
mkdir -p "$share/tests" "$share/results" "$share/debs"
install -m 0755 "$system_dir/guest/runner.sh" "$share/runner.sh"
install -m 0644 "$system_dir/guest/lib.sh" "$share/tests/lib.sh"
install -m 0755 "$script" "$share/tests/"
for f in "$@"; do
	cp -a "$f" "$share/tests/"
done
basename "$script" >"$share/script"
if [ -n "$debs" ]; then
	find "$debs" -maxdepth 1 -name '*.deb' -exec cp -t "$share/debs" {} +
	[ -n "$(ls "$share/debs")" ] || { echo "run-guest: no .deb in $debs" >&2; exit 1; }
fi

# A real KVM where one is loaded; software emulation otherwise (a /dev/kvm
# of another kind cannot boot this kernel).
accel=tcg,thread=multi
if { [ -d /sys/module/kvm_intel ] || [ -d /sys/module/kvm_amd ]; } && [ -w /dev/kvm ]; then
	accel=kvm
fi
append="root=LABEL=sysroot rw console=ttyS0 panic=-1 quiet loglevel=4 systemd.show_status=0"
append+=" fsck.mode=skip"
[ "$init" = plain ] && append+=" init=/usr/local/sbin/system-test-init"
# A reboot is allowed under systemd (a script can ask for one, to test a
# boot); the runner powers off after three boots, and a kernel that panics
# reboots into the same bound.  A plain boot ends on any reboot.
reboot_opt=()
[ "$init" = plain ] && reboot_opt=(-no-reboot)

# qemu's snapshot of the image lives in the run directory, not in /var/tmp.
export TMPDIR=$out
qemu_pid=""
stop_qemu()
{
	if [ -n "$qemu_pid" ]; then
		kill -KILL -- "-$qemu_pid" 2>/dev/null || true
		wait "$qemu_pid" 2>/dev/null || true
		qemu_pid=""
	fi
}
trap stop_qemu EXIT
trap 'exit 1' INT TERM HUP
start=$(date +%s)
boot_guest()
{
	# Its own process group (setsid), so that the bound and the traps reach
	# every process of the run.
	setsid timeout -k 5 "$limit" qemu-system-x86_64 \
		-nodefaults -no-user-config -display none -accel "$accel" \
		-machine q35 -smp 2 -m "$mem" "${reboot_opt[@]}" \
		-kernel "$image/vmlinuz" -initrd "$image/initrd.img" -append "$append" \
		-drive "file=$image/root.img,if=virtio,format=raw,snapshot=on" \
		-virtfs "local,path=$share,mount_tag=system-test,security_model=none,id=share" \
		-device virtio-rng-pci \
		-serial "file:$out/console.log" </dev/null >"$out/qemu.log" 2>&1 &
	qemu_pid=$!
	# The run's outcome is known once the runner has written its "# exit"
	# line; a guest that then takes more than a minute to power off is
	# stopped here, which is no failure of the test.
	local done_at=""
	while kill -0 "$qemu_pid" 2>/dev/null; do
		if [ -z "$done_at" ] && grep -q '^# exit' "$share/results/results.tap" 2>/dev/null; then
			done_at=$SECONDS
		fi
		if [ -n "$done_at" ] && [ $((SECONDS - done_at)) -ge 60 ]; then
			echo "run-guest: the guest finished its test but did not power off within 60 s; stopped"
			kill -KILL -- "-$qemu_pid" 2>/dev/null || true
			wait "$qemu_pid" 2>/dev/null || true
			qemu_pid=""
			status=0
			return
		fi
		sleep 1
	done
	status=0
	wait "$qemu_pid" || status=$?
	qemu_pid=""
}
boot_guest
# qemu itself crashed (seen once in our runs, under heavy load: SIGSEGV
# before the guest's first console line): one more try, said aloud.
if [ $status -gt 128 ] && [ $status -ne 137 ] && [ ! -s "$out/console.log" ] &&
	[ ! -e "$share/results/boots" ]; then
	echo "run-guest: qemu died with status $status before the guest started; trying once more"
	boot_guest
fi
elapsed=$(( $(date +%s) - start ))

res=$share/results/results.tap
show_logs()
{
	echo "--- end of the guest's console ($out/console.log):"
	tail -n 40 "$out/console.log" 2>/dev/null || true
	if [ -s "$share/results/script.log" ]; then
		echo "--- end of the script's output ($share/results/script.log):"
		tail -n 60 "$share/results/script.log"
	fi
}
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
	echo "run-guest: FAIL: the guest did not power off within $limit s; killed"
	[ -f "$res" ] && cat "$res"
	show_logs
	exit 1
fi
if [ "$status" -ne 0 ]; then
	echo "run-guest: FAIL: qemu exited with status $status:"
	cat "$out/qemu.log"
	show_logs
	exit 1
fi
echo "run-guest: $(basename "$script"): guest ran $elapsed s ($accel, $init)"
if [ ! -f "$res" ]; then
	echo "run-guest: FAIL: the guest wrote no results"
	show_logs
	exit 1
fi
cat "$res"
if grep -q '^1\.\.0 # SKIP' "$res"; then
	echo "SKIP: $(sed -n 's/^1\.\.0 # SKIP //p' "$res" | head -1)"
	exit 77
fi
fail=""
grep -q '^not ok' "$res" && fail="some checks failed"
grep -q '^ok' "$res" || fail="${fail:-no check passed}"
last=$(sed -n 's/^# exit \([0-9]*\)$/\1/p' "$res" | tail -1)
if [ -z "$last" ]; then
	fail="${fail:-the script did not finish}"
elif [ "$last" != 0 ]; then
	fail="${fail:-the script ended with status $last}"
fi
if [ -n "$fail" ]; then
	echo "run-guest: FAIL: $fail"
	show_logs
	exit 1
fi
echo "run-guest: PASS"
