#!/bin/bash
# SPDX-License-Identifier: MIT
# The shipped example init script and logrotate configuration, run as an
# administrator would: every action's exit status as LSB init scripts must
# give it, the processes and pidfiles behind it, log reopening on reload,
# and rotation by the real logrotate.
#   init_script.sh DAEMON EXAMPLES_DIR
set -u
# shellcheck source-path=SCRIPTDIR source=namespace.sh
. "$(dirname "$0")/namespace.sh"

daemon=$(realpath -- "${1:?usage: init_script.sh DAEMON EXAMPLES_DIR}") || exit 1
examples=$(realpath -- "${2:?usage: init_script.sh DAEMON EXAMPLES_DIR}") || exit 1
[[ -x $daemon ]] || e2e_fail "$daemon is not executable"
e2e_need start-stop-daemon logrotate pkill gzip
ns_enter 150 "$daemon" "$examples"

script=$examples/init.d/daemon-example
[[ -x $script ]] || e2e_fail "$script is not executable"
pidfile=/run/daemon-example.pid
child_file=/run/daemon-example-child.pid
log=/var/log/daemon-example.log
supervisor='' child=''
# The build's daemon, and a line every fifth of a second.
export DAEMON=$daemon INTERVAL=0.2

# action ACTION EXPECTED: runs the script's action, with its output
# captured (which also shows that the supervisor keeps none of the
# script's descriptors: the capture would never end otherwise).
action()
{
	local out rc
	out=$(timeout 60 "$script" "$1" 2>&1)
	rc=$?
	((rc == $2)) || e2e_fail "$1 returned $rc, want $2; it said: $out"
	echo "ok: $1 -> $rc: $out"
}

running()
{
	wait_until 50 read_pid "$pidfile" supervisor || e2e_fail "no pid in $pidfile"
	wait_until 50 read_pid "$child_file" child || e2e_fail "no pid in $child_file"
	alive "$supervisor" && alive "$child" ||
	    e2e_fail "supervisor $supervisor or child $child is not running"
	[[ $(tr '\0' ' ' <"/proc/$supervisor/cmdline") == *daemon-example* ]] ||
	    e2e_fail "supervisor title: $(tr '\0' ' ' <"/proc/$supervisor/cmdline")"
}

stopped()
{
	wait_until 50 gone "$supervisor" || e2e_fail "supervisor $supervisor still runs"
	wait_until 50 gone "$child" || e2e_fail "child $child still runs"
	[[ ! -e $pidfile && ! -e $child_file ]] || e2e_fail "pidfiles left: $(ls /run)"
}

lines() { if [[ -e $1 ]]; then wc -l <"$1"; else echo 0; fi; }
more_lines() { (($(lines "$1") > $2)); }
# grows FILE: FILE receives new lines.
grows() { wait_until 50 more_lines "$1" "$(lines "$1")"; }

# Stopped, started, started again, stopped, stopped again.
action status 3
action start 0
running
first=$supervisor
grows "$log" || e2e_fail "$log receives nothing"
action start 0
running
[[ $supervisor == "$first" ]] || e2e_fail "a second start replaced $first by $supervisor"
action status 0
action stop 0
stopped
action stop 0
action status 3
action reload 7
action frobnicate 2

# Restart when stopped starts; restart when running gives a new supervisor.
action restart 0
running
first=$supervisor
action restart 0
running
[[ $supervisor != "$first" ]] || e2e_fail "restart kept supervisor $first"
gone "$first" || e2e_fail "restart left supervisor $first running"
action force-reload 0
running

# Reload reopens the log: after a rename the new file receives the lines
# and the renamed one nothing more.
grows "$log" || e2e_fail "$log receives nothing"
mv "$log" "$log.moved"
action reload 0
running
grows "$log" || e2e_fail "reload: $log was not reopened"
n=$(lines "$log.moved")
sleep 0.5
(($(lines "$log.moved") == n)) || e2e_fail "reload: the renamed file still grows"

# The logrotate example, as installed (logrotate wants its configuration
# not writable by others).
install -m 0644 "$examples/logrotate.d/daemon-example" /run/logrotate.conf
for round in 1 2; do
	grows "$log" || e2e_fail "$log receives nothing"
	logrotate -f -s /run/logrotate.state /run/logrotate.conf
	rc=$?
	((rc == 0)) || e2e_fail "logrotate round $round returned $rc"
	grows "$log" || e2e_fail "logrotate round $round: $log was not reopened"
	n=$(lines "$log.1")
	sleep 0.5
	(($(lines "$log.1") == n)) || e2e_fail "logrotate round $round: $log.1 still grows"
done
[[ -s $log.1 ]] || e2e_fail "no $log.1"
gzip -t "$log.2.gz" || e2e_fail "no $log.2.gz"
running
echo "ok: logrotate with the example configuration, twice"

# A supervisor killed outright leaves its pidfiles, but not its command:
# status says 1, stop clears up, start runs the one copy of the command.
orphan=$child
kill -KILL "$supervisor"
wait_until 50 gone "$supervisor" || e2e_fail "supervisor survived SIGKILL"
wait_until 50 gone "$orphan" || e2e_fail "the command $orphan outlived its supervisor"
action status 1
action stop 0
stopped
action status 3
action start 0
running
copies=$(pgrep -c -f '^/bin/sh -c .*alive' || true)
((copies == 1)) || e2e_fail "$copies copies of the command run after a start"
action stop 0
stopped
# Rotation while stopped: the postrotate script has nobody to signal.
logrotate -f -s /run/logrotate.state /run/logrotate.conf ||
    e2e_fail "logrotate with the service stopped returned $?"
echo "ok: logrotate with the service stopped"

# Without the LSB functions (a system that lacks them), the script's own
# fallbacks report, with the same exit statuses.
if [[ -d /lib/lsb ]]; then
	mount -n -t tmpfs -o size=64k e2e-lsb /lib/lsb || e2e_fail "cannot hide /lib/lsb"
	action start 0
	running
	action status 0
	action stop 0
	stopped
	action status 3
fi
