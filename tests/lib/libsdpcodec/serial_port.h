// SPDX-License-Identifier: MIT
// Records for the XML and hand-off tests: served records built by hand, a
// Serial Port record as served, as a program registers it, and as the
// stack's XML.
#ifndef SDPCODEC_TEST_SERIAL_PORT_H
#define SDPCODEC_TEST_SERIAL_PORT_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace serial_port_fixture {

typedef std::vector<uint8_t> bytes;

/* A served record: 0x0000 holding `handle`, then `attrs` as they are. */
inline bytes
record(uint32_t handle, const bytes &attrs)
{
	bytes body = { 0x09, 0x00, 0x00, 0x0a,
	    static_cast<uint8_t>(handle >> 24),
	    static_cast<uint8_t>(handle >> 16),
	    static_cast<uint8_t>(handle >> 8), static_cast<uint8_t>(handle) };
	body.insert(body.end(), attrs.begin(), attrs.end());
	bytes r;
	if (body.size() < 256) {
		r = { 0x35, static_cast<uint8_t>(body.size()) };
	} else {
		r = { 0x36, static_cast<uint8_t>(body.size() >> 8),
		    static_cast<uint8_t>(body.size()) };
	}
	r.insert(r.end(), body.begin(), body.end());
	return r;
}

/* Serial Port on RFCOMM `channel`, named `name`: its attributes. */
inline bytes
serial_port_attrs(uint8_t channel, const std::string &name)
{
	bytes a = { 0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x01,
	    0x09, 0x00, 0x04, 0x35, 0x0c, 0x35, 0x03, 0x19, 0x01, 0x00,
	    0x35, 0x05, 0x19, 0x00, 0x03, 0x08, channel,
	    0x09, 0x00, 0x05, 0x35, 0x03, 0x19, 0x10, 0x02,
	    0x09, 0x01, 0x00, 0x25, static_cast<uint8_t>(name.size()) };
	/* byte by byte: g++ 12 warns of an overflow in the range insert */
	for (char ch : name)
		a.push_back(static_cast<uint8_t>(ch));
	return a;
}

inline bytes
serial_port(uint32_t handle, uint8_t channel, const std::string &name)
{
	return record(handle, serial_port_attrs(channel, name));
}

/* The same as a program registers it: one sequence, no handle. */
inline bytes
serial_port_data(uint8_t channel, const std::string &name)
{
	bytes a = serial_port_attrs(channel, name);
	bytes d = { 0x35, static_cast<uint8_t>(a.size()) };
	d.insert(d.end(), a.begin(), a.end());
	return d;
}

inline std::string
serial_port_xml(uint8_t channel, const std::string &name)
{
	char ch[8];
	snprintf(ch, sizeof(ch), "0x%02x", channel);
	return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><record>"
	    "<attribute id=\"0x0001\"><sequence><uuid value=\"0x1101\" />"
	    "</sequence></attribute>"
	    "<attribute id=\"0x0004\"><sequence><sequence>"
	    "<uuid value=\"0x0100\" /></sequence><sequence>"
	    "<uuid value=\"0x0003\" /><uint8 value=\"" + std::string(ch) +
	    "\" /></sequence></sequence></attribute>"
	    "<attribute id=\"0x0005\"><sequence><uuid value=\"0x1002\" />"
	    "</sequence></attribute>"
	    "<attribute id=\"0x0100\"><text value=\"" + name + "\" />"
	    "</attribute></record>";
}

} // namespace serial_port_fixture

#endif
