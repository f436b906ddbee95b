#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Boots the cached Debian 12 guest under qemu and runs guest test scripts
# in it, one after the other (a session), then reads their results.
#
# Usage: run-guest.sh [--init systemd|plain] [--debs DIR] [--timeout SEC]
#                     [--mem MIB] [--cpus N] --out DIR SCRIPT [FILE...]
#        run-guest.sh [--init systemd|plain] [--debs DIR] [--timeout SEC]
#                     [--mem MIB] [--cpus N] --out DIR --checks LIST
#   --init     systemd (default): the scripts run from a service once the
#              system is up; plain: they run as process 1's job, with no
#              init system and no udev (a quicker boot).
#   --debs     directory whose *.deb files the guest finds in
#              $SYSTEM_TEST_DEBS (nothing is installed for the scripts).
#   --cpus     virtual CPUs (default 1: under emulation each keeps a core
#              of the host busy).
#   --timeout  bound of the whole guest run; qemu is killed when it is
#              reached.  Default: 300 s, or with --checks 300 s more than
#              the bounds of the checks.
#   --out      run directory, emptied first: console.log (the guest's serial
#              console), share/ (what the guest saw: the scripts, their
#              helpers, the packages) and share/results/ (session.log, the
#              journal of each boot, and for each check NAME/ with
#              results.tap and script.log).
#   SCRIPT     one check, named after the script, bound by --timeout;
#              FILE... are more files for it, beside it in $SYSTEM_TEST_DIR.
#   --checks   a file naming the checks of the session in their order, one
#              a line, tab-separated: NAME, the bound of its script in
#              seconds, SCRIPT, and its FILEs.
# Exit status with SCRIPT: 0 when the script's results hold "ok" lines and
# no "not ok" and the script ended with status 0; 77 when it skipped itself
# ("1..0 # SKIP why") or no guest can run here; 1 otherwise (see
# check-result.sh).  With --checks: 0 once the guest has run, whatever the
# checks' results (each is judged by check-result.sh), 77 when no guest can
# run here, 1 when none could be started.
set -euo pipefail
. "$(dirname "$0")/common.sh"

init=systemd debs="" limit="" mem=384 cpus=1 out="" checks=""
while [ $# -gt 0 ]; do
	case $1 in
	--init) init=$2; shift 2 ;;
	--debs) debs=$2; shift 2 ;;
	--timeout) limit=$2; shift 2 ;;
	--mem) mem=$2; shift 2 ;;
	--cpus) cpus=$2; shift 2 ;;
	--out) out=$2; shift 2 ;;
	--checks) checks=$2; shift 2 ;;
	--) shift; break ;;
	-*) echo "run-guest: unknown option $1" >&2; exit 2 ;;
	*) break ;;
	esac
done
if [ -z "$out" ] || { [ -z "$checks" ] && [ $# -lt 1 ]; } || { [ -n "$checks" ] && [ $# -gt 0 ]; }; then
	sed -n '5,37s/^# \{0,1\}//p' "$0" >&2
	exit 2
fi
case $init in systemd | plain) ;; *) echo "run-guest: --init systemd or plain" >&2; exit 2 ;; esac

out=$(realpath -m "$out")
rm -rf --one-file-system "$out"
mkdir -p "$out"
# Said here and in the run directory, where each check's own test reads it.
skip()
{
	echo "SKIP: $*" >&2
	echo "$*" >"$out/skipped"
	exit 77
}
status=0
why=$(require_guest_host 2>&1) || status=$?
if [ $status -eq 77 ]; then
	skip "${why#SKIP: }"
elif [ $status -ne 0 ]; then
	echo "$why" >&2
	exit $status
fi
if ! qemu-system-x86_64 -accel help 2>/dev/null | grep -qx tcg; then
	skip "this qemu-system-x86_64 has no software emulation (tcg)"
fi

image=$(image_path)
# Held until the guest is gone (qemu inherits the lock), and recorded.
if ! use_image "$image"; then
	echo "run-guest: no image at $image: run tests/system/image.sh (CTest: system_image)" >&2
	exit 1
fi

share=$out/share
mkdir -p "$share/tests" "$share/results" "$share/debs"
install -m 0755 "$system_dir/guest/runner.sh" "$share/runner.sh"
# Each check in a directory of its own: its script, lib.sh and its files.
tab=$'\t'
bound=0
names=()
add_check()
{
	local name=$1 secs=$2 script=$3 dir=$share/tests/$1 f
	shift 3
	case $name in
	'' | *[!A-Za-z0-9_-]*) echo "run-guest: a check's name is letters, digits, _ and -: '$name'" >&2; exit 2 ;;
	esac
	case $secs in
	'' | *[!0-9]*) echo "run-guest: $name: the bound is a number of seconds: '$secs'" >&2; exit 2 ;;
	esac
	[ ! -e "$dir" ] || { echo "run-guest: two checks named $name" >&2; exit 2; }
	mkdir -p "$dir"
	install -m 0644 "$system_dir/guest/lib.sh" "$dir/lib.sh"
	install -m 0755 "$script" "$dir/"
	for f in "$@"; do
		cp -a "$f" "$dir/"
	done
	printf '%s\t%s\t%s\n' "$name" "$secs" "$(basename "$script")" >>"$share/checks"
	bound=$((bound + secs + 60))
	names+=("$name")
}
if [ -n "$checks" ]; then
	while IFS=$tab read -r -a line; do
		[ ${#line[@]} -gt 0 ] || continue
		[ ${#line[@]} -ge 3 ] || { echo "run-guest: $checks: NAME, SECONDS, SCRIPT expected: ${line[*]}" >&2; exit 2; }
		add_check "${line[@]}"
	done <"$checks"
	[ ${#names[@]} -gt 0 ] || { echo "run-guest: $checks names no check" >&2; exit 2; }
	limit=${limit:-$((bound + 300))}
else
	limit=${limit:-300}
	script=$1
	shift
	name=$(basename "$script")
	add_check "${name%.*}" "$limit" "$script" "$@"
fi
if [ -n "$debs" ]; then
	find "$debs" -maxdepth 1 -name '*.deb' -exec cp -t "$share/debs" {} +
	[ -n "$(ls "$share/debs")" ] || { echo "run-guest: no .deb in $debs" >&2; exit 1; }
fi

# A real KVM where one is loaded; software emulation otherwise (a /dev/kvm
# of another kind cannot boot this kernel).  With one virtual CPU (the
# default), under emulation it takes at most one core of the host.  qemu
# runs niced: the suite's tests beside it, some of them timing-sensitive,
# get the CPU first.
accel=tcg,thread=multi
if { [ -d /sys/module/kvm_intel ] || [ -d /sys/module/kvm_amd ]; } && [ -w /dev/kvm ]; then
	accel=kvm
fi
# No speculation mitigations: under emulation they only cost time.
append="root=LABEL=sysroot rw console=ttyS0 panic=-1 quiet loglevel=4 systemd.show_status=0"
append+=" fsck.mode=skip mitigations=off"
[ "$init" = plain ] && append+=" init=/usr/local/sbin/system-test-init"
# A reboot is allowed under systemd (a script can ask for one, to test a
# boot); the runner gives a check three boots, and a kernel that panics
# reboots into the same bound.  A plain boot ends on any reboot.
reboot_opt=()
[ "$init" = plain ] && reboot_opt=(-no-reboot)

# qemu's snapshot of the image lives in the run directory, not in /var/tmp;
# the guest's writes are thrown away with it, so its flushes need not
# reach the host's disk (cache=unsafe).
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
	setsid nice -n 10 timeout -k 5 "$limit" qemu-system-x86_64 \
		-nodefaults -no-user-config -display none -accel "$accel" \
		-machine q35 -smp "$cpus" -m "$mem" "${reboot_opt[@]}" \
		-kernel "$image/vmlinuz" -initrd "$image/initrd.img" -append "$append" \
		-drive "file=$image/root.img,if=virtio,format=raw,snapshot=on,cache=unsafe" \
		-virtfs "local,path=$share,mount_tag=system-test,security_model=none,id=share" \
		-device virtio-rng-pci \
		-serial "file:$out/console.log" </dev/null >"$out/qemu.log" 2>&1 &
	qemu_pid=$!
	# The outcome is known once the runner has written "# session done"; a
	# guest that then takes more than a minute to power off is stopped
	# here, which is no failure of its checks.
	local done_at=""
	while kill -0 "$qemu_pid" 2>/dev/null; do
		if [ -z "$done_at" ] && grep -q '^# session done' "$share/results/session.log" 2>/dev/null; then
			done_at=$SECONDS
		fi
		if [ -n "$done_at" ] && [ $((SECONDS - done_at)) -ge 60 ]; then
			echo "run-guest: the guest finished its checks but did not power off within 60 s; stopped"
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

# How the session ended, for the checks that have no results of their own.
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
	echo "the guest did not power off within $limit s; killed" >"$out/ended"
elif [ "$status" -ne 0 ]; then
	echo "qemu exited with status $status: $(tail -5 "$out/qemu.log" | tr '\n' ' ')" >"$out/ended"
elif ! grep -q '^# session done' "$share/results/session.log" 2>/dev/null; then
	echo "the guest powered off before its last check ended" >"$out/ended"
fi
echo "run-guest: guest ran $elapsed s ($accel, $init, ${#names[@]} checks)"
[ -s "$share/results/session.log" ] && sed 's/^/run-guest: /' "$share/results/session.log"
[ -s "$out/ended" ] && echo "run-guest: $(cat "$out/ended")"
if [ -n "$checks" ]; then
	for n in "${names[@]}"; do
		bash --norc "$system_dir/check-result.sh" --brief "$out" "$n" || true
	done
	exit 0
fi
bash --norc "$system_dir/check-result.sh" "$out" "${names[0]}"
