// SPDX-License-Identifier: MIT
// The service operations against a scripted peer: the test holds the other
// end of a SEQPACKET socketpair, sees every request byte and crafts every
// response.
#include <sys/socket.h>
#include <sys/time.h>

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sdp-int.h"

namespace {

using bytes = std::vector<uint8_t>;

// errno value the caller had before each call; the library must keep it.
constexpr int CALLER_ERRNO = ENOTTY;
// Bounds every wait in the fixture: both sockets' send and receive timeouts (5000 / 1000 = 5 s),
// each poll for a request and the signalling loop of the interrupt tests.
constexpr int TIMEOUT_MS = 5000;
// Each test starts the session here; the expectations show that a call first advances the tid and
// then sends it, so the first request carries SENT_TID.
constexpr uint16_t START_TID = 0x1233;
constexpr uint16_t SENT_TID = 0x1234;

// Builds a response PDU: id, tid and parameter length big-endian, then `params`. `len` is written
// as given and not taken from `params.size()`, so tests can declare a length the bytes do not
// match; response(0x01, 0x1234, 2, {0, 0}) gives 01 12 34 00 02 00 00.
bytes
response(uint8_t pid, uint16_t tid, uint16_t len, const bytes &params)
{
	// Sized up front: g++ 12 -O2 warns falsely about growing a vector
	// from an initializer list (array-bounds).
	bytes b(5 + params.size());
	b[0] = pid;
	b[1] = static_cast<uint8_t>(tid >> 8);
	b[2] = static_cast<uint8_t>(tid);
	b[3] = static_cast<uint8_t>(len >> 8);
	b[4] = static_cast<uint8_t>(len);
	std::copy(params.begin(), params.end(), b.begin() + 5);
	return b;
}

// The answer a well-behaved server gives: error code 0 (and a handle).
bytes
ok_response(uint16_t tid, bool with_handle)
{
	// With a handle the answer is 11 bytes: error code 0 and handle 0x00010005. Without one it is
	// 7 bytes, which register must refuse and change and unregister accept.
	if (with_handle)
		return response(0x01, tid, 6, {0, 0, 0x00, 0x01, 0x00, 0x05});
	return response(0x01, tid, 2, {0, 0});
}

// Bytes that differ from their neighbours (3, 10, 17, ... modulo 256), so a shifted or truncated
// copy of the data fails a byte-exact comparison.
bytes
pattern(size_t n)
{
	bytes b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = static_cast<uint8_t>(i * 7 + 3);
	return b;
}

// Register copies this address into the request right after the 16-bit UUID, as the expected bytes
// in RequestsAreByteExact show.
const bdaddr_t ADDR = {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}};

// One operation with fixed arguments; `handle` is register's out pointer.
struct op {
	std::string name;
	bool is_register;
	// Returns the library's result; change and unregister ignore the handle pointer.
	std::function<int32_t(void *, uint32_t *)> call;
};

const bytes SMALL = {'a', 'b', 'c'};

// The order is relied on: tests take [0] as register, [1] as change and [2] as unregister, and
// TransactionIdWrapsAfter65535 pairs its expected tids with this order.
std::vector<op>
all_ops()
{
	return {
	    {"register", true,
		[](void *ss, uint32_t *h) {
			bdaddr_t a = ADDR;
			return sdp_register_service(ss, 0x1101, &a, SMALL.data(),
			    static_cast<uint32_t>(SMALL.size()), h);
		}},
	    {"change", false,
		[](void *ss, uint32_t *) {
			return sdp_change_service(ss, 0x00012345, SMALL.data(),
			    static_cast<uint32_t>(SMALL.size()));
		}},
	    {"unregister", false,
		[](void *ss, uint32_t *) {
			return sdp_unregister_service(ss, 0x00012345);
		}},
	};
}

// Each test gets a fresh socket pair and a session whose response buffer is `rsp`. The test itself
// plays the server on sv[1], queueing answers before a call and reading the request after it.
class ScriptedPeer : public ::testing::Test {
protected:
	int sv[2] = {-1, -1};	// [0] the session's socket, [1] the peer
	// The session reads answers into this buffer between ss.rsp and ss.rsp_e;
	// OverLongResponseIsNotCutToFit narrows that end.
	uint8_t rsp[SDP_SESSION_RSP_SIZE];
	sdp_session_t ss;

	void SetUp() override
	{
		// SEQPACKET keeps message boundaries, so each queued answer is read as one message and
		// take_request gets one request whole.
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0,
		    sv), 0);
		// Bounds every blocking call: a hang becomes EAGAIN, a failure.
		struct timeval tv = {TIMEOUT_MS / 1000, 0};
		for (int fd : sv) {
			// A failing setsockopt is not checked; the tests then merely lose their bound on
			// blocking calls.
			setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
			setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
		}
		memset(&ss, 0, sizeof(ss));
		// Only a local session may register; the refused-call cases with other flags fail with
		// EINVAL.
		ss.flags = SDP_SESSION_LOCAL;
		ss.tid = START_TID;
		ss.rsp = rsp;
		ss.rsp_e = rsp + sizeof(rsp);
		ss.s = sv[0];
		// A plausible answer already in the buffer: only the bytes
		// actually read may decide the outcome.
		bytes stale = ok_response(SENT_TID, true);
		memset(rsp, 0, sizeof(rsp));
		memcpy(rsp, stale.data(), stale.size());
	}

	void TearDown() override
	{
		// The fd >= 0 test skips descriptors a test has already closed and set to -1.
		for (int fd : sv)
			if (fd >= 0)
				close(fd);
	}

	void queue(const bytes &b)
	{
		// MSG_NOSIGNAL turns a send on a closed pair into an error instead of SIGPIPE. A failed
		// ASSERT here returns only from queue, not from the test.
		ASSERT_EQ(send(sv[1], b.data(), b.size(), MSG_NOSIGNAL),
		    static_cast<ssize_t>(b.size()));
	}

	// Next request the peer received, whole; empty when none arrives.
	bytes take_request(int timeout_ms = TIMEOUT_MS)
	{
		struct pollfd pfd = {sv[1], POLLIN, 0};
		// Empty when no request arrives within timeout_ms, so a test fails by comparison instead
		// of hanging.
		if (poll(&pfd, 1, timeout_ms) != 1)
			return {};
		bytes b(8192);
		// The 8192-byte buffer is twice the largest request. With MSG_TRUNC the call returns the
		// message's real length even when it was cut, so an oversized request becomes empty
		// instead of a truncated prefix.
		ssize_t n = recv(sv[1], b.data(), b.size(), MSG_TRUNC);
		if (n < 0 || static_cast<size_t>(n) > b.size())
			return {};
		b.resize(static_cast<size_t>(n));
		return b;
	}

	bool nothing_sent()
	{
		uint8_t c;
		// A non-blocking one-byte read that fails with EAGAIN means the queue is empty. A waiting
		// message is consumed and gives false.
		return recv(sv[1], &c, 1, MSG_DONTWAIT) < 0 &&
		    errno == EAGAIN;
	}

	// Runs an operation as a caller would, checking that errno survives.
	int32_t run(const op &o, uint32_t *handle)
	{
		// Any errno the library left behind would show up here; failures are reported through
		// ss.error instead, as the other tests check.
		errno = CALLER_ERRNO;
		int32_t r = o.call(&ss, handle);
		EXPECT_EQ(errno, CALLER_ERRNO) << o.name;
		return r;
	}
};

TEST_F(ScriptedPeer, RequestsAreByteExact)
{
	// The largest data each call takes: 5 header + 2 UUID + 6 address + 4083 = 4096 for register,
	// and 5 + 4 handle + 4087 = 4096 for change. Both carry parameter length 0x0ffb = 4091.
	bytes big_reg = pattern(4083), big_chg = pattern(4087);
	// 0x0b = 11 parameter bytes: UUID 0x1101, the six address bytes, then "abc".
	bytes head_reg = {0x81, 0x12, 0x34, 0x00, 0x0b, 0x11, 0x01,
	    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 'a', 'b', 'c'};
	bytes head_big_reg = {0x81, 0x12, 0x34, 0x0f, 0xfb, 0xab, 0xcd,
	    0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
	head_big_reg.insert(head_big_reg.end(), big_reg.begin(), big_reg.end());
	bytes head_big_chg = {0x83, 0x12, 0x34, 0x0f, 0xfb, 0x00, 0x01, 0x23,
	    0x45};
	head_big_chg.insert(head_big_chg.end(), big_chg.begin(), big_chg.end());

	struct {
		op o;
		bytes expected;
	} cases[] = {
	    {all_ops()[0], head_reg},
	    {all_ops()[1], {0x83, 0x12, 0x34, 0x00, 0x07, 0x00, 0x01, 0x23,
		0x45, 'a', 'b', 'c'}},
	    {all_ops()[2], {0x82, 0x12, 0x34, 0x00, 0x04, 0x00, 0x01, 0x23,
		0x45}},
	    {{"largest register", true,
		 [&](void *s, uint32_t *h) {
			 bdaddr_t a = ADDR;
			 return sdp_register_service(s, 0xabcd, &a,
			     big_reg.data(), 4083, h);
		 }},
		head_big_reg},
	    {{"largest change", false,
		 [&](void *s, uint32_t *) {
			 return sdp_change_service(s, 0x00012345,
			     big_chg.data(), 4087);
		 }},
		head_big_chg},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.o.name);
		// Each case restarts the tid so that every request carries SENT_TID and matches the answer
		// queued before it.
		ss.tid = START_TID;
		// The answer is queued before the call because the call runs on this thread and blocks on
		// the read.
		queue(ok_response(SENT_TID, c.o.is_register));
		uint32_t handle = 0;
		EXPECT_EQ(run(c.o, &handle), 0) << strerror(ss.error);
		EXPECT_EQ(ss.tid, SENT_TID);
		bytes req = take_request();
		EXPECT_EQ(req, c.expected);
		if (c.o.name.find("largest") == 0) {
			EXPECT_EQ(req.size(), 4096u);
		}
	}
}

TEST_F(ScriptedPeer, RefusedCallsSendNothingAndKeepTid)
{
	// Larger than every length passed except UINT32_MAX. Only the first byte is 1, the rest zero.
	uint8_t data[4096 + 16] = {1};
	bdaddr_t a = ADDR;
	struct {
		const char *name;
		uint16_t flags;
		std::function<int32_t(void *)> call;
		int32_t error;
	} cases[] = {
	    {"register bdaddr nullptr", 1, [&](void *s) {
		    return sdp_register_service(s, 1, nullptr, data, 1,
			nullptr); },
		EINVAL},
	    {"register data nullptr", 1, [&](void *s) {
		    return sdp_register_service(s, 1, &a, nullptr, 1,
			nullptr); },
		EINVAL},
	    {"register datalen 0", 1, [&](void *s) {
		    return sdp_register_service(s, 1, &a, data, 0, nullptr); },
		EINVAL},
	    {"register not local", 0xfffe, [&](void *s) {
		    return sdp_register_service(s, 1, &a, data, 1, nullptr); },
		EINVAL},
	    {"register not local and too long", 0, [&](void *s) {
		    return sdp_register_service(s, 1, &a, data, 4084,
			nullptr); },
		EINVAL},
	    {"register bdaddr nullptr and too long", 1, [&](void *s) {
		    return sdp_register_service(s, 1, nullptr, data, 4084,
			nullptr); },
		EINVAL},
	    {"register 4084", 1, [&](void *s) {
		    return sdp_register_service(s, 1, &a, data, 4084,
			nullptr); },
		EMSGSIZE},
	    {"register 2^32-1", 1, [&](void *s) {
		    return sdp_register_service(s, 1, &a, data, UINT32_MAX,
			nullptr); },
		EMSGSIZE},
	    {"change data nullptr", 1, [&](void *s) {
		    return sdp_change_service(s, 7, nullptr, 1); }, EINVAL},
	    {"change datalen 0", 1, [&](void *s) {
		    return sdp_change_service(s, 7, data, 0); }, EINVAL},
	    {"change not local", 0xfffe, [&](void *s) {
		    return sdp_change_service(s, 7, data, 1); }, EINVAL},
	    {"change not local and too long", 0, [&](void *s) {
		    return sdp_change_service(s, 7, data, 4088); }, EINVAL},
	    {"change 4088", 1, [&](void *s) {
		    return sdp_change_service(s, 7, data, 4088); }, EMSGSIZE},
	    {"change 2^32-1", 1, [&](void *s) {
		    return sdp_change_service(s, 7, data, UINT32_MAX); },
		EMSGSIZE},
	    {"unregister not local", 0xfffe, [&](void *s) {
		    return sdp_unregister_service(s, 7); }, EINVAL},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		ss.flags = c.flags;
		ss.tid = START_TID;
		ss.error = 0;
		errno = CALLER_ERRNO;
		EXPECT_EQ(c.call(&ss), -1);
		EXPECT_EQ(errno, CALLER_ERRNO);
		EXPECT_EQ(ss.error, c.error);
		// A refused call leaves the transaction id where it was and sends nothing.
		EXPECT_EQ(ss.tid, START_TID);
		EXPECT_TRUE(nothing_sent());
	}
}

TEST_F(ScriptedPeer, NullSessionIsRefusedSilently)
{
	for (const op &o : all_ops()) {
		SCOPED_TRACE(o.name);
		uint32_t handle = 0xdeadbeef;
		errno = CALLER_ERRNO;
		// Without a session there is nowhere to put an error code, so only the -1 return and the
		// untouched errno and handle can be checked.
		EXPECT_EQ(o.call(nullptr, &handle), -1);
		EXPECT_EQ(errno, CALLER_ERRNO);
		EXPECT_EQ(handle, 0xdeadbeefu);
	}
	EXPECT_TRUE(nothing_sent());
}

TEST_F(ScriptedPeer, TransactionIdWrapsAfter65535)
{
	// From 65534 the three calls send 65535, then 0 after the 16-bit wrap, then 1.
	ss.tid = 65534;
	uint16_t expect[] = {65535, 0, 1};
	std::vector<op> ops = all_ops();
	for (size_t i = 0; i < ops.size(); i++) {
		SCOPED_TRACE(ops[i].name);
		queue(ok_response(expect[i], ops[i].is_register));
		EXPECT_EQ(run(ops[i], nullptr), 0) << strerror(ss.error);
		EXPECT_EQ(ss.tid, expect[i]);
		bytes req = take_request();
		// Guards the indexing of the tid bytes below.
		ASSERT_GE(req.size(), 3u);
		EXPECT_EQ(req[1], static_cast<uint8_t>(expect[i] >> 8));
		EXPECT_EQ(req[2], static_cast<uint8_t>(expect[i]));
	}
}

TEST_F(ScriptedPeer, RegisterReturnsTheHandle)
{
	op reg = all_ops()[0];
	uint32_t handle = 0;

	queue(response(0x01, SENT_TID, 6, {0, 0, 0x00, 0x01, 0x00, 0x05}));
	EXPECT_EQ(run(reg, &handle), 0);
	// The handle is the four bytes after the error code read big-endian: 00 01 00 05.
	EXPECT_EQ(handle, 0x00010005u);

	// Without a place for the handle the answer is checked all the same.
	queue(response(0x01, static_cast<uint16_t>(SENT_TID + 1), 6,
	    {0, 0, 1, 2, 3, 4}));
	EXPECT_EQ(run(reg, nullptr), 0);
	// Error code 0x0001 fails the call with EIO even though there is no handle to fill.
	queue(response(0x01, static_cast<uint16_t>(SENT_TID + 2), 6,
	    {0, 1, 1, 2, 3, 4}));
	EXPECT_EQ(run(reg, nullptr), -1);
	EXPECT_EQ(ss.error, EIO);
}

// Responses that every operation must reject with EIO.
struct bad_response {
	const char *name;
	bytes rsp;
};

std::vector<bad_response>
bad_for_all()
{
	// Every case but the tid ones carries the tid the request goes out with, so only the named
	// flaw separates it from an acceptable answer.
	const uint16_t t = SENT_TID;
	return {
	    {"pdu id 0x02", response(0x02, t, 2, {0, 0})},
	    {"pdu id of a request", response(0x81, t, 2, {0, 0})},
	    {"earlier tid", response(0x01, static_cast<uint16_t>(t - 1), 2,
		{0, 0})},
	    {"later tid", response(0x01, static_cast<uint16_t>(t + 1), 2,
		{0, 0})},
	    {"tid bytes swapped", response(0x01, 0x3412, 2, {0, 0})},
	    {"parameter length 1", response(0x01, t, 1, {0})},
	    {"parameter length 0", response(0x01, t, 0, {})},
	    {"length 2, 4 bytes follow", response(0x01, t, 2, {0, 0, 0, 0})},
	    {"length 4, 2 bytes follow", response(0x01, t, 4, {0, 0})},
	    {"length 6, cut short", response(0x01, t, 6, {0, 0, 0, 1})},
	    {"length high byte", response(0x01, t, 0x0102, {0, 0})},
	    {"error code 2", response(0x01, t, 2, {0x00, 0x02})},
	    {"error code 0x0100", response(0x01, t, 2, {0x01, 0x00})},
	    {"error code with handle", response(0x01, t, 6,
		{0, 3, 0, 1, 0, 5})},
	    {"empty message", {}},
	    {"header only", {0x01, 0x12, 0x34}},
	    // Cut to the buffer's 64 bytes it would look well-formed.
	    {"length 59, 80 bytes follow", response(0x01, t, 59,
		bytes(80, 0))},
	};
}

TEST_F(ScriptedPeer, MalformedResponsesFailWithEio)
{
	for (const op &o : all_ops()) {
		std::vector<bad_response> cases = bad_for_all();
		// Register takes exactly the 11-byte answer. The 7-, 9-, 12- and 200-byte ones fail, while
		// for the others only a declared length that disagrees with the bytes is added.
		if (o.is_register) {
			cases.push_back({"register, 7 bytes",
			    ok_response(SENT_TID, false)});
			cases.push_back({"register, 9 bytes",
			    response(0x01, SENT_TID, 4, {0, 0, 0, 1})});
			cases.push_back({"register, 12 bytes",
			    response(0x01, SENT_TID, 7, {0, 0, 0, 1, 0, 5, 9})});
			cases.push_back({"register, longer than the buffer",
			    response(0x01, SENT_TID, 200, bytes(200, 0))});
		} else {
			cases.push_back({"9 bytes, length 2",
			    response(0x01, SENT_TID, 2, {0, 0, 0, 1})});
		}
		for (const bad_response &c : cases) {
			SCOPED_TRACE(o.name + ": " + c.name);
			// Reset per case, so the tid check below shows that one request went out and ss.error
			// shows that this case set EIO.
			ss.tid = START_TID;
			ss.error = 0;
			uint32_t handle = 0xdeadbeef;
			queue(c.rsp);
			EXPECT_EQ(run(o, &handle), -1);
			EXPECT_EQ(ss.error, EIO);
			EXPECT_EQ(handle, 0xdeadbeefu);
			EXPECT_EQ(ss.tid, SENT_TID);
			// The request was sent even though its answer is refused; reading it also keeps it
			// from piling up for the next case.
			EXPECT_FALSE(take_request().empty());
		}
	}
}

TEST_F(ScriptedPeer, ChangeAndUnregisterAcceptLongerAnswers)
{
	std::vector<op> ops = all_ops();
	for (const op &o : {ops[1], ops[2]}) {
		// Declared and actual lengths agree in each answer, and the answers run past the four
		// bytes that would hold an error code and a handle.
		for (const bytes &r : {ok_response(SENT_TID, false),
			 response(0x01, SENT_TID, 4, {0, 0, 0xff, 0xff}),
			 response(0x01, SENT_TID, 30, bytes(30, 0)),
			 response(0x01, SENT_TID, 200, bytes(200, 0))}) {
			SCOPED_TRACE(o.name + ", " + std::to_string(r.size()) +
			    " bytes");
			ss.tid = START_TID;
			queue(r);
			EXPECT_EQ(run(o, nullptr), 0) << strerror(ss.error);
			// Only drains the request.
			take_request();
		}
	}
}

TEST_F(ScriptedPeer, ClosedServerFailsWithEio)
{
	// The server got the request and then hung up: the read sees 0.
	for (const op &o : all_ops()) {
		SCOPED_TRACE(o.name);
		int fresh[2];
		// A new pair per operation, because the half-closed one cannot answer again. Its
		// descriptors go into sv so that TearDown closes them.
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0,
		    fresh), 0);
		close(sv[0]);
		close(sv[1]);
		sv[0] = fresh[0];
		sv[1] = fresh[1];
		ss.s = sv[0];
		// The request can still be written, but the session's read then sees end of file and
		// reports EIO.
		ASSERT_EQ(shutdown(sv[1], SHUT_WR), 0);
		uint32_t handle = 0xdeadbeef;
		EXPECT_EQ(run(o, &handle), -1);
		EXPECT_EQ(ss.error, EIO);
		EXPECT_EQ(handle, 0xdeadbeefu);
	}
}

TEST_F(ScriptedPeer, VanishedServerFailsTheWrite)
{
	// With the peer gone, writing the request fails with EPIPE before any read.
	close(sv[1]);
	sv[1] = -1;
	for (const op &o : all_ops()) {
		SCOPED_TRACE(o.name);
		ss.error = 0;
		EXPECT_EQ(run(o, nullptr), -1);
		EXPECT_EQ(ss.error, EPIPE);
	}
}

TEST_F(ScriptedPeer, StaleResponseOfFailedCallIsRejected)
{
	op chg = all_ops()[1], unreg = all_ops()[2];

	// The first call reads a bogus answer and fails; its real answer
	// stays queued and is what the next call reads.
	queue(response(0x02, SENT_TID, 2, {0, 0}));
	// The second answer carries SENT_TID, but the next call sends SENT_TID + 1, so the tid check
	// fails it too; after both calls the tid is SENT_TID + 1.
	queue(ok_response(SENT_TID, false));
	EXPECT_EQ(run(chg, nullptr), -1);
	EXPECT_EQ(ss.error, EIO);
	ss.error = 0;
	EXPECT_EQ(run(unreg, nullptr), -1);
	EXPECT_EQ(ss.error, EIO);
	EXPECT_EQ(ss.tid, static_cast<uint16_t>(SENT_TID + 1));
}

TEST_F(ScriptedPeer, ErrorSurvivesLaterSuccess)
{
	op unreg = all_ops()[2];

	queue(response(0x01, SENT_TID, 2, {0, 2}));
	EXPECT_EQ(run(unreg, nullptr), -1);
	EXPECT_EQ(ss.error, EIO);
	queue(ok_response(static_cast<uint16_t>(SENT_TID + 1), false));
	EXPECT_EQ(run(unreg, nullptr), 0);
	// A success does not clear ss.error: it keeps the code of the last failure.
	EXPECT_EQ(ss.error, EIO);
}

TEST_F(ScriptedPeer, OverLongResponseIsNotCutToFit)
{
	// With the smallest buffer allowed, a register answer with one byte
	// too many would be cut to exactly the 11 bytes a good one has.
	ss.rsp_e = ss.rsp + SDP_REGISTER_RESPONSE_SIZE;
	queue(response(0x01, SENT_TID, 6, {0, 0, 0, 1, 0, 5, 0xff}));
	uint32_t handle = 0xdeadbeef;
	EXPECT_EQ(run(all_ops()[0], &handle), -1);
	EXPECT_EQ(ss.error, EIO);
	EXPECT_EQ(handle, 0xdeadbeefu);

	// A change answer longer than the buffer is well-formed all the same.
	queue(response(0x01, static_cast<uint16_t>(SENT_TID + 1), 40,
	    bytes(40, 0)));
	EXPECT_EQ(run(all_ops()[1], nullptr), 0) << strerror(ss.error);
}

// Interrupted system calls: a no-op handler without SA_RESTART makes the
// blocked call fail with EINTR, which the library must repeat.
std::atomic<int> signals_seen;

void
count_signal(int)
{
	// A lock-free atomic increment is allowed in a signal handler. The global is reset in SetUp.
	signals_seen++;
	errno = EDOM;	// a handler that clobbers errno must not leak out
}

class Interrupted : public ScriptedPeer {
protected:
	struct sigaction old_action;

	void SetUp() override
	{
		ScriptedPeer::SetUp();
		struct sigaction sa;
		// The zeroed sa_flags leave out SA_RESTART, so a blocked read or write returns EINTR
		// instead of restarting.
		memset(&sa, 0, sizeof(sa));
		sa.sa_handler = count_signal;
		sigemptyset(&sa.sa_mask);
		ASSERT_EQ(sigaction(SIGUSR1, &sa, &old_action), 0);
		signals_seen = 0;
	}

	void TearDown() override
	{
		// The previous action is restored before the base TearDown closes the sockets.
		sigaction(SIGUSR1, &old_action, nullptr);
		ScriptedPeer::TearDown();
	}

	// Signals the caller until its handler has run, bounded.
	static bool interrupt(pthread_t caller)
	{
		auto end = std::chrono::steady_clock::now() +
		    std::chrono::milliseconds(TIMEOUT_MS);
		while (signals_seen == 0 &&
		    std::chrono::steady_clock::now() < end) {
			// The sleep before each signal gives the caller time to enter its blocking call. The
			// loop stops once the handler has run or after TIMEOUT_MS and reports whether it ran.
			std::this_thread::sleep_for(
			    std::chrono::milliseconds(50));
			pthread_kill(caller, SIGUSR1);
		}
		return signals_seen > 0;
	}
};

TEST_F(Interrupted, ReadIsRepeated)
{
	pthread_t caller = pthread_self();
	bytes req;
	bool signalled = false;
	std::thread peer([&] {
		// Taking the request first leaves the caller blocked in the read of the answer when the
		// signal comes.
		req = take_request();
		signalled = interrupt(caller);
		queue(ok_response(SENT_TID, true));
	});
	uint32_t handle = 0;
	int32_t r = run(all_ops()[0], &handle);
	// Joined before checking `signalled` and `req`, which the peer thread writes.
	peer.join();
	EXPECT_TRUE(signalled);
	EXPECT_EQ(r, 0) << strerror(ss.error);
	EXPECT_EQ(handle, 0x00010005u);
	// 16 bytes: the register request for "abc".
	EXPECT_EQ(req.size(), 16u);
}

TEST_F(Interrupted, WriteIsRepeated)
{
	// Fill the peer's queue so that the request's write has to block.
	bytes big(4096, 0xee);
	int filled = 0;
	// 4096-byte packets until the queue refuses one, then single bytes to use up the space that
	// remains, so the request's write has to block.
	for (size_t sz : {big.size(), static_cast<size_t>(1)})
		while (send(sv[0], big.data(), sz, MSG_DONTWAIT) >= 0)
			filled++;
	// Confirms that the loops ended on a full queue and not on another error.
	ASSERT_EQ(errno, EAGAIN);

	pthread_t caller = pthread_self();
	bytes req;
	bool signalled = false;
	std::thread peer([&] {
		signalled = interrupt(caller);
		// The filler packets are drained first. A timed-out drain returns early and leaves `req`
		// empty, which the size assertion below reports.
		for (int i = 0; i < filled; i++)
			if (take_request().empty())
				return;
		req = take_request();
		queue(ok_response(SENT_TID, false));
	});
	bytes data = pattern(4087);
	errno = CALLER_ERRNO;
	int32_t r = sdp_change_service(&ss, 0x00012345, data.data(), 4087);
	EXPECT_EQ(errno, CALLER_ERRNO);
	peer.join();
	EXPECT_TRUE(signalled);
	EXPECT_EQ(r, 0) << strerror(ss.error);
	ASSERT_EQ(req.size(), 4096u);
	// The data follows the 5-byte header and the 4-byte handle.
	EXPECT_EQ(bytes(req.begin() + 9, req.end()), data);
}

} // namespace
