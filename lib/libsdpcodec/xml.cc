// SPDX-License-Identifier: MIT
/*
 * Records as the ServiceRecord XML that the host's Bluetooth stack reads.
 * The XML travels as a D-Bus string, so it must be UTF-8 without the
 * characters a D-Bus string may not hold (NUL, noncharacters, surrogates):
 * text that is not printable ASCII goes in the stack's hex form.
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "codec-int.h"
#include "xml.h"

struct xml {
	char *buf;
	size_t cap;
	size_t len;
	int full;
};
typedef struct xml xml_t;
typedef struct xml *xml_p;

static void xml_put(xml_p x, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

static void
xml_put(xml_p x, const char *fmt, ...)
{
	va_list ap;
	int n;

	if (x->full)
		return;
	va_start(ap, fmt);
	n = vsnprintf(x->buf + x->len, x->cap - x->len, fmt, ap);
	va_end(ap);
	if (n < 0 || static_cast<size_t>(n) >= x->cap - x->len)
		x->full = 1;
	else
		x->len += static_cast<size_t>(n);
}

static void
xml_hex(xml_p x, const uint8_t *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		xml_put(x, "%02x", p[i]);
}

/* Bytes the stack takes as they are in an attribute value. */
static int
plain_ascii(const de_t *e)
{
	for (size_t i = 0; i < e->len; i++)
		if (e->val[i] < 0x20 || e->val[i] > 0x7e)
			return 0;
	return 1;
}

/*
 * A character of the UTF-8 at p (n bytes left) that a D-Bus string may
 * hold: its length, with the character in *ch, or 0 for anything else (a
 * bad or overlong form, a surrogate, a character past U+10FFFF, a
 * noncharacter: U+FDD0 to U+FDEF and the last two of every plane).
 */
static size_t
utf8_char(const uint8_t *p, size_t n, uint32_t *ch)
{
	uint8_t c = p[0];
	size_t len = c < 0x80 ? 1 : c >= 0xc2 && c <= 0xdf ? 2 :
	    c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;

	if (len == 0 || len > n)
		return 0;

	uint32_t v = len == 1 ? c : c & (0x7fu >> len);

	for (size_t k = 1; k < len; k++) {
		if ((p[k] & 0xc0) != 0x80)
			return 0;
		v = v << 6 | (p[k] & 0x3fu);
	}
	if ((len == 3 && v < 0x800) || (len == 4 && v < 0x10000) ||
	    v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff) ||
	    (v >= 0xfdd0 && v <= 0xfdef) || (v & 0xfffe) == 0xfffe)
		return 0;
	*ch = v;
	return len;
}

/*
 * Control characters (C0, DEL and C1) are refused as well: an XML parser
 * turns some into spaces and refuses others, no URL holds them, and
 * U+009B starts an escape sequence on the terminal that shows it.
 */
bool
record_url_ok(const uint8_t *p, size_t len)
{
	for (size_t i = 0; i < len;) {
		uint32_t ch;
		size_t n = utf8_char(p + i, len - i, &ch);

		if (n == 0 || ch < 0x20 || (ch >= 0x7f && ch <= 0x9f))
			return false;
		i += n;
	}
	return true;
}

/*
 * Text goes as it is when it is printable ASCII, else as hex. A URL has no
 * hex form: it goes as it is when record_url_ok takes it, and cannot be
 * handed over otherwise.
 */
static int
xml_text(xml_p x, const char *tag, const de_t *e)
{
	int url = strcmp(tag, "url") == 0;

	if (url ? !record_url_ok(e->val, e->len) : !plain_ascii(e)) {
		if (url)
			return -1;
		xml_put(x, "<%s encoding=\"hex\" value=\"", tag);
		xml_hex(x, e->val, e->len);
		xml_put(x, "\" />");
		return 0;
	}
	xml_put(x, "<%s value=\"", tag);
	for (size_t i = 0; i < e->len; i++) {
		switch (e->val[i]) {
		case '&': xml_put(x, "&amp;"); break;
		case '<': xml_put(x, "&lt;"); break;
		case '>': xml_put(x, "&gt;"); break;
		case '"': xml_put(x, "&quot;"); break;
		case '\'': xml_put(x, "&apos;"); break;
		default: xml_put(x, "%c", e->val[i]); break;
		}
	}
	xml_put(x, "\" />");
	return 0;
}

static int
xml_number(xml_p x, const char *kind, const de_t *e)
{
	if (e->len != 1 && e->len != 2 && e->len != 4 && e->len != 8 &&
	    e->len != 16)
		return -1;
	xml_put(x, "<%s%zu value=\"", kind, e->len * 8);
	if (e->len == 16) {
		/* The stack reads 128-bit numbers as 32 hex digits, least
		 * significant byte first. */
		for (size_t i = 16; i-- > 0;)
			xml_put(x, "%02x", e->val[i]);
	} else {
		xml_put(x, "0x");
		xml_hex(x, e->val, e->len);
	}
	xml_put(x, "\" />");
	return 0;
}

static int
xml_uuid(xml_p x, const de_t *e)
{
	if (e->len == 2 || e->len == 4) {
		xml_put(x, "<uuid value=\"0x");
		xml_hex(x, e->val, e->len);
		xml_put(x, "\" />");
		return 0;
	}
	if (e->len != 16)
		return -1;
	xml_put(x, "<uuid value=\"");
	xml_hex(x, e->val, 4);
	xml_put(x, "-");
	xml_hex(x, e->val + 4, 2);
	xml_put(x, "-");
	xml_hex(x, e->val + 6, 2);
	xml_put(x, "-");
	xml_hex(x, e->val + 8, 2);
	xml_put(x, "-");
	xml_hex(x, e->val + 10, 6);
	xml_put(x, "\" />");
	return 0;
}

static int
xml_element(xml_p x, const uint8_t *p, const uint8_t *end,
    const uint8_t **next, int depth)
{
	de_t e;

	if (de_read(p, end, &e) < 0)
		return -1;
	*next = e.next;
	switch (e.type) {
	case DE_NIL:
		xml_put(x, "<nil />");
		return 0;
	case DE_UINT:
		return xml_number(x, "uint", &e);
	case DE_INT:
		return xml_number(x, "int", &e);
	case DE_UUID:
		return xml_uuid(x, &e);
	case DE_TEXT:
		return xml_text(x, "text", &e);
	case DE_URL:
		return xml_text(x, "url", &e);
	case DE_BOOL:
		if (e.len != 1)
			return -1;
		xml_put(x, "<boolean value=\"%s\" />",
		    e.val[0] ? "true" : "false");
		return 0;
	case DE_SEQ:
	case DE_ALT: {
		const char *tag = e.type == DE_SEQ ? "sequence" : "alternate";
		const uint8_t *q = e.val, *qend = e.val + e.len;

		if (depth >= DE_MAX_DEPTH)
			return -1;
		xml_put(x, "<%s>", tag);
		while (q < qend)
			if (xml_element(x, q, qend, &q, depth + 1) < 0)
				return -1;
		xml_put(x, "</%s>", tag);
		return 0;
	}
	default:
		return -1;
	}
}

size_t
record_xml(const uint8_t *rec, size_t len, char *out, size_t cap)
{
	xml_t x = { out, cap, 0, 0 };
	const uint8_t *end = rec + len;
	de_t seq, id;

	if (cap == 0 || de_read(rec, end, &seq) < 0 || seq.type != DE_SEQ ||
	    seq.next != end)
		return 0;
	xml_put(&x, "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><record>");
	for (const uint8_t *p = seq.val, *pend = seq.val + seq.len; p < pend;) {
		if (de_read(p, pend, &id) < 0 || id.type != DE_UINT ||
		    id.len != 2 || id.next >= pend)
			return 0;
		unsigned attr = get16(id.val);
		/* The stack hands out handles of its own. */
		if (attr == 0x0000) {
			de_t skip;

			if (de_read(id.next, pend, &skip) < 0)
				return 0;
			p = skip.next;
			continue;
		}
		xml_put(&x, "<attribute id=\"0x%04x\">", attr);
		if (xml_element(&x, id.next, pend, &p, 1) < 0)
			return 0;
		xml_put(&x, "</attribute>");
	}
	xml_put(&x, "</record>");
	return x.full ? 0 : x.len;
}

