#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The init-script example under systemd: systemd makes a unit of it, and
# start, status, reload and stop behave as under a plain init.
. "$SYSTEM_TEST_DIR/lib.sh"
name=daemon-example
script=/etc/init.d/$name
examples=/usr/share/doc/daemon-supervisor/examples

install_debs daemon-supervisor >/tmp/apt.log 2>&1 ||
	not_ok "install daemon-supervisor" "$(tail /tmp/apt.log)"
# Only what this run of the script writes counts.
rm -f /var/log/$name.log /var/log/$name.log.*
install -m 0755 "$examples/init.d/daemon-example" $script
echo INTERVAL=0.1 >/etc/default/$name
systemctl daemon-reload
check "systemd generated a unit from the script" \
	sh -c "systemctl show -p SourcePath --value $name | grep -qx $script"

out=$(timeout 60 $script start 2>&1)
check "$script start exits 0 ($out)" test $? = 0
check "the unit is active" systemctl is-active --quiet $name
sup=$(cat /run/$name.pid 2>/dev/null)
check "the supervisor runs ($sup)" test -n "$sup" -a "$(cat /proc/"$sup"/comm 2>/dev/null)" = daemon
check "it is in the unit's cgroup" \
	grep -qx "$sup" /sys/fs/cgroup/system.slice/$name.service/cgroup.procs
check "the command writes to the log file" \
	wait_until 20 grep -q "$name: alive" /var/log/$name.log
copies() { count_processes "^/bin/sh -c .*trap.* $name "; }
check "one copy of the command runs" test "$(copies)" = 1
timeout 30 $script status >/dev/null 2>&1
check "status: 0 while running" test $? = 0
mv /var/log/$name.log /var/log/$name.log.1
timeout 30 $script reload >/dev/null 2>&1
check "reload exits 0" test $? = 0
check "after reload the supervisor writes a new log file" \
	wait_until 20 grep -q "$name: alive" /var/log/$name.log
out=$(timeout 60 $script stop 2>&1)
check "$script stop exits 0 ($out)" test $? = 0
timeout 30 $script status >/dev/null 2>&1
check "status: 3 once stopped" test $? = 3
check "the unit is inactive, not failed" test "$(systemctl is-active $name)" = inactive
check "both pidfiles are removed" test ! -e /run/$name.pid -a ! -e /run/$name-child.pid
check "no process is left in the unit's cgroup" \
	test -z "$(cat /sys/fs/cgroup/system.slice/$name.service/cgroup.procs 2>/dev/null)"
check "no copy of the command runs" test "$(copies)" = 0

# The next check finds the system as this one found it.
rm -f $script /etc/default/$name /var/log/$name.log /var/log/$name.log.*
systemctl daemon-reload
