// SPDX-License-Identifier: MIT
// The record listing command against a small server in the test that
// answers with the server's own query engine (with small answers, so that
// listings need continuation states), and against servers that answer
// wrongly.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "reap.h"
#include "record.h"
#include "sdp.h"
#include "server_util.h"

namespace {

using bytes = std::vector<uint8_t>;

// Bounds each run of the listing program and each wait of the test server's thread. Inside this
// namespace it is used instead of server_test's 5000 ms bound, which the real-server fixture still
// uses for start and TearDown.
constexpr int TIMEOUT_MS = 20000;

// Joins the parts in the order given; an empty list gives an empty vector.
bytes cat(std::initializer_list<bytes> parts)
{
	bytes out;
	for (const bytes &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}
// The helpers put the element's descriptor byte before the value. The hex listing test shows the
// result: u8(3) is written as 08 03, and seq(uuid16(0x1101)) as 35 03 19 11 01.
bytes u8(uint8_t v) { return {0x08, v}; }
bytes u16(uint16_t v)
{
	return {0x09, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
bytes uuid16(uint16_t v)
{
	return {0x19, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
// The length goes in one byte, so strings passed here stay under 256 bytes; the longest one in
// this file is "Serial port 20" plus 40 dots.
bytes str(uint8_t desc, const std::string &s)
{
	bytes out(s.begin(), s.end());
	out.insert(out.begin(), {desc, static_cast<uint8_t>(s.size())});
	return out;
}
// Like str, the content length goes in a single byte, so a sequence must hold fewer than 256
// bytes.
bytes seq(const bytes &c)
{
	bytes out(c);
	out.insert(out.begin(), {0x35, static_cast<uint8_t>(c.size())});
	return out;
}

// A result of 0 from record_build is reported as a test failure, and the record then comes back
// empty. The expected listings show that the built record also holds attribute 0x0000 with the
// handle and 0x0005, neither of which DATA gives.
bytes build(uint32_t handle, uint16_t uuid, const bytes &data)
{
	uint8_t out[RECORD_MAX];
	size_t n = record_build(handle, uuid, data.data(), data.size(), out);
	EXPECT_NE(n, 0u);
	return bytes(out, out + n);
}

// A Serial Port record on RFCOMM channel 3, and a vendor record with
// values of the other types, a nested alternative, and a name that tries
// to put control characters on the terminal.
std::vector<bytes> fixture()
{
	// A 0x1c element followed by 16 bytes; the listing prints it as the UUID128
	// 12345678-9abc-def0-0fed-cba987654321.
	bytes vendor = {0x1c, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
	    0x0f, 0xed, 0xcb, 0xa9, 0x87, 0x65, 0x43, 0x21};
	// Traced against the listing: 28 01 is printed as true, 10 fe as int8 -2, and 3d 06 as an
	// alternative holding nil (00) and uint32 7 (0a 00 00 00 07). The 0x0c element is printed as a
	// 16-byte uint128.
	return {
		build(0x10000, 0x1101, seq(cat({
		    u16(0x0001), seq(uuid16(0x1101)),
		    u16(0x0004), seq(cat({seq(uuid16(0x0100)),
			seq(cat({uuid16(0x0003), u8(3)}))})),
		    u16(0x0009), seq(seq(cat({uuid16(0x1101),
			u16(0x0102)}))),
		    u16(0x0100), str(0x25, "COM \"1\"")}))),
		build(0x10001, 0x1234, seq(cat({
		    u16(0x0001), seq(vendor),
		    u16(0x000a), str(0x45, "http://x/"),
		    u16(0x0100), str(0x25, "bad\x1b[2J\n\xc3\xa9"),
		    u16(0x0200), bytes{0x28, 0x01},
		    u16(0x0201), bytes{0x10, 0xfe},
		    u16(0x0202), bytes{0x3d, 0x06, 0x00, 0x0a, 0, 0, 0, 7},
		    u16(0x0203), cat({bytes{0x0c}, bytes(16, 0xab)})}))),
	};
}

// Records appear in handle order with attributes ascending, and a blank line separates records.
// Quotes, escape and newline bytes, and non-ASCII bytes in text values are printed as backslash
// escapes.
const char *const listing =
    "Record 0x00010000\n"
    "  0x0000 ServiceRecordHandle: uint32 0x00010000 (65536)\n"
    "  0x0001 ServiceClassIDList\n"
    "    UUID16 0x1101 SerialPort\n"
    "  0x0004 ProtocolDescriptorList\n"
    "    sequence\n"
    "      UUID16 0x0100 L2CAP\n"
    "    sequence\n"
    "      UUID16 0x0003 RFCOMM\n"
    "      uint8 0x03 (3) channel 3\n"
    "  0x0005 BrowseGroupList\n"
    "    UUID16 0x1002 PublicBrowseRoot\n"
    "  0x0009 BluetoothProfileDescriptorList\n"
    "    sequence\n"
    "      UUID16 0x1101 SerialPort\n"
    "      uint16 0x0102 (258) version 1.2\n"
    "  0x0100 ServiceName: text \"COM \\\"1\\\"\"\n"
    "\n"
    "Record 0x00010001\n"
    "  0x0000 ServiceRecordHandle: uint32 0x00010001 (65537)\n"
    "  0x0001 ServiceClassIDList\n"
    "    UUID128 12345678-9abc-def0-0fed-cba987654321\n"
    "  0x0005 BrowseGroupList\n"
    "    UUID16 0x1002 PublicBrowseRoot\n"
    "  0x000a DocumentationURL: URL \"http://x/\"\n"
    "  0x0100 ServiceName: text \"bad\\x1b[2J\\n\\xc3\\xa9\"\n"
    "  0x0200: true\n"
    "  0x0201: int8 -2\n"
    "  0x0202\n"
    "    alternative\n"
    "      nil\n"
    "      uint32 0x00000007 (7)\n"
    "  0x0203: uint128 0xabababababababababababababababab\n";

// Answers each request with `answer`; stops when the client leaves.
using answer_fn = std::function<bytes(const bytes &req)>;

// Takes a single connection. Its thread answers each message with the callback until the client
// leaves, an answer is empty, or 20 s pass without input. State used by the callback must outlive
// the object.
struct test_server {
	std::string dir, path;
	int listener = -1;
	std::thread thread;

	// The socket is bound and listening before the constructor returns, so a program run right
	// after construction finds it.
	explicit test_server(answer_fn answer)
	{
		char tmpl[] = "/tmp/sdp-records-test.XXXXXX";
		dir = mkdtemp(tmpl);
		path = dir + "/socket";
		listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
		struct sockaddr_un sun = {};
		sun.sun_family = AF_UNIX;
		snprintf(sun.sun_path, sizeof(sun.sun_path), "%s",
		    path.c_str());
		EXPECT_EQ(bind(listener,
		    reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun)), 0);
		EXPECT_EQ(listen(listener, 4), 0);
		thread = std::thread([this, answer] {
			struct pollfd pfd = {listener, POLLIN, 0};
			if (poll(&pfd, 1, TIMEOUT_MS) != 1)
				return;
			int c = accept(listener, nullptr, nullptr);
			if (c < 0)
				return;
			// The largest PDU has a 5-byte header and up to 65535 bytes of parameters, 65540 bytes
			// in all, so any single message fits in this buffer.
			std::vector<uint8_t> buf(70000);
			for (;;) {
				struct pollfd cp = {c, POLLIN, 0};
				if (poll(&cp, 1, TIMEOUT_MS) != 1)
					break;
				ssize_t n = recv(c, buf.data(), buf.size(), 0);
				if (n <= 0)
					break;
				bytes rsp = answer(bytes(buf.begin(),
				    buf.begin() + n));
				// An empty answer closes the connection; the "connection closed" case and a
				// query_answer result of 0 both rely on this.
				if (rsp.empty())
					break;
				if (send(c, rsp.data(), rsp.size(),
				    MSG_NOSIGNAL) < 0)
					break;
			}
			close(c);
		});
	}
	// The thread is joined before the listener is closed, because it may still be polling that
	// socket. The destructor therefore blocks until the client has left or the bound has passed.
	~test_server()
	{
		thread.join();
		close(listener);
		unlink(path.c_str());
		rmdir(dir.c_str());
	}
};

// The handle a record of the fixture holds (attribute 0x0000 first).
uint32_t handle_of(const bytes &r)
{
	// rec.val points at the content of the record's sequence. Bytes 0 to 2 are 09 00 00, the
	// attribute ID 0x0000, and byte 3 is the 0a descriptor, so the handle starts at offset 4. This
	// only holds if attribute 0x0000 comes first.
	de_t rec;
	EXPECT_EQ(de_read(r.data(), r.data() + r.size(), &rec), 0);
	return get32(rec.val + 4);
}

// The engine over the fixture, answers cut to `cap` bytes.
answer_fn engine(const std::vector<bytes> *recs, size_t cap)
{
	// Each answer rebuilds the references, with every record at version 1 and 1 passed as the
	// current version, so the data never changes between answers. The response is cut to cap bytes
	// by query_answer and trimmed to the length it returns.
	return [recs, cap](const bytes &req) {
		std::vector<record_ref_t> refs;
		for (const bytes &r : *recs)
			refs.push_back({handle_of(r), r.data(), r.size(), 1});
		std::vector<uint8_t> rsp(cap);
		size_t n = query_answer(req.data(), req.size(), refs.data(),
		    refs.size(), 1, rsp.data(), cap);
		rsp.resize(n);
		return rsp;
	};
}

using run_result = server_test::program_run;

run_result run(const std::vector<std::string> &args, const std::string &dir)
{
	return server_test::run_program(SDP_RECORDS, args, dir, TIMEOUT_MS);
}

// A status of -1 from a run killed at the bound is not WIFEXITED, so it also gives -1.
int exit_code(int status)
{
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SdpRecords, ListsRecordsWithNamesAndDecodedValues)
{
	// whole answers, and answers cut to the smallest size, give the
	// same listing
	auto recs = fixture();
	const size_t caps[] = {4096, 64};
	for (size_t cap : caps) {
		int requests = 0;
		auto eng = engine(&recs, cap);
		run_result r;
		{
			// The server lives in its own scope so that its destructor joins the thread before
			// requests is read; until then the count could still grow.
			test_server sv([&](const bytes &req) {
				requests++;
				return eng(req);
			});
			r = run({"-s", sv.path}, sv.dir);
		}
		EXPECT_EQ(exit_code(r.status), 0) << r.err;
		EXPECT_EQ(r.out, listing) << "cap " << cap;
		EXPECT_EQ(r.err, "");
		// about 40 bytes of listing in each small answer
		if (cap == 64)
			EXPECT_GE(requests, 5);
		else
			EXPECT_EQ(requests, 1);
	}
}

TEST(SdpRecords, HexModeShowsValuesUndecoded)
{
	auto recs = fixture();
	// Only the Serial Port record is kept. In hex mode each value is printed as its raw element
	// bytes, descriptor included.
	recs.resize(1);
	test_server sv(engine(&recs, 4096));
	run_result r = run({"-x", "-s", sv.path}, sv.dir);
	EXPECT_EQ(exit_code(r.status), 0) << r.err;
	EXPECT_EQ(r.out,
	    "Record 0x00010000\n"
	    "  0x0000 ServiceRecordHandle: 0a 00 01 00 00\n"
	    "  0x0001 ServiceClassIDList: 35 03 19 11 01\n"
	    "  0x0004 ProtocolDescriptorList: 35 0c 35 03 19 01 00 35 05 19 "
	    "00 03 08 03\n"
	    "  0x0005 BrowseGroupList: 35 03 19 10 02\n"
	    "  0x0009 BluetoothProfileDescriptorList: 35 08 35 06 19 11 01 "
	    "09 01 02\n"
	    "  0x0100 ServiceName: 25 07 43 4f 4d 20 22 31 22\n");
}

TEST(SdpRecords, UuidsOnTheCommandLineChooseTheRecords)
{
	auto recs = fixture();
	// Several UUIDs must all be in one record, so the last case matches nothing. The 128-bit form
	// of 1101 on the Bluetooth base, upper-case hex, and 0x00000003 with 100 (RFCOMM and L2CAP in
	// the protocol list) are all accepted.
	struct {
		std::vector<std::string> uuids;
		std::string first_line;	// "" for none
	} cases[] = {
		{{"1101"}, "Record 0x00010000"},
		{{"0x00000003", "100"}, "Record 0x00010000"},
		{{"00001101-0000-1000-8000-00805f9b34fb"}, "Record 0x00010000"},
		{{"12345678-9ABC-DEF0-0FED-CBA987654321"}, "Record 0x00010001"},
		{{"1101", "12345678-9abc-def0-0fed-cba987654321"}, ""},
	};
	for (const auto &c : cases) {
		// A new server is needed for each case because each one takes only one connection.
		test_server sv(engine(&recs, 4096));
		std::vector<std::string> args = {"-s", sv.path};
		args.insert(args.end(), c.uuids.begin(), c.uuids.end());
		run_result r = run(args, sv.dir);
		EXPECT_EQ(exit_code(r.status), 0) << r.err;
		// With no output, find returns npos and substr gives "", which is the expected first line
		// for the no-match case.
		EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.first_line)
		    << c.uuids[0];
		if (!c.first_line.empty())
			EXPECT_EQ(r.out.find("\n\nRecord"), std::string::npos)
			    << "only one record for " << c.uuids[0];
		else
			EXPECT_EQ(r.err, "sdp-records: no records\n");
	}
}

TEST(SdpRecords, RefusesBadArgumentsAndAMissingServer)
{
	char tmpl[] = "/tmp/sdp-records-test.XXXXXX";
	// Every case fails before it talks to any server. run_program removes its own output files, so
	// the directory is empty again for the rmdir at the end.
	std::string dir = mkdtemp(tmpl);
	struct {
		std::vector<std::string> args;
		std::string err_has;
	} cases[] = {
		{{"-s", dir + "/none"}, "No such file"},
		{{"-s", dir}, "sdp-records: " + dir},
		{{"-s", dir + "/none", "11g1"}, "11g1: not a UUID"},
		{{"-s", dir + "/none", "123456789"}, "not a UUID"},
		{{"-s", dir + "/none", "12345678-9abc-def0-0fed+cba987654321"},
		    "not a UUID"},
		{{"-q"}, "usage: sdp-records"},
		{{"-s", std::string(200, 'x')}, "path too long"},
	};
	for (const auto &c : cases) {
		run_result r = run(c.args, dir);
		EXPECT_EQ(exit_code(r.status), 1) << c.args.back();
		EXPECT_NE(r.err.find(c.err_has), std::string::npos)
		    << c.args.back() << ": " << r.err;
		EXPECT_EQ(r.out, "");
	}
	run_result r = run({"-h"}, dir);
	EXPECT_EQ(exit_code(r.status), 0);
	EXPECT_NE(r.out.find("usage: sdp-records"), std::string::npos);
	rmdir(dir.c_str());
}

// The transaction ID is copied from the request's bytes 1 and 2, so REQ must hold at least 3
// bytes. The parameter length is written as 16 bits, high byte first.
bytes header(uint8_t pid, const bytes &req, const bytes &params)
{
	bytes out = {pid, req[1], req[2],
	    static_cast<uint8_t>(params.size() >> 8),
	    static_cast<uint8_t>(params.size())};
	out.insert(out.end(), params.begin(), params.end());
	return out;
}

TEST(SdpRecords, StopsWithAnErrorOnWrongAnswers)
{
	// A continuation state of two bytes behind its count byte. The other answers end in 00,
	// meaning no continuation.
	const bytes cont = {0x02, 0xaa, 0xbb};
	struct {
		const char *what;
		answer_fn answer;
		std::string err_has;
	} cases[] = {
		{"error response", [](const bytes &req) {
			return header(0x01, req, {0x00, 0x03});
		}, "refused the request: invalid request syntax (0x0003)"},
		{"connection closed", [](const bytes &) { return bytes(); },
		    "closed the connection"},
		{"another transaction", [](const bytes &req) {
			bytes b = req;
			b[2] ^= 1;
			// Flipping the low bit of the transaction ID gives an answer to a request that was
			// never sent. The parameters {00 02, 35 00, 00} are a byte count of 2, an empty
			// sequence and no continuation; the next cases break one part each.
			return header(0x07, b, {0x00, 0x02, 0x35, 0x00, 0x00});
		}, "malformed answer"},
		{"wrong PDU", [](const bytes &req) {
			return header(0x05, req, {0x00, 0x02, 0x35, 0x00, 0x00});
		}, "malformed answer"},
		{"byte count past the end", [](const bytes &req) {
			return header(0x07, req, {0x00, 0x09, 0x35, 0x00, 0x00});
		}, "malformed answer"},
		{"continuation past the end", [](const bytes &req) {
			return header(0x07, req, {0x00, 0x02, 0x35, 0x00, 0x05});
		}, "malformed continuation"},
		{"no sequence", [](const bytes &req) {
			return header(0x07, req, {0x00, 0x02, 0x09, 0x00, 0x00});
		}, "not a sequence"},
		{"empty answers for ever", [cont](const bytes &req) {
			return header(0x07, req, cat({{0x00, 0x00}, cont}));
		}, "empty with a continuation"},
		{"more than the sequence holds", [cont](const bytes &req) {
			return header(0x07, req, cat({{0x00, 0x02, 0x35, 0x00},
			    cont}));
		}, "longer than it says"},
		{"cut short", [](const bytes &req) {
			// The outer sequence claims 5 bytes but holds only the 2 of 35 00, and there is no
			// continuation to supply the rest.
			return header(0x07, req, {0x00, 0x04, 0x35, 0x05, 0x35,
			    0x00, 0x00});
		}, "cut short"},
		{"record too big", [cont](const bytes &req) {
			// 0x37 carries a 4-byte length. The outer length is 0x100005 and the inner record's is
			// 0x100000 (1048576 bytes), far more than 65535.
			return header(0x07, req, cat({{0x00, 0x0a, 0x37, 0x00,
			    0x10, 0x00, 0x05, 0x37, 0x00, 0x10, 0x00, 0x00},
			    cont}));
		}, "a record of more than 65535 bytes"},
	};
	for (auto &c : cases) {
		test_server sv(c.answer);
		run_result r = run({"-s", sv.path}, sv.dir);
		EXPECT_EQ(exit_code(r.status), 1) << c.what;
		EXPECT_NE(r.err.find(c.err_has), std::string::npos)
		    << c.what << ": " << r.err;
	}
}

// A record that changes while a listing follows its continuation states
// and has not been listed whole yet: the server refuses the state, and the
// listing starts again, showing one consistent view; when it changes too
// often for a whole listing, each record is read on its own; a record that
// never stops changing gives a clear error and no listing.
TEST(SdpRecords, StartsAgainWhenTheRecordsChangeDuringAListing)
{
	const std::string changed_name = "COM \"2\"";
	struct {
		const char *what;
		int change_every;	// requests between changes, 0: once
		int status;
		std::string err_has;
	} cases[] = {
		{"one change in the middle", 0, 0, ""},
		{"a change every fourth request", 4, 0, ""},
		{"a change at every request", 1, 1, "kept changing"},
	};
	for (auto &c : cases) {
		std::vector<bytes> recs = fixture();
		std::vector<uint64_t> versions(recs.size(), 1);
		uint64_t now = 1;
		int requests = 0;
		// The callback changes recs, versions and now on the server's thread. The program is only
		// run after the constructor returns, and these variables outlive the server.
		test_server sv([&](const bytes &req) {
			requests++;
			// the first record, while its list is being read
			bool change = c.change_every == 0 ? requests == 2 :
			    requests % c.change_every == 0;
			if (change) {
				// long enough to take more than one answer
				std::string name = c.change_every == 0 ?
				    changed_name : std::to_string(requests) +
				    std::string(48, '.');
				// The rebuilt record lacks 0x0004 and 0x0009. With the 48 dots of the repeated
				// cases its name alone is more than one 64-byte answer can hold.
				recs[0] = build(0x10000, 0x1101, seq(cat({
				    u16(0x0001), seq(uuid16(0x1101)),
				    u16(0x0100), str(0x25, name)})));
				versions[0] = ++now;
			}
			std::vector<record_ref_t> refs;
			for (size_t i = 0; i < recs.size(); i++)
				refs.push_back({handle_of(recs[i]),
				    recs[i].data(), recs[i].size(),
				    versions[i]});
			bytes rsp(64);
			// Passing now together with the bumped version lets query_answer tell that record 0
			// changed since an earlier continuation state.
			rsp.resize(query_answer(req.data(), req.size(),
			    refs.data(), refs.size(), now, rsp.data(),
			    rsp.size()));
			return rsp;
		});
		run_result r = run({"-s", sv.path}, sv.dir);
		EXPECT_EQ(exit_code(r.status), c.status) << c.what << ": "
		    << r.err;
		if (c.status != 0) {
			EXPECT_NE(r.err.find(c.err_has), std::string::npos)
			    << c.what << ": " << r.err;
			EXPECT_EQ(r.out, "") << c.what;
			continue;
		}
		EXPECT_EQ(r.err, "") << c.what;
		if (c.change_every != 0) {
			// record by record: each once, the changed one in
			// some version of its own
			EXPECT_EQ(r.out.find("Record 0x00010000\n"), 0u)
			    << r.out;
			EXPECT_NE(r.out.find("\nRecord 0x00010001\n"),
			    std::string::npos) << r.out;
			// The first "Record 0x" after offset 0 must be the second record's, so the first
			// record was listed exactly once. The comparison of the tail then shows the second
			// record once, just as in the fixture listing.
			EXPECT_EQ(r.out.find("Record 0x", 1),
			    r.out.find("\nRecord 0x00010001") + 1) << r.out;
			EXPECT_EQ(r.out.substr(r.out.find("\nRecord 0x00010001") +
			    1), listing + std::string(listing).find(
			    "Record 0x00010001")) << r.out;
			continue;
		}
		// the changed record only, each record once
		std::string want(listing);
		// This removes the lines for 0x0004 through 0x0009 of record 0 but keeps its 0x0005 lines,
		// which lie between them, by putting them back. Only the first "  0x0100" is searched, and
		// it belongs to record 0.
		size_t cut = want.find("  0x0004");
		want.replace(cut, want.find("  0x0100") - cut,
		    "  0x0005 BrowseGroupList\n"
		    "    UUID16 0x1002 PublicBrowseRoot\n");
		const std::string shown_old = "COM \\\"1\\\"";
		size_t name = want.find(shown_old);
		ASSERT_NE(name, std::string::npos);
		want.replace(name, shown_old.size(), "COM \\\"2\\\"");
		EXPECT_EQ(r.out, want) << c.what;
		EXPECT_EQ(r.err, "") << c.what;
	}
}

// A server that takes no connection (stopped, its queue full): the
// listing gives up after its bound instead of waiting for ever.
TEST(SdpRecords, GivesUpOnAServerThatTakesNoConnection)
{
	char tmpl[] = "/tmp/sdp-records-test.XXXXXX";
	std::string dir = mkdtemp(tmpl), path = dir + "/socket";
	int lis = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	struct sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
	ASSERT_EQ(bind(lis,
	    reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun)), 0);
	// With a backlog of 0, the non-blocking connects below fail once the queue is full instead of
	// waiting. The program must then give up after its own 10-second bound, well inside the
	// 20-second run bound.
	ASSERT_EQ(listen(lis, 0), 0);
	std::vector<int> queued;
	for (int i = 0; i < 64; i++) {
		int c = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC |
		    SOCK_NONBLOCK, 0);
		if (connect(c, reinterpret_cast<struct sockaddr *>(&sun),
		    sizeof(sun)) < 0) {
			close(c);
			break;
		}
		queued.push_back(c);
	}
	ASSERT_LT(queued.size(), 64u) << "the queue never filled";

	run_result r = run({"-s", path}, dir);
	EXPECT_EQ(exit_code(r.status), 1) << r.err;
	EXPECT_NE(r.err.find("took no connection within 10 seconds"),
	    std::string::npos) << r.err;
	EXPECT_EQ(r.out, "");
	for (int c : queued)
		close(c);
	close(lis);
	unlink(path.c_str());
	rmdir(dir.c_str());
}

// The real server, its records registered through the library: more
// than one answer holds, so the listing follows the server's continuation
// states; the records go with the session that registered them.
class SdpRecordsReal : public server_test::SdpServer {};

TEST_F(SdpRecordsReal, ListsWhatTheLibraryRegistered)
{
	// start comes from the fixture and returns only once the server answers on path.
	ASSERT_GT(start(), 0);
	void *ss = sdp_open_local(path.c_str());
	ASSERT_NE(ss, nullptr);
	bdaddr_t any = {};
	const int n = 20;
	std::vector<uint32_t> handles;
	for (int i = 0; i < n; i++) {
		// 20 records with 40-dot names make the listing longer than 2048 bytes, as checked below,
		// so it needs more than one answer.
		std::string name = "Serial port " + std::to_string(i + 1) +
		    std::string(40, '.');
		bytes data = seq(cat({u16(0x0004), seq(cat({
		    seq(uuid16(0x0100)), seq(cat({uuid16(0x0003),
		    u8(static_cast<uint8_t>(i + 1))}))})), u16(0x0100),
		    str(0x25, name)}));
		uint32_t h = 0;
		ASSERT_EQ(sdp_register_service(ss, 0x1101, &any, data.data(),
		    static_cast<uint32_t>(data.size()), &h), 0)
		    << sdp_error(ss);
		handles.push_back(h);
	}

	run_result r = run({"-s", path}, dir);
	EXPECT_EQ(exit_code(r.status), 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_GT(r.out.size(), 2048u) << "one answer would hold it all";
	for (int i = 0; i < n; i++) {
		char want[1024];
		// The expected text stops before the name's dots and closing quote. It also holds the
		// handle, so "Serial port 1" cannot match record 10's lines.
		snprintf(want, sizeof(want), "Record 0x%08x\n"
		    "  0x0000 ServiceRecordHandle: uint32 0x%08x (%u)\n"
		    "  0x0001 ServiceClassIDList\n"
		    "    UUID16 0x1101 SerialPort\n"
		    "  0x0004 ProtocolDescriptorList\n"
		    "    sequence\n"
		    "      UUID16 0x0100 L2CAP\n"
		    "    sequence\n"
		    "      UUID16 0x0003 RFCOMM\n"
		    "      uint8 0x%02x (%d) channel %d\n"
		    "  0x0005 BrowseGroupList\n"
		    "    UUID16 0x1002 PublicBrowseRoot\n"
		    "  0x0100 ServiceName: text \"Serial port %d", handles[i],
		    handles[i], handles[i], i + 1, i + 1, i + 1, i + 1);
		EXPECT_NE(r.out.find(want), std::string::npos) << want;
	}
	size_t records = 0;
	// at is advanced past each match so that the same one is not counted twice.
	for (size_t at = 0; (at = r.out.find("Record 0x", at)) !=
	    std::string::npos; at++)
		records++;
	EXPECT_EQ(records, static_cast<size_t>(n));

	// Only the records holding both UUIDs: none has 0x1105.
	r = run({"-s", path, "1101", "1105"}, dir);
	EXPECT_EQ(exit_code(r.status), 0) << r.err;
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "sdp-records: no records\n");

	ASSERT_EQ(sdp_close(ss), 0);
	// closing the session took its records along
	auto end = server_test::clock_type::now() + std::chrono::seconds(5);
	// Runs again for up to 5 s instead of expecting the records to be gone as soon as sdp_close
	// returns.
	do {
		r = run({"-s", path}, dir);
	} while (r.out != "" && server_test::clock_type::now() < end);
	EXPECT_EQ(exit_code(r.status), 0) << r.err;
	EXPECT_EQ(r.out, "");
}

// Another program changes its record all the time (every millisecond, or
// as fast as the server answers) while listings that take several answers
// are read: each listing succeeds, holds every record once, and shows the
// changing record as one version (its name and its counter agree).
TEST_F(SdpRecordsReal, ListsConsistentlyWhileARecordKeepsChanging)
{
	ASSERT_GT(start(), 0);
	void *ss = sdp_open_local(path.c_str());
	ASSERT_NE(ss, nullptr);
	bdaddr_t any = {};
	const int others = 20;
	for (int i = 0; i < others; i++) {
		bytes data = seq(cat({u16(0x0100), str(0x25, "Other " +
		    std::to_string(i) + std::string(60, '.'))}));
		ASSERT_EQ(sdp_register_service(ss, 0x1101, &any, data.data(),
		    static_cast<uint32_t>(data.size()), nullptr), 0)
		    << sdp_error(ss);
	}
	// The name and attribute 0x0200 carry the same counter. For example, version(5) is listed as
	// text "Changing 5" and "0x0200: uint32 0x00000005", so a mixed version shows a mismatch.
	auto version = [](uint32_t v) {
		return seq(cat({u16(0x0100), str(0x25, "Changing " +
		    std::to_string(v)), u16(0x0200), bytes{0x0a,
		    static_cast<uint8_t>(v >> 24),
		    static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
		    static_cast<uint8_t>(v)}}));
	};
	// A second session holds the changing record, so the changer thread uses only cs while ss
	// keeps the 20 other records.
	void *cs = sdp_open_local(path.c_str());
	ASSERT_NE(cs, nullptr);
	uint32_t handle = 0;
	bytes first = version(0);
	ASSERT_EQ(sdp_register_service(cs, 0x1101, &any, first.data(),
	    static_cast<uint32_t>(first.size()), &handle), 0) << sdp_error(cs);
	uint32_t v = 1;
	// v goes on across both paces, so the second pace starts where the first stopped; it is only
	// written by the changer thread.
	for (int pace_us : {1000, 0}) {
		std::atomic<bool> stop{false};
		std::atomic<int> changes{0};
		std::thread changer([&] {
			for (; !stop; v++) {
				bytes d = version(v);
				if (sdp_change_service(cs, handle, d.data(),
				    static_cast<uint32_t>(d.size())) != 0)
					break;
				changes++;
				if (pace_us > 0)
					usleep(pace_us);
			}
		});
		for (int round = 0; round < 10; round++) {
			run_result r = run({"-s", path}, dir);
			EXPECT_EQ(exit_code(r.status), 0) << pace_us << " us, "
			    << round << ": " << r.err;
			size_t records = 0;
			for (size_t at = 0; (at = r.out.find("Record 0x", at)) !=
			    std::string::npos; at++)
				records++;
			EXPECT_EQ(records, static_cast<size_t>(others + 1))
			    << round;
			size_t name = r.out.find("text \"Changing ");
			// (no ASSERT here: the changer must be joined)
			EXPECT_NE(name, std::string::npos) << round;
			if (name == std::string::npos)
				continue;
			// 15 is the length of `text "Changing `; strtoul reads the decimal counter that
			// follows it.
			unsigned long shown = strtoul(r.out.c_str() + name + 15,
			    nullptr, 10);
			char want[64];
			snprintf(want, sizeof(want), "  0x0200: uint32 0x%08lx",
			    shown);
			EXPECT_NE(r.out.find(want, name), std::string::npos)
			    << round << ": " << r.out.substr(name, 80);
		}
		// The changer is stopped and joined before the next pace starts a new thread that uses the
		// same v and handle.
		stop = true;
		changer.join();
		EXPECT_GT(changes, 10) << "the record hardly changed";
	}
	ASSERT_EQ(sdp_close(cs), 0);
	ASSERT_EQ(sdp_close(ss), 0);
}

}  // namespace
