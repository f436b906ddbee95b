// SPDX-License-Identifier: MIT
// The local SDP server run as a real process and treated as hostile
// clients and careless operators would treat it: clients that never read or
// only shut down, too few descriptors, a second server on the same path,
// stale and foreign files at the path, and the command line.
#include <grp.h>

#include "server_util.h"

namespace {

using namespace server_test;

// A client that sends requests and never reads its answers must not keep
// the server from answering anybody else; it is disconnected instead.
// Both with short answers and with the longest ones, which queries get.
TEST_F(SdpServer, ClientThatNeverReadsDoesNotStallOthers)
{
	pid_t pid = start({"-v"});
	ASSERT_GT(pid, 0);

	// A record of about 900 bytes, so that a query's answer is the
	// longest the server sends.
	std::vector<uint8_t> reg = {SDP_PDU_SERVICE_REGISTER_REQUEST, 0, 1,
	    static_cast<uint8_t>(917 >> 8), static_cast<uint8_t>(917),
	    0x11, 0x01, 0, 0, 0, 0, 0, 0,
	    0x36, 0x03, 0x8a, 0x09, 0x01, 0x00, 0x26, 0x03, 0x84};
	reg.resize(5 + 917, 'x');
	int keeper = connect_to(path);
	ASSERT_GE(keeper, 0);
	ASSERT_EQ(send(keeper, reg.data(), reg.size(), 0),
	    static_cast<ssize_t>(reg.size()));
	uint8_t rsp[64];
	ASSERT_EQ(receive(keeper, rsp, sizeof(rsp), TIMEOUT_MS),
	    SDP_REGISTER_RESPONSE_SIZE);
	ASSERT_EQ(rsp[6], 0);

	struct {
		const char *name;
		std::vector<uint8_t> req;
	} cases[] = {
	    {"short answers", unregister_request(1)},
	    {"query answers", {0x06, 0, 1, 0, 15, 0x35, 0x03, 0x19, 0x11, 0x01,
		0xff, 0xff, 0x35, 0x05, 0x0a, 0x00, 0x00, 0xff, 0xff, 0x00}},
	};
	{
		std::vector<uint8_t> &q = cases[1].req;
		uint8_t big[2048];
		ASSERT_EQ(send(keeper, q.data(), q.size(), 0),
		    static_cast<ssize_t>(q.size()));
		EXPECT_GT(receive(keeper, big, sizeof(big), TIMEOUT_MS), 900)
		    << "the query's answer is not a long one";
	}
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		int hostile = connect_to(path, SOCK_NONBLOCK);
		ASSERT_GE(hostile, 0);
		int good = connect_to(path);
		ASSERT_GE(good, 0);

		// Flood until the server hangs up on it, or give up after the bound.
		std::vector<uint8_t> &req = c.req;
		bool hung_up = false;
		long sent = 0;
		auto end = clock_type::now() + std::chrono::milliseconds(TIMEOUT_MS);
		while (!hung_up && clock_type::now() < end) {
			if (send(hostile, req.data(), req.size(), MSG_NOSIGNAL) > 0) {
				sent++;
				continue;
			}
			if (errno == EPIPE || errno == ECONNRESET)
				hung_up = true;
			else if (errno == EAGAIN)
				pause_ms(1);
			else
				FAIL() << strerror(errno);
		}
		EXPECT_TRUE(hung_up) << "the server kept a client that does not read ("
				     << sent << " requests sent)";

		// Meanwhile, and afterwards, another client is served at once.
		EXPECT_TRUE(exchange(good, 7)) << "a non-reading client stalled the server";
		EXPECT_TRUE(server_answers(path));

		// What the hostile client left unread ends in end of file, or in a
		// reset, since the server closed with requests still unread.
		uint8_t buf[64];
		ssize_t n;
		long answers = 0;
		while ((n = receive(hostile, buf, sizeof(buf), TIMEOUT_MS)) > 0)
			answers++;
		EXPECT_TRUE(n == 0 || errno == ECONNRESET)
		    << "session not ended after " << answers << " answers: "
		    << strerror(errno);
		EXPECT_LT(answers, sent);
		close(hostile);
		close(good);
	}
	close(keeper);

	EXPECT_EQ(exit_code(stop(pid)), 0);
	EXPECT_EQ(count_lines_with(slurp(out_file(pid)),
	    "does not read its answers"), 2) << slurp(out_file(pid));
}

// End of file from the client (shut down or closed, or a zero-length
// message, which a SEQPACKET read cannot tell from it) is no request: the
// client gets answers to what it asked and nothing more, then end of file.
TEST_F(SdpServer, EndOfSessionIsNotARequest)
{
	pid_t pid = start();
	ASSERT_GT(pid, 0);

	struct {
		const char *name;
		int requests;		// sent before the end
		bool zero_length;	// end with an empty message, not shutdown
	} cases[] = {
	    {"shutdown at once", 0, false},
	    {"shutdown after two requests", 2, false},
	    {"zero-length message", 0, true},
	    {"zero-length message after a request", 1, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		int s = connect_to(path);
		ASSERT_GE(s, 0);
		for (int i = 0; i < c.requests; i++) {
			std::vector<uint8_t> req =
			    unregister_request(static_cast<uint16_t>(100 + i));
			ASSERT_EQ(send(s, req.data(), req.size(), 0),
			    static_cast<ssize_t>(req.size()));
		}
		if (c.zero_length)
			ASSERT_EQ(send(s, "", 0, 0), 0);
		else
			ASSERT_EQ(shutdown(s, SHUT_WR), 0);

		uint8_t buf[64];
		int answers = 0;
		ssize_t n;
		while ((n = receive(s, buf, sizeof(buf), TIMEOUT_MS)) > 0) {
			EXPECT_EQ(n, SDP_ERROR_RESPONSE_SIZE);
			EXPECT_EQ(buf[2], static_cast<uint8_t>(100 + answers))
			    << "unsolicited answer";
			answers++;
			if (answers > c.requests + 5)
				break;
		}
		EXPECT_EQ(n, 0) << "the server did not close the session";
		EXPECT_EQ(answers, c.requests);
		close(s);
	}
	EXPECT_TRUE(server_answers(path));
	EXPECT_EQ(exit_code(stop(pid)), 0);
}

// Malformed requests are answered with an error, in order, and the session
// goes on: sent together before any answer is read, then a valid one.
TEST_F(SdpServer, MalformedRequestsGetErrorsAndTheSessionGoesOn)
{
	pid_t pid = start();
	ASSERT_GT(pid, 0);
	struct {
		const char *name;
		std::vector<uint8_t> bytes;
		uint16_t tid;	// in the answer
	} cases[] = {
	    {"shorter than a header", {0x81, 0x00}, 0},
	    {"unknown PDU id", {0x99, 0x00, 0x11, 0x00, 0x00}, 0x11},
	    {"length field too big", {0x82, 0x00, 0x12, 0x00, 0x09, 0, 0, 0, 1}, 0x12},
	    {"register without data", {0x81, 0x00, 0x13, 0x00, 0x08, 0x11, 0x01,
		0, 0, 0, 0, 0, 0}, 0x13},
	    {"unregister too long", {0x82, 0x00, 0x14, 0x00, 0x05, 0, 0, 0, 1, 2}, 0x14},
	    {"over 4096 bytes", {}, 0x15},
	};
	std::vector<uint8_t> &big = cases[5].bytes;
	big.assign(5000, 0x5a);
	big[0] = SDP_PDU_SERVICE_CHANGE_REQUEST;
	big[1] = 0x00;
	big[2] = 0x15;
	big[3] = static_cast<uint8_t>((5000 - 5) >> 8);
	big[4] = static_cast<uint8_t>(5000 - 5);

	int s = connect_to(path);
	ASSERT_GE(s, 0);
	int sndbuf = 64 * 1024;
	setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
	for (auto &c : cases)
		ASSERT_EQ(send(s, c.bytes.data(), c.bytes.size(), 0),
		    static_cast<ssize_t>(c.bytes.size()))
		    << c.name << ": " << strerror(errno);
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		uint8_t rsp[64];
		ssize_t n = receive(s, rsp, sizeof(rsp), TIMEOUT_MS);
		ASSERT_EQ(n, SDP_ERROR_RESPONSE_SIZE);
		EXPECT_EQ(rsp[0], SDP_PDU_ERROR_RESPONSE);
		EXPECT_EQ((rsp[1] << 8) | rsp[2], c.tid);
		EXPECT_EQ((rsp[3] << 8) | rsp[4], 2);
		EXPECT_NE((rsp[5] << 8) | rsp[6], 0);
	}
	EXPECT_TRUE(exchange(s, 0x77));
	close(s);
	EXPECT_EQ(exit_code(stop(pid)), 0);
}

// Out of descriptors, the pending connections must not make the server
// spin; it says so once and serves them as descriptors come free.
TEST_F(SdpServer, OutOfDescriptorsNeitherSpinsNorGivesUp)
{
	// 0-2, epoll, signalfd and listener leave room for two clients.
	run_options o;
	o.nofile = 8;
	pid_t pid = start({}, o);
	ASSERT_GT(pid, 0);

	constexpr int CLIENTS = 8;
	std::vector<int> s;
	for (int i = 0; i < CLIENTS; i++) {
		int fd = connect_to(path);
		ASSERT_GE(fd, 0) << i << ": " << strerror(errno);
		s.push_back(fd);
	}
	// Each queues a request: the accepted ones get answers, the others
	// wait in the backlog with theirs.
	for (int i = 0; i < CLIENTS; i++) {
		std::vector<uint8_t> req =
		    unregister_request(static_cast<uint16_t>(i));
		ASSERT_EQ(send(s[i], req.data(), req.size(), 0),
		    static_cast<ssize_t>(req.size()));
	}
	pause_ms(200);

	// A spinning server burns a whole CPU; even sharing a busy machine
	// it gets far more than this bound in two seconds.
	double before = cpu_seconds(pid);
	pause_ms(2000);
	double used = cpu_seconds(pid) - before;
	ASSERT_GE(before, 0);
	EXPECT_LT(used, 0.1) << "the server spins while out of descriptors";

	// Served in turn as the clients before them leave.
	for (int i = 0; i < CLIENTS; i++) {
		uint8_t buf[64];
		ssize_t n = receive(s[i], buf, sizeof(buf), TIMEOUT_MS);
		EXPECT_EQ(n, SDP_ERROR_RESPONSE_SIZE) << "client " << i;
		EXPECT_EQ(buf[2], static_cast<uint8_t>(i));
		close(s[i]);
	}
	EXPECT_TRUE(server_answers(path));
	EXPECT_EQ(exit_code(stop(pid)), 0);
	EXPECT_EQ(count_lines_with(slurp(err_file(pid)), "Too many open files"),
	    1) << slurp(err_file(pid));
}

// The table of clients has a fixed size; a client beyond it waits until a
// place is free and is then served.
TEST_F(SdpServer, ClientBeyondTheTableWaitsForAPlace)
{
	constexpr int TABLE = 512;	// the documented limit
	struct rlimit rl;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
	if (rl.rlim_cur < TABLE + 64) {
		rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, TABLE + 64);
		setrlimit(RLIMIT_NOFILE, &rl);
		if (rl.rlim_cur < TABLE + 64)
			GTEST_SKIP() << "needs " << TABLE + 64 << " descriptors";
	}
	run_options o;
	o.nofile = TABLE + 64;
	pid_t pid = start({}, o);
	ASSERT_GT(pid, 0);

	std::vector<int> s;
	for (int i = 0; i < TABLE + 1; i++) {
		int fd = connect_to(path);
		ASSERT_GE(fd, 0) << i << ": " << strerror(errno);
		s.push_back(fd);
	}
	EXPECT_TRUE(exchange(s[TABLE - 1], 1)) << "the last place is taken";
	EXPECT_FALSE(exchange(s[TABLE], 2, 300)) << "served beyond the table";
	close(s[0]);
	uint8_t buf[64];
	EXPECT_EQ(receive(s[TABLE], buf, sizeof(buf), TIMEOUT_MS),
	    SDP_ERROR_RESPONSE_SIZE) << "not served when a place came free";
	for (size_t i = 1; i < s.size(); i++)
		close(s[i]);
	EXPECT_TRUE(server_answers(path));
	EXPECT_EQ(exit_code(stop(pid)), 0);
	EXPECT_EQ(count_lines_with(slurp(err_file(pid)), "client slots"), 1)
	    << slurp(err_file(pid));
}

// A second server on the path of a live one leaves with status 1 and a
// message; the first keeps the path and still answers.
TEST_F(SdpServer, SecondServerLeavesTheFirstAlone)
{
	pid_t first = start();
	ASSERT_GT(first, 0);
	struct stat before, after;
	ASSERT_EQ(lstat(path.c_str(), &before), 0);

	pid_t second = spawn({path});
	int status = wait_end(second);
	EXPECT_EQ(exit_code(status), 1) << "second server still running";
	EXPECT_NE(slurp(err_file(second)).find("already listening"),
	    std::string::npos) << slurp(err_file(second));

	ASSERT_EQ(lstat(path.c_str(), &after), 0) << "the first's socket is gone";
	EXPECT_EQ(after.st_ino, before.st_ino);
	EXPECT_TRUE(server_answers(path));
	EXPECT_EQ(exit_code(stop(first)), 0);
	EXPECT_NE(access(path.c_str(), F_OK), 0) << "socket left behind";
}

// Two servers started together: one serves, the other leaves with 1.
TEST_F(SdpServer, ServersStartedTogetherAgreeOnOne)
{
	for (int round = 0; round < 10; round++) {
		SCOPED_TRACE(round);
		pid_t a = spawn({path}), b = spawn({path});
		ASSERT_GT(a, 0);
		ASSERT_GT(b, 0);

		// The loser leaves; the winner keeps running.
		pid_t loser = -1;
		int status = -1;
		auto end = clock_type::now() + std::chrono::milliseconds(TIMEOUT_MS);
		while (loser < 0 && clock_type::now() < end) {
			for (pid_t p : {a, b}) {
				if (waitpid(p, &status, WNOHANG) == p) {
					loser = p;
					break;
				}
			}
			pause_ms(5);
		}
		ASSERT_GT(loser, 0) << "both servers kept running";
		std::erase(servers, loser);
		EXPECT_EQ(exit_code(status), 1);
		pid_t winner = loser == a ? b : a;
		EXPECT_TRUE(server_answers(path));
		EXPECT_EQ(exit_code(stop(winner)), 0);
		EXPECT_NE(access(path.c_str(), F_OK), 0);
	}
}

// Anyone who may read the directory may lock it; a lock held for ever
// delays the start a little but does not keep the server from running.
TEST_F(SdpServer, DirectoryLockHeldByAnotherDoesNotBlockStart)
{
	int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	ASSERT_GE(d, 0);
	ASSERT_EQ(flock(d, LOCK_EX), 0);
	pid_t pid = start();
	close(d);
	ASSERT_GT(pid, 0);
	EXPECT_NE(slurp(err_file(pid)).find("locked by another process"),
	    std::string::npos) << slurp(err_file(pid));
	EXPECT_EQ(exit_code(stop(pid)), 0);
	EXPECT_NE(access(path.c_str(), F_OK), 0) << "socket left behind";
}

// A socket nobody listens on, left by a server that died, is replaced; a
// path that is anything else is refused and left as it is.
TEST_F(SdpServer, StaleSocketIsReplacedOtherFilesAreNot)
{
	{
		int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
		struct sockaddr_un sun;
		memset(&sun, 0, sizeof(sun));
		sun.sun_family = AF_UNIX;
		snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
		ASSERT_EQ(bind(s,
		    reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun)), 0);
		close(s);
	}
	pid_t pid = start();
	ASSERT_GT(pid, 0);
	EXPECT_EQ(exit_code(stop(pid)), 0);
	EXPECT_NE(access(path.c_str(), F_OK), 0);

	std::string target = dir + "/target";
	ASSERT_EQ(close(open(target.c_str(), O_WRONLY | O_CREAT, 0600)), 0);
	struct {
		const char *name;
		int (*make)(const char *path, const char *target);
	} cases[] = {
	    {"regular file", [](const char *p, const char *) {
		    return close(open(p, O_WRONLY | O_CREAT, 0600)); }},
	    {"directory", [](const char *p, const char *) { return mkdir(p, 0700); }},
	    {"fifo", [](const char *p, const char *) { return mkfifo(p, 0600); }},
	    {"symbolic link", [](const char *p, const char *t) { return symlink(t, p); }},
	    {"dangling link", [](const char *p, const char *) {
		    return symlink("/nonexistent/sdp", p); }},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(c.make(path.c_str(), target.c_str()), 0);
		struct stat before, after;
		ASSERT_EQ(lstat(path.c_str(), &before), 0);

		pid_t s = spawn({path});
		EXPECT_EQ(exit_code(wait_end(s)), 1);
		EXPECT_NE(slurp(err_file(s)).find("not a socket"),
		    std::string::npos) << slurp(err_file(s));
		ASSERT_EQ(lstat(path.c_str(), &after), 0) << "removed";
		EXPECT_EQ(after.st_ino, before.st_ino);
		EXPECT_EQ(after.st_mode, before.st_mode);
		ASSERT_EQ(S_ISDIR(before.st_mode) ? rmdir(path.c_str()) :
		    unlink(path.c_str()), 0);
	}
	struct stat st;
	EXPECT_EQ(lstat(target.c_str(), &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));
}

// A server of another protocol listening on a stream socket at the path
// (as the Bluetooth daemon does at /run/sdp in its compatibility mode) is
// neither taken over nor talked to: the server leaves with status 1.
TEST_F(SdpServer, StreamServerAtThePathIsLeftAlone)
{
	int st = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	ASSERT_GE(st, 0);
	struct sockaddr_un sun;
	memset(&sun, 0, sizeof(sun));
	sun.sun_family = AF_UNIX;
	snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
	ASSERT_EQ(bind(st,
	    reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun)), 0);
	ASSERT_EQ(listen(st, 4), 0);
	struct stat before, after;
	ASSERT_EQ(lstat(path.c_str(), &before), 0);

	pid_t pid = spawn({path});
	EXPECT_EQ(exit_code(wait_end(pid)), 1);
	EXPECT_NE(slurp(err_file(pid)).find("another type"), std::string::npos)
	    << slurp(err_file(pid));
	ASSERT_EQ(lstat(path.c_str(), &after), 0);
	EXPECT_EQ(after.st_ino, before.st_ino);
	// Its listener saw no connection from us.
	struct pollfd pfd = {st, POLLIN, 0};
	EXPECT_EQ(poll(&pfd, 1, 0), 0);
	close(st);
}

// At exit the server removes the path only when it still names its own
// socket.
TEST_F(SdpServer, ExitRemovesOnlyItsOwnSocket)
{
	struct {
		const char *name;
		// What happens to the path while the server runs.
		int (*change)(const char *path);
		bool path_stays;
	} cases[] = {
	    {"left alone", [](const char *) { return 0; }, false},
	    {"removed", [](const char *p) { return unlink(p); }, false},
	    {"replaced by a file", [](const char *p) {
		    if (unlink(p) < 0)
			    return -1;
		    return close(open(p, O_WRONLY | O_CREAT, 0600)); }, true},
	    {"replaced by another socket", [](const char *p) {
		    if (unlink(p) < 0)
			    return -1;
		    int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
		    struct sockaddr_un sun;
		    memset(&sun, 0, sizeof(sun));
		    sun.sun_family = AF_UNIX;
		    snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", p);
		    int r = bind(s, reinterpret_cast<struct sockaddr *>(&sun),
			sizeof(sun));
		    close(s);
		    return r; }, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		pid_t pid = start();
		ASSERT_GT(pid, 0);
		ASSERT_EQ(c.change(path.c_str()), 0) << strerror(errno);
		struct stat before, after;
		bool existed = lstat(path.c_str(), &before) == 0;

		EXPECT_EQ(exit_code(stop(pid)), 0);
		bool exists = lstat(path.c_str(), &after) == 0;
		EXPECT_EQ(exists, c.path_stays);
		if (exists && existed) {
			EXPECT_EQ(after.st_ino, before.st_ino);
		}
		unlink(path.c_str());
	}
}

// Every local user may connect and query, whatever umask the server
// starts with; registering is decided per request, not by the mode. The
// socket's group is the group that may register, set by the server when it
// runs as root.
TEST_F(SdpServer, SocketModeAndGroupAreSetByTheServer)
{
	struct group *gr = getgrnam("users");
	gid_t gid = gr != nullptr ? gr->gr_gid : 100;
	std::string gname = gr != nullptr ? "users" : "";
	for (mode_t umask : {022, 077, 0777, 0}) {
		SCOPED_TRACE(umask);
		run_options o;
		o.umask = umask;
		std::vector<std::string> args;
		if (!gname.empty())
			args = {"-g", gname};
		pid_t pid = start(args, o);
		ASSERT_GT(pid, 0);
		struct stat st;
		ASSERT_EQ(lstat(path.c_str(), &st), 0);
		EXPECT_TRUE(S_ISSOCK(st.st_mode));
		EXPECT_EQ(st.st_mode & 07777, 0666u);
		if (geteuid() == 0 && !gname.empty()) {
			EXPECT_EQ(st.st_gid, gid);
		}
		EXPECT_EQ(exit_code(stop(pid)), 0);
	}
}

TEST_F(SdpServer, CommandLine)
{
	struct {
		std::vector<std::string> args;
		int status;
	} cases[] = {
	    {{"-h"}, 0},
	    {{"-h", "/nonexistent/dir/sdp"}, 0},
	    {{"-x"}, 1},
	    {{"-v", "a", "b"}, 1},
	    {{"--", "a", "b"}, 1},
	    {{"-c", "0"}, 1},
	    {{"-c", "513"}, 1},
	    {{"-r", "x"}, 1},
	    {{"-r", "-1"}, 1},
	    {{"-r", "257"}, 1},
	    {{"-g"}, 1},
	    {{"-u"}, 1},
	};
	for (auto &c : cases) {
		std::string shown;
		for (auto &a : c.args)
			shown += a + " ";
		SCOPED_TRACE(shown);
		pid_t pid = spawn(c.args);
		EXPECT_EQ(exit_code(wait_end(pid)), c.status);
		std::string err = slurp(err_file(pid));
		const char *usage = "usage: sdp-local-server [-hv] [-c clients] "
		    "[-g group] [-r records] [-u user] [path]\n";
		EXPECT_TRUE(err.rfind(usage, 0) == 0 ||
		    err.find(std::string("\n") + usage) != std::string::npos)
		    << err;
		EXPECT_NE(err.find(SDP_LOCAL_PATH), std::string::npos) << err;
		EXPECT_EQ(slurp(out_file(pid)), "");
	}

	struct {
		std::string path;
		const char *message;
	} bad_paths[] = {
	    {"", "empty"},
	    {"/tmp/" + std::string(200, 'x'), "too long"},
	    {"/nonexistent/dir/sdp", "/nonexistent/dir"},
	};
	for (auto &c : bad_paths) {
		SCOPED_TRACE(c.path);
		pid_t pid = spawn({c.path});
		EXPECT_EQ(exit_code(wait_end(pid)), 1);
		EXPECT_NE(slurp(err_file(pid)).find(c.message), std::string::npos)
		    << slurp(err_file(pid));
	}

	// A group named on the command line must exist; nothing is created.
	{
		pid_t pid = spawn({"-g", "no-such-group-here", path});
		EXPECT_EQ(exit_code(wait_end(pid)), 1);
		EXPECT_NE(slurp(err_file(pid)).find("no such group"),
		    std::string::npos) << slurp(err_file(pid));
		EXPECT_NE(access(path.c_str(), F_OK), 0);
	}
}

// Without a path the server listens on the library's default, which is
// what sdp_open_local(nullptr) reaches. Run in a private mount namespace with
// its own /run, so that the host's is not touched.
TEST_F(SdpServer, DefaultPathIsTheLibrarys)
{
	pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		if (unshare(CLONE_NEWNS) < 0 ||
		    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE,
		    nullptr) < 0 ||
		    mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") < 0)
			_exit(77);
		pid_t server = fork();
		if (server == 0) {
			int null = open("/dev/null", O_WRONLY);
			dup2(null, STDOUT_FILENO);
			isolate_server_process();
			execl(SDP_LOCAL_SERVER, SDP_LOCAL_SERVER, nullptr);
			_exit(127);
		}
		bool answered = false;
		for (int i = 0; i < 500 && !answered; i++) {
			void *ss = sdp_open_local(nullptr);
			if (ss != nullptr) {
				answered = sdp_unregister_service(ss, 1) == -1 &&
				    sdp_error(ss) == EIO;
				sdp_close(ss);
			} else {
				pause_ms(10);
			}
		}
		kill(server, SIGTERM);
		int status = reap(server, TIMEOUT_MS);
		if (!answered)
			_exit(1);
		if (exit_code(status) != 0)
			_exit(2);
		if (access(SDP_LOCAL_PATH, F_OK) == 0)
			_exit(3);
		_exit(0);
	}
	int status = reap(child, 3 * TIMEOUT_MS);
	if (exit_code(status) == 77)
		GTEST_SKIP() << "needs root for a private /run";
	EXPECT_EQ(exit_code(status), 0)
	    << "1: no answer on " SDP_LOCAL_PATH ", 2: bad exit, 3: socket left";
}

} // namespace
