// SPDX-License-Identifier: MIT
/*
 * Service records in SDP's data element encoding, and the answers to the
 * standard SDP requests about them. Pure functions over caller-owned
 * buffers: no heap, no state of their own, no I/O. Shared by the server,
 * its hand-off to the Bluetooth stack and the record listing command.
 */
#ifndef SDP_LOCAL_SERVER_RECORD_H
#define SDP_LOCAL_SERVER_RECORD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Data element types (the descriptor's upper five bits). */
#define DE_NIL		0
#define DE_UINT		1
#define DE_INT		2
#define DE_UUID		3
#define DE_TEXT		4
#define DE_BOOL		5
#define DE_SEQ		6
#define DE_ALT		7
#define DE_URL		8

/* Sequences and alternatives nest at most this deep in a record. */
#define DE_MAX_DEPTH	8

/* SDP error codes of ErrorResponse, also used on the local channel. */
#define SDP_ERR_INVALID_HANDLE		0x0002
#define SDP_ERR_INVALID_SYNTAX		0x0003
#define SDP_ERR_INVALID_PDU_SIZE	0x0004
#define SDP_ERR_INVALID_CONT		0x0005
#define SDP_ERR_NO_RESOURCES		0x0006

/*
 * Largest served record: the largest data a request can carry plus the
 * handle attribute, the two attributes the server may add, and a sequence
 * header of its own.
 */
#define RECORD_MAX	4160

/* Big-endian fields, as SDP lays out every number. */
static inline uint16_t
get16(const uint8_t *p)
{
	return (uint16_t)(p[0] << 8 | p[1]);
}

static inline uint32_t
get32(const uint8_t *p)
{
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 |
	    (uint32_t)p[2] << 8 | p[3];
}

static inline void
put16(uint8_t *p, uint16_t v)
{
	p[0] = (uint8_t)(v >> 8);
	p[1] = (uint8_t)v;
}

static inline void
put32(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)(v >> 24);
	p[1] = (uint8_t)(v >> 16);
	p[2] = (uint8_t)(v >> 8);
	p[3] = (uint8_t)v;
}

/* One data element as read from a buffer. */
struct de {
	uint8_t type;		/* DE_* */
	uint8_t size_index;	/* the descriptor's lower three bits */
	const uint8_t *val;	/* first byte of the value */
	size_t len;		/* bytes of the value */
	const uint8_t *next;	/* first byte after the element */
};
typedef struct de de_t;
typedef struct de *de_p;

/*
 * Reads the element that starts at p, which must end before `end`.
 * Returns 0, or -1 for an unknown type or size, a size a type does not
 * allow, or a length running past `end`. Does not look inside sequences.
 */
int de_read(const uint8_t *p, const uint8_t *end, de_p e);

/*
 * A UUID element (16, 32 or 128 bits) as its 128-bit form on the base
 * UUID, big-endian. Returns 0, or -1 when `e` is not a UUID.
 */
int de_uuid128(const de_t *e, uint8_t out[16]);

/*
 * Checks register or change `data` completely (one sequence of attribute
 * ID and value pairs, IDs unsigned 16-bit, strictly ascending, no 0x0000,
 * nesting at most DE_MAX_DEPTH, nothing after the sequence) and builds the
 * served record into `out` (at least RECORD_MAX bytes): 0x0000 holding
 * `handle`, then the given attributes, with ServiceClassIDList (0x0001)
 * holding `uuid` and BrowseGroupList (0x0005) holding PublicBrowseRoot
 * added where the data has none. Returns the record's length, or 0 when
 * the data is refused (nothing written that the caller may use).
 */
size_t record_build(uint32_t handle, uint16_t uuid, const uint8_t *data,
    size_t len, uint8_t *out);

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

#ifdef __cplusplus
}
#endif

#endif
