#!/bin/bash
# SPDX-License-Identifier: MIT
# daemon relaying to rsyslog: rsyslogd runs with a small configuration of
# the test's own (its socket on the namespace's /dev/log, one file action
# whose template records facility, severity, tag, pid and message), and the
# records are checked against what daemon was asked to send.
#   rsyslog.sh DAEMON
set -u
# shellcheck source-path=SCRIPTDIR source=namespace.sh
. "$(dirname "$0")/namespace.sh"

daemon=$(realpath -- "${1:?usage: rsyslog.sh DAEMON}") || exit 1
[[ -x $daemon ]] || e2e_fail "$daemon is not executable"
e2e_need rsyslogd seq
ns_enter 150 "$daemon"

records=/var/log/records
rsyslogd_pid=''

# start_rsyslogd [GLOBAL]: rsyslogd with our configuration, preceded by the
# line GLOBAL.  The template starts the message after one separating space,
# so "|%msg%" shows where it begins; rsyslog drops the trailing newline.
start_rsyslogd()
{
	local conf=/run/rsyslog.conf
	printf '%s\n' "${1:-}" \
	    'module(load="imuxsock")' \
	    'template(name="record" type="string"' \
	    '    string="%syslogfacility% %syslogseverity% %programname% %procid% |%msg%\n")' \
	    "action(type=\"omfile\" file=\"$records\" template=\"record\")" >"$conf"
	rm -f /dev/log "$records"
	rsyslogd -n -f "$conf" -i /run/rsyslogd.pid &
	rsyslogd_pid=$!
	wait_until 100 test -S /dev/log || e2e_fail "rsyslogd made no /dev/log"
}

stop_rsyslogd()
{
	kill "$rsyslogd_pid"
	wait_until 100 gone "$rsyslogd_pid" || e2e_fail "rsyslogd did not stop"
	wait "$rsyslogd_pid"
}

# records_of PID: the messages that PID sent, in order, as "FAC SEV TAG|MSG"
# lines with the message's separating space removed.
records_of()
{
	[[ -e $records ]] || return 0
	LC_ALL=C awk -v pid="$1" '$4 == pid && match($0, / \|/) {
		msg = substr($0, RSTART + 2)
		sub(/^ /, "", msg)
		print $1 " " $2 " " $3 "|" msg
	}' "$records"
}

# run_to_end PIDFILE DAEMON_ARGS...: starts daemon, learns the supervisor's
# pid from PIDFILE (the command waits for the "go" file until it has been
# read) and waits until the supervisor has ended.
supervisor=''
run_to_end()
{
	local pidfile=$1
	shift
	rm -f "$e2e_work/go"
	"$daemon" -P "$pidfile" "$@" || e2e_fail "daemon $* exited with $?"
	wait_until 50 read_pid "$pidfile" supervisor || e2e_fail "no pidfile"
	touch "$e2e_work/go"
	wait_until 600 gone "$supervisor" ||
	    e2e_fail "supervisor $supervisor of daemon $* did not end"
}
# shellcheck disable=SC2016  # the command's own variables
await_go='i=0; while [ ! -e "$0" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done'

# wait_records PID N: until PID's records number at least N.
count_of() { (($(records_of "$1" | wc -l) >= $2)); }
wait_records() { wait_until "${3:-100}" count_of "$1" "$2"; }

start_rsyslogd '$MaxMessageSize 64k'

# 1. Facility, severity and tag for the options, and their defaults.  Each
# case: name, expected "FACILITY SEVERITY TAG" (numbers as rsyslog records
# them), then daemon's options.
cases=(
	'defaults|3 5 daemon|-S'
	'priority|3 6 daemon|-s info'
	'facility|19 5 daemon|-l local3'
	'all three|2 3 webd|-s err -l mail -T webd'
	'tag alone|3 5 x-y|-T x-y'
	'auth debug|4 7 daemon|-l auth -s debug'
	'local7 warning|23 4 daemon|-l local7 -s warning'
	'long options|1 2 long-opt|--syslog-facility=user --syslog-priority=crit --syslog-tag=long-opt'
)
for c in "${cases[@]}"; do
	IFS='|' read -r name want opts <<<"$c"
	# shellcheck disable=SC2086  # the options are words
	run_to_end /run/identity.pid $opts -- sh -c "$await_go; echo 'case $name'" \
	    "$e2e_work/go"
	wait_records "$supervisor" 1 || e2e_fail "$name: no record from $supervisor"
	got=$(records_of "$supervisor")
	[[ $got == "$want|case $name" ]] ||
	    e2e_fail "$name ($opts): got [$got], want [$want|case $name]"
done
echo "ok: facility, severity and tag of ${#cases[@]} option sets"

# Priority "none" logs nothing; a later record of the same supervisor marks
# that everything before it has arrived.
run_to_end /run/none.pid -s none -- sh -c "$await_go; echo hidden" "$e2e_work/go"
none=$supervisor
run_to_end /run/none.pid -T marker -- sh -c "$await_go; echo marker" "$e2e_work/go"
wait_records "$supervisor" 1 || e2e_fail "no marker record"
[[ -z $(records_of "$none") ]] || e2e_fail "priority none logged: $(records_of "$none")"
echo "ok: priority none logs nothing"

# 2. Content: "%" is no format, bytes above 127 pass unchanged, a tab is
# escaped by rsyslog on receipt (its default, which keeps terminal control
# sequences out of the log), and lines longer than a record are cut into
# pieces of 4095 bytes counted from the line's start; the newline after a
# full piece sends no empty record.
# pattern N: N bytes in which every piece boundary is visible.
pattern()
{
	local s='' p
	while ((${#s} < $1)); do
		printf -v p '%09d/' "${#s}"
		s+=$p
	done
	printf '%s' "${s:0:$1}"
}
l4095=$(pattern 4095) l4096=$(pattern 4096) l10000=$(pattern 10000)
lines=(
	'100% done, %s %n %% kept as written'
	$'caf\xc3\xa9 \xe2\x82\xac and raw \xff\xfe bytes'
	$'a\ttab'
	"$l4095" "$l4096" "$l10000"
	'after the long lines'
)
want=(
	"${lines[0]}"
	"${lines[1]}"
	'a#011tab'
	"$l4095"
	"${l4096:0:4095}" "${l4096:4095}"
	"${l10000:0:4095}" "${l10000:4095:4095}" "${l10000:8190}"
	"${lines[6]}"
)
printf '%s\n' "${lines[@]}" >"$e2e_work/lines"

# check_content LABEL: the content run against the running rsyslogd.
check_content()
{
	local got i
	run_to_end /run/content.pid -T content -- sh -c "$await_go; cat \"\$1\"" \
	    "$e2e_work/go" "$e2e_work/lines"
	wait_records "$supervisor" ${#want[@]} ||
	    e2e_fail "$1: $(records_of "$supervisor" | wc -l) records, want ${#want[@]}"
	mapfile -t got < <(records_of "$supervisor")
	((${#got[@]} == ${#want[@]})) ||
	    e2e_fail "$1: ${#got[@]} records, want ${#want[@]}"
	for i in "${!want[@]}"; do
		[[ ${got[i]} == "3 5 content|${want[i]}" ]] ||
		    e2e_fail "$1: record $i is [${got[i]:0:120}] (${#got[i]} bytes), want [3 5 content|${want[i]:0:100}] (${#want[i]} bytes)"
	done
	echo "ok: $1: ${#want[@]} records as written, long lines in 4095-byte pieces"
}
check_content '$MaxMessageSize 64k'

# 3. A burst of 100,000 lines, written as fast as seq writes them, arrives
# complete and in order.
run_to_end /run/burst.pid -T burst -- sh -c "$await_go; exec seq 1 100000" \
    "$e2e_work/go"
wait_records "$supervisor" 100000 600 ||
    e2e_fail "burst: $(records_of "$supervisor" | wc -l) of 100000 records"
records_of "$supervisor" | awk -F'|' '
	$1 != "3 5 burst" || $2 != NR { print "FAIL: record " NR " is " $0; exit 1 }
	END { if (NR != 100000) { print "FAIL: " NR " records"; exit 1 } }' ||
    exit 1
echo "ok: 100000 lines arrived complete and in order"
stop_rsyslogd

# rsyslog's default message size (8 KiB) holds the largest record.
start_rsyslogd ''
check_content 'default message size'
stop_rsyslogd

# 4. rsyslogd stopped (SIGSTOP) reads nothing from /dev/log: the supervisor
# goes on supervising (a killed command is restarted, SIGTERM reaches the
# command, the supervisor ends in bounded time and its pidfiles go), and
# what rsyslogd reads once continued is each run's lines from its first,
# in order, none glued or repeated.
start_rsyslogd ''
kill -STOP "$rsyslogd_pid"
"$daemon" -P /run/stall.pid -p /run/stall-child.pid -r -T stall -- \
    seq 1 100000000 2>"$e2e_work/stall.err" ||
    e2e_fail "daemon -T stall exited with $?"
wait_until 50 read_pid /run/stall.pid supervisor || e2e_fail "no pidfile"
first="" second=""
wait_until 50 read_pid /run/stall-child.pid first || e2e_fail "no child pidfile"
sleep 1
kill -KILL "$first"
restarted() { read_pid /run/stall-child.pid second && [[ $second != "$first" ]]; }
wait_until 50 restarted ||
    e2e_fail "stalled rsyslogd: the killed command was not restarted"
kill -TERM "$supervisor"
wait_until 30 gone "$second" ||
    e2e_fail "stalled rsyslogd: SIGTERM did not reach the command"
wait_until 150 gone "$supervisor" ||
    e2e_fail "stalled rsyslogd: the supervisor did not end"
[[ ! -e /run/stall.pid && ! -e /run/stall-child.pid ]] ||
    e2e_fail "stalled rsyslogd: pidfiles left behind"
grep -q '^daemon: write: syslog: [0-9]* lines not written at the end$' \
    "$e2e_work/stall.err" ||
    e2e_fail "stalled rsyslogd: no report: $(cat "$e2e_work/stall.err")"
kill -CONT "$rsyslogd_pid"
wait_records "$supervisor" 1 || e2e_fail "stalled rsyslogd: no record after SIGCONT"
sleep 1
records_of "$supervisor" | awk -F'|' '
	$1 != "3 5 stall" || !($2 == prev + 1 || $2 == 1) { print "FAIL: record " NR " is " $0 " after " prev; exit 1 }
	$2 == 1 { runs++ } { prev = $2 }
	END { if (runs < 1 || runs > 2) { print "FAIL: " runs " runs"; exit 1 } }' ||
    exit 1
echo "ok: a stopped rsyslogd holds up neither restart nor SIGTERM; $(records_of "$supervisor" | wc -l) records in order"
stop_rsyslogd

# 5. No /dev/log at the start: the invoker is warned, the command starts,
# and once rsyslogd is there the next line reaches it.
rm -f /dev/log "$e2e_work/go"
"$daemon" -P /run/late.pid -T late -- sh -c \
    'echo early; while [ ! -e "$0" ]; do sleep 0.1; done; echo late' \
    "$e2e_work/go" 2>"$e2e_work/late.err" || e2e_fail "daemon -T late exited with $?"
[[ $(cat "$e2e_work/late.err") == 'daemon: syslog: /dev/log: No such file or directory; lines are lost until a receiver appears' ]] ||
    e2e_fail "no /dev/log: invoker was told [$(cat "$e2e_work/late.err")]"
wait_until 50 read_pid /run/late.pid supervisor || e2e_fail "no pidfile"
start_rsyslogd ''
touch "$e2e_work/go"
wait_until 100 gone "$supervisor" || e2e_fail "no /dev/log: the supervisor did not end"
wait_records "$supervisor" 1 || e2e_fail "no /dev/log: no record once rsyslogd came"
# "early" is lost if the supervisor read it before rsyslogd was there, and
# arrives if a loaded machine let it read it only afterwards.
records=$(records_of "$supervisor")
[[ $records == '3 5 late|late' || $records == $'3 5 late|early\n3 5 late|late' ]] ||
    e2e_fail "no /dev/log: got [$records]"
echo "ok: without /dev/log the invoker is warned; lines follow once rsyslogd is there"
stop_rsyslogd
