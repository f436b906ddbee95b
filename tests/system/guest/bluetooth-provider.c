// SPDX-License-Identifier: MIT
/*
 * A program that offers a Bluetooth service, as the guest tests need one:
 * it registers a Serial Port record on RFCOMM channel CHANNEL through
 * libsdp and takes the connections on that channel itself, answering each
 * with the line "provider CHANNEL" before closing it.
 *
 * usage: bluetooth-provider CHANNEL NAME
 *
 * Standard input drives it, one command a line, each answered on standard
 * output: "name TEXT" changes the record's service name ("changed"),
 * "data HEX" replaces the record's data with the bytes HEX spells
 * ("changed"), "unregister" removes the record ("unregistered"). At end
 * of input it
 * exits without unregistering: the server removes the record when the
 * session closes.
 */
#include <sys/socket.h>

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sdp.h>

/* The kernel's RFCOMM socket address; no Bluetooth header is installed. */
#define AF_BT		31
#define BTPROTO_RFCOMM	3
struct sockaddr_rc {
	sa_family_t rc_family;
	uint8_t rc_bdaddr[6];
	uint8_t rc_channel;
};

/* Serial Port: class 0x1101, L2CAP + RFCOMM `channel`, public browse
 * group, service name. */
static size_t
serial_port(uint8_t channel, const char *name, uint8_t *out)
{
	static const uint8_t head[] = {
		0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x01,
		0x09, 0x00, 0x04, 0x35, 0x0c, 0x35, 0x03, 0x19, 0x01, 0x00,
		0x35, 0x05, 0x19, 0x00, 0x03, 0x08, 0x00,
		0x09, 0x00, 0x05, 0x35, 0x03, 0x19, 0x10, 0x02,
		0x09, 0x01, 0x00, 0x25,
	};
	size_t len = strlen(name) > 200 ? 200 : strlen(name);
	size_t n = 0;

	out[n++] = 0x35;
	out[n++] = (uint8_t)(sizeof(head) + 1 + len);
	memcpy(out + n, head, sizeof(head));
	out[n + 24] = channel;
	n += sizeof(head);
	out[n++] = (uint8_t)len;
	memcpy(out + n, name, len);
	return n + len;
}

int
main(int argc, char **argv)
{
	uint8_t data[256];
	bdaddr_t any = { { 0, 0, 0, 0, 0, 0 } };
	uint32_t handle = 0;
	char line[1024];

	if (argc != 3) {
		fprintf(stderr, "usage: bluetooth-provider CHANNEL NAME\n");
		return 2;
	}
	uint8_t channel = (uint8_t)atoi(argv[1]);

	int lis = socket(AF_BT, SOCK_STREAM, BTPROTO_RFCOMM);
	struct sockaddr_rc a = { AF_BT, { 0 }, channel };

	if (lis < 0 || bind(lis, (struct sockaddr *)&a, sizeof(a)) < 0 ||
	    listen(lis, 4) < 0) {
		perror("bluetooth-provider: RFCOMM");
		return 1;
	}
	void *ss = sdp_open_local(NULL);

	if (ss == NULL) {
		perror("bluetooth-provider: sdp_open_local");
		return 1;
	}
	if (sdp_register_service(ss, 0x1101, &any, data,
	    (uint32_t)serial_port(channel, argv[2], data), &handle) != 0) {
		fprintf(stderr, "bluetooth-provider: register: %s\n",
		    strerror(sdp_error(ss)));
		return 1;
	}
	printf("registered 0x%08x\n", handle);
	fflush(stdout);

	for (;;) {
		struct pollfd p[2] = { { 0, POLLIN, 0 }, { lis, POLLIN, 0 } };

		if (poll(p, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			return 1;
		}
		if (p[1].revents & POLLIN) {
			int c = accept(lis, NULL, NULL);

			if (c >= 0) {
				dprintf(c, "provider %u\n", channel);
				close(c);
			}
		}
		if (!(p[0].revents & (POLLIN | POLLHUP)))
			continue;
		if (fgets(line, sizeof(line), stdin) == NULL)
			return 0;
		line[strcspn(line, "\n")] = '\0';
		if (strncmp(line, "name ", 5) == 0) {
			int r = sdp_change_service(ss, handle, data,
			    (uint32_t)serial_port(channel, line + 5, data));

			printf("%s\n", r == 0 ? "changed" : strerror(sdp_error(ss)));
		} else if (strncmp(line, "data ", 5) == 0) {
			uint8_t raw[sizeof(line) / 2];
			size_t n = 0;
			unsigned byte;

			for (const char *h = line + 5; n < sizeof(raw) &&
			    sscanf(h, "%2x", &byte) == 1; h += 2)
				raw[n++] = (uint8_t)byte;
			int r = sdp_change_service(ss, handle, raw, (uint32_t)n);

			printf("%s\n", r == 0 ? "changed" : strerror(sdp_error(ss)));
		} else if (strcmp(line, "unregister") == 0) {
			int r = sdp_unregister_service(ss, handle);

			printf("%s\n", r == 0 ? "unregistered" :
			    strerror(sdp_error(ss)));
		} else {
			printf("unknown command\n");
		}
		fflush(stdout);
	}
}
