// SPDX-License-Identifier: MIT
// Whether sd-bus takes a string into a message: the check every XML record
// must pass on its way to the stack. The bus is started on one end of a
// socket pair and never talks, which is enough to build messages on it.
#ifndef SDPCODEC_TEST_BUS_STRING_H
#define SDPCODEC_TEST_BUS_STRING_H

#include <sys/socket.h>

#include <errno.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

static inline sd_bus *
test_bus(void)
{
	static sd_bus *bus;
	int sv[2];

	if (bus != nullptr)
		return bus;
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0 ||
	    sd_bus_new(&bus) < 0 || sd_bus_set_fd(bus, sv[0], sv[0]) < 0 ||
	    sd_bus_start(bus) < 0)
		return nullptr;
	return bus;
}

/* 0 when sd-bus appends `s` as a string argument, else its -errno. */
static inline int
bus_takes_string(const char *s)
{
	sd_bus *bus = test_bus();
	sd_bus_message *m = nullptr;
	int r;

	if (bus == nullptr)
		return -ENOTCONN;
	r = sd_bus_message_new_method_call(bus, &m, "org.bluez", "/org/bluez",
	    "org.bluez.ProfileManager1", "RegisterProfile");
	if (r >= 0)
		r = sd_bus_message_append(m, "s", s);
	sd_bus_message_unref(m);
	return r < 0 ? r : 0;
}

#endif
