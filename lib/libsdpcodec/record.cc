// SPDX-License-Identifier: MIT
/*
 * Records: the check of a provider's data and the served record built from
 * it, in the one form that the local socket and remote devices both see.
 */
#include "codec-int.h"
#include "record.h"

#include <string.h>

/* Bytes of a default attribute: ID, then a sequence of one UUID16. */
constexpr int DEFAULT_ATTR_LEN = 8;
/* ID and uint32 value of ServiceRecordHandle. */
constexpr int HANDLE_ATTR_LEN = 8;

/*
 * Checks that [p, end) is a run of well-formed elements whose sequences and
 * alternatives nest at most `depth` more levels.
 */
static int
check_elements(const uint8_t *p, const uint8_t *end, int depth)
{
	de_t e;

	while (p < end) {
		if (de_read(p, end, &e) < 0)
			return -1;
		if (e.type == DE_URL && !record_url_ok(e.val, e.len))
			return -1;
		if (de_is_container(&e) && (depth <= 0 ||
		    check_elements(e.val, e.next, depth - 1) < 0))
			return -1;
		p = e.next;
	}
	return 0;
}

/*
 * The stack turns a record into XML and back: what comes back is what a
 * remote device reads. A 32-bit UUID that fits 16 bits comes back as a
 * 16-bit one, lengths in the headers de_header_len gives, any true boolean
 * as 1.
 */
static size_t
canon_uuid_len(const de_t *e)
{
	return e->len == 4 && e->val[0] == 0 && e->val[1] == 0 ? 2 : e->len;
}

static size_t
canon_element(const de_t *e, uint8_t *o)
{
	switch (e->type) {
	case DE_UUID: {
		size_t n = canon_uuid_len(e);

		if (o != nullptr) {
			o[0] = static_cast<uint8_t>(DE_UUID << 3 | (n == 2 ? 1 :
			    n == 4 ? 2 : 4));
			memcpy(o + 1, e->val + e->len - n, n);
		}
		return 1 + n;
	}
	case DE_BOOL:
		if (o != nullptr) {
			o[0] = DE_BOOL << 3;
			o[1] = e->val[0] != 0;
		}
		return 2;
	case DE_TEXT:
	case DE_URL: {
		size_t h = de_header_len(e->type, e->len);

		if (o != nullptr) {
			de_put_header(o, e->type, e->len);
			memcpy(o + h, e->val, e->len);
		}
		return h + e->len;
	}
	case DE_SEQ:
	case DE_ALT: {
		size_t content = record_canonical(e->val, e->next, nullptr);
		size_t h = de_header_len(e->type, content);

		if (o != nullptr) {
			de_put_header(o, e->type, content);
			record_canonical(e->val, e->next, o + h);
		}
		return h + content;
	}
	default:
		if (o != nullptr)
			memcpy(o, e->val - 1,
			    static_cast<size_t>(e->next - e->val) + 1);
		return static_cast<size_t>(e->next - e->val) + 1;
	}
}

size_t
record_canonical(const uint8_t *p, const uint8_t *end, uint8_t *out)
{
	size_t n = 0;
	de_t e;

	while (p < end && de_read(p, end, &e) == 0) {
		n += canon_element(&e, out == nullptr ? nullptr : out + n);
		p = e.next;
	}
	return n;
}

static uint8_t *
put_default(uint8_t *p, uint16_t id, uint16_t uuid)
{
	p[0] = DE_UINT << 3 | 1;
	put16(p + 1, id);
	p[3] = DE_SEQ << 3 | 5;
	p[4] = 3;
	p[5] = DE_UUID << 3 | 1;
	put16(p + 6, uuid);
	return p + DEFAULT_ATTR_LEN;
}

size_t
record_build(uint32_t handle, uint16_t uuid, const uint8_t *data,
    size_t len, uint8_t *out)
{
	de_t rec;

	if (data == nullptr || out == nullptr || len == 0)
		return 0;
	if (de_read(data, data + len, &rec) < 0 || rec.type != DE_SEQ ||
	    rec.next != data + len)
		return 0;

	/* Pairs of ID and value: IDs ascending, values well-formed. */
	int have_class = 0, have_browse = 0;
	long last = ATTR_HANDLE;
	const uint8_t *p = rec.val;
	size_t given = 0;	/* the pairs in their served form */

	while (p < rec.next) {
		uint16_t id;
		de_t val;

		if (de_read_attr_id(p, rec.next, &id, &p) < 0 || id <= last)
			return 0;
		if (de_read(p, rec.next, &val) < 0)
			return 0;
		if (de_is_container(&val) && check_elements(val.val, val.next,
		    DE_MAX_DEPTH - 2) < 0)
			return 0;
		if (val.type == DE_URL && !record_url_ok(val.val, val.len))
			return 0;
		last = id;
		have_class |= id == ATTR_CLASS_LIST;
		have_browse |= id == ATTR_BROWSE_LIST;
		given += 3 + canon_element(&val, nullptr);
		p = val.next;
	}

	size_t content = HANDLE_ATTR_LEN + given +
	    (have_class ? 0 : DEFAULT_ATTR_LEN) +
	    (have_browse ? 0 : DEFAULT_ATTR_LEN);

	if (de_header_len(DE_SEQ, content) + content > RECORD_MAX)
		return 0;

	uint8_t *o = out + de_put_header(out, DE_SEQ, content);

	o[0] = DE_UINT << 3 | 1;
	put16(o + 1, ATTR_HANDLE);
	o[3] = DE_UINT << 3 | 2;
	put32(o + 4, handle);
	o += HANDLE_ATTR_LEN;

	/* The given attributes, with the defaults slotted in by ID. */
	for (p = rec.val; p < rec.next;) {
		/* checked above: a three-byte ID, then the value */
		uint16_t id = get16(p + 1);
		de_t val;

		de_read(p + 3, rec.next, &val);
		if (!have_class && id > ATTR_CLASS_LIST) {
			o = put_default(o, ATTR_CLASS_LIST, uuid);
			have_class = 1;
		}
		if (!have_browse && id > ATTR_BROWSE_LIST) {
			o = put_default(o, ATTR_BROWSE_LIST,
			    UUID_PUBLIC_BROWSE);
			have_browse = 1;
		}
		memcpy(o, p, 3);
		o += 3;
		o += canon_element(&val, o);
		p = val.next;
	}
	if (!have_class)
		o = put_default(o, ATTR_CLASS_LIST, uuid);
	if (!have_browse)
		o = put_default(o, ATTR_BROWSE_LIST, UUID_PUBLIC_BROWSE);
	return static_cast<size_t>(o - out);
}
