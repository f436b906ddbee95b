#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/deps: what it asks apt for, in which directory, and that no
# service can start meanwhile (policy-rc.d answers 101, and a policy that
# was there before is back afterwards).  It runs on copies of the script in
# trees whose debian/control and test-only list name packages this machine
# surely has, plus one that no machine has; apt-get and sudo are stand-ins
# that write down how they were called.  Everything happens in a private
# mount namespace with a tmpfs over /usr/sbin, where policy-rc.d lives: the
# machine's own is never touched.
#
# Usage: deps_test.sh SOURCE_DIR.  Exits 77 (skip) where no mount namespace
# can be made.
set -uo pipefail
src=${1:?usage: deps_test.sh SOURCE_DIR}
src=$(cd "$src" && pwd)

if [ "${DEPS_TEST_INSIDE:-}" != 1 ]; then
	if ! command -v dpkg-query >/dev/null || ! command -v unshare >/dev/null; then
		echo "SKIP: needs dpkg-query and unshare" >&2
		exit 77
	fi
	ns=(unshare --mount --propagation private)
	[ "$(id -u)" -eq 0 ] || ns=(unshare --user --map-root-user --mount --propagation private)
	if ! "${ns[@]}" true 2>/dev/null; then
		echo "SKIP: cannot make a private mount namespace here" >&2
		exit 77
	fi
	DEPS_TEST_INSIDE=1 exec timeout -k 5 120 "${ns[@]}" bash "$0" "$src"
fi

mount -t tmpfs -o mode=0755 deps-test /usr/sbin || { echo "FAIL: cannot mount a tmpfs over /usr/sbin" >&2; exit 1; }
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

# The stand-ins.  apt-get notes its directory, its arguments and what
# policy-rc.d answers at that moment.
mkdir "$tmp/bin"
cat >"$tmp/bin/apt-get" <<'EOF'
#!/bin/sh
policy=none
[ -x /usr/sbin/policy-rc.d ] && { /usr/sbin/policy-rc.d x start; policy=$?; }
echo "apt-get $* | dir=$PWD policy=$policy" >>"$DEPS_TEST_LOG"
EOF
cat >"$tmp/bin/sudo" <<'EOF'
#!/bin/sh
echo "sudo $*" >>"$DEPS_TEST_LOG"
exec "$@"
EOF
chmod 0755 "$tmp/bin/apt-get" "$tmp/bin/sudo"
export PATH="$tmp/bin:$PATH" DEPS_TEST_LOG="$tmp/log"

absent=daemon-libsdp-deps-test-absent
# Packages every Debian machine that runs this has: the shell and the
# package tools (dpkg-dev is what dpkg-checkbuilddeps comes from).
present_build="bash, dpkg-dev"
present_test="coreutils"

failed=0
fail() { echo "FAIL: $case: $*" >&2; failed=1; }

# make_tree BUILD_DEPENDS TEST_ONLY: a copy of scripts/deps with these lists.
make_tree() {
	tree=$tmp/tree
	rm -rf "$tree"
	mkdir -p "$tree/scripts" "$tree/debian"
	sed "s/^test_only=(.*)\$/test_only=($2)/" \
		"$src/scripts/deps" >"$tree/scripts/deps"
	chmod 0755 "$tree/scripts/deps"
	grep -q "^test_only=($2)\$" "$tree/scripts/deps" ||
		{ echo "FAIL: scripts/deps has no one-line test_only=(...) list to replace" >&2; exit 1; }
	sed -n '/^Source:/,/^Build-Depends:/p' "$src/debian/control" >"$tree/debian/control"
	printf ' %s\n\nPackage: deps-test\nArchitecture: all\nDescription: test\n test\n' \
		"$1" >>"$tree/debian/control"
}

# Each case: name, Build-Depends, test-only list, option, expected exit
# status, expected apt-get calls ("-" none), expected output pattern.
cases=(
	"ready|$present_build|$present_test||0|-|"
	"build dependency missing|$present_build, $absent|$present_test||0|update -q;build-dep -y -q --no-install-recommends ./|"
	"test package missing|$present_build|$present_test $absent||0|update -q;install -y -q --no-install-recommends $absent|"
	"both missing|$present_build, $absent|$absent $present_test||0|update -q;build-dep -y -q --no-install-recommends ./;install -y -q --no-install-recommends $absent|"
	"check, ready|$present_build|$present_test|--check|0|-|"
	"check, build dependency missing|$present_build, $absent|$present_test|--check|1|-|Unmet build dependencies: $absent"
	"check, test package missing|$present_build|$present_test $absent|--check|1|-|missing for the tests: $absent"
)

for c in "${cases[@]}"; do
	IFS='|' read -r case build test opt want_rc want_calls want_out <<<"$c"
	make_tree "$build" "$test"
	rm -f /usr/sbin/policy-rc.d /usr/sbin/policy-rc.d.deps.* "$tmp/log"
	# A policy of the machine's own, which must come back unchanged.
	printf '#!/bin/sh\n# the machine policy\nexit 0\n' >/usr/sbin/policy-rc.d
	chmod 0755 /usr/sbin/policy-rc.d
	cp /usr/sbin/policy-rc.d "$tmp/policy.before"

	out=$(cd / && "$tree/scripts/deps" $opt 2>&1)
	rc=$?
	[ "$rc" -eq "$want_rc" ] || fail "exit $rc, not $want_rc; output: $out"
	if [ -n "$want_out" ]; then
		grep -qF -- "$want_out" <<<"$out" || fail "output lacks '$want_out': $out"
	fi

	touch "$tmp/log"
	if [ "$want_calls" = - ]; then
		[ ! -s "$tmp/log" ] || fail "apt or sudo called: $(cat "$tmp/log")"
	else
		IFS=';' read -ra calls <<<"$want_calls"
		for call in "${calls[@]}"; do
			printf 'apt-get %s | dir=%s policy=101\n' "$call" "$tree"
		done >"$tmp/log.want"
		diff "$tmp/log.want" "$tmp/log" >"$tmp/log.diff" ||
			fail "apt calls differ (< wanted, > made): $(cat "$tmp/log.diff")"
	fi
	# As root, nothing goes through sudo.
	grep -q '^sudo' "$tmp/log" && fail "sudo called as root"
	cmp -s "$tmp/policy.before" /usr/sbin/policy-rc.d ||
		fail "the machine's policy-rc.d was not put back"
	left=$(ls /usr/sbin)
	[ "$left" = policy-rc.d ] || fail "left in /usr/sbin: $left"
done

# Without a policy of the machine's own, none is left behind.
case="no policy before"
make_tree "$present_build, $absent" "$present_test"
rm -f /usr/sbin/* "$tmp/log"
(cd / && "$tree/scripts/deps") >/dev/null 2>&1 || fail "exit $?"
grep -q 'policy=101' "$tmp/log" || fail "apt ran without the policy: $(cat "$tmp/log")"
[ -z "$(ls /usr/sbin)" ] || fail "left in /usr/sbin: $(ls /usr/sbin)"

[ $failed -eq 0 ] && echo "PASS"
exit $failed
