/* SPDX-License-Identifier: MIT */
/*
 * A program built against the installed libsdp1-dev: registers a Serial
 * Port record named NAME with the server at SOCKET, prints its handle,
 * keeps it while standard input stays open, then unregisters it.
 *
 * usage: hello_sdp SOCKET NAME
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <sdp.h>

int
main(int argc, char **argv)
{
	static const uint8_t head[] = {
		0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x01,
		0x09, 0x00, 0x04, 0x35, 0x0c, 0x35, 0x03, 0x19, 0x01, 0x00,
		0x35, 0x05, 0x19, 0x00, 0x03, 0x08, 0x05,
		0x09, 0x01, 0x00, 0x25,
	};
	uint8_t data[2 + sizeof(head) + 1 + 64];
	bdaddr_t any;
	uint32_t handle = 0;
	size_t len;
	void *ss;

	if (argc != 3 || strlen(argv[2]) > 64) {
		fprintf(stderr, "usage: hello_sdp SOCKET NAME\n");
		return 2;
	}
	len = strlen(argv[2]);
	data[0] = 0x35;
	data[1] = (uint8_t)(sizeof(head) + 1 + len);
	memcpy(data + 2, head, sizeof(head));
	data[2 + sizeof(head)] = (uint8_t)len;
	memcpy(data + 3 + sizeof(head), argv[2], len);

	ss = sdp_open_local(argv[1]);
	if (ss == NULL) {
		perror("hello_sdp: sdp_open_local");
		return 1;
	}
	memset(&any, 0, sizeof(any));
	if (sdp_register_service(ss, 0x1101, &any, data, 3 + sizeof(head) + len,
	    &handle) != 0) {
		fprintf(stderr, "hello_sdp: register: %s\n",
		    strerror(sdp_error(ss)));
		return 1;
	}
	printf("registered 0x%08x\n", (unsigned)handle);
	fflush(stdout);
	while (getchar() != EOF)
		;
	if (sdp_unregister_service(ss, handle) != 0) {
		fprintf(stderr, "hello_sdp: unregister: %s\n",
		    strerror(sdp_error(ss)));
		return 1;
	}
	sdp_close(ss);
	printf("unregistered 0x%08x\n", (unsigned)handle);
	return 0;
}
