// SPDX-License-Identifier: MIT
/*
 * Hand-off of the server's records to the host's Bluetooth stack over the
 * system bus (sd-bus). So far it only connects to the bus.
 */
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <time.h>

#include <systemd/sd-bus.h>

#include "bluez.h"

struct bluez {
	sd_bus *bus;
	int verbose;
};

static bluez_t the_bluez;

bluez_p
bluez_open(int verbose)
{
	bluez_p bz = &the_bluez;
	int r;

	if (bz->bus != NULL)
		return NULL;
	r = sd_bus_open_system(&bz->bus);
	if (r < 0) {
		if (verbose)
			printf("bluez: no system bus (%s): records stay "
			    "local\n", strerror(-r));
		fflush(stdout);
		bz->bus = NULL;
		return NULL;
	}
	bz->verbose = verbose;
	return bz;
}

void
bluez_close(bluez_p bz)
{
	if (bz == NULL)
		return;
	bz->bus = sd_bus_close_unref(bz->bus);
}

int
bluez_fd(bluez_p bz)
{
	return bz == NULL ? -1 : sd_bus_get_fd(bz->bus);
}

uint32_t
bluez_events(bluez_p bz)
{
	if (bz == NULL)
		return 0;
	int ev = sd_bus_get_events(bz->bus);
	uint32_t out = 0;

	if (ev > 0 && (ev & POLLIN))
		out |= EPOLLIN;
	if (ev > 0 && (ev & POLLOUT))
		out |= EPOLLOUT;
	return out;
}

int
bluez_timeout_ms(bluez_p bz)
{
	uint64_t until;
	struct timespec ts;

	if (bz == NULL || sd_bus_get_timeout(bz->bus, &until) <= 0 ||
	    until == UINT64_MAX)
		return -1;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	uint64_t now = (uint64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
	return until <= now ? 0 : (int)((until - now + 999) / 1000);
}

void
bluez_process(bluez_p bz)
{
	if (bz == NULL)
		return;
	for (int i = 0; i < 64 && sd_bus_process(bz->bus, NULL) > 0; i++)
		;
}

void
bluez_publish(bluez_p bz, uint32_t handle, const uint8_t *rec, size_t len)
{
	(void)bz;
	(void)handle;
	(void)rec;
	(void)len;
}

void
bluez_withdraw(bluez_p bz, uint32_t handle)
{
	(void)bz;
	(void)handle;
}
