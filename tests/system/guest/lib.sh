# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Helpers for the guest test scripts (sourced): TAP-like result lines in
# $SYSTEM_TEST_RESULTS, bounded waits, the run's packages.
#   ok DESC / not_ok DESC [DETAIL...]   one result line
#   check DESC CMD...                   ok when CMD succeeds
#   diag TEXT                           a "# TEXT" comment line
#   skip_all WHY                        the whole script skips; exits 0
#   wait_until SECONDS CMD...           true once CMD succeeds, false at the bound
#   pkg_status PACKAGE STATE            dpkg's state of PACKAGE is STATE
#                                       (installed, config-files, not-installed)
#   count_processes PATTERN             processes whose command line matches
#                                       (pgrep -f), a shell's forks not counted
#   install_debs [PACKAGE...]           apt-get install of the run's .deb files
#                                       (all, or those named); offline
#   install_server [PACKAGE...]         install_debs as a result line, and the
#                                       packaged server's socket there; false
#                                       when they do not install
set -u
: "${SYSTEM_TEST_RESULTS:?run by the guest runner}"
tap_n=$(grep -cE '^(not )?ok ' "$SYSTEM_TEST_RESULTS" 2>/dev/null) || tap_n=0

ok()
{
	tap_n=$((tap_n + 1))
	echo "ok $tap_n - $*" | tee -a "$SYSTEM_TEST_RESULTS"
}

not_ok()
{
	tap_n=$((tap_n + 1))
	echo "not ok $tap_n - $1" | tee -a "$SYSTEM_TEST_RESULTS"
	shift
	local line
	for line in "$@"; do
		printf '%s\n' "$line" | sed 's/^/#   /' | tee -a "$SYSTEM_TEST_RESULTS"
	done
}

check()
{
	local desc=$1
	shift
	if "$@"; then ok "$desc"; else not_ok "$desc" "failed: $*"; fi
}

diag() { printf '%s\n' "$*" | sed 's/^/# /' | tee -a "$SYSTEM_TEST_RESULTS"; }

skip_all()
{
	echo "1..0 # SKIP $*" | tee -a "$SYSTEM_TEST_RESULTS"
	exit 0
}

wait_until()
{
	local limit=$1 i=0
	shift
	while [ $i -lt $((limit * 10)) ]; do
		"$@" && return 0
		sleep 0.1
		i=$((i + 1))
	done
	return 1
}

install_debs()
{
	local debs=() p f
	if [ $# -eq 0 ]; then
		debs=("$SYSTEM_TEST_DEBS"/*.deb)
	else
		for p in "$@"; do
			for f in "$SYSTEM_TEST_DEBS/${p}"_*.deb; do debs+=("$f"); done
		done
	fi
	DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${debs[@]}"
}

install_server()
{
	if ! install_debs "$@" >/var/tmp/install.log 2>&1; then
		not_ok "the packages install" "$(tail -20 /var/tmp/install.log)"
		return 1
	fi
	ok "the packages install"
	wait_until 20 test -S /run/sdp-local.sock
	check "the server's socket is there" test -S /run/sdp-local.sock
}

pkg_status()
{
	local s
	s=$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null) || s=not-installed
	test "${s:-not-installed}" = "$2"
}

# A shell's fork keeps the shell's command line until it execs: a match
# whose parent is a match is such a fork, not another copy.
count_processes()
{
	local pids p pp n=0
	pids=" $(pgrep -d ' ' -f "$1") "
	for p in $pids; do
		pp=$(awk '{ print $4 }' "/proc/$p/stat" 2>/dev/null) || continue
		[ -n "$pp" ] || continue
		case $pids in
		*" $pp "*) ;;
		*) n=$((n + 1)) ;;
		esac
	done
	echo $n
}
