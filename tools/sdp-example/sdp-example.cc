// SPDX-License-Identifier: MIT
/*
 * sdp-example: registers a Serial Port service record with the local SDP
 * server, changes its name and unregisters it, printing each step.
 *
 * usage: sdp-example [-p] [control-socket [channel]]
 *        (defaults: SDP_LOCAL_PATH, RFCOMM channel 5)
 *   -p   after each step, wait for a line on standard input, so that the
 *        server can be looked at in between (scripts/demo does)
 */
#include <err.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sdp.h"

constexpr uint16_t SERIAL_PORT_UUID = 0x1101;
constexpr int MAX_NAME = 200;	/* keeps every length in one byte */

/*
 * The record's attributes: ProtocolDescriptorList (L2CAP, then RFCOMM on
 * `channel`) and ServiceName. The server adds the handle, the class list
 * (the UUID registered) and the browse group list.
 */
static size_t
serial_port_data(uint8_t *data, uint8_t channel, const char *name)
{
	static const uint8_t head[] = {
		0x35, 0,			/* sequence, length below */
		0x09, 0x00, 0x04, 0x35, 0x0c,	/* ProtocolDescriptorList */
		0x35, 0x03, 0x19, 0x01, 0x00,	/* L2CAP */
		0x35, 0x05, 0x19, 0x00, 0x03,	/* RFCOMM */
		0x08, 0,			/* channel, below */
		0x09, 0x01, 0x00, 0x25, 0,	/* ServiceName, length below */
	};
	size_t namelen = strnlen(name, MAX_NAME);

	memcpy(data, head, sizeof(head));
	memcpy(data + sizeof(head), name, namelen);
	data[1] = static_cast<uint8_t>(sizeof(head) - 2 + namelen);
	data[18] = channel;
	data[23] = static_cast<uint8_t>(namelen);
	return sizeof(head) + namelen;
}

/* With -p: the step's line is out, and the next waits for a line. */
static void
step_done(bool pause)
{
	if (!pause)
		return;
	fflush(stdout);
	int c;
	while ((c = getchar()) != EOF && c != '\n')
		;
}

int
main(int argc, char **argv)
{
	bool pause = argc > 1 && strcmp(argv[1], "-p") == 0;

	if (pause) {
		argc--;
		argv++;
	}
	const char *control = argc > 1 ? argv[1] : nullptr;
	long channel = 5;

	if (argc > 2) {
		char *end;

		channel = strtol(argv[2], &end, 10);
		if (*argv[2] == '\0' || *end != '\0' || channel < 1 ||
		    channel > 30)
			errx(1, "%s: not an RFCOMM channel (1 to 30)", argv[2]);
	}

	void *ss = sdp_open_local(control);

	if (ss == nullptr)
		err(1, "cannot open a session to %s",
		    control != nullptr ? control : SDP_LOCAL_PATH);

	bdaddr_t any;
	uint8_t data[32 + MAX_NAME];
	uint32_t handle = 0;
	size_t len = serial_port_data(data, static_cast<uint8_t>(channel),
	    "Example serial port");

	memset(&any, 0, sizeof(any));
	if (sdp_register_service(ss, SERIAL_PORT_UUID, &any, data,
	    static_cast<uint32_t>(len), &handle) < 0)
		errx(1, "register: %s", strerror(sdp_error(ss)));
	printf("registered uuid 0x%04x as record 0x%08x (RFCOMM channel %ld)\n",
	    SERIAL_PORT_UUID, handle, channel);
	step_done(pause);

	len = serial_port_data(data, static_cast<uint8_t>(channel),
	    "Example serial port, renamed");
	if (sdp_change_service(ss, handle, data,
	    static_cast<uint32_t>(len)) < 0)
		errx(1, "change: %s", strerror(sdp_error(ss)));
	printf("changed record 0x%08x (%zu bytes of data)\n", handle, len);
	step_done(pause);

	if (sdp_unregister_service(ss, handle) < 0)
		errx(1, "unregister: %s", strerror(sdp_error(ss)));
	printf("unregistered record 0x%08x\n", handle);
	step_done(pause);

	/* The record is gone now, so the server refuses a second removal. */
	if (sdp_unregister_service(ss, handle) < 0)
		printf("unregistering it again fails: %s\n",
		    strerror(sdp_error(ss)));
	else
		errx(1, "the server removed record 0x%08x twice", handle);

	sdp_close(ss);
	return 0;
}
