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

namespace {

using bytes = std::vector<uint8_t>;

// The served record of data holding one attribute 0x0200 of `value`.
bytes served(const bytes &value)
{
	bytes data = {0x35, uint8_t(3 + value.size()), 0x09, 0x02, 0x00};
	data.insert(data.end(), value.begin(), value.end());
	bytes rec(RECORD_MAX);
	size_t n = record_build(0x10000, 0x1101, data.data(), data.size(),
	    rec.data());
	rec.resize(n);
	return rec;
}

std::string xml_of(const bytes &rec)
{
	static char out[BLUEZ_XML_MAX];
	size_t n = bluez_record_xml(rec.data(), rec.size(), out, sizeof(out));
	return n == 0 ? std::string("(refused)") : std::string(out, n);
}

// What attribute 0x0200 of the served record becomes.
std::string attr_xml(const bytes &value)
{
	std::string x = xml_of(served(value));
	size_t at = x.find("<attribute id=\"0x0200\">");
	if (at == std::string::npos)
		return x;
	at += 23;
	return x.substr(at, x.find("</attribute>", at) - at);
}

bytes text(const bytes &s, uint8_t type = 0x25)
{
	bytes out = {type, uint8_t(s.size())};
	out.insert(out.end(), s.begin(), s.end());
	return out;
}

struct text_case {
	const char *what;
	bytes text;
	const char *hex;	/* of the hex form */
};

TEST(record_xml, text_a_bus_string_cannot_hold_goes_as_hex)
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
		EXPECT_EQ(attr_xml(text(c.text)), want) << c.what;
		EXPECT_EQ(bus_takes_string(xml_of(served(text(c.text))).c_str()),
		    0) << c.what;
	}
}

// The stack's XML has no other form for a URL than its characters: a URL
// that a D-Bus string cannot hold is refused when the record is built,
// since it would reach no remote device.
TEST(record_xml, a_url_goes_as_it_is_or_the_record_is_refused)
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
		{"DEL", {'h', 0x7f}, false},
	};
	for (const auto &c : cases) {
		bytes rec = served(text(c.url, 0x45));
		EXPECT_EQ(!rec.empty(), c.taken) << c.what;
		// nested as deep as a value may be, too
		bytes nested = text(c.url, 0x45);
		for (int i = 0; i < DE_MAX_DEPTH - 2; i++)
			nested.insert(nested.begin(), {0x35,
			    uint8_t(nested.size())});
		EXPECT_EQ(!served(nested).empty(), c.taken) << c.what;
		if (c.taken) {
			std::string x = xml_of(rec);
			EXPECT_EQ(bus_takes_string(x.c_str()), 0) << c.what;
		}
	}
}

TEST(record_xml, the_bus_check_refuses_what_the_stack_would_not_get)
{
	// the check itself: sd-bus refuses these strings
	EXPECT_EQ(bus_takes_string("a\xef\xbf\xbe"), -EINVAL);
	EXPECT_EQ(bus_takes_string("\xc3"), -EINVAL);
	EXPECT_EQ(bus_takes_string("plain"), 0);
}

} // namespace
