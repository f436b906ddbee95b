// SPDX-License-Identifier: MIT
// Feeds arbitrary record data and arbitrary query PDUs through the local
// server's record and query engine, and checks what must always hold:
// - a record that record_build takes is well-formed, starts with its
//   handle, holds the default attributes, and built again from its own
//   attributes comes out the same; its XML for the stack is made, and
//   sd-bus takes it as a string (any refusal is a crash here);
// - query_answer writes nothing past the capacity it is given (the
//   response buffer has exactly that size, so AddressSanitizer sees any
//   overrun), always answers one well-formed response PDU with the
//   request's transaction id, and a cut answer, followed through its
//   continuation states, reassembles to the uncut one, also when a record
//   changes between two parts, unless the state is refused.
//
// Input: byte 0 sets the response capacity (64 + 16 * byte), bytes 1-2 the
// record's UUID, bytes 3-4 the length of the record data that follows;
// the rest is the request PDU.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bus_string.h"
#include "record.h"
#include "xml.h"

namespace {

// Names the broken invariant's line before the crash.
void
check_at(bool ok, int line)
{
	if (!ok) {
		fprintf(stderr, "fuzz_record.cc:%d: invariant broken\n", line);
		abort();
	}
}
#define check(ok) check_at((ok), __LINE__)

// Two fixed records beside the fuzzed one: a Serial Port record and one
// with a 128-bit class, long enough to be cut.
const uint8_t serial_port[] = {
	0x35, 0x21, 0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x01,
	0x09, 0x00, 0x04, 0x35, 0x0c, 0x35, 0x03, 0x19, 0x01, 0x00,
	0x35, 0x05, 0x19, 0x00, 0x03, 0x08, 0x03, 0x09, 0x01, 0x00,
	0x25, 0x03, 'C', 'O', 'M',
};
uint8_t vendor[200];
size_t vendor_len;

uint8_t rec_a[RECORD_MAX], rec_b[RECORD_MAX], rec_f[RECORD_MAX];
uint8_t again[RECORD_MAX];

void
build_fixed(record_ref_t *refs)
{
	refs[0].handle = 0x10000;
	refs[0].version = 1;
	refs[0].rec = rec_a;
	refs[0].len = record_build(0x10000, 0x1101, serial_port,
	    sizeof(serial_port), rec_a);
	check(refs[0].len != 0);
	if (vendor_len == 0) {
		uint8_t *p = vendor;
		*p++ = 0x35;
		*p++ = 0;	/* set below */
		const uint8_t cls[] = {0x09, 0x00, 0x01, 0x35, 0x11, 0x1c, 1, 2,
		    3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
		memcpy(p, cls, sizeof(cls));
		p += sizeof(cls);
		const uint8_t name[] = {0x09, 0x01, 0x00, 0x25, 150};
		memcpy(p, name, sizeof(name));
		p += sizeof(name);
		memset(p, 'v', 150);
		p += 150;
		vendor_len = static_cast<size_t>(p - vendor);
		vendor[1] = static_cast<uint8_t>(vendor_len - 2);
	}
	refs[1].handle = 0x10001;
	refs[1].version = 2;
	refs[1].rec = rec_b;
	refs[1].len = record_build(0x10001, 0x1234, vendor, vendor_len, rec_b);
	check(refs[1].len != 0);
}

// A record as record_build made it: one sequence of ID and value pairs,
// IDs ascending from the handle, 0x0001 and 0x0005 present.
void
check_record(const uint8_t *rec, size_t len, uint32_t handle)
{
	de_t seq, id, val;
	check(len > 0 && len <= RECORD_MAX);
	check(de_read(rec, rec + len, &seq) == 0 && seq.type == DE_SEQ &&
	    seq.next == rec + len);
	// the header the Bluetooth stack writes: the shortest that holds the
	// whole sequence's length
	check(seq.val - rec == (seq.len + 2 <= 0xff ? 2 :
	    seq.len + 3 <= 0xffff ? 3 : 5));
	long last = -1;
	bool have_class = false, have_browse = false;
	for (const uint8_t *p = seq.val; p < seq.next; p = val.next) {
		check(de_read(p, seq.next, &id) == 0 && id.type == DE_UINT &&
		    id.len == 2);
		check(de_read(id.next, seq.next, &val) == 0);
		long v = get16(id.val);
		check(v > last);
		if (last < 0)
			check(v == 0 && val.type == DE_UINT && val.len == 4 &&
			    get32(val.val) == handle);
		have_class |= v == 1;
		have_browse |= v == 5;
		last = v;
	}
	check(have_class && have_browse);
}

// The response is one PDU of a known kind with the request's tid.
// Returns the offset of its continuation state (0 for an error response).
size_t
check_response(const uint8_t *req, size_t reqlen, const uint8_t *rsp,
    size_t n, size_t cap)
{
	check(n >= 7 && n <= cap);
	check(get16(rsp + 3) == n - 5);
	if (reqlen >= 3)
		check(get16(rsp + 1) == get16(req + 1));
	if (rsp[0] == 0x01) {
		uint16_t code = get16(rsp + 5);
		check(n == 7 && code >= SDP_ERR_INVALID_HANDLE &&
		    code <= SDP_ERR_NO_RESOURCES);
		return 0;
	}
	check(reqlen >= 5 && rsp[0] == req[0] + 1);
	size_t at;
	if (rsp[0] == 0x03) {
		check(n >= 10);
		size_t cur = get16(rsp + 7);
		check(cur <= get16(rsp + 5));
		at = 9 + 4 * cur;
	} else {
		check(rsp[0] == 0x05 || rsp[0] == 0x07);
		size_t count = get16(rsp + 5);
		// the client's maximum is honoured
		uint16_t max = rsp[0] == 0x05 ? get16(req + 9) : 0;
		if (rsp[0] == 0x05)
			check(count <= max);
		at = 7 + count;
	}
	check(at < n && rsp[at] <= 16 && at + 1 + rsp[at] == n);
	return at;
}

// The records' versions are 1 to 3, and 4 for one changed meanwhile.
std::vector<uint8_t>
ask(const std::vector<uint8_t> &req, const record_ref_t *refs, size_t nrefs,
    size_t cap, uint64_t now = 3)
{
	// exactly `cap` bytes on the heap: a write past it is an overrun
	std::vector<uint8_t> rsp(cap);
	size_t n = query_answer(req.data(), req.size(), refs, nrefs, now,
	    rsp.data(), cap);
	check_response(req.data(), req.size(), rsp.data(), n, cap);
	rsp.resize(n);
	return rsp;
}

// Where the continuation state of an accepted request starts.
size_t
state_offset(const std::vector<uint8_t> &req)
{
	const uint8_t *p = req.data() + 5, *end = req.data() + req.size();
	de_t e;
	if (req[0] == 0x04)
		p += 6;
	else if (de_read(p, end, &e) < 0)
		return 0;
	else
		p = e.next + 2;
	if (req[0] != 0x02) {
		if (de_read(p, end, &e) < 0)
			return 0;
		p = e.next;
	}
	return static_cast<size_t>(p - req.data());
}

// The payload (handles, or attribute list bytes) of the answer to `req`
// (its state empty) in answers of `cap` bytes, continuation states
// followed to the end. With `changed` below nrefs, that record changes
// after the first answer: the rest is then refused (empty, *refused set)
// or is what it would have been.
std::vector<uint8_t>
follow(const std::vector<uint8_t> &req, const record_ref_t *refs,
    size_t nrefs, size_t cap, size_t changed = SIZE_MAX,
    bool *refused = nullptr)
{
	std::vector<uint8_t> parts, r = ask(req, refs, nrefs, cap);
	record_ref_t now[3];
	uint16_t total = 0;
	uint64_t version = 3;
	memcpy(now, refs, nrefs * sizeof(*refs));
	for (int round = 0; round < 100000; round++) {
		if (round > 0 && r[0] == 0x01 && refused != nullptr &&
		    get16(r.data() + 5) == SDP_ERR_INVALID_CONT) {
			*refused = true;
			return {};
		}
		check(r[0] != 0x01);
		size_t c = check_response(req.data(), req.size(), r.data(),
		    r.size(), cap);
		size_t from = r[0] == 0x03 ? 9 : 7;
		if (r[0] == 0x03) {
			// the total is the same in every part
			if (round == 0)
				total = get16(r.data() + 5);
			check(get16(r.data() + 5) == total);
		}
		parts.insert(parts.end(), r.begin() + static_cast<long>(from),
		    r.begin() + static_cast<long>(c));
		if (r[c] == 0) {
			if (r[0] == 0x03)
				check(parts.size() == 4u * total);
			return parts;
		}
		// every cut answer makes progress
		check(c > from);
		std::vector<uint8_t> next(req.begin(), req.end() - 1);
		next.insert(next.end(), r.begin() + static_cast<long>(c),
		    r.end());
		uint16_t plen = static_cast<uint16_t>(next.size() - 5);
		next[3] = static_cast<uint8_t>(plen >> 8);
		next[4] = static_cast<uint8_t>(plen);
		if (round == 0 && changed < nrefs)
			now[changed].version = version = 4;
		r = ask(next, now, nrefs, cap, version);
	}
	check(false);
	return parts;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *in, size_t size)
{
	if (size < 5 || size > 9000)
		return 0;
	size_t cap = 64 + 16 * static_cast<size_t>(in[0]);
	uint16_t uuid = get16(in + 1);
	size_t datalen = get16(in + 3);
	if (datalen > size - 5)
		datalen = size - 5;
	const uint8_t *data = in + 5;

	record_ref_t refs[3];
	size_t nrefs = 2;
	build_fixed(refs);

	size_t len = record_build(0x12345678, uuid, data, datalen, rec_f);
	if (len != 0) {
		check_record(rec_f, len, 0x12345678);
		// its attributes other than the handle, given again, give the
		// same record
		de_t seq, id, val;
		check(de_read(rec_f, rec_f + len, &seq) == 0);
		check(de_read(seq.val, seq.next, &id) == 0);
		check(de_read(id.next, seq.next, &val) == 0);
		size_t rest = static_cast<size_t>(seq.next - val.next);
		std::vector<uint8_t> d(rest + 5);
		d[0] = 0x37;
		d[1] = static_cast<uint8_t>(rest >> 24);
		d[2] = static_cast<uint8_t>(rest >> 16);
		d[3] = static_cast<uint8_t>(rest >> 8);
		d[4] = static_cast<uint8_t>(rest);
		memcpy(d.data() + 5, val.next, rest);
		size_t len2 = record_build(0x12345678,
		    static_cast<uint16_t>(uuid + 1), d.data(), d.size(), again);
		check(len2 == len && memcmp(again, rec_f, len) == 0);
		static char xml[RECORD_XML_MAX];
		check(record_xml(rec_f, len, xml, sizeof(xml)) != 0);
		check(bus_takes_string(xml) == 0);
		refs[2] = {0x12345678, rec_f, len, 3};
		nrefs = 3;
	}

	std::vector<uint8_t> req(in + 5 + datalen, in + size);
	std::vector<uint8_t> whole = ask(req, refs, nrefs, 70000);
	std::vector<uint8_t> cut = ask(req, refs, nrefs, cap);
	// refused alike whatever the room
	check((whole[0] == 0x01) == (cut[0] == 0x01));
	if (whole[0] == 0x01) {
		check(whole == cut);
		return 0;
	}

	// Followed through their continuation states from the start, small
	// answers and large ones give the same.
	size_t state = state_offset(req);
	check(state != 0);
	std::vector<uint8_t> first(req.begin(),
	    req.begin() + static_cast<long>(state));
	first.push_back(0);
	std::vector<uint8_t> a = follow(first, refs, nrefs, 70000);
	std::vector<uint8_t> b = follow(first, refs, nrefs, cap);
	check(a == b);

	// A record changes between two answers: the answer goes on as it
	// began, or its continuation is refused; never a mix of the two.
	bool refused = false;
	std::vector<uint8_t> c = follow(first, refs, nrefs, cap,
	    in[0] % nrefs, &refused);
	check(refused || c == a);
	return 0;
}

