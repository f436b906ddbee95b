// SPDX-License-Identifier: MIT
// Records as the stack's XML: text a D-Bus string cannot hold goes as hex,
// so that every record the checker takes reaches the stack with its bytes.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "bus_string.h"
#include "record.h"
#include "serial_port.h"
#include "xml.h"

namespace {

using namespace serial_port_fixture;

// The served record of data holding one attribute 0x0200 of `value`.
bytes served(const bytes &value)
{
	// The data is one sequence holding the 16-bit id 0x0200 and `value`, and its one-byte length
	// counts the three id bytes too: text "ab" (0x25 0x02 'a' 'b') gives 4 + 3 = 7.
	bytes data = {0x35, static_cast<uint8_t>(3 + value.size()),
	    0x09, 0x02, 0x00};
	data.insert(data.end(), value.begin(), value.end());
	bytes rec(RECORD_MAX);
	size_t n = record_build(0x10000, 0x1101, data.data(), data.size(),
	    rec.data());
	// A record that record_build refuses gives n 0 and so an empty vector, which
	// UrlGoesAsItIsOrTheRecordIsRefused reads as the refusal.
	rec.resize(n);
	return rec;
}

std::string xml_of(const bytes &rec)
{
	// Every call shares this buffer; the returned string copies its n bytes, so a later call
	// leaves an earlier result as it was.
	static char out[RECORD_XML_MAX];
	size_t n = record_xml(rec.data(), rec.size(), out, sizeof(out));
	// A refusal becomes a marker that matches no expected XML, so a failing expectation prints it,
	// and LargestRecordOfTheLongestElementsFits tests for it directly.
	return n == 0 ? std::string("(refused)") : std::string(out, n);
}

// What attribute 0x0200 of the served record becomes.
std::string attr_xml(const bytes &value)
{
	std::string x = xml_of(served(value));
	// When the attribute is missing, the whole XML is returned, so the failure message shows what
	// came out instead.
	size_t at = x.find("<attribute id=\"0x0200\">");
	if (at == std::string::npos)
		return x;
	// 23 is the length of the opening tag searched for, so the substring starts at the element
	// inside it and ends before its closing tag.
	at += 23;
	return x.substr(at, x.find("</attribute>", at) - at);
}

// The one-byte length holds only strings under 256 bytes; the tests pass 0x45 to build a URL
// element with the same layout.
bytes text(const bytes &s, uint8_t type = 0x25)
{
	bytes out = {type, static_cast<uint8_t>(s.size())};
	out.insert(out.end(), s.begin(), s.end());
	return out;
}

struct text_case {
	const char *what;
	bytes text;
	// Each byte as two lowercase hex digits, e.g. 'a' 0xe9 is "61e9".
	const char *hex;	/* of the hex form */
};

TEST(RecordXml, TextABusStringCannotHoldGoesAsHex)
{
	const text_case cases[] = {
		{"U+FFFE", {'a', 0xef, 0xbf, 0xbe}, "61efbfbe"},
		{"U+FFFF", {0xef, 0xbf, 0xbf}, "efbfbf"},
		{"U+FDD0", {0xef, 0xb7, 0x90}, "efb790"},
		{"U+FDEF", {0xef, 0xb7, 0xaf}, "efb7af"},
		{"U+1FFFE", {0xf0, 0x9f, 0xbf, 0xbe}, "f09fbfbe"},
		{"U+10FFFF", {0xf4, 0x8f, 0xbf, 0xbf}, "f48fbfbf"},
		{"a surrogate", {0xed, 0xa0, 0x80}, "eda080"},
		{"overlong", {0xc0, 0xaf}, "c0af"},
		{"Latin-1", {'a', 0xe9}, "61e9"},
		{"cut UTF-8", {'a', 0xc3}, "61c3"},
		{"NUL", {'a', 0x00, 'b'}, "610062"},
		{"control characters", {0x01, 0x1b, 0x7f}, "011b7f"},
		{"good UTF-8", {'C', 0xc3, 0xa9}, "43c3a9"},
	};
	for (const text_case &c : cases) {
		std::string want = std::string("<text encoding=\"hex\" value=\"") +
		    c.hex + "\" />";
		// Every case, good UTF-8 included, must come out as hex.
		EXPECT_EQ(attr_xml(text(c.text)), want) << c.what;
		// Beyond the exact form, the whole document must be a string sd-bus accepts.
		EXPECT_EQ(bus_takes_string(xml_of(served(text(c.text))).c_str()),
		    0) << c.what;
	}
}

// The stack's XML has no other form for a URL than its characters: a URL
// that a D-Bus string cannot hold, or that holds a control character (C0,
// DEL, C1), is refused when the record is built, since it would not reach
// a remote device as it is.
TEST(RecordXml, UrlGoesAsItIsOrTheRecordIsRefused)
{
	const struct {
		const char *what;
		bytes url;
		bool taken;
	} cases[] = {
		{"ASCII", {'h', 't', 't', 'p', ':'}, true},
		{"UTF-8", {'h', 0xc3, 0xa9}, true},
		{"U+10FFFD", {'h', 0xf4, 0x8f, 0xbf, 0xbd}, true},
		{"U+FFFE", {'h', 0xef, 0xbf, 0xbe}, false},
		{"U+FFFF", {'h', 0xef, 0xbf, 0xbf}, false},
		{"U+FDD0", {'h', 0xef, 0xb7, 0x90}, false},
		{"U+1FFFF", {'h', 0xf0, 0x9f, 0xbf, 0xbf}, false},
		{"a surrogate", {'h', 0xed, 0xbf, 0xbf}, false},
		{"past U+10FFFF", {'h', 0xf4, 0x90, 0x80, 0x80}, false},
		{"NUL", {'h', 0x00}, false},
		{"U+001F", {'h', 0x1f}, false},
		{"DEL", {'h', 0x7f}, false},
		{"U+0080, C1's first", {'h', 0xc2, 0x80}, false},
		{"U+009B, a terminal's CSI", {'h', 0xc2, 0x9b}, false},
		{"U+009F, C1's last", {'h', 0xc2, 0x9f}, false},
		{"U+00A0, after C1", {'h', 0xc2, 0xa0}, true},
	};
	for (const auto &c : cases) {
		// The URL sits directly in the attribute; the cases marked false must make record_build
		// refuse the whole record.
		bytes rec = served(text(c.url, 0x45));
		EXPECT_EQ(!rec.empty(), c.taken) << c.what;
		// nested as deep as a value may be, too
		bytes nested = text(c.url, 0x45);
		// Each wrap prepends 0x35 and the size so far: the 5-byte URL 'h' 0xc3 0xa9 becomes 0x35
		// 0x05 ..., then 0x35 0x07 ..., so the check also holds at the deepest nesting.
		for (int i = 0; i < DE_MAX_DEPTH - 2; i++)
			nested.insert(nested.begin(), {0x35,
			    static_cast<uint8_t>(nested.size())});
		EXPECT_EQ(!served(nested).empty(), c.taken) << c.what;
		// Only a built record has XML to check; a refused one is empty.
		if (c.taken) {
			std::string x = xml_of(rec);
			EXPECT_EQ(bus_takes_string(x.c_str()), 0) << c.what;
		}
	}
}

TEST(RecordXml, BusCheckRefusesWhatTheStackWouldNotGet)
{
	// the check itself: sd-bus refuses these strings
	EXPECT_EQ(bus_takes_string("a\xef\xbf\xbe"), -EINVAL);
	// A lone lead byte with nothing after it.
	EXPECT_EQ(bus_takes_string("\xc3"), -EINVAL);
	EXPECT_EQ(bus_takes_string("plain"), 0);
}

struct xml_case {
	const char *what;
	bytes value;		/* the value of attribute 0x0200 */
	const char *xml;	/* what it becomes */
};

TEST(RecordXml, EveryKindOfElement)
{
	const xml_case cases[] = {
		{ "nil", { 0x00 }, "<nil />" },
		{ "uint8", { 0x08, 0xfe }, "<uint8 value=\"0xfe\" />" },
		{ "uint16", { 0x09, 0x12, 0x34 }, "<uint16 value=\"0x1234\" />" },
		{ "uint32", { 0x0a, 0x12, 0x34, 0x56, 0x78 },
		    "<uint32 value=\"0x12345678\" />" },
		{ "uint64", { 0x0b, 1, 2, 3, 4, 5, 6, 7, 8 },
		    "<uint64 value=\"0x0102030405060708\" />" },
		{ "uint128", { 0x0c, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
		    13, 14, 15 },
		    "<uint128 value=\"0f0e0d0c0b0a09080706050403020100\" />" },
		{ "int128", { 0x14, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
		    0, 1 },
		    "<int128 value=\"01000000000000000000000000000080\" />" },
		{ "int8", { 0x10, 0xff }, "<int8 value=\"0xff\" />" },
		{ "int16", { 0x11, 0x80, 0x00 }, "<int16 value=\"0x8000\" />" },
		{ "int32", { 0x12, 0xff, 0xff, 0xff, 0xfe },
		    "<int32 value=\"0xfffffffe\" />" },
		{ "int64", { 0x13, 0x80, 0, 0, 0, 0, 0, 0, 1 },
		    "<int64 value=\"0x8000000000000001\" />" },
		{ "uuid16", { 0x19, 0x11, 0x01 }, "<uuid value=\"0x1101\" />" },
		{ "uuid32", { 0x1a, 0x00, 0x01, 0x11, 0x01 },
		    "<uuid value=\"0x00011101\" />" },
		{ "uuid128", { 0x1c, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde,
		    0xf0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef },
		    "<uuid value=\"12345678-9abc-def0-0123-456789abcdef\" />" },
		{ "text", { 0x25, 0x03, 'S', 'P', '1' },
		    "<text value=\"SP1\" />" },
		{ "empty text", { 0x25, 0x00 }, "<text value=\"\" />" },
		{ "markup in text", { 0x25, 0x07, '<', 'a', '&', 'b', '>', '"',
		    '\'' }, "<text value=\"&lt;a&amp;b&gt;&quot;&apos;\" />" },
		{ "text with a NUL", { 0x25, 0x03, 'a', 'b', 0x00 },
		    "<text encoding=\"hex\" value=\"616200\" />" },
		{ "UTF-8 text", { 0x25, 0x03, 'C', 0xc3, 0xa9 },
		    "<text encoding=\"hex\" value=\"43c3a9\" />" },
		{ "text with a newline", { 0x25, 0x02, 'a', '\n' },
		    "<text encoding=\"hex\" value=\"610a\" />" },
		{ "text, 16-bit length", { 0x26, 0x00, 0x02, 'h', 'i' },
		    "<text value=\"hi\" />" },
		{ "url", { 0x45, 0x05, 'h', 't', 't', 'p', ':' },
		    "<url value=\"http:\" />" },
		{ "UTF-8 url", { 0x45, 0x05, 'h', 0xc3, 0xa9, '&', 'x' },
		    "<url value=\"h\xc3\xa9&amp;x\" />" },
		{ "true", { 0x28, 0x01 }, "<boolean value=\"true\" />" },
		{ "false", { 0x28, 0x00 }, "<boolean value=\"false\" />" },
		{ "empty sequence", { 0x35, 0x00 }, "<sequence></sequence>" },
		{ "alternative of sequences", { 0x3d, 0x08, 0x35, 0x02, 0x08,
		    0x01, 0x35, 0x02, 0x08, 0x02 },
		    "<alternate><sequence><uint8 value=\"0x01\" /></sequence>"
		    "<sequence><uint8 value=\"0x02\" /></sequence></alternate>" },
		{ "sequence, 16-bit length", { 0x36, 0x00, 0x03, 0x19, 0x11,
		    0x01 }, "<sequence><uuid value=\"0x1101\" /></sequence>" },
	};
	for (const xml_case &c : cases) {
		// The attribute id as a 16-bit unsigned element, then the value under test.
		bytes attr = { 0x09, 0x02, 0x00 };
		attr.insert(attr.end(), c.value.begin(), c.value.end());
		std::string want = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>"
		    "<record><attribute id=\"0x0200\">" + std::string(c.xml) +
		    "</attribute></record>";
		// record() builds the served bytes by hand, so record_xml is checked without record_build;
		// the expected XML has no attribute 0x0000, since the handle is left out.
		EXPECT_EQ(xml_of(record(0x10000, attr)), want) << c.what;
	}
}

TEST(RecordXml, SerialPortRecordWithoutItsHandle)
{
	// The handle differs from every other test's, yet the XML is the fixture's, which has no
	// handle.
	EXPECT_EQ(xml_of(serial_port(0x00012345, 7, "Serial Port")),
	    serial_port_xml(7, "Serial Port"));
}

TEST(RecordXml, MalformedRecordsAndShortBuffersGiveNothing)
{
	bytes good = serial_port(0x10000, 1, "x");
	bytes trailing = good;
	// One byte after the outer sequence ends.
	trailing.push_back(0x00);
	// The record's last byte is cut off.
	bytes cut(good.begin(), good.end() - 1);
	// 0xf8 is a type byte none of the cases in EveryKindOfElement use.
	bytes bad_type = record(0x10000, { 0x09, 0x02, 0x00, 0xf8, 0x01 });
	// The id is an 8-bit element, where the others are 16-bit.
	bytes bad_id = record(0x10000, { 0x08, 0x02, 0x08, 0x01 });
	// An id with no value after it.
	bytes lone_id = record(0x10000, { 0x09, 0x02, 0x00 });
	// The bytes are not wrapped in a sequence.
	bytes not_seq = { 0x08, 0x01 };
	/* the stack reads no other form of a URL than its own bytes */
	bytes url_control = record(0x10000, { 0x09, 0x02, 0x00, 0x45, 0x02,
	    'a', '\n' });
	bytes url_latin1 = record(0x10000, { 0x09, 0x02, 0x00, 0x45, 0x02,
	    'a', 0xe9 });
	bytes url_cut_utf8 = record(0x10000, { 0x09, 0x02, 0x00, 0x45, 0x02,
	    'a', 0xc3 });
	bytes url_overlong = record(0x10000, { 0x09, 0x02, 0x00, 0x45, 0x02,
	    0xc0, 0xaf });
	char out[RECORD_XML_MAX];

	// Each of these must give 0, the length a refusal returns.
	for (const bytes *b : { &trailing, &cut, &bad_type, &bad_id, &lone_id,
	    &not_seq, &url_control, &url_latin1, &url_cut_utf8, &url_overlong })
		EXPECT_EQ(record_xml(b->data(), b->size(), out,
		    sizeof(out)), 0u) << "record of " << b->size() << " bytes";
	size_t n = record_xml(good.data(), good.size(), out, sizeof(out));
	ASSERT_GT(n, 0u);
	// A buffer of exactly n bytes is refused, because the NUL needs one more.
	EXPECT_EQ(record_xml(good.data(), good.size(), out, n), 0u)
	    << "no room for the terminating NUL";
	// With room for the NUL, the count returned leaves it out.
	EXPECT_EQ(record_xml(good.data(), good.size(), out, n + 1), n);
}

TEST(RecordXml, LargestRecordOfTheLongestElementsFits)
{
	/* booleans in attributes of their own: the most XML per byte */
	bytes attrs;
	// The 11 bytes leave room for the handle attribute (8 bytes) and the 3-byte header of a
	// sequence with a 16-bit length; each boolean attribute takes 5.
	for (unsigned id = 1; attrs.size() + 5 <= RECORD_MAX - 11; id++) {
		bytes a = { 0x09, static_cast<uint8_t>(id >> 8),
		    static_cast<uint8_t>(id), 0x28, 0x00 };
		attrs.insert(attrs.end(), a.begin(), a.end());
	}
	bytes rec = record(0x10000, attrs);
	ASSERT_LE(rec.size(), static_cast<size_t>(RECORD_MAX));
	// The loop stops once another 5 bytes would not fit, so the record ends less than 8 bytes
	// short of the limit.
	ASSERT_GT(rec.size(), static_cast<size_t>(RECORD_MAX) - 8);
	std::string xml = xml_of(rec);
	EXPECT_NE(xml, "(refused)");
	// The worst-case XML of the largest record still fits in RECORD_XML_MAX with its NUL.
	EXPECT_LT(xml.size(), static_cast<size_t>(RECORD_XML_MAX));
}

} // namespace
