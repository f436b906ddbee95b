# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Shared by the system-test scripts (sourced): where the guest image is
# cached and under which key, and the checks that decide whether a guest can
# run here at all.

system_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The cache lives outside every source and build tree, so that a fresh clone
# or a new build directory reuses an image built before.
system_cache=${SYSTEM_TEST_CACHE:-/var/cache/daemon-libsdp-system}

# The image's key: a hash of everything that decides its content (the build
# script with its package list and the files it puts into the image).  A
# change to any of them builds a new image beside the old ones.
image_key()
{
	(cd "$system_dir" && cat image.sh image/*) | sha256sum | cut -c1-16
}

image_path() { printf '%s/%s\n' "$system_cache" "$(image_key)"; }

# The cache keeps what is used.  Each use of an image (a guest booting it,
# image.sh finding it cached) touches the stamp "used" in its directory,
# and a guest holds a shared lock on the directory while it runs.  Building
# a new image removes the images of other keys whose stamp is older than
# this many days, unless a guest holds one at that moment.
prune_days=${SYSTEM_TEST_CACHE_DAYS:-14}

# mark_image_used DIR
mark_image_used() { touch "$1/used"; }

# use_image DIR: holds a shared lock on the image directory for as long as
# this shell and what it starts (qemu) run, so that no build removes the
# image meanwhile, and records the use.  Fails when the image is not there,
# or was removed while this waited for the lock.
use_image()
{
	exec {image_lock_fd}<"$1" || return 1
	# A removal takes the lock for as long as its rm runs.
	flock -s -w 300 "$image_lock_fd" || return 1
	[ -f "$1/ready" ] || return 1
	mark_image_used "$1"
}

# image_unused DIR: true when the image's last use (its build when no use
# was recorded) lies more than $prune_days days back.
image_unused()
{
	local stamp=$1/used
	[ -e "$stamp" ] || stamp=$1/ready
	[ -e "$stamp" ] && [ -n "$(find "$stamp" -maxdepth 0 -mmin +$((prune_days * 24 * 60)))" ]
}

# prune_images KEEP: called with the build lock held.  Removes what builds
# that were killed left behind, and the images other than KEEP that have
# been unused for $prune_days days, each under an exclusive lock taken
# without waiting: one that a guest holds is kept.  Only directories named
# as image.sh names them are considered.
prune_images()
{
	local keep=$1 dir fd
	case $prune_days in
	'' | *[!0-9]* | 0)
		echo "image: SYSTEM_TEST_CACHE_DAYS=$prune_days is not a number of days" >&2
		return 1 ;;
	esac
	for dir in "$system_cache"/.build.*; do
		[ -d "$dir" ] && [ ! -L "$dir" ] || continue
		echo "image: removing $dir, left by a build that did not finish"
		rm -rf --one-file-system "$dir"
	done
	for dir in "$system_cache"/*; do
		[ "$dir" != "$keep" ] && [ -d "$dir" ] && [ ! -L "$dir" ] || continue
		[[ ${dir##*/} =~ ^[0-9a-f]{16}$ ]] || continue
		image_unused "$dir" || continue
		exec {fd}<"$dir" || continue
		# Checked again under the lock: a guest may have used it meanwhile.
		if ! flock -n -x "$fd"; then
			echo "image: keeping $dir, unused for $prune_days days but in use now"
		elif image_unused "$dir"; then
			echo "image: removing $dir, unused for $prune_days days"
			rm -rf --one-file-system "$dir"
		fi
		exec {fd}<&-
	done
}

# Exit 77 (skip) with the reason when no guest can run on this machine.
# Missing programs are not a reason: scripts/deps installs them, and their
# absence is a failure.
require_guest_host()
{
	if [ "$(id -u)" -ne 0 ]; then
		echo "SKIP: system tests need root (debootstrap, the image's file ownership)" >&2
		exit 77
	fi
	case $(uname -m) in
	x86_64) ;;
	*)
		echo "SKIP: the guest is an amd64 Debian system; this host is $(uname -m)" >&2
		exit 77
		;;
	esac
	local t
	for t in qemu-system-x86_64 debootstrap mkfs.ext4 timeout unshare; do
		if ! command -v "$t" >/dev/null; then
			echo "FAIL: $t is missing (scripts/deps installs it)" >&2
			exit 1
		fi
	done
}
