// SPDX-License-Identifier: MIT
// Sessions opened through the shared library against the real local
// server, and the example program run against it.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sdp-int.h"
#include "reap.h"

namespace {

// Bounds every wait here: the polling while the server starts, each reap, and each poll of a
// captured program's output. A hung server or program then fails the test instead of stalling it.
constexpr int TIMEOUT_MS = 5000;


// Each test gets a server of its own, listening at a socket in a fresh temporary directory. SetUp
// finishes start_server before any session is opened, and TearDown stops the server before
// removing the socket and the directory.
class LocalServer : public ::testing::Test {
protected:
	std::string dir;
	std::string path;
	// Holds -1 once stopped. A test that stopped the server itself therefore makes the second
	// stop_server in TearDown return -1 without signalling anything.
	pid_t server = -1;

	void SetUp() override
	{
		char tmpl[] = "/tmp/sdp-test.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		path = dir + "/sdp";
		start_server();
	}

	void TearDown() override
	{
		stop_server();
		unlink(path.c_str());
		rmdir(dir.c_str());
	}

	void start_server()
	{
		// The child must not return into the test runner: if execl fails it leaves through
		// _exit(127), skipping the runner's atexit handlers and stdio buffers.
		server = fork();
		ASSERT_GE(server, 0);
		if (server == 0) {
			// Nothing the test runner left open, and no system bus.
			close_range(3, ~0U, 0);
			setenv("DBUS_SYSTEM_BUS_ADDRESS",
			    "unix:path=/nonexistent/bus", 1);
			execl(SDP_LOCAL_SERVER, SDP_LOCAL_SERVER, path.c_str(),
			    nullptr);
			_exit(127);
		}
		// Ready once a session can be opened.
		auto end = std::chrono::steady_clock::now() +
		    std::chrono::milliseconds(TIMEOUT_MS);
		// Tries every 10 ms, so a 5000 ms bound gives the server about 500 attempts. Each probe
		// session is closed at once, so the test starts with no session open. An ASSERT failure
		// here returns only from start_server, and the test is marked failed.
		for (;;) {
			void *ss = sdp_open_local(path.c_str());
			if (ss != nullptr) {
				sdp_close(ss);
				return;
			}
			ASSERT_LT(std::chrono::steady_clock::now(), end)
			    << "server did not come up";
			std::this_thread::sleep_for(
			    std::chrono::milliseconds(10));
		}
	}

	// Returns the wait status from reap, which StoppedServerIsReportedNotFatal checks for a clean
	// exit 0 after SIGTERM.
	int stop_server()
	{
		if (server < 0)
			return -1;
		kill(server, SIGTERM);
		int status = reap(server, TIMEOUT_MS);
		server = -1;
		return status;
	}

	void *open_session()
	{
		// EXPECT rather than ASSERT because this helper returns a value; callers ASSERT on the
		// null themselves.
		void *ss = sdp_open_local(path.c_str());
		EXPECT_NE(ss, nullptr) << strerror(errno);
		return ss;
	}
};

// Record data as the server takes it: one attribute, ServiceName.
const uint8_t DATA[] = {0x35, 0x08, 0x09, 0x01, 0x00, 0x25, 0x03, 'S', 'P',
    'P'};
bdaddr_t any_addr = {{0, 0, 0, 0, 0, 0}};

// Record data of exactly LEN bytes: a ServiceName that fills it.
std::vector<uint8_t>
data_of_size(size_t len)
{
	// The caller must pass at least 9, or the subtraction wraps. For len 4083: a 3-byte sequence
	// header holding 4080, three bytes of attribute ID 0x0100, a 3-byte string header holding
	// 4074, then 4074 'n' bytes, which is 3+3+3+4074 = 4083.
	size_t text = len - 9;
	std::vector<uint8_t> d = {0x36, static_cast<uint8_t>((len - 3) >> 8),
	    static_cast<uint8_t>(len - 3), 0x09, 0x01, 0x00, 0x26,
	    static_cast<uint8_t>(text >> 8), static_cast<uint8_t>(text)};
	d.resize(len, 'n');
	return d;
}

TEST_F(LocalServer, RoundTrip)
{
	void *ss = open_session();
	ASSERT_NE(ss, nullptr);
	uint32_t h1 = 0, h2 = 0;

	ASSERT_EQ(sdp_register_service(ss, 0x1101, &any_addr, DATA,
	    sizeof(DATA), &h1), 0) << strerror(sdp_error(ss));
	ASSERT_EQ(sdp_register_service(ss, 0x1101, &any_addr, DATA,
	    sizeof(DATA), &h2), 0);
	EXPECT_NE(h1, h2);
	EXPECT_EQ(sdp_change_service(ss, h1, DATA, sizeof(DATA)), 0);
	// Data the server refuses is a failure the library reports.
	EXPECT_EQ(sdp_change_service(ss, h1, DATA, 1), -1);
	EXPECT_EQ(sdp_error(ss), EIO);
	EXPECT_EQ(sdp_unregister_service(ss, h1), 0);

	// The record is gone: the server refuses it, the library says EIO.
	EXPECT_EQ(sdp_unregister_service(ss, h1), -1);
	EXPECT_EQ(sdp_error(ss), EIO);
	EXPECT_EQ(sdp_change_service(ss, h1, DATA, sizeof(DATA)), -1);
	EXPECT_EQ(sdp_error(ss), EIO);
	// ... and the other record is still there.
	EXPECT_EQ(sdp_change_service(ss, h2, DATA, sizeof(DATA)), 0);
	EXPECT_EQ(sdp_unregister_service(ss, h2), 0);
	EXPECT_EQ(sdp_close(ss), 0);
}

TEST_F(LocalServer, LargestRequestsAreServed)
{
	void *ss = open_session();
	ASSERT_NE(ss, nullptr);
	// Both payloads are built by data_of_size to exactly the length passed to the calls below.
	std::vector<uint8_t> reg = data_of_size(4083), chg = data_of_size(4087);
	uint32_t h = 0;

	ASSERT_EQ(sdp_register_service(ss, 0x1101, &any_addr, reg.data(),
	    4083, &h), 0) << strerror(sdp_error(ss));
	EXPECT_EQ(sdp_change_service(ss, h, chg.data(), 4087), 0)
	    << strerror(sdp_error(ss));
	EXPECT_EQ(sdp_unregister_service(ss, h), 0);
	EXPECT_EQ(sdp_close(ss), 0);
}

TEST_F(LocalServer, SessionsAreIndependent)
{
	void *a = open_session(), *b = open_session();
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	ASSERT_NE(a, b);
	uint32_t h = 0;

	ASSERT_EQ(sdp_register_service(a, 1, &any_addr, DATA, sizeof(DATA),
	    &h), 0);
	// Handle 0x7fffffff was never registered here. Failing on b must leave a's error at 0: errors
	// are kept per session.
	EXPECT_EQ(sdp_unregister_service(b, 0x7fffffff), -1);
	EXPECT_EQ(sdp_error(b), EIO);
	EXPECT_EQ(sdp_error(a), 0);
	// A record belongs to the session that made it: no other may touch it.
	EXPECT_EQ(sdp_change_service(b, h, DATA, sizeof(DATA)), -1);
	EXPECT_EQ(sdp_unregister_service(b, h), -1);
	EXPECT_EQ(sdp_error(b), EIO);
	EXPECT_EQ(sdp_unregister_service(a, h), 0);
	// Each request a session sends raises its tid by one from 0. a sent register and unregister,
	// making 2; b sent an unregister, a change and another unregister, making 3.
	EXPECT_EQ(static_cast<sdp_session_p>(a)->tid, 2);
	EXPECT_EQ(static_cast<sdp_session_p>(b)->tid, 3);
	EXPECT_EQ(sdp_close(a), 0);
	EXPECT_EQ(sdp_close(b), 0);
}

TEST_F(LocalServer, StoppedServerIsReportedNotFatal)
{
	void *ss = open_session();
	ASSERT_NE(ss, nullptr);
	int status = stop_server();
	ASSERT_TRUE(WIFEXITED(status)) << status;
	EXPECT_EQ(WEXITSTATUS(status), 0);
	// On SIGTERM the server removes its socket as well as exiting with 0.
	EXPECT_NE(access(path.c_str(), F_OK), 0) << "socket left behind";

	// Which of the two depends on whether the server had accepted the
	// connection before it went; either way the call reports it.
	EXPECT_EQ(sdp_unregister_service(ss, 1), -1);
	EXPECT_TRUE(sdp_error(ss) == EPIPE || sdp_error(ss) == ECONNRESET)
	    << strerror(sdp_error(ss));
	EXPECT_EQ(sdp_close(ss), 0);
}

TEST_F(LocalServer, OpenGivesAReadyLocalSession)
{
	void *xss = open_session();
	ASSERT_NE(xss, nullptr);
	// The handle is the library's session structure, so its internals can be checked directly.
	sdp_session_p ss = static_cast<sdp_session_p>(xss);

	EXPECT_EQ(ss->flags & SDP_SESSION_LOCAL, SDP_SESSION_LOCAL);
	EXPECT_GE(ss->rsp_e - ss->rsp, SDP_REGISTER_RESPONSE_SIZE);
	EXPECT_EQ(ss->error, 0);
	int fdflags = fcntl(ss->s, F_GETFD);
	EXPECT_TRUE(fdflags >= 0 && (fdflags & FD_CLOEXEC));
	int type = 0;
	socklen_t len = sizeof(type);
	ASSERT_EQ(getsockopt(ss->s, SOL_SOCKET, SO_TYPE, &type, &len), 0);
	EXPECT_EQ(type, SOCK_SEQPACKET);

	int fd = ss->s;
	// The descriptor is saved before sdp_close, so the check after it needs nothing from the
	// closed session.
	EXPECT_EQ(sdp_close(xss), 0);
	EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "socket not closed";
}

TEST_F(LocalServer, PoolRunsOutAndRefills)
{
	std::vector<void *> open;
	// Fills every session slot. One more open then fails with EMFILE.
	for (int i = 0; i < SDP_MAX_SESSIONS; i++) {
		void *ss = sdp_open_local(path.c_str());
		ASSERT_NE(ss, nullptr) << i << ": " << strerror(errno);
		open.push_back(ss);
	}
	errno = 0;
	EXPECT_EQ(sdp_open_local(path.c_str()), nullptr);
	EXPECT_EQ(errno, EMFILE);

	// Freeing slot 3 lets the next open reuse exactly that slot, the same pointer.
	EXPECT_EQ(sdp_close(open[3]), 0);
	void *again = sdp_open_local(path.c_str());
	EXPECT_EQ(again, open[3]);
	// An EIO here is the server's refusal of handle 99. It shows that the reused slot has a
	// working connection, not only a free entry.
	EXPECT_EQ(sdp_unregister_service(again, 99), -1);
	EXPECT_EQ(sdp_error(again), EIO) << "reused slot must talk again";
	for (void *ss : open)
		EXPECT_EQ(sdp_close(ss), 0);
}

TEST(Session, OpenAndCloseFailures)
{
	char tmpl[] = "/tmp/sdp-test.XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	std::string nobody = std::string(tmpl) + "/none";
	// A server of another kind: a stream socket, as the Bluetooth daemon
	// keeps at /run/sdp for another protocol.
	std::string stream = std::string(tmpl) + "/stream";
	int st = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	ASSERT_GE(st, 0);
	{
		struct sockaddr_un sun;
		memset(&sun, 0, sizeof(sun));
		sun.sun_family = AF_UNIX;
		snprintf(sun.sun_path, sizeof(sun.sun_path), "%s",
		    stream.c_str());
		ASSERT_EQ(bind(st,
		    reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun)), 0);
		ASSERT_EQ(listen(st, 4), 0);
	}

	// Each path and the errno sdp_open_local must leave. 200 characters do not fit in sun_path. A
	// directory accepts no connection. The stream socket does not match the library's SEQPACKET
	// type.
	struct {
		std::string path;
		int error;
	} cases[] = {
	    {nobody, ENOENT},
	    {std::string(200, 'x'), ENAMETOOLONG},
	    {tmpl, ECONNREFUSED},	// a directory, no socket
	    {stream, EPROTOTYPE},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.path);
		errno = 0;
		EXPECT_EQ(sdp_open_local(c.path.c_str()), nullptr);
		EXPECT_EQ(errno, c.error) << strerror(errno);
	}
	close(st);
	unlink(stream.c_str());
	rmdir(tmpl);

	// A pointer never returned by sdp_open_local is refused with EINVAL, as null is.
	int dummy;
	errno = 0;
	EXPECT_EQ(sdp_close(nullptr), -1);
	EXPECT_EQ(errno, EINVAL);
	errno = 0;
	EXPECT_EQ(sdp_close(&dummy), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(sdp_error(nullptr), EINVAL);
}

TEST_F(LocalServer, ClosedSessionCannotBeClosedAgain)
{
	void *ss = open_session();
	ASSERT_NE(ss, nullptr);
	EXPECT_EQ(sdp_close(ss), 0);
	errno = 0;
	EXPECT_EQ(sdp_close(ss), -1);
	EXPECT_EQ(errno, EINVAL);
}

// Runs a program with its standard output in a pipe; bounded.
int
run_capture(const std::vector<std::string> &argv, std::string *out)
{
	// O_CLOEXEC keeps both pipe ends out of the exec'd program. dup2 makes a copy at descriptor 1
	// that stays open across exec, so the program's only link to the pipe is its standard output.
	int p[2];
	if (pipe2(p, O_CLOEXEC) < 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(p[1], STDOUT_FILENO);
		std::vector<char *> args;
		for (const std::string &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		execv(args[0], args.data());
		_exit(127);
	}
	// The parent's write end must be closed, or read would never see end of file when the child
	// exits.
	close(p[1]);
	char buf[512];
	struct pollfd pfd = {p[0], POLLIN, 0};
	// Stops at end of file, at a read error, or after TIMEOUT_MS with no output. The reap after it
	// is bounded too.
	while (poll(&pfd, 1, TIMEOUT_MS) == 1) {
		ssize_t n = read(p[0], buf, sizeof(buf));
		if (n <= 0)
			break;
		out->append(buf, static_cast<size_t>(n));
	}
	close(p[0]);
	return reap(pid, TIMEOUT_MS);
}

TEST_F(LocalServer, ExampleProgramRuns)
{
	std::string out;
	// The example program is given this test's socket path, so it runs against the server this
	// fixture started.
	int status = run_capture({SDP_EXAMPLE, path}, &out);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0) << out;
	EXPECT_NE(out.find("registered uuid 0x1101 as record 0x"),
	    std::string::npos) << out;
	EXPECT_NE(out.find("changed record"), std::string::npos) << out;
	EXPECT_NE(out.find("unregistering it again fails"), std::string::npos)
	    << out;
}

} // namespace
