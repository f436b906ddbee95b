// SPDX-License-Identifier: MIT
/* SDP data elements: reading, headers and UUID forms. */
#include "codec-int.h"

#include <string.h>

/* The base UUID, on which the 16- and 32-bit UUIDs stand. */
static const uint8_t de_base_uuid[16] = {
	0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
	0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb,
};

static int
has_length_field(uint8_t type)
{
	return type == DE_TEXT || type == DE_SEQ || type == DE_ALT ||
	    type == DE_URL;
}

int
de_read_header(const uint8_t *p, const uint8_t *end, uint8_t *type,
    size_t *hlen, size_t *len)
{
	if (p == nullptr || end == nullptr || p >= end)
		return -1;

	// Upper five bits are the type and lower three the size index; for example 0x35 is type 6
	// (sequence) with index 5, a one-byte length field.
	uint8_t t = p[0] >> 3, idx = p[0] & 7;

	if (!has_length_field(t) || idx < 5)
		return -1;

	// Indexes 5, 6 and 7 give fields of 1, 2 and 4 bytes.
	size_t field = static_cast<size_t>(1) << (idx - 5);

	// p < end holds, so end - p is at least 1 and the subtraction cannot wrap.
	if (static_cast<size_t>(end - p) - 1 < field)
		return -1;
	*type = t;
	*hlen = 1 + field;
	*len = field == 1 ? p[1] : field == 2 ? get16(p + 1) : get32(p + 1);
	return 0;
}

int
de_read(const uint8_t *p, const uint8_t *end, de_p e)
{
	// Value bytes for size indexes 0 to 4.
	static const uint8_t fixed[5] = {1, 2, 4, 8, 16};

	if (p == nullptr || end == nullptr || p >= end)
		return -1;

	size_t avail = static_cast<size_t>(end - p) - 1;
	uint8_t type = p[0] >> 3;
	uint8_t idx = p[0] & 7;
	size_t hdr = 0;		/* length field after the descriptor */
	size_t len;

	switch (type) {
	case DE_NIL:
		if (idx != 0)
			return -1;
		len = 0;
		break;
	case DE_UINT:
	case DE_INT:
		if (idx > 4)
			return -1;
		len = fixed[idx];
		break;
	case DE_UUID:
		// Only 16-, 32- and 128-bit UUIDs are allowed.
		if (idx != 1 && idx != 2 && idx != 4)
			return -1;
		len = fixed[idx];
		break;
	case DE_BOOL:
		if (idx != 0)
			return -1;
		len = 1;
		break;
	case DE_TEXT:
	case DE_SEQ:
	case DE_ALT:
	case DE_URL: {
		uint8_t t;
		size_t h;

		if (de_read_header(p, end, &t, &h, &len) < 0)
			return -1;
		// hdr counts only the length field, because avail has already left out the descriptor
		// byte.
		hdr = h - 1;
		break;
	}
	default:
		return -1;
	}
	// de_read_header made sure that avail ≥ hdr, so this cannot wrap.
	if (avail - hdr < len)
		return -1;
	e->type = type;
	e->size_index = idx;
	e->val = p + 1 + hdr;
	e->len = len;
	e->next = e->val + len;
	return 0;
}

size_t
de_header_len(uint8_t type, size_t len)
{
	if (type == DE_SEQ || type == DE_ALT)
		return len + 2 <= 0xff ? 2 : len + 3 <= 0xffff ? 3 : 5;
	return len <= 0xff ? 2 : len <= 0xffff ? 3 : 5;
}

size_t
de_put_header(uint8_t *p, uint8_t type, size_t len)
{
	size_t h = de_header_len(type, len);

	if (h == 2) {
		p[0] = static_cast<uint8_t>(type << 3 | 5);
		p[1] = static_cast<uint8_t>(len);
		return 2;
	}
	if (h == 3) {
		p[0] = static_cast<uint8_t>(type << 3 | 6);
		put16(p + 1, static_cast<uint16_t>(len));
		return 3;
	}
	p[0] = static_cast<uint8_t>(type << 3 | 7);
	put32(p + 1, static_cast<uint32_t>(len));
	return 5;
}

int
de_uuid128(const de_t *e, uint8_t out[16])
{
	if (e == nullptr || e->type != DE_UUID)
		return -1;
	if (e->len == 16) {
		memcpy(out, e->val, 16);
		return 0;
	}
	if (e->len != 2 && e->len != 4)
		return -1;
	memcpy(out, de_base_uuid, 16);
	// A 2-byte value lands at offset 2 and a 4-byte value at offset 0, over the base UUID's
	// leading zeros.
	memcpy(out + 4 - e->len, e->val, e->len);
	return 0;
}

size_t
de_uuid_short(const uint8_t u[16])
{
	if (memcmp(u + 4, de_base_uuid + 4, 12) != 0)
		return 16;
	// Two leading zero bytes mean the value fits in 16 bits.
	return u[0] == 0 && u[1] == 0 ? 2 : 4;
}

int
de_read_attr_id(const uint8_t *p, const uint8_t *end, uint16_t *id,
    const uint8_t **next)
{
	de_t e;

	if (de_read(p, end, &e) < 0 || e.type != DE_UINT || e.len != 2)
		return -1;
	*id = get16(e.val);
	*next = e.next;
	return 0;
}
