#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The packages on a Debian 12 system booted with systemd, offline: apt-get
# installs them with every dependency from the system itself, each program
# works from its installed path, and apt-get purge leaves nothing behind.
. "$SYSTEM_TEST_DIR/lib.sh"
packages=(daemon-supervisor libsdp1 libsdp1-dev sdp-local-server)

# Every name on the root file system but those that change by themselves
# or by any apt run (logs, caches, dpkg's and apt's own state).
file_list()
{
	find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run \
		-o -path /tmp -o -path /var/tmp -o -path /var/log -o -path /var/cache \
		-o -path /var/lib/apt -o -path /var/lib/systemd -o -path /mnt \
		-o -path /var/lib/dpkg -o -path /root \) -prune \
		-o -print | LC_ALL=C sort
	# dpkg's record of each package's files and scripts must go too.
	ls /var/lib/dpkg/info | sed 's|^|/var/lib/dpkg/info/|'
}
file_list >/tmp/before

if install_debs >/tmp/apt-install.log 2>&1; then
	ok "apt-get installs the four packages offline"
else
	not_ok "apt-get installs the four packages offline" "$(tail -20 /tmp/apt-install.log)"
fi
for p in "${packages[@]}"; do
	check "$p is installed" pkg_status "$p" installed
done

# daemon, from /usr/sbin, relaying a line to a file and to the journal.
check "daemon -h prints its usage and exits 0" \
	sh -c '/usr/sbin/daemon -h 2>/tmp/usage && grep -q "^usage: daemon" /tmp/usage'
rm -f /tmp/relay.log
tag=pkgtest$$
/usr/sbin/daemon -S -T "$tag" -o /tmp/relay.log -- echo "relayed through the installed daemon"
if wait_until 10 grep -qx "relayed through the installed daemon" /tmp/relay.log; then
	ok "the installed daemon relays a line to its output file"
else
	not_ok "the installed daemon relays a line to its output file" "$(cat /tmp/relay.log 2>&1)"
fi
check "the line reached the journal under the tag" wait_until 10 \
	sh -c "journalctl -q -t '$tag' -o cat | grep -qx 'relayed through the installed daemon'"

# The server under the installed daemon, and a client of the installed library.
/usr/sbin/daemon -P /run/sdp-local-server.pid -S sdp-local-server /run/sdp-test
if wait_until 10 test -S /run/sdp-test; then
	ok "sdp-local-server listens, started by daemon"
	# The second unregister must fail; at the end the session closes.
	out=$(printf 'name changed\nunregister\nunregister\n' |
		timeout 60 python3 "$SYSTEM_TEST_DIR/sdp-hold.py" /run/sdp-test "from the guest" 9 2>&1)
	status=$?
	if [ $status = 0 ] && [[ $out == "registered 0x"*$'\nchanged\nunregistered\nerror '* ]]; then
		ok "a libsdp client registers, changes and unregisters a record, and closes its session: $(echo $out)"
	else
		not_ok "a libsdp client registers, changes and unregisters a record, and closes its session" \
			"status $status" "$out"
	fi
	kill "$(cat /run/sdp-local-server.pid)"
	check "sdp-local-server's supervisor stops on SIGTERM and removes its pidfile" \
		wait_until 10 sh -c '! test -e /run/sdp-local-server.pid'
	check "the server removed its socket" wait_until 5 sh -c '! test -e /run/sdp-test'
else
	not_ok "sdp-local-server listens, started by daemon" \
		"$(journalctl -q -t sdp-local-server -t daemon --no-pager 2>&1 | tail -5)"
fi

check "man 8 daemon" sh -c 'man 8 daemon 2>/dev/null | grep -q "run a command detached"'
check "man 8 sdp-local-server" sh -c 'man 8 sdp-local-server 2>/dev/null | grep -q sdp-local-server'
check "man 3 sdp_register_service" sh -c 'man 3 sdp_register_service 2>/dev/null | grep -q sdp_register_service'
pkg_libs() { local flags; flags=$(pkg-config --libs libsdp) && test $flags = -lsdp; }
check "pkg-config finds libsdp: $(pkg-config --libs libsdp 2>&1)" pkg_libs
check "the header is installed" test -f /usr/include/sdp.h
check "the server's init script is installed" test -x /etc/init.d/sdp-local-server
check "and linked into the runlevels" \
	sh -c 'ls /etc/rc2.d/S*sdp-local-server && ls /etc/rc6.d/K*sdp-local-server' >/dev/null
check "the server's unit pulls in no Bluetooth stack" \
	sh -c '! systemctl show -p Wants -p Requires sdp-local-server | grep -q bluetooth'
examples=/usr/share/doc/daemon-supervisor/examples
check "the systemd example is installed" test -f $examples/systemd/daemon-example.service
check "the example unit passes systemd-analyze verify" \
	systemd-analyze verify $examples/systemd/daemon-example.service

if DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "${packages[@]}" >/tmp/apt-purge.log 2>&1; then
	ok "apt-get purge removes the four packages"
else
	not_ok "apt-get purge removes the four packages" "$(tail -20 /tmp/apt-purge.log)"
fi
for p in "${packages[@]}"; do
	check "$p is purged, configuration files included" pkg_status "$p" not-installed
done
file_list >/tmp/after
if diff /tmp/before /tmp/after >/tmp/files.diff; then
	ok "purge leaves the file system's names as they were before the install"
else
	not_ok "purge leaves the file system's names as they were before the install" "$(head -30 /tmp/files.diff)"
fi
