#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The packages' own tests (debian/tests) run by Debian's autopkgtest
# against the packages of this run, on this guest as the testbed (the null
# runner: the guest is a machine of its own, run as root, so tests that
# need a whole machine run too). Every test must pass: a failure or a skip
# fails this script.
. "$SYSTEM_TEST_DIR/lib.sh"

# The source tree as autopkgtest reads it: debian/ is all it needs.
src=/var/tmp/daemon-libsdp
rm -rf "$src"
mkdir -p "$src"
cp -a "$SYSTEM_TEST_DIR/debian" "$src/"
# The packages of this run were built from this tree: debian/files, as the
# build leaves it, tells autopkgtest so, and it neither builds the tree nor
# unpacks it with dpkg-source (which the guest does not have).
(cd "$SYSTEM_TEST_DEBS" && for d in *.deb; do echo "$d"; done) >"$src/debian/files"
# The guest has no network: apt finds what is installed, nothing else.
mkdir -p /var/tmp/apt-sources
mv /etc/apt/sources.list /var/tmp/apt-sources/ 2>/dev/null || true
: >/etc/apt/sources.list
# The packages of this run are installed once, before the tests, and every
# test's dependencies are then met by what is installed. Given the .deb
# files instead, autopkgtest publishes them in an archive of its own and
# installs them again before each test: the same packages, and most of
# this session's time in an emulated guest.
if ! install_debs >"$SYSTEM_TEST_RESULTS.install.log" 2>&1; then
	not_ok "the packages of this run install" "$(tail -20 "$SYSTEM_TEST_RESULTS.install.log")"
	exit 1
fi
ok "the packages of this run install"

want=$(sed -n 's/^Tests: *//p' "$src/debian/tests/control" | tr ', ' '\n\n' | grep . | sort)
diag "tests: $(echo $want)"
out=/var/tmp/autopkgtest-out
rm -rf "$out"
status=0
timeout 1500 autopkgtest --no-built-binaries --output-dir "$out" \
	--summary-file /var/tmp/autopkgtest-summary --timeout-test 600 \
	"$src/" -- null >"$SYSTEM_TEST_RESULTS.autopkgtest.log" 2>&1 ||
	status=$?
[ -f "$out/log" ] && cp "$out/log" "$SYSTEM_TEST_RESULTS.autopkgtest-out.log"
summary=$(cat /var/tmp/autopkgtest-summary 2>/dev/null)
diag "autopkgtest exited $status; summary:" "$summary"

for t in $want; do
	result=$(printf '%s\n' "$summary" | awk -v t="$t" '$1 == t { print $2 }')
	if [ "$result" = PASS ]; then
		ok "autopkgtest: $t PASS"
	else
		not_ok "autopkgtest: $t ${result:-did not run}" \
			"$(sed -n "/^$t  *[A-Z]/,\$p" "$out/log" 2>/dev/null | head -1)" \
			"$(tail -30 "$out/$t-stdout" "$out/$t-stderr" 2>/dev/null)"
	fi
done
others=$(printf '%s\n' "$summary" | awk '$2 != "PASS"')
check "autopkgtest reports no test failed or skipped${others:+: $others}" test -z "$others"
check "every test in the summary ($(printf '%s\n' "$summary" | wc -l))" \
	test "$(printf '%s\n' "$summary" | awk '{ print $1 }' | sort)" = "$want"
# 0: all passed; 2: at least one skipped; 4: at least one failed.
check "autopkgtest exits 0 (all passed, none skipped)" test "$status" = 0
