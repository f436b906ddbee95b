#!/bin/bash
# SPDX-License-Identifier: MIT
# daemon relaying a command's lines to a real syslog daemon: busybox's
# syslogd, run in private namespaces whose /dev (and /run, where syslogd
# keeps its pidfile) are tmpfs mounts of the test's own, so the machine's
# /dev/log and syslog are never touched.
#   real_syslog.sh DAEMON
set -u

# shellcheck source-path=SCRIPTDIR source=namespace.sh
. "$(dirname "$0")/namespace.sh"

daemon=$(realpath -- "${1:?usage: real_syslog.sh DAEMON}") || exit 1
[[ -x $daemon ]] || e2e_fail "$daemon is not executable"
e2e_need busybox
if command -v busybox >/dev/null; then
	busybox syslogd --help >/dev/null 2>&1 || e2e_skip "busybox has no syslogd"
fi
ns_enter 50 "$daemon"

work=$e2e_work
supervisor_pid='' child_pid=''
fail() { e2e_fail "$@"; }

busybox syslogd -n -O "$work/messages" &
wait_until 50 test -S /dev/log || fail "busybox syslogd made no /dev/log"

# The command waits for "go" so that the supervisor's pidfile can be read
# before the supervisor ends (it removes the file then).  It writes on both
# of its streams, a "%" that must not be taken as a format, a line that is
# long but fits in the 1 KiB that busybox's syslogd reads of one message,
# and a last line without a newline.
long=$(printf 'long-%04d ' $(seq 1 60))
long=${long% }
expected=(
	'first line'
	'100% done, %s %n %% kept as written'
	'on standard error'
	"$long"
	'last line without a newline'
)
"$daemon" -S -T tag -l local3 -s info \
    -P "$work/supervisor.pid" -p "$work/child.pid" -- \
    sh -c 'i=0
	while [ ! -e "$1/go" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
	printf "%s\n%s\n" "$2" "$3"
	printf "%s\n" "$4" >&2
	printf "%s\n%s" "$5" "$6"' \
    sh "$work" "${expected[@]}"
rc=$?
((rc == 0)) || fail "daemon exited with status $rc before detaching"

wait_until 50 read_pid "$work/supervisor.pid" supervisor_pid ||
    fail "no supervisor pidfile"
wait_until 50 read_pid "$work/child.pid" child_pid || fail "no child pidfile"
[[ $supervisor_pid != "$child_pid" ]] ||
    fail "supervisor and child share the pid $supervisor_pid"
touch "$work/go"

# No restart was asked for: the supervisor ends when the command does.
wait_until 100 gone "$supervisor_pid" ||
    fail "the supervisor $supervisor_pid did not end after its command"
[[ ! -e $work/supervisor.pid ]] || fail "the supervisor left its pidfile"

# busybox writes "Mmm dd hh:mm:ss host facility.priority tag[pid]: text".
prefix_re='^[A-Z][a-z][a-z] [ 0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] [^ ]+ '
record_re="${prefix_re}local3\\.info tag\\[$supervisor_pid\\]: (.*)\$"
got=()
collect()
{
	local line
	got=()
	while IFS= read -r line; do
		[[ $line =~ ${prefix_re}syslog\.[a-z]+\ syslogd ]] && continue
		[[ $line =~ $record_re ]] ||
		    fail "record with another facility, priority, tag or pid: $line"
		got+=("${BASH_REMATCH[1]}")
	done <"$work/messages"
	((${#got[@]} >= ${#expected[@]}))
}
wait_until 50 collect
((${#got[@]} == ${#expected[@]})) ||
    fail "${#got[@]} records, want ${#expected[@]}: $(printf '[%s] ' "${got[@]}")"
for i in "${!expected[@]}"; do
	[[ ${got[i]} == "${expected[i]}" ]] ||
	    fail "record $i is [${got[i]}], want [${expected[i]}]"
done
echo "all ${#expected[@]} lines reached syslogd as tag[$supervisor_pid] local3.info"
