/* SPDX-License-Identifier: MIT */
/*
 * hello_sdp: a program built against an installed libsdp, the way its
 * users build theirs. Registers a Serial Port record (RFCOMM channel 5)
 * with the local SDP server at the socket given, renames it, unregisters
 * it, and checks that the server then refuses the record: each step must
 * really reach the server.
 *
 * usage: hello_sdp control-socket
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <sdp.h>

/*
 * A Serial Port record's attributes, ProtocolDescriptorList (L2CAP, then
 * RFCOMM channel 5) and ServiceName "hello"; and the same renamed "hi".
 */
static const uint8_t data[] = {
	0x35, 0x1b,
	0x09, 0x00, 0x04, 0x35, 0x0c,
	0x35, 0x03, 0x19, 0x01, 0x00,
	0x35, 0x05, 0x19, 0x00, 0x03, 0x08, 0x05,
	0x09, 0x01, 0x00, 0x25, 0x05, 'h', 'e', 'l', 'l', 'o',
};
static const uint8_t changed[] = {
	0x35, 0x18,
	0x09, 0x00, 0x04, 0x35, 0x0c,
	0x35, 0x03, 0x19, 0x01, 0x00,
	0x35, 0x05, 0x19, 0x00, 0x03, 0x08, 0x05,
	0x09, 0x01, 0x00, 0x25, 0x02, 'h', 'i',
};

static int
fail(const char *step, void *ss)
{
	fprintf(stderr, "hello_sdp: %s: %s\n", step,
	    ss != NULL ? strerror(sdp_error(ss)) : "no session");
	return 1;
}

int
main(int argc, char **argv)
{
	bdaddr_t any;
	uint32_t handle = 0;
	void *ss;

	if (argc != 2) {
		fprintf(stderr, "usage: hello_sdp control-socket\n");
		return 2;
	}
	ss = sdp_open_local(argv[1]);
	if (ss == NULL) {
		perror("hello_sdp: sdp_open_local");
		return 1;
	}
	memset(&any, 0, sizeof(any));
	if (sdp_register_service(ss, 0x1101, &any, data, sizeof(data),
	    &handle) != 0)
		return fail("register", ss);
	if (sdp_change_service(ss, handle, changed, sizeof(changed)) != 0)
		return fail("change", ss);
	if (sdp_unregister_service(ss, handle) != 0)
		return fail("unregister", ss);
	if (sdp_unregister_service(ss, handle) == 0 || sdp_error(ss) == 0) {
		fprintf(stderr, "hello_sdp: record 0x%08x removed twice\n",
		    (unsigned)handle);
		return 1;
	}
	if (sdp_close(ss) != 0) {
		perror("hello_sdp: sdp_close");
		return 1;
	}
	printf("hello_sdp: registered, changed and unregistered record "
	    "0x%08x\n", (unsigned)handle);
	return 0;
}
