// SPDX-License-Identifier: MIT
/*
 * Service records in SDP's data element encoding: building and checking
 * them, and the answers to the standard SDP requests about them. Pure
 * functions over caller-owned buffers: no heap, no state of their own, no
 * I/O. Shared by the server, the record listing command, the tests and the
 * fuzzers; the stack's XML form of a record is in xml.h.
 */
#ifndef SDPCODEC_RECORD_H
#define SDPCODEC_RECORD_H

#include <stddef.h>
#include <stdint.h>

#include "element.h"
#include "wire.h"

extern "C" {

/* Attributes the server fills in itself. */
constexpr uint16_t ATTR_HANDLE = 0x0000;
constexpr uint16_t ATTR_CLASS_LIST = 0x0001;
constexpr uint16_t ATTR_BROWSE_LIST = 0x0005;
constexpr uint16_t UUID_PUBLIC_BROWSE = 0x1002;

/*
 * Largest served record: the largest data a request can carry plus the
 * handle attribute, the two attributes the server may add, a sequence
 * header of its own, and the byte each sequence or alternative of 254 or
 * 255 bytes given with an 8-bit length gains (at most 15 fit).
 */
constexpr int RECORD_MAX = 4160;

/*
 * Checks register or change `data` completely (one sequence of attribute
 * ID and value pairs, IDs unsigned 16-bit, strictly ascending, no 0x0000,
 * nesting at most DE_MAX_DEPTH, nothing after the sequence, every URL
 * UTF-8 without control characters or noncharacters, the only URLs the
 * stack's XML carries) and builds the served record into `out` (at least
 * RECORD_MAX bytes): 0x0000 holding `handle`, then the given attributes,
 * with ServiceClassIDList (0x0001) holding `uuid` and BrowseGroupList
 * (0x0005) holding PublicBrowseRoot added where the data has none. The
 * values are written in the form the Bluetooth stack serves them after
 * its XML round trip, so that the local and the remote view agree: two
 * data that differ only in encoding give the same record. Returns the
 * record's length, or 0 when the data is refused (nothing written that
 * the caller may use).
 */
size_t record_build(uint32_t handle, uint16_t uuid, const uint8_t *data,
    size_t len, uint8_t *out);

/*
 * A served record, as the query functions see it. Its version is the
 * value of the caller's version counter when the record was registered or
 * last changed: a counter that only grows, so that a record that changes
 * gets a version it never had.
 */
struct record_ref {
	uint32_t handle;
	const uint8_t *rec;	/* as record_build made it */
	size_t len;
	uint64_t version;
};
typedef struct record_ref record_ref_t;
typedef struct record_ref *record_ref_p;

/*
 * Answers one standard SDP request PDU (ServiceSearch 0x02,
 * ServiceAttribute 0x04, ServiceSearchAttribute 0x06; header included,
 * `reqlen` bytes) from the `n` records, writing the whole response PDU
 * (0x03, 0x05, 0x07, or an ErrorResponse 0x01 with a standard code) into
 * `rsp`, which holds `rspcap` bytes (at least 64): answers longer than
 * that, or than the request allows, are cut with a continuation state.
 * `now` is the version counter's value (no record's version is above it).
 * An answer is the records as they were when its first part was made;
 * its continuation state is refused with SDP_ERR_INVALID_CONT once a
 * record that the rest of the answer covers has changed or gone (a
 * ServiceAttribute request for a record that is gone gets
 * SDP_ERR_INVALID_HANDLE, continued or not). Records that stay keep their
 * order among each other. Returns the response's length.
 */
size_t query_answer(const uint8_t *req, size_t reqlen,
    const record_ref_t *recs, size_t n, uint64_t now, uint8_t *rsp,
    size_t rspcap);

}

#endif
