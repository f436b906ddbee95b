// SPDX-License-Identifier: MIT
/*
 * Service records in SDP's data element encoding: building and checking
 * them, the answers to the standard SDP requests about them, and their XML
 * form for the host's Bluetooth stack. Pure functions over caller-owned
 * buffers: no heap, no state of their own, no I/O. Shared by the server,
 * its hand-off to the Bluetooth stack, the record listing command, the
 * library, the tests and the fuzzers.
 */
#ifndef SDPCODEC_RECORD_H
#define SDPCODEC_RECORD_H

#include <stddef.h>
#include <stdint.h>

#include "element.h"
#include "wire.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Attributes the server fills in itself. */
#define ATTR_HANDLE		0x0000
#define ATTR_CLASS_LIST		0x0001
#define ATTR_BROWSE_LIST	0x0005
#define UUID_PUBLIC_BROWSE	0x1002

/*
 * Largest served record: the largest data a request can carry plus the
 * handle attribute, the two attributes the server may add, and a sequence
 * header of its own.
 */
#define RECORD_MAX	4160

/*
 * Checks register or change `data` completely (one sequence of attribute
 * ID and value pairs, IDs unsigned 16-bit, strictly ascending, no 0x0000,
 * nesting at most DE_MAX_DEPTH, nothing after the sequence, URLs as
 * record_url_ok takes them) and builds the
 * served record into `out` (at least RECORD_MAX bytes): 0x0000 holding
 * `handle`, then the given attributes, with ServiceClassIDList (0x0001)
 * holding `uuid` and BrowseGroupList (0x0005) holding PublicBrowseRoot
 * added where the data has none. The values are written in the form the
 * Bluetooth stack serves them after its XML round trip (see
 * record_canonical), so that the local and the remote view agree. Returns
 * the record's length, or 0 when the data is refused (nothing written
 * that the caller may use).
 */
size_t record_build(uint32_t handle, uint16_t uuid, const uint8_t *data,
    size_t len, uint8_t *out);

/*
 * Writes the well-formed elements of [p, end) to `out` in the form the
 * stack gives them back: texts, URLs, sequences and alternatives with their
 * shortest length headers, 32-bit UUIDs on the base UUID that fit 16 bits
 * as 16-bit ones, booleans as 0 or 1: never longer than the run.
 * `out` (not overlapping the run) may be NULL to only count. Returns the
 * bytes of the form; 0 for an empty run.
 */
size_t record_canonical(const uint8_t *p, const uint8_t *end, uint8_t *out);

/*
 * Whether `len` bytes can be a URL's value: UTF-8 without control
 * characters and without the characters a D-Bus string may not hold. The
 * stack's XML has no other form for a URL, so record_build refuses the
 * rest.
 */
int record_url_ok(const uint8_t *p, size_t len);

/* A served record, as the query functions see it. */
struct record_ref {
	uint32_t handle;
	const uint8_t *rec;	/* as record_build made it */
	size_t len;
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
 * `generation` changes whenever a record is added, changed or removed; a
 * continuation state from another generation is refused with
 * SDP_ERR_INVALID_CONT. Returns the response's length.
 */
size_t query_answer(const uint8_t *req, size_t reqlen,
    const record_ref_t *recs, size_t n, uint32_t generation,
    uint8_t *rsp, size_t rspcap);

/*
 * The record as the ServiceRecord XML the stack reads (attribute 0x0000
 * left out: the stack numbers its records itself), NUL-terminated in `out`.
 * The XML is valid UTF-8 without characters a D-Bus string may not hold:
 * text that could not go as it is goes as hex. Returns its length, or 0
 * when the record is malformed, holds a URL that has no XML form, or the
 * XML does not fit in `cap` bytes; BLUEZ_XML_MAX holds any record of
 * RECORD_MAX.
 */
#define BLUEZ_XML_MAX	65536
size_t bluez_record_xml(const uint8_t *rec, size_t len, char *out,
    size_t cap);

#ifdef __cplusplus
}
#endif

#endif
