# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the end-to-end tests.  ns_enter runs the test script again
# inside private mount and pid namespaces with a /dev (and so a /dev/log),
# /run and /var/log of its own on tmpfs: the machine's syslog socket, pidfiles
# and logs are never touched, and every process the test starts, detached or
# not, ends with it, since the kernel kills the rest of a pid namespace when
# its first process exits.
#
#   . namespace.sh
#   ns_enter SECONDS "$@"     returns only inside the namespace; the whole
#                             run is bounded by SECONDS
# Inside, $e2e_work is a scratch directory that is removed afterwards.

e2e_skip() { echo "SKIP: $*"; exit 77; }
e2e_fail() { echo "FAIL: $*"; exit 1; }

# e2e_need PROGRAM...: programs the test runs.  One that is missing skips
# the test, except under CI, where scripts/deps has installed them all and a
# skip would hide that it no longer does; ns_enter decides, once it knows
# that the test could run at all.
e2e_missing=()
e2e_need()
{
	local p
	for p; do
		command -v "$p" >/dev/null || e2e_missing+=("$p")
	done
}

ns_enter()
{
	local limit=$1 rc
	shift
	# Inside, this shell is the namespace's first process.
	if [[ ${E2E_NAMESPACE:-} == "$0" && $$ -eq 1 ]]; then
		unset E2E_NAMESPACE
		e2e_work=$E2E_WORK
		ns_setup
		return
	fi
	[[ $(id -u) -eq 0 ]] || e2e_skip "needs root to mount in private namespaces"
	command -v unshare >/dev/null || e2e_skip "unshare (util-linux) is missing"
	unshare --mount --pid --fork --kill-child --mount-proc true 2>/dev/null ||
	    e2e_skip "cannot create mount and pid namespaces here"
	if ((${#e2e_missing[@]} > 0)); then
		[[ -n ${CI:-} ]] &&
		    e2e_fail "not installed (scripts/deps): ${e2e_missing[*]}"
		e2e_skip "not installed: ${e2e_missing[*]}"
	fi
	e2e_work=$(mktemp -d) || exit 1
	trap 'rm -rf "$e2e_work"' EXIT
	# --kill-child: when timeout ends unshare, the namespace's first process
	# is killed, and with it everything the test left running.
	E2E_NAMESPACE=$0 E2E_WORK=$e2e_work timeout -k 5 "$limit" \
	    unshare --mount --pid --fork --kill-child --mount-proc \
	    --propagation private bash --norc "$0" "$@"
	rc=$?
	((rc == 124 || rc == 137)) && echo "FAIL: timed out after $limit s"
	exit $rc
}

# The namespace's own /dev, /run and /var/log.  /run comes first, and no
# mount is recorded (-n), so that nothing is written into the machine's
# /run.  /dev is a tmpfs with the few devices that the programs under test
# open bound into it, so that /dev/log is whatever the test's syslog daemon
# makes.
ns_setup()
{
	local dev=$e2e_work/dev node
	mount -n -t tmpfs -o mode=0755,size=64m e2e-run /run &&
	    mount -n -t tmpfs -o mode=0755,size=512m e2e-log /var/log ||
	    e2e_skip "cannot mount a private /run and /var/log"
	mkdir "$dev" &&
	    mount -n -t tmpfs -o mode=0755,size=1m e2e-dev "$dev" ||
	    e2e_skip "cannot mount a private /dev"
	for node in null zero full random urandom; do
		touch "$dev/$node" && mount -n --bind "/dev/$node" "$dev/$node" ||
		    e2e_skip "cannot bind /dev/$node"
	done
	ln -s /proc/self/fd "$dev/fd" &&
	    ln -s /proc/self/fd/0 "$dev/stdin" &&
	    ln -s /proc/self/fd/1 "$dev/stdout" &&
	    ln -s /proc/self/fd/2 "$dev/stderr" &&
	    mkdir "$dev/shm" &&
	    mount -n -t tmpfs -o mode=1777,size=16m e2e-shm "$dev/shm" &&
	    mount -n --move "$dev" /dev ||
	    e2e_skip "cannot build a private /dev"
}

# True while the process runs; a zombie counts as gone.
alive()
{
	local stat
	[[ -n $1 ]] && stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
	stat=${stat##*) }
	[[ ${stat%% *} != Z ]]
}
gone() { ! alive "$1"; }

# wait_until TENTHS COMMAND...: polls COMMAND every tenth of a second.
wait_until()
{
	local tries=$1
	shift
	while ((tries-- > 0)); do
		"$@" && return 0
		sleep 0.1
	done
	"$@"
}

# read_pid FILE VAR: the pid in FILE, once it has been written.
read_pid() { [[ -s $1 ]] && read -r "$2" <"$1" && [[ ${!2} =~ ^[1-9][0-9]*$ ]]; }
