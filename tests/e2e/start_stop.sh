#!/bin/bash
# SPDX-License-Identifier: MIT
# daemon's pidfiles as init scripts and administrators use them:
# start-stop-daemon --status and --stop, pkill -F (also with -L, which wants
# the file locked) and kill "$(cat FILE)", on the supervisor's and on the
# command's pidfile, and a second daemon refused while the first runs.
#   start_stop.sh DAEMON TERM_ON_PIDFILE
set -u
# shellcheck source-path=SCRIPTDIR source=namespace.sh
. "$(dirname "$0")/namespace.sh"

daemon=$(realpath -- "${1:?usage: start_stop.sh DAEMON TERM_ON_PIDFILE}") || exit 1
term_on_pidfile=$(realpath -- "${2:?usage: start_stop.sh DAEMON TERM_ON_PIDFILE}") || exit 1
[[ -x $daemon ]] || e2e_fail "$daemon is not executable"
e2e_need start-stop-daemon pkill
ns_enter 150 "$daemon" "$term_on_pidfile"

sup_file=/run/service.pid
child_file=/run/service-child.pid
supervisor='' child=''

# start [OPTIONS...]: a supervised command that runs until it is stopped;
# returns once both pidfiles name running processes.
start()
{
	"$daemon" -P "$sup_file" -p "$child_file" "$@" -- sleep 300 ||
	    e2e_fail "daemon exited with status $?"
	wait_until 50 read_pid "$sup_file" supervisor || e2e_fail "no supervisor pidfile"
	wait_until 50 read_pid "$child_file" child || e2e_fail "no child pidfile"
	alive "$supervisor" && alive "$child" ||
	    e2e_fail "supervisor $supervisor or child $child is not running"
	[[ $supervisor != "$child" ]] || e2e_fail "one pid in both pidfiles"
}

# status [EXPECTED]: start-stop-daemon --status by the supervisor pidfile,
# also matched by the executable.
status()
{
	local rc want=$1
	start-stop-daemon --status --pidfile "$sup_file"
	rc=$?
	((rc == want)) || e2e_fail "--status returned $rc, want $want"
	start-stop-daemon --status --pidfile "$sup_file" --exec "$daemon"
	rc=$?
	((rc == want)) || e2e_fail "--status --exec returned $rc, want $want"
}

# ended HOW: both processes are gone and both pidfiles removed.
ended()
{
	wait_until 100 gone "$supervisor" ||
	    e2e_fail "$1: supervisor $supervisor still runs"
	wait_until 50 gone "$child" || e2e_fail "$1: child $child still runs"
	[[ ! -e $sup_file && ! -e $child_file ]] ||
	    e2e_fail "$1: pidfiles left behind: $(ls /run)"
	echo "ok: $1"
}

# 1. --status says running; a second daemon on the same pidfiles fails
# with status 3 and leaves the first one's files alone.
status 3
start
status 0
for second in "-P $sup_file -p $child_file" "-P $sup_file -p /run/other-child.pid" \
    "-P /run/other.pid -p $child_file"; do
	# shellcheck disable=SC2086  # the options are words
	err=$("$daemon" $second -- sleep 300 2>&1)
	rc=$?
	((rc == 3)) || e2e_fail "second daemon $second: status $rc, want 3"
	[[ $err == "daemon: process already running, pid: "[1-9]* ]] ||
	    e2e_fail "second daemon $second: message [$err]"
	[[ ! -e /run/other-child.pid && ! -e /run/other.pid ]] ||
	    e2e_fail "second daemon $second left a pidfile"
	status 0
	[[ $(<"$sup_file") == "$supervisor" && $(<"$child_file") == "$child" ]] ||
	    e2e_fail "second daemon $second changed the pidfiles"
done
echo "ok: a second daemon is refused with status 3; --status still says running"

# 2. start-stop-daemon --stop: TERM to the supervisor, which passes it on
# and ends after its command; 0 once the supervisor is gone.
start-stop-daemon --stop --pidfile "$sup_file" --retry TERM/5
rc=$?
((rc == 0)) || e2e_fail "start-stop-daemon --stop returned $rc"
ended "start-stop-daemon --stop --retry TERM/5"
status 3
start-stop-daemon --stop --pidfile "$sup_file" --retry TERM/5
rc=$?
((rc == 1)) || e2e_fail "--stop with nothing running returned $rc, want 1"
start-stop-daemon --stop --oknodo --pidfile "$sup_file" --retry TERM/5 ||
    e2e_fail "--stop --oknodo with nothing running returned $?"

# 3. pkill -F and kill "$(cat FILE)" on either pidfile.  Without restart,
# the end of the command ends the supervisor as well.
for how in 'pkill -F SUP' 'pkill -L -F SUP' 'kill SUP' \
    'pkill -F CHILD' 'pkill -L -F CHILD' 'kill CHILD'; do
	start
	cmd=${how/SUP/$sup_file}
	cmd=${cmd/CHILD/$child_file}
	case $cmd in
	kill\ *) kill "$(cat "${cmd#kill }")" ;;
	*) $cmd ;;
	esac
	rc=$?
	((rc == 0)) || e2e_fail "$how returned $rc"
	ended "$how"
done

# pkill -L refuses a pidfile nobody holds locked: one left behind by a
# killed supervisor names a process that may be another by now.
start
kill -KILL "$supervisor"
wait_until 50 gone "$supervisor" || e2e_fail "supervisor survived SIGKILL"
pkill -L -F "$sup_file" 2>/dev/null
rc=$?
((rc != 0)) || e2e_fail "pkill -L signalled through an unlocked pidfile"
status 1
wait_until 50 gone "$child" || e2e_fail "child outlived its supervisor"
rm -f "$sup_file" "$child_file"
echo "ok: pkill -L refuses the pidfile of a killed supervisor; --status says 1"

# 4. With restart, a command killed through its pidfile comes back under
# the same supervisor, and the pidfile names the new process.
start -r
old_child=$child
kill "$(cat "$child_file")"
wait_until 50 gone "$old_child" || e2e_fail "child $old_child did not end"
new_child() { read_pid "$child_file" child && [[ $child != "$old_child" ]] && alive "$child"; }
wait_until 50 new_child || e2e_fail "no new child after restart"
[[ $(<"$sup_file") == "$supervisor" ]] && alive "$supervisor" ||
    e2e_fail "the supervisor changed"
status 0
start-stop-daemon --stop --pidfile "$sup_file" --retry TERM/5 ||
    e2e_fail "--stop of a restarting supervisor returned $?"
ended "kill CHILD with -r restarts it; --stop ends both"

# 5. A stop sent the moment the supervisor pidfile shows a pid, as an init
# script does right after a start, must be honoured every time.
for try in $(seq 1 20); do
	"$daemon" -P "$sup_file" -p "$child_file" -- sleep 300 ||
	    e2e_fail "daemon exited with status $?"
	wait_until 50 read_pid "$sup_file" supervisor || e2e_fail "no supervisor pidfile"
	start-stop-daemon --stop --pidfile "$sup_file" --retry TERM/5
	rc=$?
	child=$(cat "$child_file" 2>/dev/null)
	((rc == 0)) ||
	    e2e_fail "try $try: --stop right after start returned $rc (supervisor $supervisor $(alive "$supervisor" && echo running), child ${child:-none} $(alive "$child" && echo running))"
	ended "try $try: --stop right after start" >/dev/null
done
echo "ok: 20 stops right after start"

# 6. The same with no delay at all: a watcher that sends SIGTERM the moment
# the supervisor's pid is in its pidfile.  The supervisor must take it as
# it takes a later one: pass it on and end.
tries=100 lost=0
for ((try = 1; try <= tries; try++)); do
	"$term_on_pidfile" "$sup_file" >/run/termed &
	watcher=$!
	"$daemon" -P "$sup_file" -p "$child_file" -- sleep 300 ||
	    e2e_fail "daemon exited with status $?"
	wait "$watcher" || e2e_fail "try $try: the watcher found no pid"
	supervisor=$(</run/termed)
	if ! wait_until 20 gone "$supervisor"; then
		lost=$((lost + 1))
		read_pid "$child_file" child
		kill -KILL "$supervisor"
		kill "$child"
		wait_until 50 gone "$supervisor" && wait_until 50 gone "$child" ||
		    e2e_fail "try $try: cannot clear up after the lost SIGTERM"
		rm -f "$sup_file" "$child_file"
		((lost < 10)) || break
		continue
	fi
	child=$(cat "$child_file" 2>/dev/null)
	ended "try $try: SIGTERM the moment the pidfile is written" >/dev/null
done
((lost == 0)) ||
    e2e_fail "SIGTERM sent the moment the supervisor pidfile holds the pid was lost in $lost of $((try > tries ? tries : try)) tries: the supervisor kept running"
echo "ok: $tries SIGTERMs sent the moment the pidfile was written"
