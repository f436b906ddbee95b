#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Protection from the out-of-memory killer where root has CAP_SYS_RESOURCE
# (the build host's container may lack it, and its test skips there): the
# host layer's own test runs here and must pass, not skip, and the packaged
# daemon's supervisor is spared while its command gets back its score.
. "$SYSTEM_TEST_DIR/lib.sh"

caps=$(awk '/^CapEff:/ { print $2 }' /proc/self/status)
if [ $(( (0x$caps >> 24) & 1 )) -eq 1 ]; then
	ok "root has CAP_SYS_RESOURCE here"
else
	not_ok "root has CAP_SYS_RESOURCE here" "CapEff: $caps"
fi

out=$("$SYSTEM_TEST_DIR/host_test" --gtest_filter='ProtectTest.*' 2>&1)
rc=$?
if [ $rc -eq 0 ] &&
	printf '%s\n' "$out" | grep -q '^\[       OK \] ProtectTest.ProtectsAndForkedChildRestores' &&
	! printf '%s\n' "$out" | grep -q 'SKIPPED'; then
	ok "the protection test ran and passed, none skipped"
else
	not_ok "the protection test ran and passed, none skipped" "status $rc" "$out"
fi

install_debs daemon-supervisor >/var/tmp/install.log 2>&1 ||
	{ not_ok "daemon-supervisor installs" "$(tail -20 /var/tmp/install.log)"; exit 1; }
ok "daemon-supervisor installs"

# The invoker's score is what the command should get back.
echo 250 >/proc/self/oom_score_adj
rm -f /run/oom-sup.pid /run/oom-child.pid
/usr/sbin/daemon -f -P /run/oom-sup.pid -p /run/oom-child.pid sleep 300
check "daemon starts the supervised command" test $? -eq 0
pid_of() { [ -s "$1" ] && read -r p <"$1" && [ -n "$p" ] && echo "$p"; }
wait_until 10 pid_of /run/oom-child.pid >/dev/null
sup=$(pid_of /run/oom-sup.pid)
child=$(pid_of /run/oom-child.pid)
check "the supervisor is spared (oom_score_adj -1000)" \
	test "$(cat "/proc/$sup/oom_score_adj" 2>/dev/null)" = -1000
check "the command has the invoker's score back (250)" \
	test "$(cat "/proc/$child/oom_score_adj" 2>/dev/null)" = 250
kill "$sup" 2>/dev/null
wait_until 10 test ! -e /run/oom-sup.pid
check "the supervisor ends and removes its pidfile" test ! -e /run/oom-sup.pid
