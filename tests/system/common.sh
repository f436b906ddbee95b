# SPDX-License-Identifier: MIT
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
