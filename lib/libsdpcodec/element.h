// SPDX-License-Identifier: MIT
/*
 * SDP data elements: reading one from a buffer, and the forms of a UUID.
 * Pure functions over caller-owned buffers.
 */
#ifndef SDPCODEC_ELEMENT_H
#define SDPCODEC_ELEMENT_H

#include <stddef.h>
#include <stdint.h>

#include "wire.h"

extern "C" {

/* Data element types (the descriptor's upper five bits). */
constexpr uint8_t DE_NIL = 0;
constexpr uint8_t DE_UINT = 1;
constexpr uint8_t DE_INT = 2;
constexpr uint8_t DE_UUID = 3;
constexpr uint8_t DE_TEXT = 4;
constexpr uint8_t DE_BOOL = 5;
constexpr uint8_t DE_SEQ = 6;
constexpr uint8_t DE_ALT = 7;
constexpr uint8_t DE_URL = 8;

/* Sequences and alternatives nest at most this deep in a record. */
constexpr int DE_MAX_DEPTH = 8;

/* Longest header of an element: descriptor and a 32-bit length. */
constexpr int DE_HEADER_MAX = 5;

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
 * Reads only the header of a text, URL, sequence or alternative at p:
 * the element's type, its header length in *hlen and its value length in
 * *len, even when the value runs past `end`. Returns 0, or -1 when p holds
 * no such header whole.
 */
int de_read_header(const uint8_t *p, const uint8_t *end, uint8_t *type,
    size_t *hlen, size_t *len);

/*
 * A UUID element (16, 32 or 128 bits) as its 128-bit form on the base
 * UUID, big-endian. Returns 0, or -1 when `e` is not a UUID.
 */
int de_uuid128(const de_t *e, uint8_t out[16]);

/*
 * The shortest value bytes of the UUID `u` (128 bits): 2 when it is a
 * 16-bit UUID on the base UUID, 4 for a 32-bit one, else 16.
 */
size_t de_uuid_short(const uint8_t u[16]);

}

#endif
