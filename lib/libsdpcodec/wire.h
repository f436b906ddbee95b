// SPDX-License-Identifier: MIT
/*
 * SDP on the wire: PDU ids, the PDU header, the error codes of
 * ErrorResponse and big-endian fields, once, for the library, the server,
 * the listing command, the tests and the fuzzers. The ids of the local
 * control channel's requests are public (sdp.h); the error response that
 * answers them is SDP's own, and is here.
 */
#ifndef SDPCODEC_WIRE_H
#define SDPCODEC_WIRE_H

#include <stddef.h>
#include <stdint.h>

/* Bytes of the PDU header: id, transaction id, parameter length. */
constexpr int PDU_HEADER = 5;

/* PDU ids of the standard requests and their responses. */
constexpr uint8_t PDU_ERROR_RSP = 0x01;
constexpr uint8_t PDU_SEARCH_REQ = 0x02;
constexpr uint8_t PDU_SEARCH_RSP = 0x03;
constexpr uint8_t PDU_ATTR_REQ = 0x04;
constexpr uint8_t PDU_ATTR_RSP = 0x05;
constexpr uint8_t PDU_SEARCH_ATTR_REQ = 0x06;
constexpr uint8_t PDU_SEARCH_ATTR_RSP = 0x07;

/* SDP error codes of ErrorResponse, also used on the local channel. */
constexpr uint16_t SDP_ERR_INVALID_HANDLE = 0x0002;
constexpr uint16_t SDP_ERR_INVALID_SYNTAX = 0x0003;
constexpr uint16_t SDP_ERR_INVALID_PDU_SIZE = 0x0004;
constexpr uint16_t SDP_ERR_INVALID_CONT = 0x0005;
constexpr uint16_t SDP_ERR_NO_RESOURCES = 0x0006;

/* Info bytes a continuation state may carry. */
constexpr int CONT_MAX = 16;

/* Big-endian fields, as SDP lays out every number. */
static inline uint16_t
get16(const uint8_t *p)
{
	return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

static inline uint32_t
get32(const uint8_t *p)
{
	return static_cast<uint32_t>(p[0]) << 24 |
	    static_cast<uint32_t>(p[1]) << 16 |
	    static_cast<uint32_t>(p[2]) << 8 | p[3];
}

/* An unsigned big-endian number of 0 to 8 bytes. */
static inline uint64_t
get_be(const uint8_t *p, size_t len)
{
	uint64_t v = 0;

	for (size_t i = 0; i < len; i++)
		v = v << 8 | p[i];
	return v;
}

static inline void
put16(uint8_t *p, uint16_t v)
{
	p[0] = static_cast<uint8_t>(v >> 8);
	p[1] = static_cast<uint8_t>(v);
}

static inline void
put32(uint8_t *p, uint32_t v)
{
	p[0] = static_cast<uint8_t>(v >> 24);
	p[1] = static_cast<uint8_t>(v >> 16);
	p[2] = static_cast<uint8_t>(v >> 8);
	p[3] = static_cast<uint8_t>(v);
}

#endif
