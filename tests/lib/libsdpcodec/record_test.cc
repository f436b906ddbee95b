// SPDX-License-Identifier: MIT
// The record and query engine of the local SDP server: data elements,
// record building and the three standard requests with their
// continuation states and error codes.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "record.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes cat(std::initializer_list<bytes> parts)
{
	bytes out;
	for (const bytes &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

bytes u8(uint8_t v) { return {0x08, v}; }
bytes u16(uint16_t v)
{
	return {0x09, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
bytes u32(uint32_t v)
{
	return {0x0a, static_cast<uint8_t>(v >> 24),
	    static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
	    static_cast<uint8_t>(v)};
}
bytes uuid16(uint16_t v)
{
	return {0x19, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
bytes uuid32(uint32_t v)
{
	return {0x1a, static_cast<uint8_t>(v >> 24),
	    static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
	    static_cast<uint8_t>(v)};
}
bytes uuid128(const bytes &v)
{
	bytes out{0x1c};
	out.insert(out.end(), v.begin(), v.end());
	return out;
}
bytes text(const std::string &s)
{
	bytes out(s.begin(), s.end());
	out.insert(out.begin(), {0x25, static_cast<uint8_t>(s.size())});
	return out;
}
// A sequence with a one-byte length (two-byte for longer content).
bytes seq(const bytes &content)
{
	bytes out;
	if (content.size() <= 0xff) {
		out = {0x35, static_cast<uint8_t>(content.size())};
	} else {
		out = {0x36, static_cast<uint8_t>(content.size() >> 8),
		    static_cast<uint8_t>(content.size())};
	}
	out.insert(out.end(), content.begin(), content.end());
	return out;
}

// An element of `type` (DE_*) around `content`, its length in a field of
// `field` bytes (1, 2 or 4), whatever the content's length.
bytes element(uint8_t type, size_t field, const bytes &content)
{
	bytes out = {static_cast<uint8_t>(type << 3 |
	    (field == 1 ? 5 : field == 2 ? 6 : 7))};
	for (size_t i = field; i-- > 0;)
		out.push_back(static_cast<uint8_t>(content.size() >> (8 * i)));
	out.insert(out.end(), content.begin(), content.end());
	return out;
}

// `n` bytes of small elements: uint8s, and one uint16 for an odd n.
bytes ints(size_t n)
{
	bytes out = n % 2 ? u16(0x1234) : bytes{};
	while (out.size() < n)
		out = cat({out, u8(7)});
	return out;
}

// The 128-bit form of a 16-bit UUID on the base UUID.
bytes base128(uint32_t v)
{
	return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
	    static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v),
	    0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34,
	    0xfb};
}

const bytes vendor_uuid = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
    0x0f, 0xed, 0xcb, 0xa9, 0x87, 0x65, 0x43, 0x21};

// Serial Port data as a provider passes it: class list, protocol
// descriptors with RFCOMM `channel`, a name.
bytes serial_port_data(uint8_t channel, const std::string &name)
{
	return seq(cat({u16(0x0001), seq(uuid16(0x1101)),
	    u16(0x0004), seq(cat({seq(uuid16(0x0100)),
		seq(cat({uuid16(0x0003), u8(channel)}))})),
	    u16(0x0100), text(name)}));
}

bytes build(uint32_t handle, uint16_t uuid, const bytes &data)
{
	uint8_t out[RECORD_MAX];
	size_t n = record_build(handle, uuid, data.data(), data.size(), out);
	return bytes(out, out + n);
}

TEST(DeRead, ReadsEveryAllowedTypeAndSize)
{
	struct {
		bytes in;
		uint8_t type;
		size_t len;
	} cases[] = {
		{{0x00}, DE_NIL, 0},
		{{0x08, 1}, DE_UINT, 1},
		{{0x09, 1, 2}, DE_UINT, 2},
		{{0x0a, 1, 2, 3, 4}, DE_UINT, 4},
		{cat({{0x0b}, bytes(8, 7)}), DE_UINT, 8},
		{cat({{0x0c}, bytes(16, 7)}), DE_UINT, 16},
		{{0x10, 0xff}, DE_INT, 1},
		{cat({{0x14}, bytes(16, 7)}), DE_INT, 16},
		{{0x19, 0x11, 0x01}, DE_UUID, 2},
		{{0x1a, 0, 0, 0x11, 0x01}, DE_UUID, 4},
		{cat({{0x1c}, bytes(16, 7)}), DE_UUID, 16},
		{{0x25, 2, 'h', 'i'}, DE_TEXT, 2},
		{{0x26, 0, 1, 'x'}, DE_TEXT, 1},
		{{0x27, 0, 0, 0, 1, 'x'}, DE_TEXT, 1},
		{{0x28, 1}, DE_BOOL, 1},
		{{0x35, 0}, DE_SEQ, 0},
		{{0x36, 0, 2, 0x08, 1}, DE_SEQ, 2},
		{{0x37, 0, 0, 0, 2, 0x08, 1}, DE_SEQ, 2},
		{{0x3d, 2, 0x08, 1}, DE_ALT, 2},
		{{0x45, 1, 'u'}, DE_URL, 1},
	};
	for (const auto &c : cases) {
		// one byte more behind the element: it must not be taken in
		bytes in = c.in;
		in.push_back(0xee);
		de_t e;
		ASSERT_EQ(de_read(in.data(), in.data() + in.size(), &e), 0)
		    << "descriptor " << static_cast<int>(c.in[0]);
		EXPECT_EQ(e.type, c.type) << static_cast<int>(c.in[0]);
		EXPECT_EQ(e.size_index, c.in[0] & 7)
		    << static_cast<int>(c.in[0]);
		EXPECT_EQ(e.len, c.len) << static_cast<int>(c.in[0]);
		EXPECT_EQ(e.val + e.len, e.next);
		EXPECT_EQ(e.next, in.data() + c.in.size())
		    << static_cast<int>(c.in[0]);
	}
}

TEST(DeRead, RefusesUnknownDescriptorsAndLengthsPastTheEnd)
{
	const bytes cases[] = {
		{},			// nothing at all
		{0x01},			// nil with a size
		{0x0d, 0, 0},		// uint with a length field
		{0x08},			// uint8 cut short
		{0x0c, 1, 2, 3},	// uint128 cut short
		{0x15, 1, 0},		// int with a length field
		{0x18, 1},		// 8-bit UUID
		{0x1b, 1, 2, 3, 4, 5, 6, 7, 8},	// 64-bit UUID
		{0x1d, 1, 2},		// UUID with a length field
		{0x19, 0x11},		// UUID16 cut short
		{0x20, 'x'},		// text without a length field
		{0x24, 'x'},
		{0x25, 3, 'a', 'b'},	// text longer than the data
		{0x25},			// length field missing
		{0x26, 0},		// length field cut short
		{0x27, 0xff, 0xff, 0xff, 0xff, 'x'},
		{0x29, 1},		// bool with a size
		{0x2d, 1, 1},
		{0x30, 0},		// sequence without a length field
		{0x35, 2, 0x08},	// sequence longer than the data
		{0x37, 0x80, 0, 0, 0},
		{0x3c, 1},
		{0x40, 'x'},		// URL without a length field
		{0x48, 0},		// types 9 to 31
		{0x4d, 0},
		{0x50, 0},
		{0xf8, 0},
		{0xff, 0},
	};
	for (const bytes &c : cases) {
		de_t e;
		const uint8_t *p = c.empty() ? nullptr : c.data();
		uint8_t dummy = 0;
		if (p == nullptr)
			p = &dummy;
		EXPECT_EQ(de_read(p, p + c.size(), &e), -1)
		    << "descriptor "
		    << (c.empty() ? -1 : static_cast<int>(c[0]));
	}
}

TEST(DeUuid128, PutsShortUuidsOnTheBaseUuid)
{
	struct {
		bytes in;
		bytes want;
	} cases[] = {
		{uuid16(0x1101), base128(0x1101)},
		{uuid32(0x00001101), base128(0x1101)},
		{uuid32(0x12345678), base128(0x12345678)},
		{uuid128(vendor_uuid), vendor_uuid},
	};
	for (const auto &c : cases) {
		de_t e;
		uint8_t out[16];
		ASSERT_EQ(de_read(c.in.data(), c.in.data() + c.in.size(), &e),
		    0);
		ASSERT_EQ(de_uuid128(&e, out), 0);
		EXPECT_EQ(bytes(out, out + 16), c.want);
	}
	bytes not_uuid = u16(0x1101);
	de_t e;
	uint8_t out[16];
	ASSERT_EQ(de_read(not_uuid.data(), not_uuid.data() + 3, &e), 0);
	EXPECT_EQ(de_uuid128(&e, out), -1);
}

// Sequences nested `levels` deep around a uint8.
bytes nested(int levels)
{
	bytes v = u8(1);
	for (int i = 0; i < levels; i++)
		v = seq(v);
	return v;
}

TEST(RecordBuild, RefusesMalformedData)
{
	const bytes name = cat({u16(0x0100), text("x")});
	struct {
		const char *what;
		bytes data;
	} cases[] = {
		{"empty sequence header only cut", {0x35}},
		{"not a sequence", cat({u16(0x0100), text("x")})},
		{"an alternative", {0x3d, 5, 0x09, 0x01, 0x00, 0x08, 1}},
		{"bytes after the sequence", cat({seq(name), {0x00}})},
		{"two sequences", cat({seq(name), seq(name)})},
		{"sequence longer than the data", {0x35, 7, 0x09, 0x01, 0x00,
		    0x25, 1, 'x'}},
		{"ID as uint8", seq(cat({u8(0x01), text("x")}))},
		{"ID as uint32", seq(cat({u32(0x0100), text("x")}))},
		{"ID as int16", seq(cat({{0x11, 0x01, 0x00}, text("x")}))},
		{"ID as UUID16", seq(cat({uuid16(0x0100), text("x")}))},
		{"ID without a value", seq(u16(0x0100))},
		{"IDs descending", seq(cat({u16(0x0101), text("a"),
		    u16(0x0100), text("b")}))},
		{"ID twice", seq(cat({name, name}))},
		{"ID 0x0000", seq(cat({u16(0x0000), u32(5)}))},
		{"ID 0x0000 before others", seq(cat({u16(0x0000), u32(5),
		    name}))},
		{"value of unknown type", seq(cat({u16(0x0100), {0x48, 0}}))},
		{"value with a bad size", seq(cat({u16(0x0100), {0x18, 1}}))},
		{"bad element inside a value", seq(cat({u16(0x0004),
		    seq(cat({uuid16(0x0100), {0x1b, 1, 2, 3, 4, 5, 6, 7, 8}}))}))},
		{"inner sequence past its outer one", seq(cat({u16(0x0004),
		    bytes{0x35, 3, 0x35, 5, 0x08, 1}, u16(0x0005),
		    seq(uuid16(0x1002))}))},
		{"text past the record", {0x35, 5, 0x09, 0x01, 0x00, 0x25,
		    9}},
		{"nested too deep", seq(cat({u16(0x0100),
		    nested(DE_MAX_DEPTH)}))},
		{"nested too deep in an alternative", seq(cat({u16(0x0100),
		    bytes{0x3d,
		    static_cast<uint8_t>(nested(DE_MAX_DEPTH - 1).size())},
		    nested(DE_MAX_DEPTH - 1)}))},
	};
	for (const auto &c : cases) {
		uint8_t out[RECORD_MAX];
		EXPECT_EQ(record_build(0x10000, 0x1101, c.data.data(),
		    c.data.size(), out), 0u) << c.what;
	}
	uint8_t out[RECORD_MAX];
	EXPECT_EQ(record_build(0x10000, 0x1101, nullptr, 0, out), 0u);
}

TEST(RecordBuild, TakesValuesNestedToTheBound)
{
	// The record's own sequence counts: a value may nest one less.
	bytes data = seq(cat({u16(0x0100), nested(DE_MAX_DEPTH - 1)}));
	EXPECT_NE(build(0x10000, 0x1101, data).size(), 0u);
}

const bytes handle_attr = cat({u16(0x0000), u32(0x00010005)});

TEST(RecordBuild, AddsTheHandleAndTheMissingDefaultsInOrder)
{
	const bytes class_default = cat({u16(0x0001), seq(uuid16(0x1101))});
	const bytes browse_default = cat({u16(0x0005), seq(uuid16(0x1002))});
	const bytes name = cat({u16(0x0100), text("COM")});
	const bytes protocols = cat({u16(0x0004), seq(cat({
	    seq(uuid16(0x0100)), seq(cat({uuid16(0x0003), u8(3)}))}))});
	const bytes own_class = cat({u16(0x0001), seq(uuid16(0x1103))});
	const bytes own_browse = cat({u16(0x0005), seq(uuid16(0x1234))});
	const bytes low = cat({u16(0x0002), u32(7)});
	struct {
		const char *what;
		bytes given;
		bytes served;
	} cases[] = {
		{"name only", seq(name),
		    seq(cat({handle_attr, class_default, browse_default,
		    name}))},
		{"between given attributes", seq(cat({low, protocols, name})),
		    seq(cat({handle_attr, class_default, low, protocols,
		    browse_default, name}))},
		{"class given", seq(cat({own_class, protocols})),
		    seq(cat({handle_attr, own_class, protocols,
		    browse_default}))},
		{"browse group given", seq(cat({protocols, own_browse})),
		    seq(cat({handle_attr, class_default, protocols,
		    own_browse}))},
		{"both given", seq(cat({own_class, own_browse, name})),
		    seq(cat({handle_attr, own_class, own_browse, name}))},
		{"empty sequence", seq({}),
		    seq(cat({handle_attr, class_default, browse_default}))},
		{"both defaults before a high ID", seq(cat({
		    u16(0xffff), u8(1)})),
		    seq(cat({handle_attr, class_default, browse_default,
		    u16(0xffff), u8(1)}))},
		// a long header on input, the shortest one on output
		{"four-byte length given", cat({bytes{0x37, 0, 0, 0,
		    static_cast<uint8_t>(name.size())}, name}),
		    seq(cat({handle_attr, class_default, browse_default,
		    name}))},
	};
	for (const auto &c : cases)
		EXPECT_EQ(build(0x00010005, 0x1101, c.given), c.served)
		    << c.what;
}

TEST(RecordBuild, ServesTheSerialPortDataOfTheManualPage)
{
	// sdp_register_service(3), "Record data": 27 bytes, channel 5.
	const bytes data = {0x35, 0x19, 0x09, 0x00, 0x04, 0x35, 0x0c, 0x35,
	    0x03, 0x19, 0x01, 0x00, 0x35, 0x05, 0x19, 0x00, 0x03, 0x08, 0x05,
	    0x09, 0x01, 0x00, 0x25, 0x03, 'C', 'O', 'M'};
	ASSERT_EQ(data.size(), 27u);
	EXPECT_EQ(build(0x00010005, 0x1101, data), seq(cat({handle_attr,
	    u16(0x0001), seq(uuid16(0x1101)),
	    bytes(data.begin() + 2, data.begin() + 19),
	    u16(0x0005), seq(uuid16(0x1002)),
	    bytes(data.begin() + 19, data.end())})));
}

// The record's own sequence as the Bluetooth stack writes one: an 8-bit
// length only while the whole sequence, header included, fits 255 bytes.
TEST(RecordBuild, RecordHeaderAsTheStackWritesIt)
{
	const size_t fixed = 8 + 8 + 8 + 3 + 2;	// handle, 2 defaults, ID, text header
	const struct {
		size_t content;
		bytes header;
	} cases[] = {
		{253, {0x35, 0xfd}},
		{254, {0x36, 0x00, 0xfe}},
		{255, {0x36, 0x00, 0xff}},
		{256, {0x36, 0x01, 0x00}},
	};
	for (const auto &c : cases) {
		bytes data = seq(cat({u16(0x0100), text(std::string(c.content -
		    fixed, 'n'))}));
		bytes served = build(0x10000, 0x1101, data);
		ASSERT_EQ(served.size(), c.header.size() + c.content) <<
		    c.content;
		EXPECT_EQ(bytes(served.begin(), served.begin() +
		    static_cast<long>(c.header.size())), c.header) << c.content;
	}
}

// The served form is the one the Bluetooth stack gives back after its XML
// round trip, so that the local and the remote view agree.
TEST(RecordBuild, ServesValuesInTheFormTheStackGivesBack)
{
	const bytes long_text = cat({bytes{0x27, 0, 0, 1, 0},
	    bytes(256, 'x')});
	const struct {
		const char *what;
		bytes given, served;
	} cases[] = {
		{"text, 16-bit length", {0x26, 0x00, 0x02, 'h', 'i'},
		    {0x25, 0x02, 'h', 'i'}},
		{"text, 32-bit length", {0x27, 0, 0, 0, 0x02, 'h', 'i'},
		    {0x25, 0x02, 'h', 'i'}},
		{"text of 256 bytes, 32-bit length", long_text,
		    cat({bytes{0x26, 0x01, 0x00}, bytes(256, 'x')})},
		{"URL, 16-bit length", {0x46, 0x00, 0x01, 'u'},
		    {0x45, 0x01, 'u'}},
		{"URL, 32-bit length", {0x47, 0, 0, 0, 0x01, 'u'},
		    {0x45, 0x01, 'u'}},
		{"sequence, 16-bit length", {0x36, 0x00, 0x02, 0x08, 0x01},
		    {0x35, 0x02, 0x08, 0x01}},
		{"alternative, 32-bit length", {0x3f, 0, 0, 0, 0x02, 0x08,
		    0x01}, {0x3d, 0x02, 0x08, 0x01}},
		{"nested long headers, UUID32 inside",
		    {0x36, 0x00, 0x0a, 0x37, 0, 0, 0, 0x05, 0x1a, 0, 0, 0x11,
		    0x01}, {0x35, 0x05, 0x35, 0x03, 0x19, 0x11, 0x01}},
		{"UUID32 that fits 16 bits", {0x1a, 0x00, 0x00, 0x11, 0x01},
		    {0x19, 0x11, 0x01}},
		{"UUID32 that does not", {0x1a, 0x00, 0x01, 0x11, 0x01},
		    {0x1a, 0x00, 0x01, 0x11, 0x01}},
		{"UUID128", uuid128(base128(0x1101)), uuid128(base128(0x1101))},
		{"boolean 2", {0x28, 0x02}, {0x28, 0x01}},
		{"boolean 0xff", {0x28, 0xff}, {0x28, 0x01}},
		{"boolean 0", {0x28, 0x00}, {0x28, 0x00}},
		{"nil", {0x00}, {0x00}},
		{"uint32 of a small value", u32(1), u32(1)},
		{"int16", {0x11, 0xff, 0xfe}, {0x11, 0xff, 0xfe}},
	};
	for (const auto &c : cases) {
		bytes served = build(0x10000, 0x1101, seq(cat({u16(0x0001),
		    seq(uuid16(0x1101)), u16(0x0005), seq(uuid16(0x1002)),
		    u16(0x0200), c.given})));
		bytes want = seq(cat({u16(0x0000), u32(0x10000), u16(0x0001),
		    seq(uuid16(0x1101)), u16(0x0005), seq(uuid16(0x1002)),
		    u16(0x0200), c.served}));
		EXPECT_EQ(served, want) << c.what;
	}
}

// At the boundaries of the length fields: texts and URLs keep the
// shortest header that holds their length; sequences and alternatives the
// shortest that holds their whole length, header included, as the stack
// gives them back (measured against bluetoothd: a sequence of 254 bytes
// comes back as 36 00 fe), after what they hold has taken its own form.
TEST(RecordBuild, LengthHeadersAtTheBoundaries)
{
	const bytes t254(254, 't'), t255(255, 't'), t256(256, 't');
	const bytes uuid32_fits = uuid32(0x00001101);	// two bytes shorter
	const struct {
		const char *what;
		bytes given, served;
	} cases[] = {
		{"text of 254, 16-bit length", element(DE_TEXT, 2, t254),
		    element(DE_TEXT, 1, t254)},
		{"text of 255, 32-bit length", element(DE_TEXT, 4, t255),
		    element(DE_TEXT, 1, t255)},
		{"text of 256, 32-bit length", element(DE_TEXT, 4, t256),
		    element(DE_TEXT, 2, t256)},
		{"URL of 255, 16-bit length", element(DE_URL, 2, t255),
		    element(DE_URL, 1, t255)},
		{"URL of 256, 8-bit length impossible, 32-bit given",
		    element(DE_URL, 4, t256), element(DE_URL, 2, t256)},
		{"sequence of 253, 16-bit length", element(DE_SEQ, 2,
		    ints(253)), element(DE_SEQ, 1, ints(253))},
		{"sequence of 254, 8-bit length", element(DE_SEQ, 1,
		    ints(254)), element(DE_SEQ, 2, ints(254))},
		{"sequence of 255, 8-bit length", element(DE_SEQ, 1,
		    ints(255)), element(DE_SEQ, 2, ints(255))},
		{"sequence of 256, 32-bit length", element(DE_SEQ, 4,
		    ints(256)), element(DE_SEQ, 2, ints(256))},
		{"alternative of 253, 32-bit length", element(DE_ALT, 4,
		    ints(253)), element(DE_ALT, 1, ints(253))},
		{"alternative of 254, 8-bit length", element(DE_ALT, 1,
		    ints(254)), element(DE_ALT, 2, ints(254))},
		{"alternative of 255, 16-bit length", element(DE_ALT, 2,
		    ints(255)), element(DE_ALT, 2, ints(255))},
		{"sequence of a text: 255", element(DE_SEQ, 1,
		    element(DE_TEXT, 1, bytes(253, 's'))), element(DE_SEQ, 2,
		    element(DE_TEXT, 1, bytes(253, 's')))},
		{"a sequence of 253 in one: the outer one takes 16 bits",
		    element(DE_SEQ, 2, element(DE_SEQ, 1, ints(253))),
		    element(DE_SEQ, 2, element(DE_SEQ, 1, ints(253)))},
		{"a sequence of 254 in one: both grow",
		    element(DE_SEQ, 2, element(DE_SEQ, 1, ints(254))),
		    element(DE_SEQ, 2, element(DE_SEQ, 2, ints(254)))},
		{"an alternative of 252 grown to 254 by its texts",
		    element(DE_ALT, 1, cat({element(DE_TEXT, 2,
		    bytes(124, 'a')), element(DE_TEXT, 2, bytes(124, 'b'))})),
		    element(DE_ALT, 1, cat({element(DE_TEXT, 1,
		    bytes(124, 'a')), element(DE_TEXT, 1, bytes(124, 'b'))}))},
		{"a sequence of 256 whose UUID shrinks to 254",
		    element(DE_SEQ, 2, cat({uuid32_fits, ints(251)})),
		    element(DE_SEQ, 2, cat({uuid16(0x1101), ints(251)}))},
		{"a sequence of 255 whose UUID shrinks to 253",
		    element(DE_SEQ, 1, cat({uuid32_fits, ints(250)})),
		    element(DE_SEQ, 1, cat({uuid16(0x1101), ints(250)}))},
	};
	for (const auto &c : cases) {
		bytes served = build(0x10000, 0x1101, seq(cat({u16(0x0001),
		    seq(uuid16(0x1101)), u16(0x0005), seq(uuid16(0x1002)),
		    u16(0x0200), c.given})));
		bytes tail = cat({u16(0x0200), c.served});
		ASSERT_GE(served.size(), tail.size()) << c.what;
		EXPECT_EQ(bytes(served.end() - static_cast<long>(tail.size()),
		    served.end()), tail) << c.what;
	}
}

// A sequence given with an 8-bit length that comes back with a 16-bit one
// is a byte longer; the longest data a change carries still fits when it
// is all such sequences.
TEST(RecordBuild, LargestDataOfGrowingSequencesFits)
{
	bytes content;
	uint16_t id = 0x0200;
	while (content.size() + 3 + 256 <= 4087 - 3 - 3 - 3)
		content = cat({content, u16(id++), element(DE_SEQ, 1,
		    ints(254))});
	size_t rest = 4087 - 3 - content.size() - 3 - 3;
	content = cat({content, u16(id), element(DE_TEXT, 2,
	    bytes(rest, 'x'))});
	bytes data = element(DE_SEQ, 2, content);
	ASSERT_EQ(data.size(), 4087u);
	bytes served = build(0x10000, 0x1101, data);
	ASSERT_NE(served.size(), 0u);
	EXPECT_LE(served.size(), static_cast<size_t>(RECORD_MAX));
	// each of them in the served record with its 16-bit length
	const bytes grown = element(DE_SEQ, 2, ints(254));
	size_t found = 0;
	for (auto it = served.begin(); (it = std::search(it, served.end(),
	    grown.begin(), grown.end())) != served.end();
	    it += static_cast<long>(grown.size()))
		found++;
	EXPECT_EQ(found, static_cast<size_t>(id - 0x0200));
	EXPECT_EQ(found, 15u);
}

TEST(RecordBuild, TheLargestDataAChangeCarriesFits)
{
	// 4087 bytes: a sequence of one big text attribute.
	const size_t datalen = 4087;
	bytes value = {0x26, 0, 0};
	size_t textlen = datalen - 3 - 3 - 3;
	value[1] = static_cast<uint8_t>(textlen >> 8);
	value[2] = static_cast<uint8_t>(textlen);
	value.insert(value.end(), textlen, 'x');
	bytes content = cat({u16(0x0100), value});
	bytes data = cat({bytes{0x36, static_cast<uint8_t>(content.size() >> 8),
	    static_cast<uint8_t>(content.size())}, content});
	ASSERT_EQ(data.size(), datalen);
	bytes served = build(0x10000, 0x1101, data);
	ASSERT_NE(served.size(), 0u);
	EXPECT_LE(served.size(), static_cast<size_t>(RECORD_MAX));
	// The served record parses as one sequence, nothing after it.
	de_t e;
	ASSERT_EQ(de_read(served.data(), served.data() + served.size(), &e), 0);
	EXPECT_EQ(e.next, served.data() + served.size());
}

// ---- queries ----

struct fixture_record {
	uint32_t handle;
	bytes rec;
};

// Three records: a Serial Port one on RFCOMM channel 3, one whose class is
// a 32-bit UUID, one with a vendor 128-bit UUID and no browse group.
std::vector<fixture_record> three_records()
{
	return {
		{0x10000, build(0x10000, 0x1101, serial_port_data(3, "COM"))},
		{0x10001, build(0x10001, 0x1105, seq(cat({u16(0x0001),
		    seq(uuid32(0x00001105)), u16(0x0100), text("Push")})))},
		{0x10002, build(0x10002, 0x1234, seq(cat({u16(0x0001),
		    seq(uuid128(vendor_uuid)), u16(0x0005),
		    seq(uuid16(0x1234)), u16(0x0200), u32(9)})))},
	};
}

// The records as queries see them, each of version 1 unless `versions`
// says otherwise.
std::vector<record_ref_t> refs(const std::vector<fixture_record> &recs,
    const std::vector<uint64_t> &versions = {})
{
	std::vector<record_ref_t> out;
	for (size_t i = 0; i < recs.size(); i++)
		out.push_back({recs[i].handle, recs[i].rec.data(),
		    recs[i].rec.size(), i < versions.size() ? versions[i] : 1});
	return out;
}

bytes pdu(uint8_t pid, uint16_t tid, const bytes &params)
{
	bytes out = {pid, static_cast<uint8_t>(tid >> 8),
	    static_cast<uint8_t>(tid), static_cast<uint8_t>(params.size() >> 8),
	    static_cast<uint8_t>(params.size())};
	out.insert(out.end(), params.begin(), params.end());
	return out;
}

bytes be16(uint16_t v)
{
	return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
bytes be32(uint32_t v)
{
	return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
	    static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

const bytes no_cont = {0x00};
const bytes all_ids = seq(u32(0x0000ffff));

bytes search_req(const bytes &pattern, uint16_t max, const bytes &cont =
    no_cont, uint16_t tid = 1)
{
	return pdu(0x02, tid, cat({pattern, be16(max), cont}));
}

bytes attr_req(uint32_t handle, uint16_t max, const bytes &ids,
    const bytes &cont = no_cont, uint16_t tid = 1)
{
	return pdu(0x04, tid, cat({be32(handle), be16(max), ids, cont}));
}

bytes search_attr_req(const bytes &pattern, uint16_t max, const bytes &ids,
    const bytes &cont = no_cont, uint16_t tid = 1)
{
	return pdu(0x06, tid, cat({pattern, be16(max), ids, cont}));
}

// Answers `req` into a buffer of `cap` bytes, failing the test when the
// answer is longer or anything after it is written.
bytes ask(const bytes &req, const std::vector<record_ref_t> &recs,
    size_t cap = 1024, uint64_t now = 1)
{
	std::vector<uint8_t> buf(cap + 64, 0xa5);
	size_t n = query_answer(req.data(), req.size(), recs.data(),
	    recs.size(), now, buf.data(), cap);
	EXPECT_LE(n, cap);
	for (size_t i = cap; i < buf.size(); i++)
		EXPECT_EQ(buf[i], 0xa5) << "written past the capacity at " << i;
	// The answer's header states its length and echoes the tid.
	if (n >= 5) {
		EXPECT_EQ(static_cast<size_t>(buf[3] << 8 | buf[4]), n - 5);
		EXPECT_EQ(buf[1], req.size() > 1 ? req[1] : 0);
		EXPECT_EQ(buf[2], req.size() > 2 ? req[2] : 0);
	}
	return bytes(buf.begin(), buf.begin() + static_cast<long>(n));
}

bytes error_of(uint16_t tid, uint16_t code)
{
	return pdu(0x01, tid, be16(code));
}

// Handles in a ServiceSearchResponse (no continuation expected).
std::vector<uint32_t> handles_of(const bytes &rsp)
{
	std::vector<uint32_t> out;
	EXPECT_GE(rsp.size(), 10u);
	if (rsp.size() < 10 || rsp[0] != 0x03)
		return out;
	size_t cur = static_cast<size_t>(rsp[7] << 8 | rsp[8]);
	for (size_t i = 0; i < cur; i++) {
		const uint8_t *p = rsp.data() + 9 + 4 * i;
		out.push_back(static_cast<uint32_t>(p[0]) << 24 |
		    static_cast<uint32_t>(p[1]) << 16 |
		    static_cast<uint32_t>(p[2]) << 8 | p[3]);
	}
	EXPECT_EQ(rsp[9 + 4 * cur], 0) << "continuation state";
	return out;
}

TEST(QuerySearch, MatchesUuidsOfEverySizeAnywhereInTheRecord)
{
	auto recs = three_records();
	auto r = refs(recs);
	struct {
		const char *what;
		bytes pattern;
		std::vector<uint32_t> want;
	} cases[] = {
		{"class as UUID16", seq(uuid16(0x1101)), {0x10000}},
		{"class as UUID32", seq(uuid32(0x1101)), {0x10000}},
		{"class as UUID128", seq(uuid128(base128(0x1101))), {0x10000}},
		{"UUID32 class found by UUID16", seq(uuid16(0x1105)),
		    {0x10001}},
		{"vendor UUID128", seq(uuid128(vendor_uuid)), {0x10002}},
		{"nested protocol UUIDs together", seq(cat({uuid16(0x0100),
		    uuid16(0x0003)})), {0x10000}},
		{"public browse root (default added)", seq(uuid16(0x1002)),
		    {0x10000, 0x10001}},
		{"one of two present", seq(cat({uuid16(0x1101),
		    uuid16(0x1105)})), {}},
		{"absent", seq(uuid16(0x1106)), {}},
		{"attribute ID is no UUID", seq(uuid16(0x0100)), {0x10000}},
		{"value 3 is no UUID", seq(uuid16(0x0009)), {}},
	};
	for (const auto &c : cases) {
		bytes rsp = ask(search_req(c.pattern, 100), r);
		ASSERT_EQ(rsp[0], 0x03) << c.what;
		EXPECT_EQ(rsp[5] << 8 | rsp[6],
		    static_cast<int>(c.want.size())) << c.what;
		EXPECT_EQ(handles_of(rsp), c.want) << c.what;
	}
}

TEST(QuerySearch, HonoursTheMaximumRecordCount)
{
	auto recs = three_records();
	auto r = refs(recs);
	bytes any = seq(uuid16(0x1002));
	EXPECT_EQ(ask(search_req(any, 1), r),
	    pdu(0x03, 1, cat({be16(1), be16(1), be32(0x10000), no_cont})));
	EXPECT_EQ(ask(search_req(any, 2), r),
	    pdu(0x03, 1, cat({be16(2), be16(2), be32(0x10000),
	    be32(0x10001), no_cont})));
}

TEST(QueryAttr, PicksAttributeIdsAndRanges)
{
	auto recs = three_records();
	auto r = refs(recs);
	const bytes class_attr = cat({u16(0x0001), seq(uuid16(0x1101))});
	const bytes protocols = cat({u16(0x0004), seq(cat({
	    seq(uuid16(0x0100)), seq(cat({uuid16(0x0003), u8(3)}))}))});
	const bytes browse = cat({u16(0x0005), seq(uuid16(0x1002))});
	const bytes name = cat({u16(0x0100), text("COM")});
	const bytes handle = cat({u16(0x0000), u32(0x10000)});
	struct {
		const char *what;
		bytes ids;
		bytes list;
	} cases[] = {
		{"all", all_ids, seq(cat({handle, class_attr, protocols,
		    browse, name}))},
		{"one ID", seq(u16(0x0100)), seq(name)},
		{"ID and range", seq(cat({u16(0x0000), u32(0x00040005)})),
		    seq(cat({handle, protocols, browse}))},
		{"IDs between the record's", seq(cat({u16(0x0001),
		    u16(0x0003), u32(0x00050006), u16(0x0100),
		    u16(0x0200)})), seq(cat({class_attr, browse, name}))},
		{"range over absent IDs", seq(u32(0x00020003)), seq({})},
		{"absent ID", seq(u16(0x0101)), seq({})},
		{"range to the end", seq(u32(0x0005ffff)), seq(cat({browse,
		    name}))},
	};
	for (const auto &c : cases) {
		bytes rsp = ask(attr_req(0x10000, 0xffff, c.ids), r);
		EXPECT_EQ(rsp, pdu(0x05, 1,
		    cat({be16(static_cast<uint16_t>(c.list.size())), c.list,
		    no_cont}))) << c.what;
	}
}

TEST(QuerySearchAttr, ListsEveryMatchingRecord)
{
	auto recs = three_records();
	auto r = refs(recs);
	bytes ids = seq(u16(0x0000));
	bytes lists = seq(cat({seq(cat({u16(0), u32(0x10000)})),
	    seq(cat({u16(0), u32(0x10001)}))}));
	EXPECT_EQ(ask(search_attr_req(seq(uuid16(0x1002)), 0xffff, ids), r),
	    pdu(0x07, 1, cat({be16(static_cast<uint16_t>(lists.size())), lists,
	    no_cont})));
	// No match: an empty sequence.
	EXPECT_EQ(ask(search_attr_req(seq(uuid16(0x1111)), 0xffff, ids), r),
	    pdu(0x07, 1, cat({be16(2), seq({}), no_cont})));
}

// Asks `first` again and again with each continuation state until the
// answer is complete; returns the reassembled payload (handles for a
// search, the attribute bytes for the others) and the number of answers.
struct reassembled {
	bytes payload;
	int answers = 0;
	uint16_t total = 0;
	uint16_t error = 0;	// the code of an error answer
};

// From the state `cont` on (none: from the start).
reassembled follow(bytes (*make)(const bytes &cont), size_t cap,
    const std::vector<record_ref_t> &r, uint64_t now = 1,
    const bytes &from = no_cont)
{
	reassembled out;
	bytes cont = from;
	for (int guard = 0; guard < 100000; guard++) {
		bytes rsp = ask(make(cont), r, cap, now);
		out.answers++;
		size_t at;
		if (rsp.size() == 7 && rsp[0] == 0x01) {
			out.error = static_cast<uint16_t>(rsp[5] << 8 | rsp[6]);
			return out;
		}
		if (rsp.size() < 7 || rsp[0] == 0x01) {
			ADD_FAILURE() << "malformed answer " << rsp.size();
			return out;
		}
		if (rsp[0] == 0x03) {
			out.total = static_cast<uint16_t>(rsp[5] << 8 | rsp[6]);
			size_t cur = static_cast<size_t>(rsp[7] << 8 | rsp[8]);
			out.payload.insert(out.payload.end(), rsp.begin() + 9,
			    rsp.begin() + 9 + static_cast<long>(4 * cur));
			at = 9 + 4 * cur;
		} else {
			size_t cnt = static_cast<size_t>(rsp[5] << 8 | rsp[6]);
			out.payload.insert(out.payload.end(), rsp.begin() + 7,
			    rsp.begin() + 7 + static_cast<long>(cnt));
			at = 7 + cnt;
		}
		if (at >= rsp.size()) {
			ADD_FAILURE() << "no continuation state";
			return out;
		}
		EXPECT_LE(rsp[at], 16);
		EXPECT_EQ(at + 1 + rsp[at], rsp.size());
		if (rsp[at] == 0)
			return out;
		cont = bytes(rsp.begin() + static_cast<long>(at), rsp.end());
	}
	ADD_FAILURE() << "never ends";
	return out;
}

// Many records so that answers need many fragments.
std::vector<fixture_record> many_records(int n)
{
	std::vector<fixture_record> out;
	for (int i = 0; i < n; i++) {
		uint32_t h = 0x10000 + static_cast<uint32_t>(i);
		out.push_back({h, build(h, 0x1101,
		    serial_port_data(static_cast<uint8_t>(i % 30 + 1),
		    "Serial port number " + std::to_string(i)))});
	}
	return out;
}

// Those and one long record at the end, for the single-record request.
std::vector<fixture_record> long_answers()
{
	auto recs = many_records(40);
	recs.push_back({0x20000, build(0x20000, 0x1101, seq(cat({u16(0x0100),
	    text(std::string(250, 'n')), u16(0x0101),
	    text(std::string(250, 'd'))})))});
	return recs;
}

const std::vector<record_ref_t> *g_recs;
uint16_t g_max;

bytes make_search(const bytes &cont)
{
	return search_req(seq(uuid16(0x1101)), g_max, cont);
}
bytes make_attr(const bytes &cont)
{
	return attr_req((*g_recs)[g_recs->size() - 1].handle, g_max, all_ids,
	    cont);
}
bytes make_search_attr(const bytes &cont)
{
	return search_attr_req(seq(uuid16(0x1002)), g_max, all_ids, cont);
}
// The records' names (0x0100-0x0101)
bytes make_search_attr_names(const bytes &cont)
{
	return search_attr_req(seq(uuid16(0x1002)), g_max,
	    seq(u32(0x01000101)), cont);
}

// Attribute lists and the sequence of them in a ServiceSearchAttribute
// answer have the headers the stack's server gives them: an 8-bit length
// only up to 253 bytes of content.
TEST(QueryAttr, ListHeadersAtTheBoundaries)
{
	const struct {
		size_t list;		// content of the record's list
		size_t list_field;	// bytes of its length field
		size_t lists_field;	// and of the sequence of lists
	} cases[] = {
		{251, 1, 1},
		{252, 1, 2},
		{253, 1, 2},
		{254, 2, 2},
		{255, 2, 2},
	};
	std::vector<fixture_record> recs;
	for (const auto &c : cases) {
		// handle, class, browse group, name ID, text header: 29 bytes
		uint16_t uuid = static_cast<uint16_t>(0x2000 + c.list);
		uint32_t h = 0x10000 + static_cast<uint32_t>(c.list);
		recs.push_back({h, build(h, uuid, seq(cat({u16(0x0100),
		    text(std::string(c.list - 29, 'n'))})))});
	}
	auto r = refs(recs);
	for (size_t i = 0; i < std::size(cases); i++) {
		const auto &c = cases[i];
		bytes content(recs[i].rec.end() - static_cast<long>(c.list),
		    recs[i].rec.end());
		bytes list = element(DE_SEQ, c.list_field, content);
		EXPECT_EQ(ask(attr_req(recs[i].handle, 0xffff, all_ids), r),
		    pdu(0x05, 1, cat({be16(static_cast<uint16_t>(list.size())),
		    list, no_cont}))) << c.list;
		bytes lists = element(DE_SEQ, c.lists_field, list);
		EXPECT_EQ(ask(search_attr_req(seq(uuid16(
		    static_cast<uint16_t>(0x2000 + c.list))), 0xffff, all_ids),
		    r, 1024), pdu(0x07, 1,
		    cat({be16(static_cast<uint16_t>(lists.size())), lists,
		    no_cont}))) << c.list;
	}
}

// A record that matches but holds none of the attributes asked for has no
// list in a ServiceSearchAttribute answer, as with the Bluetooth stack's
// own server; a ServiceAttribute answer for it is an empty list.
TEST(QuerySearchAttr, LeavesOutRecordsWithoutTheAttributesAskedFor)
{
	auto recs = three_records();
	auto r = refs(recs);
	const struct {
		const char *what;
		bytes pattern, ids, lists;
	} cases[] = {
		{"one matches, without it", seq(uuid16(0x1105)),
		    seq(u16(0x0200)), seq({})},
		{"two match, one has it", seq(uuid16(0x1002)),
		    seq(u16(0x0004)), seq(seq(cat({u16(0x0004), seq(cat({
		    seq(uuid16(0x0100)), seq(cat({uuid16(0x0003),
		    u8(3)}))}))})))},
		{"two match, neither has it", seq(uuid16(0x1002)),
		    seq(u32(0x02000300)), seq({})},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(ask(search_attr_req(c.pattern, 0xffff, c.ids), r),
		    pdu(0x07, 1,
		    cat({be16(static_cast<uint16_t>(c.lists.size())), c.lists,
		    no_cont}))) << c.what;
	}
	EXPECT_EQ(ask(attr_req(0x10001, 0xffff, seq(u16(0x0200))), r),
	    pdu(0x05, 1, cat({be16(2), seq({}), no_cont})));

	// Cut into many answers, records without a list in between.
	auto many = many_records(20);
	for (size_t i = 0; i < many.size(); i += 2)
		many[i].rec = build(many[i].handle, 0x1101, seq(cat({u16(0x0200),
		    text("no ServiceName here")})));
	auto m = refs(many);
	g_recs = &m;
	g_max = 0xffff;
	reassembled whole = follow(make_search_attr_names, 1 << 20, m);
	ASSERT_EQ(whole.answers, 1);
	de_t e;
	ASSERT_EQ(de_read(whole.payload.data(), whole.payload.data() +
	    whole.payload.size(), &e), 0);
	int lists = 0;
	for (const uint8_t *p = e.val; p < e.next; lists++) {
		de_t l;
		ASSERT_EQ(de_read(p, e.next, &l), 0);
		EXPECT_NE(l.len, 0u);
		p = l.next;
	}
	EXPECT_EQ(lists, 10);
	for (uint16_t max : {7, 9, 30}) {
		g_max = max;
		reassembled cut = follow(make_search_attr_names, 64, m);
		EXPECT_EQ(cut.payload, whole.payload) << max;
		EXPECT_GT(cut.answers, 1) << max;
	}
}

// The sequence of lists past 64 KiB: a 16-bit length while the whole
// sequence, header included, fits 65535 bytes, a 32-bit one beyond, by
// the same rule as at 8 bits (bluetoothd's own answers never get there).
TEST(QuerySearchAttr, ListsSequenceHeaderAt64KiB)
{
	const struct {
		size_t lists;
		bytes header;
	} cases[] = {
		{65532, {0x36, 0xff, 0xfc}},
		{65533, {0x37, 0x00, 0x00, 0xff, 0xfd}},
	};
	for (const auto &c : cases) {
		// lists of 33 bytes besides their text: header 3, handle,
		// two defaults, name ID and text header
		std::vector<fixture_record> recs;
		size_t left = c.lists;
		while (left > 0) {
			size_t text_len = left >= 4322 ? 4000 : left - 33;
			uint32_t h = 0x10000 +
			    static_cast<uint32_t>(recs.size());
			recs.push_back({h, build(h, 0x1101, seq(cat({u16(0x0100),
			    element(DE_TEXT, 2, bytes(text_len, 'n'))})))});
			ASSERT_NE(recs.back().rec.size(), 0u);
			left -= 33 + text_len;
		}
		auto r = refs(recs);
		g_recs = &r;
		g_max = 0xffff;
		reassembled whole = follow(make_search_attr, 4096, r);
		ASSERT_EQ(whole.payload.size(), c.header.size() + c.lists);
		EXPECT_EQ(bytes(whole.payload.begin(), whole.payload.begin() +
		    static_cast<long>(c.header.size())), c.header) << c.lists;
	}
}

TEST(QueryContinuation, FragmentsReassembleToTheWholeAnswer)
{
	auto recs = long_answers();
	auto r = refs(recs);
	g_recs = &r;
	struct {
		const char *what;
		bytes (*make)(const bytes &);
	} kinds[] = {
		{"search", make_search},
		{"attributes", make_attr},
		{"search attributes", make_search_attr},
	};
	for (const auto &k : kinds) {
		g_max = 0xffff;
		reassembled whole = follow(k.make, 1 << 20, r);
		ASSERT_EQ(whole.answers, 1) << k.what;
		ASSERT_EQ(whole.error, 0) << k.what;
		struct {
			size_t cap;
			uint16_t max;
		} sizes[] = {{64, 0xffff}, {64, 7}, {65, 8}, {1024, 7},
		    {1024, 100}, {100, 9}, {300, 0xffff}};
		for (const auto &s : sizes) {
			g_max = k.make == make_search ? 0xffff : s.max;
			reassembled cut = follow(k.make, s.cap, r);
			EXPECT_EQ(cut.error, 0) << k.what;
			EXPECT_EQ(cut.payload, whole.payload) << k.what <<
			    " cap " << s.cap << " max " << s.max;
			size_t fixed = k.make == make_search ? 10 : 8;
			bool must_cut = fixed + whole.payload.size() > s.cap ||
			    (k.make != make_search &&
			    whole.payload.size() > s.max);
			EXPECT_EQ(cut.answers > 1, must_cut) << k.what <<
			    " cap " << s.cap << " max " << s.max;
			EXPECT_EQ(cut.total, whole.total);
		}
	}
	// The whole of a search-attribute answer is one sequence holding
	// each matching record's list.
	g_max = 0xffff;
	reassembled whole = follow(make_search_attr, 1 << 20, r);
	de_t e;
	ASSERT_EQ(de_read(whole.payload.data(), whole.payload.data() +
	    whole.payload.size(), &e), 0);
	EXPECT_EQ(e.type, DE_SEQ);
	EXPECT_EQ(e.next, whole.payload.data() + whole.payload.size());
	int lists = 0;
	for (const uint8_t *p = e.val; p < e.next; lists++) {
		de_t l;
		ASSERT_EQ(de_read(p, e.next, &l), 0);
		p = l.next;
	}
	EXPECT_EQ(lists, 41);
}

TEST(QueryContinuation, SearchKeepsTheMaximumAcrossFragments)
{
	auto recs = many_records(40);
	auto r = refs(recs);
	g_recs = &r;
	g_max = 33;
	reassembled cut = follow(make_search, 64, r);
	EXPECT_EQ(cut.error, 0);
	EXPECT_EQ(cut.total, 33);
	EXPECT_EQ(cut.payload.size(), 33u * 4);
	EXPECT_GT(cut.answers, 1);
}

TEST(QueryContinuation, RefusesStatesOfAnotherRequest)
{
	auto recs = many_records(40);
	auto r = refs(recs);
	bytes pattern = seq(uuid16(0x1101));
	bytes s1 = search_req(pattern, 0xffff);
	bytes rsp = ask(s1, r, 64);
	size_t cur = static_cast<size_t>(rsp[7] << 8 | rsp[8]);
	bytes scont(rsp.begin() + static_cast<long>(9 + 4 * cur), rsp.end());
	ASSERT_NE(scont[0], 0);

	bytes a1 = search_attr_req(pattern, 0xffff, all_ids);
	rsp = ask(a1, r, 64);
	bytes acont(rsp.begin() + 7 + (rsp[5] << 8 | rsp[6]), rsp.end());
	ASSERT_NE(acont[0], 0);

	// accepted as they are
	EXPECT_EQ(ask(search_req(pattern, 0xffff, scont), r, 64)[0], 0x03);
	EXPECT_EQ(ask(search_attr_req(pattern, 0xffff, all_ids, acont), r,
	    64)[0], 0x07);

	bytes bad = error_of(1, SDP_ERR_INVALID_CONT);
	bytes flipped = acont;
	flipped[8] ^= 1;
	struct {
		const char *what;
		bytes req;
	} cases[] = {
		{"search state for another pattern", search_req(
		    seq(uuid16(0x1002)), 0xffff, scont)},
		{"search state for another maximum", search_req(pattern,
		    0xfffe, scont)},
		{"search state on an attribute request", search_attr_req(
		    pattern, 0xffff, all_ids, scont)},
		{"attribute state for other IDs", search_attr_req(pattern,
		    0xffff, seq(u32(0x00000100)), acont)},
		{"attribute state on a search", search_req(pattern, 0xffff,
		    acont)},
		{"state altered", search_attr_req(pattern, 0xffff, all_ids,
		    flipped)},
		{"state too short", search_req(pattern, 0xffff,
		    cat({{15}, bytes(scont.begin() + 1, scont.end() - 1)}))},
		{"state of 17 bytes", search_req(pattern, 0xffff,
		    cat({{17}, bytes(17, 0)}))},
		{"zeroed state", search_attr_req(pattern, 0xffff, all_ids,
		    cat({{16}, bytes(16, 0)}))},
	};
	for (const auto &c : cases)
		EXPECT_EQ(ask(c.req, r, 64), bad) << c.what;
	// another maximum byte count may ask for the rest
	EXPECT_EQ(ask(search_attr_req(pattern, 500, all_ids, acont), r,
	    64)[0], 0x07);
}

// A continuation state holds while the records that the rest of its answer
// covers stay as they were: records already sent may change or go, and
// records registered since the answer began are not in it, so the answer
// ends as it began. A change or removal of a record still to come, or of
// the one being cut, refuses the state.
TEST(QueryContinuation, HoldsUntilARecordItCoversChanges)
{
	auto recs = long_answers();
	auto original = refs(recs);
	g_recs = &original;
	g_max = 0xffff;

	// What happens to the records between two parts; `cut` is the index
	// of the record the state names.
	using meddle = void (*)(std::vector<fixture_record> &recs,
	    std::vector<uint64_t> &versions, size_t cut);
	struct {
		const char *what;
		meddle change;
		bool holds;
	} cases[] = {
		{"a record sent before changes", [](auto &recs, auto &v,
		    size_t cut) {
			size_t i = cut > 0 ? cut - 1 : 0;
			recs[i].rec = build(recs[i].handle, 0x1101,
			    serial_port_data(9, "changed"));
			v[i] = 2;
		}, true},
		{"a record sent before goes", [](auto &recs, auto &v,
		    size_t cut) {
			size_t i = cut > 0 ? cut - 1 : 0;
			recs.erase(recs.begin() + static_cast<long>(i));
			v.erase(v.begin() + static_cast<long>(i));
		}, true},
		{"a record registered since, at the end", [](auto &recs,
		    auto &v, size_t) {
			recs.push_back({0x30000, build(0x30000, 0x1101,
			    serial_port_data(9, "new"))});
			v.push_back(2);
		}, true},
		{"a record registered since, among those to come", [](
		    auto &recs, auto &v, size_t cut) {
			recs.insert(recs.begin() + static_cast<long>(cut) + 1,
			    {0x30000, build(0x30000, 0x1101,
			    serial_port_data(9, "new"))});
			v.insert(v.begin() + static_cast<long>(cut) + 1, 2);
		}, true},
		{"the record being cut changes", [](auto &recs, auto &v,
		    size_t cut) {
			recs[cut].rec = build(recs[cut].handle, 0x1101, seq(cat({
			    u16(0x0100), text(std::string(240, 'c'))})));
			v[cut] = 2;
		}, false},
		{"a record to come changes", [](auto &recs, auto &v,
		    size_t cut) {
			size_t i = recs.size() - 1;
			recs[i].rec = build(recs[i].handle, 0x1101, seq(cat({
			    u16(0x0100), text(std::string(240, 'c'))})));
			v[i] = 2;
			(void)cut;
		}, false},
		{"a record to come goes", [](auto &recs, auto &v, size_t) {
			recs.pop_back();
			v.pop_back();
		}, false},
	};
	struct {
		const char *what;
		bytes (*make)(const bytes &);
		size_t cap;
	} kinds[] = {
		{"search", make_search, 64},
		{"attributes", make_attr, 200},
		{"search attributes", make_search_attr, 200},
	};
	for (const auto &k : kinds) {
		reassembled whole = follow(k.make, 1 << 20, original);
		ASSERT_EQ(whole.error, 0) << k.what;
		bytes rsp = ask(k.make(no_cont), original, k.cap);
		size_t at = rsp[0] == 0x03 ?
		    9 + 4 * static_cast<size_t>(rsp[7] << 8 | rsp[8]) :
		    7 + static_cast<size_t>(rsp[5] << 8 | rsp[6]);
		ASSERT_LT(at, rsp.size()) << k.what;
		ASSERT_EQ(rsp[at], 16) << k.what << ": not cut";
		bytes cont(rsp.begin() + static_cast<long>(at), rsp.end());
		bytes first(rsp.begin() + (rsp[0] == 0x03 ? 9 : 7),
		    rsp.begin() + static_cast<long>(at));
		uint32_t named = static_cast<uint32_t>(cont[1]) << 24 |
		    static_cast<uint32_t>(cont[2]) << 16 |
		    static_cast<uint32_t>(cont[3]) << 8 | cont[4];
		size_t cut = 0;
		while (cut < recs.size() && recs[cut].handle != named)
			cut++;
		ASSERT_LT(cut, recs.size()) << k.what;
		// the search state names the next record to send: the one
		// before it is sent
		ASSERT_TRUE(k.make == make_attr || cut > 0) << k.what;
		for (const auto &c : cases) {
			// a record to come of a single record's answer is
			// that record
			if (k.make == make_attr && std::string(c.what) ==
			    "a record to come changes")
				continue;
			auto changed = recs;
			std::vector<uint64_t> versions(recs.size(), 1);
			c.change(changed, versions, cut);
			auto now = refs(changed, versions);
			reassembled rest = follow(k.make, k.cap, now, 2, cont);
			if (c.holds) {
				EXPECT_EQ(rest.error, 0) << k.what << ", " <<
				    c.what;
				EXPECT_EQ(cat({first, rest.payload}),
				    whole.payload) << k.what << ", " << c.what;
				if (k.make == make_search) {
					EXPECT_EQ(rest.total, whole.total);
				}
			} else if (k.make == make_attr && std::string(c.what) ==
			    "a record to come goes") {
				// the record asked for is no more
				EXPECT_EQ(rest.error, SDP_ERR_INVALID_HANDLE);
			} else {
				EXPECT_EQ(rest.error, SDP_ERR_INVALID_CONT) <<
				    k.what << ", " << c.what;
			}
		}
	}
}

TEST(QueryErrors, AnswerEachBadRequestWithItsCode)
{
	auto recs = three_records();
	auto r = refs(recs);
	bytes pattern = seq(uuid16(0x1101));
	bytes thirteen;
	for (int i = 0; i < 13; i++)
		thirteen = cat({thirteen, uuid16(0x1101)});
	bytes twelve;
	for (int i = 0; i < 12; i++)
		twelve = cat({twelve, uuid16(0x1101)});
	bytes search_ok = search_req(pattern, 10, no_cont, 0x4242);
	bytes longer = search_ok;
	longer.push_back(0);
	bytes header_short = search_ok;
	header_short[4]--;
	struct {
		const char *what;
		bytes req;
		uint16_t code;
	} cases[] = {
		{"unknown handle", attr_req(0x12345, 100, all_ids),
		    SDP_ERR_INVALID_HANDLE},
		{"handle 0", attr_req(0, 100, all_ids), SDP_ERR_INVALID_HANDLE},
		{"empty pattern", search_req(seq({}), 10),
		    SDP_ERR_INVALID_SYNTAX},
		{"13 UUIDs", search_req(seq(thirteen), 10),
		    SDP_ERR_INVALID_SYNTAX},
		{"pattern not a sequence", search_req(uuid16(0x1101), 10),
		    SDP_ERR_INVALID_SYNTAX},
		{"uint in the pattern", search_req(seq(u16(0x1101)), 10),
		    SDP_ERR_INVALID_SYNTAX},
		{"bad element in the pattern", search_req(seq({0x18, 1}), 10),
		    SDP_ERR_INVALID_SYNTAX},
		{"maximum record count 0", search_req(pattern, 0),
		    SDP_ERR_INVALID_SYNTAX},
		{"maximum byte count 6", attr_req(0x10000, 6, all_ids),
		    SDP_ERR_INVALID_SYNTAX},
		{"maximum byte count 6, search", search_attr_req(pattern, 6,
		    all_ids), SDP_ERR_INVALID_SYNTAX},
		{"empty ID list", attr_req(0x10000, 100, seq({})),
		    SDP_ERR_INVALID_SYNTAX},
		{"IDs descending", attr_req(0x10000, 100, seq(cat({
		    u16(0x0100), u16(0x0001)}))), SDP_ERR_INVALID_SYNTAX},
		{"ranges overlapping", attr_req(0x10000, 100, seq(cat({
		    u32(0x00000010), u32(0x00100020)}))),
		    SDP_ERR_INVALID_SYNTAX},
		{"range backwards", attr_req(0x10000, 100, seq(u32(0x00050001))),
		    SDP_ERR_INVALID_SYNTAX},
		{"ID as uint8", attr_req(0x10000, 100, seq(u8(1))),
		    SDP_ERR_INVALID_SYNTAX},
		{"ID list not a sequence", attr_req(0x10000, 100, u16(1)),
		    SDP_ERR_INVALID_SYNTAX},
		{"unknown PDU", pdu(0x08, 1, no_cont), SDP_ERR_INVALID_SYNTAX},
		{"a response id", pdu(0x03, 1, cat({be16(0), be16(0), no_cont})),
		    SDP_ERR_INVALID_SYNTAX},
		{"an error response", error_of(1, 0), SDP_ERR_INVALID_SYNTAX},
		{"header length short", header_short, SDP_ERR_INVALID_PDU_SIZE},
		{"byte after the state", longer, SDP_ERR_INVALID_PDU_SIZE},
		{"no continuation byte", pdu(0x02, 1, cat({pattern, be16(10)})),
		    SDP_ERR_INVALID_PDU_SIZE},
		{"no maximum", pdu(0x02, 1, pattern), SDP_ERR_INVALID_PDU_SIZE},
		{"attribute request cut", pdu(0x04, 1, be32(0x10000)),
		    SDP_ERR_INVALID_PDU_SIZE},
		{"state longer than the PDU", pdu(0x02, 1, cat({pattern,
		    be16(10), {5, 1, 2}})), SDP_ERR_INVALID_PDU_SIZE},
	};
	for (const auto &c : cases) {
		uint16_t tid = static_cast<uint16_t>(c.req[1] << 8 | c.req[2]);
		EXPECT_EQ(ask(c.req, r), error_of(tid, c.code)) << c.what;
	}
	// twelve UUIDs are fine, and the transaction id comes back
	bytes rsp = ask(search_req(seq(twelve), 10, no_cont, 0xbeef), r);
	EXPECT_EQ(rsp, pdu(0x03, 0xbeef, cat({be16(1), be16(1), be32(0x10000),
	    no_cont})));
	EXPECT_EQ(ask(search_ok, r)[0], 0x03);
	// a buffer too small for any cut answer
	EXPECT_EQ(ask(search_ok, r, 63), error_of(0x4242,
	    SDP_ERR_NO_RESOURCES));
	// a header cut short
	bytes stub = {0x02, 0x12, 0x34};
	EXPECT_EQ(ask(stub, r), error_of(0x1234, SDP_ERR_INVALID_PDU_SIZE));
}

TEST(QueryErrors, NoRecordsAtAll)
{
	std::vector<record_ref_t> none;
	EXPECT_EQ(ask(search_req(seq(uuid16(0x1101)), 10), none),
	    pdu(0x03, 1, cat({be16(0), be16(0), no_cont})));
	EXPECT_EQ(ask(attr_req(0x10000, 100, all_ids), none),
	    error_of(1, SDP_ERR_INVALID_HANDLE));
	EXPECT_EQ(ask(search_attr_req(seq(uuid16(0x1101)), 100, all_ids),
	    none), pdu(0x07, 1, cat({be16(2), seq({}), no_cont})));
}

}  // namespace
