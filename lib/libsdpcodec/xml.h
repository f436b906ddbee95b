// SPDX-License-Identifier: MIT
/*
 * Records as the ServiceRecord XML that the host's Bluetooth stack reads.
 */
#ifndef SDPCODEC_XML_H
#define SDPCODEC_XML_H

#include <stddef.h>
#include <stdint.h>

/* Bytes that hold the XML of any record of RECORD_MAX bytes. */
constexpr size_t RECORD_XML_MAX = 65536;

/*
 * The record `rec` (as record_build makes it) as XML, attribute 0x0000
 * left out (the stack numbers its records itself), NUL-terminated in
 * `out`. The XML is valid UTF-8 without characters a D-Bus string may not
 * hold: text that could not go as it is goes as hex. Returns its length,
 * or 0 when the record is malformed, holds a URL that has no XML form, or
 * the XML does not fit in `cap` bytes.
 */
extern "C" size_t record_xml(const uint8_t *rec, size_t len, char *out,
    size_t cap);

#endif
