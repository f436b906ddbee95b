#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The guest image cache keeps what is used: on a cache of fake images
# (SYSTEM_TEST_CACHE in a temporary directory; no guest is booted), which
# images a build removes, that a guest's lock keeps an image, and that using
# an image records the use.  The parts that run image.sh and run-guest.sh
# need what they need (root, qemu); without it they are left out, saying so.
#
# Usage: prune_test.sh
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d) || exit 1
holder=""
cleanup()
{
	if [ -n "$holder" ]; then
		kill "$holder" 2>/dev/null
		wait "$holder" 2>/dev/null
	fi
	rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

export SYSTEM_TEST_CACHE=$tmp/cache
unset SYSTEM_TEST_CACHE_DAYS
. "$here/common.sh"
current=$(image_key)

failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# fake_image NAME READY_DAYS USED_DAYS: an image directory as image.sh
# leaves it, built READY_DAYS ago and last used USED_DAYS ago ("-": never).
fake_image()
{
	local dir=$system_cache/$1
	mkdir -p "$dir"
	echo root >"$dir/root.img"
	touch -d "$2 days ago" "$dir/ready"
	[ "$3" = - ] || touch -d "$3 days ago" "$dir/used"
}

# hold DIR: a guest's shared lock on DIR, held until release.
hold()
{
	# The sleep itself holds it, so that ending it ends the lock.
	bash -c 'exec 8<"$1" && flock -s 8 && exec sleep 60' holder "$1" &
	holder=$!
	# Held once an exclusive lock is refused.
	for _ in $(seq 100); do
		flock -n -x "$1" true || return 0
		sleep 0.05
	done
	fail "the holder took no lock on $1"
}
release()
{
	kill "$holder" 2>/dev/null
	wait "$holder" 2>/dev/null
	holder=""
}

# Each case: what it is, the image's name, days since its build, days since
# its last use ("-" never), held by a guest (yes/no), days a build keeps an
# unused image (SYSTEM_TEST_CACHE_DAYS, "" for the default), kept or gone.
other=0123456789abcdef
cases=(
	"current key, unused for long|$current|60|40|no||kept"
	"other key, used a day ago|$other|60|1|no||kept"
	"other key, used 13 days ago|$other|60|13|no||kept"
	"other key, used 15 days ago|$other|60|15|no||gone"
	"other key, never used, built 30 days ago|$other|30|-|no||gone"
	"other key, never used, built 2 days ago|$other|2|-|no||kept"
	"other key, unused for long, a guest runs it|$other|60|40|yes||kept"
	"other key, used 13 days ago, 7 days kept|$other|60|13|no|7|gone"
	"other key, used 15 days ago, 30 days kept|$other|60|15|no|30|kept"
	"not an image's name|notes|60|40|no||kept"
	"a name too short|0123456789abcde|60|40|no||kept"
)
for c in "${cases[@]}"; do
	IFS='|' read -r what name built used held days want <<<"$c"
	rm -rf "$system_cache"
	fake_image "$name" "$built" "$used"
	[ "$held" = yes ] && hold "$system_cache/$name"
	out=$(SYSTEM_TEST_CACHE_DAYS=$days bash -c '. "$1/common.sh"; prune_images "$2"' \
		prune "$here" "$system_cache/$current" 2>&1)
	rc=$?
	[ "$held" = yes ] && release
	[ $rc -eq 0 ] || fail "$what: prune_images failed ($rc): $out"
	got=gone
	[ -f "$system_cache/$name/ready" ] && got=kept
	[ "$got" = "$want" ] || fail "$what: $got, not $want; said: $out"
	if [ "$got" = kept ] && [ ! -f "$system_cache/$name/root.img" ]; then
		fail "$what: kept only in part"
	fi
done

# Many at once, and nothing else in the cache touched: the build lock, a
# failed build's log, a link to an old image elsewhere, and what a killed
# build left behind (removed: builds hold the lock that the caller holds).
rm -rf "$system_cache" "$tmp/elsewhere"
fake_image "$other" 60 40
fake_image 00000000000000aa 60 1
fake_image 00000000000000bb 60 -
mkdir -p "$tmp/elsewhere" "$system_cache/.build.Xy12Ab/root/etc"
touch -d "60 days ago" "$tmp/elsewhere/ready"
ln -s "$tmp/elsewhere" "$system_cache/00000000000000cc"
: >"$system_cache/.lock"
echo log >"$system_cache/last-failed-build.log"
out=$(prune_images "$system_cache/$current" 2>&1) || fail "prune_images failed: $out"
left=$(cd "$system_cache" && ls -A | sort | tr '\n' ' ')
[ "$left" = ".lock 00000000000000aa 00000000000000cc last-failed-build.log " ] ||
	fail "left in the cache: $left (said: $out)"
[ -f "$tmp/elsewhere/ready" ] || fail "a linked directory outside the cache was emptied"

# A count of days that is none is refused, and nothing is removed.
rm -rf "$system_cache"
fake_image "$other" 60 40
for days in 0 x -3; do
	if out=$(SYSTEM_TEST_CACHE_DAYS=$days bash -c '. "$1/common.sh"; prune_images "$2"' \
		prune "$here" "$system_cache/$current" 2>&1); then
		fail "SYSTEM_TEST_CACHE_DAYS=$days accepted: $out"
	fi
	[ -f "$system_cache/$other/ready" ] || fail "SYSTEM_TEST_CACHE_DAYS=$days removed an image"
done

# use_image records the use and holds the directory until its shell ends;
# it fails on an image that is not there (or that a build removed).
rm -rf "$system_cache"
fake_image "$other" 60 40
mkfifo "$tmp/go"
bash -c '. "$1/common.sh"; use_image "$2" || exit 1; : >"$4"; read -r _ <"$3"' \
	user "$here" "$system_cache/$other" "$tmp/go" "$tmp/using" &
user=$!
for _ in $(seq 100); do
	[ -e "$tmp/using" ] && break
	sleep 0.05
done
[ -e "$tmp/using" ] || fail "use_image did not return"
flock -n -x "$system_cache/$other" true && fail "use_image holds no lock"
[ -n "$(find "$system_cache/$other/used" -mmin -5)" ] || fail "use_image did not record the use"
echo >"$tmp/go"
wait "$user" || fail "use_image failed on an image that is there"
flock -n -x "$system_cache/$other" true || fail "the lock outlived the user"
rm "$system_cache/$other/ready"
bash -c '. "$1/common.sh"; use_image "$2"' user "$here" "$system_cache/$other" 2>/dev/null &&
	fail "use_image took an image without its ready mark"
bash -c '. "$1/common.sh"; use_image "$2"' user "$here" "$system_cache/0000000000000001" 2>/dev/null &&
	fail "use_image took an image that is not there"

# The scripts themselves, where they can run: image.sh finding its image
# cached records the use; run-guest.sh holds the lock while qemu runs and
# records the use (qemu is a stand-in that looks and ends).
if [ "$(id -u)" -ne 0 ] || [ "$(uname -m)" != x86_64 ] || ! command -v qemu-system-x86_64 >/dev/null ||
	! command -v debootstrap >/dev/null || ! command -v mkfs.ext4 >/dev/null; then
	echo "note: image.sh and run-guest.sh left out (they need root, x86-64, qemu and debootstrap)"
else
	rm -rf "$system_cache"
	fake_image "$current" 60 40
	out=$(bash --norc "$here/image.sh" 2>&1) || fail "image.sh with its image cached: $out"
	[ -n "$(find "$system_cache/$current/used" -mmin -5)" ] ||
		fail "image.sh found its image cached and did not record the use"

	touch -d "40 days ago" "$system_cache/$current/used"
	mkdir "$tmp/bin"
	cat >"$tmp/bin/qemu-system-x86_64" <<'EOF'
#!/bin/sh
[ "$1" = -accel ] && [ "$2" = help ] && { echo tcg; exit 0; }
if flock -n -x "$PRUNE_TEST_IMAGE" true; then echo free; else echo held; fi >"$PRUNE_TEST_SEEN"
EOF
	chmod 0755 "$tmp/bin/qemu-system-x86_64"
	echo 'echo hi' >"$tmp/script.sh"
	PATH=$tmp/bin:$PATH PRUNE_TEST_IMAGE=$system_cache/$current PRUNE_TEST_SEEN=$tmp/seen \
		timeout 60 bash --norc "$here/run-guest.sh" --timeout 30 --out "$tmp/run" "$tmp/script.sh" \
		>"$tmp/run.log" 2>&1
	seen=$(cat "$tmp/seen" 2>/dev/null)
	[ "$seen" = held ] || fail "while qemu ran, the image was '${seen:-not looked at}', not held: $(cat "$tmp/run.log")"
	[ -n "$(find "$system_cache/$current/used" -mmin -5)" ] ||
		fail "run-guest.sh did not record the use"
	flock -n -x "$system_cache/$current" true || fail "run-guest.sh left its lock behind"
fi

[ $failed -eq 0 ] && echo PASS
exit $failed
