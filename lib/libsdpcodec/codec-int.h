// SPDX-License-Identifier: MIT
/*
 * What the codec's own files share and its users never call: element
 * headers in the stack's form, attribute IDs, the form in which the
 * stack gives elements back, and the one rule for URLs. Not for use
 * outside lib/libsdpcodec.
 */
#ifndef SDPCODEC_CODEC_INT_H
#define SDPCODEC_CODEC_INT_H

#include <stddef.h>
#include <stdint.h>

#include "element.h"

/*
 * Header bytes of a text, URL, sequence or alternative (`type`) of `len`
 * bytes, in the form the Bluetooth stack writes: a text or URL gets the
 * shortest length field that holds `len`; a sequence or alternative the
 * shortest that holds the whole element, header included, so an 8-bit
 * length only up to 253 bytes of content.
 */
size_t de_header_len(uint8_t type, size_t len);

/* Writes that header at p; returns its length. */
size_t de_put_header(uint8_t *p, uint8_t type, size_t len);

/*
 * An attribute ID element (unsigned, 16 bits) at p: the ID in *id and the
 * byte after it in *next. Returns 0, or -1 for anything else.
 */
int de_read_attr_id(const uint8_t *p, const uint8_t *end, uint16_t *id,
    const uint8_t **next);

static inline bool
de_is_container(const de_t *e)
{
	return e->type == DE_SEQ || e->type == DE_ALT;
}

/*
 * Writes the well-formed elements of [p, end) to `out` in the form the
 * stack gives them back: texts, URLs, sequences and alternatives with the
 * length headers de_header_len gives, 32-bit UUIDs on the base UUID that
 * fit 16 bits as 16-bit ones, booleans as 0 or 1.
 * `out` (not overlapping the run) may be nullptr to only count. Returns
 * the bytes of the form; 0 for an empty run.
 */
size_t record_canonical(const uint8_t *p, const uint8_t *end, uint8_t *out);

/*
 * Whether `len` bytes can be a URL's value. The stack's XML has no other
 * form for a URL than its characters, and the XML travels as a D-Bus
 * string: a URL is UTF-8 without control characters (U+0000 to U+001F,
 * U+007F to U+009F) and without noncharacters. record_build refuses a
 * record holding any other URL, and record_xml writes none.
 */
bool record_url_ok(const uint8_t *p, size_t len);

#endif
