// SPDX-License-Identifier: MIT
/*
 * sdp-records: lists the service records of the local SDP server, the way
 * a remote device would find them, with attribute names and decoded
 * values.
 *
 * usage: sdp-records [-hx] [-s socket] [uuid ...]
 *
 * One ServiceSearchAttributeRequest for every attribute of the records
 * that hold all the UUIDs given (default: PublicBrowseRoot), its
 * continuation states followed to the end. The answer is taken apart as
 * it arrives: memory holds one record and one response, never the whole
 * answer. The listing goes to a memory file first and to standard output
 * only once it is whole: when a record not yet listed changes while it is
 * read (the server refuses the continuation state), it starts again, a
 * bounded number of times, so what is shown is one consistent view. Should
 * the records change faster than that, the handles are asked for first and
 * then each record on its own, each a consistent version of itself.
 */
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <err.h>
#include <errno.h>
#include <getopt.h>
#include <poll.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "record.h"
#include "sdp.h"

constexpr int MAX_PATTERN = 12;
constexpr int MAX_LIST = 0xffff; /* one record's attribute list, at most */
/* A response: header, byte count, at most 0xffff bytes, continuation. */
constexpr int RSP_MAX = PDU_HEADER + 2 + 0xffff + 1 + 16;
constexpr int WAIT_MS = 10000;	/* for the connection and each response */
/* Listings begun when the records keep changing, and the longest pause
 * between two of them. */
constexpr int WHOLE_TRIES = 16;
constexpr int PAUSE_MAX_MS = 32;
/* Then record by record: tries for the handles and for each record. */
constexpr int MAX_TRIES = 64;
constexpr int MAX_HANDLES = 4096;

struct listing {
	int fd;
	int raw;			/* -x: values as hex only */
	uint16_t tid;
	uint8_t pattern[MAX_PATTERN * 17];	/* UUID elements */
	size_t pattern_len;
	int npattern;
	int outer_seen;			/* the answer's own header is read */
	uint64_t outer_left;		/* bytes of the answer still to come */
	unsigned records;
	size_t nhandles;
	uint32_t handles[MAX_HANDLES];
	size_t have;			/* bytes in buf */
	uint8_t buf[MAX_LIST + 5 + 0xffff];
	uint8_t req[PDU_HEADER + 2 + MAX_PATTERN * 17 + 2 + 7 + 17];
	uint8_t rsp[RSP_MAX];
};
typedef struct listing listing_t;
typedef struct listing *listing_p;

static listing_t listing;
/* Where the listing is written until it is whole. */
static FILE *out;

static void
usage(int status)
{
	fprintf(status == 0 ? stdout : stderr,
	    "usage: sdp-records [-hx] [-s socket] [uuid ...]\n"
	    "  -h         Show this help\n"
	    "  -s socket  Local SDP server's socket (default %s)\n"
	    "  -x         Show attribute values as hex, undecoded\n"
	    "  uuid       List the records holding all of these UUIDs "
	    "(16 or 32 bits in hex,\n"
	    "             or 128 bits as 8-4-4-4-12 hex digits; default "
	    "1002, PublicBrowseRoot)\n", SDP_LOCAL_PATH);
	exit(status);
}

static int
hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

/*
 * A UUID from the command line as a data element: 1 to 8 hex digits
 * (optionally after 0x) for 16 or 32 bits, or the 36-character form.
 */
static int
add_uuid(listing_p l, const char *s)
{
	uint8_t *o = l->pattern + l->pattern_len;
	size_t n = strlen(s);

	if (l->npattern == MAX_PATTERN)
		errx(1, "at most %d UUIDs", MAX_PATTERN);
	if (n == 36) {
		int k = 0;

		o[0] = DE_UUID << 3 | 4;
		for (size_t i = 0; i < n; i++) {
			if (i == 8 || i == 13 || i == 18 || i == 23) {
				if (s[i] != '-')
					return -1;
				continue;
			}
			int d = hex_digit(s[i]);

			if (d < 0)
				return -1;
			if (k % 2 == 0)
				o[1 + k / 2] = static_cast<uint8_t>(d << 4);
			else
				o[1 + k / 2] |= static_cast<uint8_t>(d);
			k++;
		}
		l->pattern_len += 17;
		l->npattern++;
		return 0;
	}
	if (n > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
		s += 2;
		n -= 2;
	}
	if (n == 0 || n > 8)
		return -1;

	uint32_t v = 0;

	for (size_t i = 0; i < n; i++) {
		int d = hex_digit(s[i]);

		if (d < 0)
			return -1;
		v = v << 4 | static_cast<uint32_t>(d);
	}
	if (n <= 4) {
		o[0] = DE_UUID << 3 | 1;
		put16(o + 1, static_cast<uint16_t>(v));
		l->pattern_len += 3;
	} else {
		o[0] = DE_UUID << 3 | 2;
		put16(o + 1, static_cast<uint16_t>(v >> 16));
		put16(o + 3, static_cast<uint16_t>(v));
		l->pattern_len += 5;
	}
	l->npattern++;
	return 0;
}

static void
connect_server(listing_p l, const char *path)
{
	struct sockaddr_un sun;

	memset(&sun, 0, sizeof(sun));
	sun.sun_family = AF_UNIX;
	if (strlen(path) >= sizeof(sun.sun_path))
		errx(1, "%s: path too long for a socket", path);
	strcpy(sun.sun_path, path);
	l->fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	if (l->fd < 0)
		err(1, "socket");

	/*
	 * A server whose queue of connections is full (stopped, or too busy
	 * to accept) would keep a blocking connect waiting for ever: the
	 * send timeout bounds that wait, and every send after it.
	 */
	struct timeval tv = {WAIT_MS / 1000, 0};

	if (setsockopt(l->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) < 0)
		err(1, "setsockopt");
	if (connect(l->fd, reinterpret_cast<struct sockaddr *>(&sun),
	    sizeof(sun)) < 0) {
		if (errno == EPROTOTYPE)
			errx(1, "%s: not a local SDP server's socket", path);
		if (errno == EAGAIN || errno == EWOULDBLOCK ||
		    errno == EINPROGRESS)
			errx(1, "%s: the server took no connection within %d "
			    "seconds", path, WAIT_MS / 1000);
		err(1, "%s", path);
	}
}

/* Sends the request with continuation state `cont` (first byte: length). */
/*
 * Sends a request of kind `pid`: ServiceSearchAttribute for every
 * attribute of the records with the pattern, ServiceSearch for their
 * handles, or ServiceAttribute for every attribute of record `handle`;
 * with continuation state `cont` (first byte: length).
 */
static void
send_request(listing_p l, uint8_t pid, uint32_t handle, const uint8_t *cont)
{
	uint8_t *p = l->req + PDU_HEADER;

	l->tid++;
	l->req[0] = pid;
	put16(l->req + 1, l->tid);
	if (pid == PDU_ATTR_REQ) {
		put32(p, handle);
		p += 4;
	} else {
		*p++ = DE_SEQ << 3 | 5;
		*p++ = static_cast<uint8_t>(l->pattern_len);
		memcpy(p, l->pattern, l->pattern_len);
		p += l->pattern_len;
	}
	put16(p, 0xffff);		/* the server cuts to what it can */
	p += 2;
	if (pid != PDU_SEARCH_REQ) {
		*p++ = DE_SEQ << 3 | 5;	/* every attribute: 0x0000-0xffff */
		*p++ = 5;
		*p++ = DE_UINT << 3 | 2;
		put16(p, 0x0000);
		put16(p + 2, 0xffff);
		p += 4;
	}
	memcpy(p, cont, static_cast<size_t>(cont[0]) + 1);
	p += cont[0] + 1;
	put16(l->req + 3, static_cast<uint16_t>(p - l->req - PDU_HEADER));

	ssize_t n;

	do
		n = send(l->fd, l->req, static_cast<size_t>(p - l->req),
		    MSG_NOSIGNAL);
	while (n < 0 && errno == EINTR);
	if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
		errx(1, "the server took no request within %d seconds",
		    WAIT_MS / 1000);
	if (n < 0)
		err(1, "send");
	if (n != p - l->req)
		errx(1, "send: request cut short");
}

static const char *
error_text(uint16_t code)
{
	switch (code) {
	case SDP_ERR_INVALID_HANDLE:
		return "invalid record handle";
	case SDP_ERR_INVALID_SYNTAX:
		return "invalid request syntax";
	case SDP_ERR_INVALID_PDU_SIZE:
		return "invalid PDU size";
	case SDP_ERR_INVALID_CONT:
		return "invalid continuation state";
	case SDP_ERR_NO_RESOURCES:
		return "insufficient resources";
	default:
		return "unknown error";
	}
}

/* receive: the records changed while a cut answer was followed */
constexpr size_t STALE = static_cast<size_t>(-1);
/* receive: the record asked for is gone */
constexpr size_t GONE = static_cast<size_t>(-2);

/*
 * Receives the response to the last request, of kind `pid` + 1. Returns
 * the number of bytes of attribute lists (or of handles) at *data, STALE
 * when the server refused the continuation state `sent` carried (the
 * records changed), or GONE when a ServiceAttribute request named a
 * record that is no more; *cont points to the continuation state.
 */
static size_t
receive(listing_p l, uint8_t pid, const uint8_t *sent, const uint8_t **data,
    const uint8_t **cont)
{
	struct pollfd pfd = {l->fd, POLLIN, 0};
	int r;

	do
		r = poll(&pfd, 1, WAIT_MS);
	while (r < 0 && errno == EINTR);
	if (r < 0)
		err(1, "poll");
	if (r == 0)
		errx(1, "no answer from the server within %d seconds",
		    WAIT_MS / 1000);

	ssize_t n;

	do
		n = recv(l->fd, l->rsp, sizeof(l->rsp), MSG_TRUNC);
	while (n < 0 && errno == EINTR);
	if (n < 0)
		err(1, "recv");
	if (n == 0)
		errx(1, "the server closed the connection");
	if (static_cast<size_t>(n) > sizeof(l->rsp))
		errx(1, "malformed answer: %zd bytes", n);

	const uint8_t *p = l->rsp;

	if (n < PDU_HEADER || get16(p + 1) != l->tid ||
	    get16(p + 3) != static_cast<size_t>(n) - PDU_HEADER)
		errx(1, "malformed answer (%zd bytes)", n);
	if (p[0] == PDU_ERROR_RSP && n >= PDU_HEADER + 2 &&
	    get16(p + 5) == SDP_ERR_INVALID_CONT && sent[0] != 0)
		return STALE;
	if (p[0] == PDU_ERROR_RSP && n >= PDU_HEADER + 2 &&
	    get16(p + 5) == SDP_ERR_INVALID_HANDLE && pid == PDU_ATTR_REQ)
		return GONE;
	if (p[0] == PDU_ERROR_RSP && n >= PDU_HEADER + 2)
		errx(1, "the server refused the request: %s (0x%04x)",
		    error_text(get16(p + 5)), get16(p + 5));

	/* a search answer has two counts, the others one byte count */
	size_t at = PDU_HEADER + (pid == PDU_SEARCH_REQ ? 4 : 2);
	size_t count = static_cast<size_t>(n) >= at ? get16(p + at - 2) : 0;

	if (pid == PDU_SEARCH_REQ)
		count *= 4;
	if (p[0] != pid + 1 || static_cast<size_t>(n) < at + 1 ||
	    count > static_cast<size_t>(n) - at - 1)
		errx(1, "malformed answer (%zd bytes)", n);
	*data = p + at;
	*cont = p + at + count;
	if ((*cont)[0] > CONT_MAX || *cont + 1 + (*cont)[0] != p + n)
		errx(1, "malformed continuation state");
	return count;
}

static const char *
attr_name(uint16_t id)
{
	switch (id) {
	case 0x0000: return "ServiceRecordHandle";
	case 0x0001: return "ServiceClassIDList";
	case 0x0002: return "ServiceRecordState";
	case 0x0003: return "ServiceID";
	case 0x0004: return "ProtocolDescriptorList";
	case 0x0005: return "BrowseGroupList";
	case 0x0006: return "LanguageBaseAttributeIDList";
	case 0x0007: return "ServiceInfoTimeToLive";
	case 0x0008: return "ServiceAvailability";
	case 0x0009: return "BluetoothProfileDescriptorList";
	case 0x000a: return "DocumentationURL";
	case 0x000b: return "ClientExecutableURL";
	case 0x000c: return "IconURL";
	case 0x000d: return "AdditionalProtocolDescriptorLists";
	/* at the primary language's base, 0x0100 */
	case 0x0100: return "ServiceName";
	case 0x0101: return "ServiceDescription";
	case 0x0102: return "ProviderName";
	default: return nullptr;
	}
}

static const char *
uuid_name(uint32_t v)
{
	switch (v) {
	case 0x0001: return "SDP";
	case 0x0003: return "RFCOMM";
	case 0x0005: return "TCS-BIN";
	case 0x0007: return "ATT";
	case 0x0008: return "OBEX";
	case 0x000f: return "BNEP";
	case 0x0011: return "HIDP";
	case 0x0017: return "AVCTP";
	case 0x0019: return "AVDTP";
	case 0x001e: return "MCAP-Control";
	case 0x001f: return "MCAP-Data";
	case 0x0100: return "L2CAP";
	case 0x1000: return "ServiceDiscoveryServer";
	case 0x1001: return "BrowseGroupDescriptor";
	case 0x1002: return "PublicBrowseRoot";
	case 0x1101: return "SerialPort";
	case 0x1102: return "LANAccessUsingPPP";
	case 0x1103: return "DialupNetworking";
	case 0x1104: return "IrMCSync";
	case 0x1105: return "OBEXObjectPush";
	case 0x1106: return "OBEXFileTransfer";
	case 0x1108: return "Headset";
	case 0x110a: return "AudioSource";
	case 0x110b: return "AudioSink";
	case 0x110c: return "A/V_RemoteControlTarget";
	case 0x110d: return "AdvancedAudioDistribution";
	case 0x110e: return "A/V_RemoteControl";
	case 0x110f: return "A/V_RemoteControlController";
	case 0x1112: return "Headset-AudioGateway";
	case 0x1115: return "PANU";
	case 0x1116: return "NAP";
	case 0x1117: return "GN";
	case 0x111e: return "Handsfree";
	case 0x111f: return "HandsfreeAudioGateway";
	case 0x1124: return "HumanInterfaceDevice";
	case 0x112f: return "PhonebookAccess-PSE";
	case 0x1130: return "PhonebookAccess";
	case 0x1132: return "MessageAccessServer";
	case 0x1200: return "PnPInformation";
	case 0x1201: return "GenericNetworking";
	case 0x1203: return "GenericAudio";
	case 0x1204: return "GenericTelephony";
	default: return nullptr;
	}
}

static void
indent(int depth)
{
	fprintf(out, "%*s", 2 * depth, "");
}

static void
hex(const uint8_t *p, size_t len)
{
	for (size_t i = 0; i < len; i++)
		fprintf(out, "%s%02x", i > 0 ? " " : "", p[i]);
}

/* Text as a C string literal: only printable ASCII goes out as it is. */
static void
quoted(const uint8_t *p, size_t len)
{
	fputc('"', out);
	for (size_t i = 0; i < len; i++) {
		if (p[i] == '"' || p[i] == '\\')
			fprintf(out, "\\%c", p[i]);
		else if (p[i] >= 0x20 && p[i] < 0x7f)
			fputc(p[i], out);
		else if (p[i] == '\n')
			fprintf(out, "\\n");
		else
			fprintf(out, "\\x%02x", p[i]);
	}
	fputc('"', out);
}

static void
print_uuid(const de_t *e)
{
	uint8_t u[16];

	de_uuid128(e, u);
	if (e->len == 2)
		fprintf(out, "UUID16 0x%04x", get16(e->val));
	else if (e->len == 4)
		fprintf(out, "UUID32 0x%08x", get32(e->val));
	else
		fprintf(out, "UUID128 %02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-"
		    "%02x%02x%02x%02x%02x%02x", u[0], u[1], u[2], u[3], u[4],
		    u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
		    u[14], u[15]);
	if (de_uuid_short(u) < 16) {
		const char *name = uuid_name(get32(u));

		if (name != nullptr)
			fprintf(out, " %s", name);
	}
}

/* The value of a signed or unsigned element of 1 to 8 bytes. */
static void
print_number(const de_t *e)
{
	uint64_t v = get_be(e->val, e->len);

	if (e->type == DE_UINT) {
		fprintf(out, "uint%zu 0x%0*llx (%llu)", e->len * 8,
		    static_cast<int>(e->len) * 2,
		    static_cast<unsigned long long>(v),
		    static_cast<unsigned long long>(v));
		return;
	}
	/* Sign-extended from its own width; 8 bytes and more need none. */
	int shift = e->len > 0 && e->len < 8 ?
	    64 - 8 * static_cast<int>(e->len) : 0;
	int64_t s = shift > 0 ? static_cast<int64_t>(v << shift) >> shift :
	    static_cast<int64_t>(v);

	fprintf(out, "int%zu %lld", e->len * 8, static_cast<long long>(s));
}

/*
 * What a number means after a UUID in a protocol descriptor or profile
 * descriptor: the RFCOMM channel, the L2CAP PSM, the profile's version.
 */
static const char *
number_role(uint16_t attr, uint32_t prev_uuid, const de_t *e)
{
	if (e->type != DE_UINT)
		return nullptr;
	if (attr == 0x0004 || attr == 0x000d) {
		if (prev_uuid == 0x0003 && e->len == 1)
			return "channel";
		if (prev_uuid == 0x0100 && e->len == 2)
			return "PSM";
	}
	if (attr == 0x0009 && e->len == 2)
		return "version";
	return nullptr;
}

/*
 * Prints the elements of [p, end) one per line at `depth`, sequences
 * with their elements below them. Anything that is not a well-formed
 * element goes out as hex.
 */
static void
print_elements(uint16_t attr, const uint8_t *p, const uint8_t *end,
    int depth)
{
	de_t e;
	uint32_t prev_uuid = 0xffffffff;	/* the UUID just before */

	while (p < end) {
		indent(depth);
		if (de_read(p, end, &e) < 0) {
			fprintf(out, "malformed: ");
			hex(p, static_cast<size_t>(end - p));
			fputc('\n', out);
			return;
		}
		uint8_t u[16];
		const char *role;

		switch (e.type) {
		case DE_NIL:
			fprintf(out, "nil");
			break;
		case DE_UINT:
		case DE_INT:
			if (e.len > 8) {
				fprintf(out, "%s%zu 0x", e.type == DE_UINT ? "uint" :
				    "int", e.len * 8);
				for (size_t i = 0; i < e.len; i++)
					fprintf(out, "%02x", e.val[i]);
			} else {
				print_number(&e);
			}
			role = number_role(attr, prev_uuid, &e);
			if (role != nullptr) {
				uint32_t v = static_cast<uint32_t>(get_be(e.val,
				    e.len));

				if (role[0] == 'v')
					fprintf(out, " %s %u.%u", role, v >> 8,
					    v & 0xff);
				else
					fprintf(out, " %s %u", role, v);
			}
			break;
		case DE_UUID:
			print_uuid(&e);
			break;
		case DE_TEXT:
			fprintf(out, "text ");
			quoted(e.val, e.len);
			break;
		case DE_URL:
			fprintf(out, "URL ");
			quoted(e.val, e.len);
			break;
		case DE_BOOL:
			fprintf(out, e.val[0] ? "true" : "false");
			break;
		case DE_SEQ:
		case DE_ALT:
			fprintf(out, "%s\n", e.type == DE_SEQ ? "sequence" :
			    "alternative");
			if (depth < 2 * DE_MAX_DEPTH + 2)
				print_elements(attr, e.val, e.next, depth + 1);
			else {
				indent(depth + 1);
				hex(e.val, e.len);
				fputc('\n', out);
			}
			break;
		}
		if (e.type != DE_SEQ && e.type != DE_ALT)
			fputc('\n', out);
		prev_uuid = 0xffffffff;
		if (de_uuid128(&e, u) == 0 && e.len < 16)
			prev_uuid = get32(u);
		p = e.next;
	}
}

/* One record's attribute list: a sequence of ID and value pairs. */
static void
print_record(listing_p l, const uint8_t *p, const uint8_t *end)
{
	de_t list, id, val;

	if (l->records++ > 0)
		fputc('\n', out);
	if (de_read(p, end, &list) < 0 || list.type != DE_SEQ) {
		fprintf(out, "malformed record: ");
		hex(p, static_cast<size_t>(end - p));
		fputc('\n', out);
		return;
	}
	/* the handle comes first in every record; say it in the title */
	if (de_read(list.val, list.next, &id) == 0 && id.type == DE_UINT &&
	    id.len == 2 && get16(id.val) == 0x0000 &&
	    de_read(id.next, list.next, &val) == 0 && val.type == DE_UINT &&
	    val.len == 4)
		fprintf(out, "Record 0x%08x\n", get32(val.val));
	else
		fprintf(out, "Record\n");
	for (p = list.val; p < list.next; p = val.next) {
		if (de_read(p, list.next, &id) < 0 || id.type != DE_UINT ||
		    id.len != 2 || de_read(id.next, list.next, &val) < 0) {
			fprintf(out, "  malformed: ");
			hex(p, static_cast<size_t>(list.next - p));
			fputc('\n', out);
			return;
		}
		uint16_t attr = get16(id.val);
		const char *name = attr_name(attr);

		fprintf(out, "  0x%04x", attr);
		if (name != nullptr)
			fprintf(out, " %s", name);
		if (l->raw) {
			fprintf(out, ": ");
			hex(id.next, static_cast<size_t>(val.next - id.next));
			fputc('\n', out);
			continue;
		}
		/* a sequence's elements go below the ID, one level in */
		if (val.type == DE_SEQ) {
			fprintf(out, "\n");
			print_elements(attr, val.val, val.next, 2);
		} else if (val.type == DE_ALT) {
			fprintf(out, "\n");
			print_elements(attr, id.next, val.next, 2);
		} else {
			fprintf(out, ": ");
			print_elements(attr, id.next, val.next, 0);
		}
	}
}

/*
 * Takes the attribute bytes of one response: first the answer's own
 * sequence header, then whole records as they complete.
 */
static void
take(listing_p l, const uint8_t *p, size_t len)
{
	if (len > sizeof(l->buf) - l->have)
		errx(1, "malformed answer: a record of more than %d bytes",
		    MAX_LIST);
	memcpy(l->buf + l->have, p, len);
	l->have += len;

	size_t used = 0;

	if (!l->outer_seen) {
		/* just the header: the content follows in pieces */
		if (l->have == 0)
			return;

		uint8_t type;
		size_t hlen, clen;

		if (l->buf[0] >> 3 != DE_SEQ)
			errx(1, "malformed answer: not a sequence");
		if (de_read_header(l->buf, l->buf + l->have, &type, &hlen,
		    &clen) < 0) {
			if ((l->buf[0] & 7) < 5)
				errx(1, "malformed answer: not a sequence");
			return;		/* the rest of the header is to come */
		}
		l->outer_left = clen;
		l->outer_seen = 1;
		used = hlen;
	}
	for (;;) {
		de_t rec;
		size_t avail = l->have - used;

		if (avail == 0)
			break;
		if (de_read(l->buf + used, l->buf + l->have, &rec) < 0) {
			/* complete, or only cut short? */
			uint8_t d = l->buf[used], type;
			size_t hlen, clen;

			if (d >> 3 != DE_SEQ || (d & 7) < 5)
				errx(1, "malformed answer: a record that is "
				    "not a sequence");
			if (de_read_header(l->buf + used, l->buf + l->have,
			    &type, &hlen, &clen) < 0)
				break;
			if (clen > MAX_LIST)
				errx(1, "malformed answer: a record of more "
				    "than %d bytes", MAX_LIST);
			break;
		}
		size_t whole = static_cast<size_t>(rec.next - (l->buf + used));

		if (whole > l->outer_left)
			errx(1, "malformed answer: longer than it says");
		print_record(l, l->buf + used, rec.next);
		l->outer_left -= whole;
		used += whole;
	}
	memmove(l->buf, l->buf + used, l->have - used);
	l->have -= used;
}

/* Before a listing starts again: nothing of it shown, nothing held. */
static void
restart(listing_p l, int mfd, int tries)
{
	int ms = PAUSE_MAX_MS;

	/* 1 ms after the first try, doubling up to PAUSE_MAX_MS */
	if (tries < 2)
		ms = 0;
	else if (tries - 2 < 16 && 1 << (tries - 2) < PAUSE_MAX_MS)
		ms = 1 << (tries - 2);
	poll(nullptr, 0, ms);
	if (fflush(out) != 0 || ftruncate(mfd, 0) < 0)
		err(1, "memory file");
	rewind(out);
	l->outer_seen = 0;
	l->outer_left = 0;
	l->have = 0;
	l->records = 0;
}

/*
 * The whole listing in one answer, its continuation states followed.
 * Returns false when the records kept changing while it was read.
 */
static bool
list_whole(listing_p l, int mfd)
{
	uint8_t cont[CONT_MAX + 1];
	uint64_t received = 0;

	for (int tries = 1;; tries++) {
		if (tries > WHOLE_TRIES)
			return false;
		if (tries > 1)
			restart(l, mfd, tries);
		cont[0] = 0;
		received = 0;
		for (;;) {
			const uint8_t *data, *next;

			send_request(l, PDU_SEARCH_ATTR_REQ, 0, cont);
			size_t count = receive(l, PDU_SEARCH_ATTR_REQ, cont,
			    &data, &next);

			if (count == STALE)
				break;
			/* every answer brings something, and never more
			 * than said */
			if (count == 0 && next[0] != 0)
				errx(1, "malformed answer: empty with a "
				    "continuation");
			received += count;
			take(l, data, count);
			if (next[0] == 0) {
				if (!l->outer_seen || l->outer_left != 0 ||
				    l->have != 0)
					errx(1, "malformed answer: cut short "
					    "after %llu bytes",
					    static_cast<unsigned long long>(
					    received));
				return true;
			}
			if (l->outer_seen && l->outer_left == 0)
				errx(1, "malformed answer: longer than it "
				    "says");
			memcpy(cont, next, static_cast<size_t>(next[0]) + 1);
		}
	}
}

/*
 * The handles of the records with the pattern, into l->handles. Returns
 * false when the records kept changing while they were read.
 */
static bool
search_handles(listing_p l)
{
	uint8_t cont[CONT_MAX + 1];

	cont[0] = 0;
	l->nhandles = 0;
	for (;;) {
		const uint8_t *data, *next;

		send_request(l, PDU_SEARCH_REQ, 0, cont);
		size_t count = receive(l, PDU_SEARCH_REQ, cont, &data, &next);

		if (count == STALE)
			return false;
		if ((count == 0 && next[0] != 0) ||
		    count / 4 > MAX_HANDLES - l->nhandles)
			errx(1, "malformed answer: %s", count == 0 ?
			    "empty with a continuation" : "too many records");
		for (size_t i = 0; i < count; i += 4)
			l->handles[l->nhandles++] = get32(data + i);
		if (next[0] == 0)
			return true;
		memcpy(cont, next, static_cast<size_t>(next[0]) + 1);
	}
}

/*
 * One record's attribute list into l->buf. Returns 1, 0 when the record
 * is gone, or -1 when the records changed while it was read.
 */
static int
fetch_record(listing_p l, uint32_t handle)
{
	uint8_t cont[CONT_MAX + 1];

	cont[0] = 0;
	l->have = 0;
	for (;;) {
		const uint8_t *data, *next;

		send_request(l, PDU_ATTR_REQ, handle, cont);
		size_t count = receive(l, PDU_ATTR_REQ, cont, &data, &next);

		if (count == STALE)
			return -1;
		if (count == GONE)
			return 0;
		if ((count == 0 && next[0] != 0) ||
		    count > sizeof(l->buf) - l->have)
			errx(1, "malformed answer: %s", count == 0 ?
			    "empty with a continuation" :
			    "a record of more than 65535 bytes");
		memcpy(l->buf + l->have, data, count);
		l->have += count;
		if (next[0] == 0)
			break;
		memcpy(cont, next, static_cast<size_t>(next[0]) + 1);
	}

	de_t rec;

	if (de_read(l->buf, l->buf + l->have, &rec) < 0 ||
	    rec.next != l->buf + l->have)
		errx(1, "malformed answer: record 0x%08x is not one "
		    "sequence", handle);
	return 1;
}

/*
 * When the records change faster than a whole listing can be read: the
 * handles first, then each record on its own, so that only a record that
 * itself changes while it is read is asked for again. Every record shown
 * is one version of it; a record removed meanwhile is left out.
 */
static void
list_by_record(listing_p l, int mfd)
{
	int tries;

	restart(l, mfd, 1);
	for (tries = 1; !search_handles(l); tries++) {
		if (tries == MAX_TRIES)
			errx(1, "the records kept changing: no consistent "
			    "list of them in %d tries", MAX_TRIES);
		poll(nullptr, 0, 1);
	}
	for (size_t i = 0; i < l->nhandles; i++) {
		int r;

		for (tries = 1; (r = fetch_record(l, l->handles[i])) < 0;
		    tries++) {
			if (tries == MAX_TRIES)
				errx(1, "record 0x%08x kept changing: no "
				    "consistent listing of it in %d tries",
				    l->handles[i], MAX_TRIES);
			poll(nullptr, 0, 1);
		}
		if (r > 0)
			print_record(l, l->buf, l->buf + l->have);
		l->have = 0;
	}
}

/* The whole listing, from the memory file to standard output. */
static void
copy_out(int mfd)
{
	char chunk[8192];
	ssize_t n;

	if (fflush(out) != 0 || ferror(out) || lseek(mfd, 0, SEEK_SET) < 0)
		err(1, "memory file");
	while ((n = read(mfd, chunk, sizeof(chunk))) > 0)
		if (fwrite(chunk, 1, static_cast<size_t>(n), stdout) !=
		    static_cast<size_t>(n))
			break;
	if (n < 0)
		err(1, "memory file");
}

int
main(int argc, char **argv)
{
	const char *path = SDP_LOCAL_PATH;
	listing_p l = &listing;
	int c;

	static const struct option longopts[] = {
		{"help", no_argument, nullptr, 'h'},
		{"socket", required_argument, nullptr, 's'},
		{"hex", no_argument, nullptr, 'x'},
		{nullptr, 0, nullptr, 0},
	};

	while ((c = getopt_long(argc, argv, "hs:x", longopts, nullptr)) != -1) {
		switch (c) {
		case 'h':
			usage(0);
			break;
		case 's':
			path = optarg;
			break;
		case 'x':
			l->raw = 1;
			break;
		default:
			usage(1);
		}
	}
	for (int i = optind; i < argc; i++)
		if (add_uuid(l, argv[i]) < 0)
			errx(1, "%s: not a UUID", argv[i]);
	if (l->npattern == 0) {
		l->pattern[0] = DE_UUID << 3 | 1;
		put16(l->pattern + 1, UUID_PUBLIC_BROWSE);
		l->pattern_len = 3;
		l->npattern = 1;
	}

	connect_server(l, path);

	int mfd = memfd_create("sdp-records", MFD_CLOEXEC);

	if (mfd < 0 || (out = fdopen(mfd, "w+")) == nullptr)
		err(1, "memfd_create");

	if (!list_whole(l, mfd))
		list_by_record(l, mfd);
	if (l->records == 0)
		fprintf(stderr, "sdp-records: no records\n");
	close(l->fd);
	copy_out(mfd);
	if (fflush(stdout) != 0 || ferror(stdout))
		err(1, "standard output");
	return 0;
}
