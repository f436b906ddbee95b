#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian 12 guest image of the system tests into the cache, unless
# the image of the current key is there already.  Usage: image.sh
#
# The image: debootstrap's minimal system with a kernel, systemd, journald,
# D-Bus, BlueZ and everything our packages and the guest tests depend on (the
# guest has no network), as an ext4 file system image with the kernel and a
# small initramfs beside it.  It is built in a temporary directory of the
# cache and renamed into place when complete; nothing modifies it afterwards
# (the guests boot it with snapshot=on).  Other helpers' mounts (/proc in the
# chroot) live in a private mount namespace and vanish with it.
set -euo pipefail
. "$(dirname "$0")/common.sh"
require_guest_host

# Everything the guest needs, beyond debootstrap's minimal base: the kernel
# and a boot that is quick to reach the tests, systemd as init, journald,
# logrotate and start-stop-daemon for the service tests, man for the pages,
# pkg-config for the development package, the Bluetooth stack with the
# programs its tests drive (python3-dbus and python3-gi for D-Bus clients),
# and autopkgtest with what the packages' own tests depend on (a C
# compiler, CMake and make for the development package's test).
packages=(linux-image-amd64 initramfs-tools kmod udev systemd-sysv dbus
	logrotate procps psmisc sysvinit-utils man-db pkgconf python3
	bluez bluez-test-tools python3-dbus python3-gi
	autopkgtest gcc libc6-dev cmake make)

dest=$(image_path)
if [ -f "$dest/ready" ]; then
	mark_image_used "$dest"
	echo "image: cached at $dest"
	exit 0
fi

# The machine's own Debian mirror, from its APT sources: the first entry
# for Debian 12's main archive ("bookworm", component main), in the one-line
# or the deb822 format.  Nothing else is tried: the machine may reach no
# other archive.  SYSTEM_TEST_MIRROR names one instead.
apt_sources=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources)
mirror=${SYSTEM_TEST_MIRROR:-}
if [ -z "$mirror" ]; then
	mirror=$(for f in "${apt_sources[@]}"; do [ -f "$f" ] && cat "$f" && echo; done |
		awk '
		function take(uri) { if (!found) { print uri; found = 1 } }
		# One-line format: deb [options] URI SUITE COMPONENT...
		/^[ \t]*deb[ \t]/ {
			sub(/^[ \t]*deb[ \t]+/, ""); sub(/^\[[^]]*\][ \t]*/, "")
			n = split($0, w, /[ \t]+/)
			if (w[2] == "bookworm") for (i = 3; i <= n; i++) if (w[i] == "main") take(w[1])
			next
		}
		# deb822: stanzas of fields, one blank line between them.
		/^[ \t]*$/ { stanza(); next }
		/^[A-Za-z-]+:/ { key = tolower($1); sub(/^[^:]*:[ \t]*/, ""); f[key] = $0; next }
		function has(list, word,   n, i, w) {
			n = split(list, w, /[ \t]+/); for (i = 1; i <= n; i++) if (w[i] == word) return 1; return 0
		}
		function stanza(   u) {
			if (has(f["types:"], "deb") && has(f["suites:"], "bookworm") &&
			    has(f["components:"], "main") && tolower(f["enabled:"]) != "no") {
				split(f["uris:"], u, /[ \t]+/); take(u[1])
			}
			delete f
		}
		END { stanza() }' || true)
fi
if [ -z "$mirror" ]; then
	echo "image: no Debian 12 archive in the APT sources (${apt_sources[*]}):" \
		"no \"deb URI bookworm main\" line and no deb822 entry with Types: deb," \
		"Suites: bookworm and Components: main. Add the machine's Debian mirror" \
		"there, or name it in SYSTEM_TEST_MIRROR." >&2
	exit 1
fi

mkdir -p "$system_cache"
chmod 0755 "$system_cache"
# One build at a time; a second caller waits and then finds the image.
exec 9>"$system_cache/.lock"
if ! flock -w 1200 9; then
	echo "image: another build holds $system_cache/.lock for 20 minutes" >&2
	exit 1
fi
if [ -f "$dest/ready" ]; then
	mark_image_used "$dest"
	echo "image: cached at $dest (built meanwhile)"
	exit 0
fi
# Room for the new image: images of other keys that no test has used for
# two weeks go (see prune_images).
prune_images "$dest"

work=$(mktemp -d "$system_cache/.build.XXXXXX")
step_pid=""
cleanup()
{
	# timeout(1) runs in a process group of its own: end it and all below.
	if [ -n "$step_pid" ]; then
		kill -KILL -- "-$step_pid" 2>/dev/null || true
		wait "$step_pid" 2>/dev/null || true
	fi
	rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
root=$work/root
log=$work/build.log
echo "image: building $dest from $mirror (log: $log until done)"
start=$(date +%s)

# debootstrap mounts /proc and /sys in the target and the chroot steps need
# /proc: all of it in a private mount namespace, so no mount outlives it or
# shows on the host.
# In the background and waited for, so that a signal to this script ends
# the build at once (cleanup); niced, as the suite's tests may run beside it.
nice -n 10 timeout -k 10 1200 unshare --mount --propagation private \
	bash -euo pipefail -c '
	root=$1 mirror=$2 files=$3; shift 3
	include=$(IFS=,; echo "$*")
	debootstrap --variant=minbase --include="$include" --components=main \
		bookworm "$root" "$mirror"
	mount -t proc proc "$root/proc"

	# Boot straight to the root file system: the drivers of the few virtual
	# devices the guests have, nothing else in the initramfs.
	printf "MODULES=list\nCOMPRESS=gzip\n" >"$root/etc/initramfs-tools/conf.d/system-test"
	printf "virtio_pci\nvirtio_blk\next4\n" >>"$root/etc/initramfs-tools/modules"

	# Drivers for hardware a guest never has.  Bluetooth (drivers/bluetooth,
	# net/bluetooth, rfkill), virtio, 9p and the file systems stay.
	for k in "$root"/lib/modules/*; do
		rm -rf "$k"/kernel/drivers/{gpu,media,infiniband,net/wireless,net/ethernet,staging,scsi,iio,input/touchscreen,hwmon,isdn,mtd,usb/gadget} \
			"$k"/kernel/{sound,net/wireless,net/mac80211}
		chroot "$root" depmod -a "${k##*/}"
	done
	chroot "$root" update-initramfs -u -k all

	echo system-test >"$root/etc/hostname"
	echo "LABEL=sysroot / ext4 rw,errors=remount-ro 0 1" >"$root/etc/fstab"
	: >"$root/etc/machine-id"
	install -m 0755 "$files/system-test-init" "$root/usr/local/sbin/system-test-init"
	install -m 0644 "$files/system-test.service" "$root/etc/systemd/system/system-test.service"
	chroot "$root" systemctl enable system-test.service
	# Nothing runs by the clock during a test: no apt, man-db or fstrim jobs.
	chroot "$root" systemctl mask apt-daily.timer apt-daily-upgrade.timer \
		man-db.timer fstrim.timer e2scrub_all.timer dpkg-db-backup.timer \
		systemd-tmpfiles-clean.timer
	chroot "$root" systemctl mask cron.service logrotate.timer e2scrub_reap.service
	# No login prompt on the test console.
	chroot "$root" systemctl mask serial-getty@ttyS0.service getty@tty1.service
	# Every package install would rebuild the manual page index, which
	# takes half a minute in an emulated guest; man finds pages without it.
	rm -f "$root/var/lib/man-db/auto-update"
	chroot "$root" apt-get clean
	umount "$root/proc"
	# Documentation of the base system is not needed; our own packages
	# install theirs afterwards.
	rm -rf "$root"/usr/share/doc/* "$root"/usr/share/locale/* "$root"/usr/share/info/* \
		"$root"/var/lib/apt/lists/* "$root"/var/cache/apt/*.bin
	' image "$root" "$mirror" "$system_dir/image" "${packages[@]}" >"$log" 2>&1 &
step_pid=$!
status=0
wait "$step_pid" || status=$?
step_pid=""
if [ $status -ne 0 ]; then
	echo "image: building the root tree failed (status $status); the end of its log:" >&2
	tail -40 "$log" >&2
	cp "$log" "$system_cache/last-failed-build.log" 2>/dev/null || true
	exit 1
fi

kernel=$(ls "$root"/boot/vmlinuz-* | sort -V | tail -1)
initrd=$root/boot/initrd.img-${kernel##*/vmlinuz-}
cp "$kernel" "$work/vmlinuz"
cp "$initrd" "$work/initrd.img"
rm -f "$root"/boot/initrd.img-*

# The file system: the tree with room for the packages and the tests' files
# (the guests write to a snapshot, never to this file).
size=$(( $(du -sm "$root" | cut -f1) + 768 ))
timeout 600 mkfs.ext4 -q -F -L sysroot -d "$root" "$work/root.img" "${size}M" >>"$log" 2>&1 ||
	{ echo "image: mkfs.ext4 failed; the end of $log:" >&2; tail -20 "$log" >&2; exit 1; }
rm -rf --one-file-system "$root"
printf '%s\n' "${packages[@]}" >"$work/packages"
chmod 0444 "$work/vmlinuz" "$work/initrd.img" "$work/root.img" "$work/packages"
date -u +%FT%TZ >"$work/ready"
chmod 0755 "$work"
mv -T "$work" "$dest"
trap - EXIT
echo "image: built $dest in $(( $(date +%s) - start )) s ($(du -sh "$dest" | cut -f1))"
