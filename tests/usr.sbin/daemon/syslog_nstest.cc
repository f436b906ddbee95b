// SPDX-License-Identifier: MIT
// What the supervisor sends to syslog: one record per chunk, with the
// facility, priority and tag of the command line and the supervisor's pid.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "supervise_util.h"
#include "syslog_capture.h"

namespace {

using syslog_capture::record;

class SyslogRelay : public testing::Test {
protected:
	harness::temp_dir dir;
	std::string at(const std::string &name) { return dir.path + "/" + name; }

	void SetUp() override
	{
		if (!syslog_capture::available())
			GTEST_SKIP() << "no syslog capture: "
				     << syslog_capture::unavailable_reason();
		syslog_capture::clear();
	}

	// Runs the command under daemon ARGS to its end (no restart) and
	// returns the supervisor's pid.
	pid_t run_to_end(std::vector<std::string> args)
	{
		auto s = supervise::start(dir.path, args);
		EXPECT_GT(s.pid, 0);
		if (s.pid <= 0)
			return -1;
		auto end = harness::reap(s.pid, 10000);
		EXPECT_TRUE(end.has_value()) << "supervisor did not end";
		if (end) {
			EXPECT_EQ(end->status, 1);
		}
		return s.pid;
	}

	static std::vector<std::string> messages()
	{
		std::vector<std::string> m;
		for (const auto &r : syslog_capture::records())
			m.push_back(r.message);
		return m;
	}
};

// Facility, priority and tag come from the command line; the pid is the
// supervisor's.
struct identity_case {
	const char *name;
	std::vector<std::string> options;
	int facility, priority;
	const char *tag;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const identity_case &c, std::ostream *os)
{
	*os << c.name;
}


const identity_case identity_cases[] = {
    {"defaults", {"-S"}, 24, 5, "daemon"},
    {"priority_info", {"-s", "info"}, 24, 6, "daemon"},
    {"facility_local3", {"-l", "local3"}, 152, 5, "daemon"},
    {"all_three", {"-s", "err", "-l", "mail", "-T", "webd"}, 16, 3, "webd"},
    {"tag_alone", {"-T", "x-y"}, 24, 5, "x-y"},
};

class SyslogIdentity : public SyslogRelay,
    public testing::WithParamInterface<identity_case> {};

TEST_P(SyslogIdentity, RecordsCarryConfiguredIdentity)
{
	const identity_case &c = GetParam();
	std::vector<std::string> args = c.options;
	args.insert(args.end(), {"sh", "-c", "echo first; echo second"});
	pid_t sup = run_to_end(args);
	ASSERT_TRUE(syslog_capture::wait_for(
	    [](const std::vector<record> &v) { return v.size() >= 2; }, 2000));
	auto recs = syslog_capture::records();
	ASSERT_EQ(recs.size(), 2u);
	const char *want[] = {"first\n", "second\n"};
	for (size_t i = 0; i < recs.size(); i++) {
		EXPECT_EQ(recs[i].facility, c.facility) << recs[i].raw;
		EXPECT_EQ(recs[i].priority, c.priority) << recs[i].raw;
		EXPECT_EQ(recs[i].tag, c.tag) << recs[i].raw;
		EXPECT_EQ(recs[i].pid, sup) << recs[i].raw;
		EXPECT_EQ(recs[i].message, want[i]);
	}
}

INSTANTIATE_TEST_SUITE_P(Identity, SyslogIdentity,
    testing::ValuesIn(identity_cases),
    [](const testing::TestParamInfo<identity_case> &i) { return i.param.name; });

// How the byte stream is cut into records. The file gets the same stream
// unchanged in every case.
struct chunk_case {
	const char *name;
	std::vector<std::string> parts;		// written with pauses between
	std::vector<std::string> records;	// messages, in order
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const chunk_case &c, std::ostream *os)
{
	*os << c.name;
}


std::string x(size_t n)
{
	return std::string(n, 'x');
}

const chunk_case chunk_cases[] = {
    {"several_lines_per_read", {"a\nbb\nccc\n"}, {"a\n", "bb\n", "ccc\n"}},
    {"line_split_over_reads", {"ab", "cd", "ef\n"}, {"abcdef\n"}},
    {"line_of_4094", {x(4094) + "\n"}, {x(4094) + "\n"}},
    // The newline that ends a full piece is no record of its own.
    {"line_of_4095", {x(4095) + "\n"}, {x(4095)}},
    {"line_of_8190", {x(8190) + "\n"}, {x(4095), x(4095)}},
    {"line_of_4095_newline_later", {x(4095), "\n", "a\n"}, {x(4095), "a\n"}},
    {"empty_lines_stay", {"\n", "a\n\n"}, {"\n", "a\n", "\n"}},
    {"line_of_4096", {x(4096) + "\n"}, {x(4095), "x\n"}},
    {"line_of_10000", {x(10000) + "\n"}, {x(4095), x(4095), x(1810) + "\n"}},
    {"unterminated_last_line", {"one\n", "tail"}, {"one\n", "tail"}},
    {"percent_signs", {"100%s %d %n\n"}, {"100%s %d %n\n"}},
    {"nul_ends_message", {std::string("ab\0cd\n", 6), "ef\n"}, {"ab", "ef\n"}},
};

class SyslogChunks : public SyslogRelay,
    public testing::WithParamInterface<chunk_case> {};

TEST_P(SyslogChunks, EachChunkIsOneRecord)
{
	const chunk_case &c = GetParam();
	std::string script, all;
	for (size_t i = 0; i < c.parts.size(); i++) {
		std::string name = std::string("p").append(std::to_string(i));
		ASSERT_TRUE(harness::write_file(at(name), c.parts[i]));
		if (i > 0)
			script += "sleep 0.2; ";
		script += "cat " + name + "; ";
		all += c.parts[i];
	}
	run_to_end({"-S", "-o", at("out"), "sh", "-c", script + "exit 0"});
	size_t n = c.records.size();
	syslog_capture::wait_for(
	    [n](const std::vector<record> &v) { return v.size() >= n; }, 2000);
	EXPECT_EQ(messages(), c.records);
	EXPECT_EQ(harness::read_file(at("out")), all);
}

INSTANTIATE_TEST_SUITE_P(Chunks, SyslogChunks, testing::ValuesIn(chunk_cases),
    [](const testing::TestParamInfo<chunk_case> &i) { return i.param.name; });

// Failed writes to the output file do not keep lines from syslog.
TEST_F(SyslogRelay, FullOutputDeviceLeavesSyslogAlone)
{
	auto s = supervise::start(dir.path, {"-S", "-o", "/dev/full", "sh", "-c",
	    "echo a; sleep 0.1; echo b; exec sleep 60"});
	ASSERT_GT(s.pid, 0);
	EXPECT_TRUE(syslog_capture::wait_for(
	    [](const std::vector<record> &v) { return v.size() >= 2; }, 5000));
	EXPECT_EQ(messages(), (std::vector<std::string>{"a\n", "b\n"}));
	const std::string warning = "daemon: write: /dev/full: No space left "
	    "on device; lines are lost until it can be written again\n";
	EXPECT_TRUE(supervise::wait_content(s.invoker.err_path, warning));
	EXPECT_TRUE(supervise::alive(s.pid));
}

// Priority "none" logs nothing (handed on, it would read as mail.emerg); the
// file still gets every line. A later run's record marks that all records of
// the first have arrived.
TEST_F(SyslogRelay, PriorityNoneLogsNothing)
{
	run_to_end({"-s", "none", "-o", at("out"), "sh", "-c", "echo hidden"});
	EXPECT_EQ(harness::read_file(at("out")), "hidden\n");
	harness::temp_dir other;
	auto s = supervise::start(other.path, {"-S", "echo", "marker"});
	ASSERT_GT(s.pid, 0);
	ASSERT_TRUE(harness::reap(s.pid, 10000).has_value());
	ASSERT_TRUE(syslog_capture::wait_for([](const std::vector<record> &v) {
		return !v.empty() && v.back().message == "marker\n";
	}, 5000));
	EXPECT_EQ(messages(), (std::vector<std::string>{"marker\n"}));
}

// A large burst reaches syslog completely and in order, one record a line.
TEST_F(SyslogRelay, BurstArrivesCompleteAndInOrder)
{
	std::vector<std::string> want;
	std::string burst;
	for (int i = 0; i < 3000; i++) {
		want.push_back("line " + std::to_string(i) + "\n");
		burst += want.back();
	}
	ASSERT_TRUE(harness::write_file(at("burst"), burst));
	auto s = supervise::start(dir.path,
	    {"-S", "sh", "-c", "cat burst; exec sleep 60"});
	ASSERT_GT(s.pid, 0);
	EXPECT_TRUE(syslog_capture::wait_for(
	    [&](const std::vector<record> &v) { return v.size() >= want.size(); },
	    10000));
	EXPECT_EQ(messages(), want);
}

// /dev/log as the supervisor finds it: the capture socket moved aside for
// the test (and put back after it), and in its place a receiver that never
// reads, or nothing at all.
class SyslogReceiver : public SyslogRelay {
protected:
	static constexpr const char *aside = "/dev/log.capture";
	int stalled = -1;

	void SetUp() override
	{
		SyslogRelay::SetUp();
		if (IsSkipped())
			return;
		ASSERT_EQ(rename("/dev/log", aside), 0);
	}
	void TearDown() override
	{
		harness::kill_descendants();
		if (stalled != -1) {
			close(stalled);
			unlink("/dev/log");
		}
		if (access(aside, F_OK) == 0)
			rename(aside, "/dev/log");
	}

	// A datagram socket at /dev/log that never reads.
	void bind_stalled()
	{
		stalled = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		ASSERT_GE(stalled, 0);
		struct sockaddr_un addr = {};
		addr.sun_family = AF_UNIX;
		strcpy(addr.sun_path, "/dev/log");
		ASSERT_EQ(bind(stalled, reinterpret_cast<struct sockaddr *>(&addr),
		    sizeof(addr)), 0);
		ASSERT_EQ(chmod("/dev/log", 0666), 0);
	}
};

// A receiver that stopped reading holds nothing up: a killed command is
// reaped and restarted, SIGTERM reaches the command, and the supervisor ends
// in bounded time, saying what it could not send, with its pidfiles gone.
TEST_F(SyslogReceiver, StalledReceiverHoldsNothingUp)
{
	bind_stalled();
	auto s = supervise::start(dir.path,
	    {"-S", "-r", "-p", "c.pid", "sh", "-c", "exec yes line"});
	ASSERT_GT(s.pid, 0);
	auto first = supervise::wait_pid_file(at("c.pid"));
	ASSERT_TRUE(first.has_value());
	ASSERT_TRUE(harness::wait_until([&] {
		return harness::syscall_of(*first) == 1;	/* write */
	}, 5000)) << "the command never waited on its output";
	ASSERT_EQ(kill(*first, SIGKILL), 0);
	pid_t second = -1;
	EXPECT_TRUE(harness::wait_until([&] {
		auto now = harness::read_pid(at("c.pid"));
		if (now && *now != *first && supervise::alive(*now))
			second = *now;
		return second > 0;
	}, 5000)) << "the killed command was not restarted";
	EXPECT_EQ(harness::proc_state(*first), 0) << "not reaped";
	ASSERT_GT(second, 0);
	ASSERT_EQ(kill(s.pid, SIGTERM), 0);
	EXPECT_TRUE(harness::wait_until(
	    [&] { return !supervise::alive(second); }, 3000))
	    << "SIGTERM did not reach the command";
	auto end = harness::reap(s.pid, 15000);
	ASSERT_TRUE(end.has_value()) << "the supervisor did not end";
	EXPECT_EQ(end->status, 1);
	EXPECT_FALSE(supervise::exists(at("c.pid")));
	EXPECT_FALSE(supervise::exists(s.pidfile));
	std::string err = harness::read_file(s.invoker.err_path);
	EXPECT_NE(err.find("daemon: write: syslog: "), std::string::npos) << err;
	EXPECT_NE(err.find(" not written at the end\n"), std::string::npos) << err;
}

// A receiver that pauses loses nothing: every line arrives, in order, once
// it reads again.
TEST_F(SyslogReceiver, PausedReceiverLosesNothing)
{
	bind_stalled();
	auto s = supervise::start(dir.path, {"-S", "seq", "3000"});
	ASSERT_GT(s.pid, 0);
	usleep(300 * 1000);
	std::vector<std::string> got;
	harness::wait_until([&] {
		char buf[8192];
		ssize_t n;
		while ((n = recv(stalled, buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
			auto r = syslog_capture::parse(
			    std::string(buf, static_cast<size_t>(n)));
			got.push_back(r ? r->message : "?");
		}
		return got.size() >= 3000;
	}, 10000, 2);
	std::vector<std::string> want;
	for (int i = 1; i <= 3000; i++)
		want.push_back(std::to_string(i) + "\n");
	EXPECT_TRUE(got == want) << got.size() << " records";
	auto end = harness::reap(s.pid, 10000);
	ASSERT_TRUE(end.has_value()) << "the supervisor did not end";
	EXPECT_EQ(harness::read_file(s.invoker.err_path), "");
}

// A receiver at /dev/log that stopped reading comes back in one of the
// ways a syslog daemon does: it reads again, a new socket is renamed over
// the path and the old one closed, or it is restarted (the old socket closed
// and removed, a new one bound half a second later). Whatever the socket
// type, the relay follows it: the command, which waited on its full pipe,
// gets to its end, and its last line arrives.
enum class comeback { resumes, swapped, restarted };

struct receiver_case {
	const char *name;
	int type;		// SOCK_DGRAM or SOCK_STREAM
	comeback how;
};

void PrintTo(const receiver_case &c, std::ostream *os)
{
	*os << c.name;
}

// A syslog receiver of either socket type, read only when the test says.
struct test_receiver {
	int type = SOCK_DGRAM;
	int fd = -1;			// bound (and listening, for a stream)
	std::vector<int> conns;		// accepted stream connections
	// Per connection, the start of a record not yet ended.
	std::vector<std::string> partial;
	std::vector<std::string> messages;

	bool bind_at(const std::string &path, int socket_type)
	{
		type = socket_type;
		fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
		if (fd < 0)
			return false;
		struct sockaddr_un addr = {};
		addr.sun_family = AF_UNIX;
		strcpy(addr.sun_path, path.c_str());
		if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr),
		    sizeof(addr)) != 0 || chmod(path.c_str(), 0666) != 0)
			return false;
		return type == SOCK_DGRAM || listen(fd, 16) == 0;
	}

	void close_all()
	{
		for (int c : conns)
			close(c);
		conns.clear();
		partial.clear();
		if (fd != -1)
			close(fd);
		fd = -1;
	}

	void note(const std::string &record)
	{
		auto r = syslog_capture::parse(record);
		messages.push_back(r ? r->message : "?" + record);
	}

	// Reads as a syslog daemon does, as fast as records come, until a record
	// with message want arrives; false when none did within timeout_ms.
	bool read_until(const std::string &want, int timeout_ms)
	{
		auto end = std::chrono::steady_clock::now() +
		    std::chrono::milliseconds(timeout_ms);
		while (std::chrono::steady_clock::now() < end) {
			std::vector<struct pollfd> p = {{fd, POLLIN, 0}};
			for (int c : conns)
				p.push_back({c, POLLIN, 0});
			poll(p.data(), p.size(), 50);
			read_some();
			if (!messages.empty() && messages.back() == want)
				return true;
		}
		return false;
	}

	// Takes what is there now: datagrams, or NUL-ended records on every
	// connection accepted so far.
	void read_some()
	{
		char buf[65536];
		ssize_t n;
		if (type == SOCK_DGRAM) {
			while ((n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
				note(std::string(buf, static_cast<size_t>(n)));
			return;
		}
		for (int c; (c = accept4(fd, nullptr, nullptr,
		    SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
			conns.push_back(c);
			partial.emplace_back();
		}
		for (size_t i = 0; i < conns.size(); i++)
			while ((n = recv(conns[i], buf, sizeof(buf),
			    MSG_DONTWAIT)) > 0) {
				partial[i].append(buf, static_cast<size_t>(n));
				for (size_t end; (end = partial[i].find('\0')) !=
				    std::string::npos;) {
					note(partial[i].substr(0, end));
					partial[i].erase(0, end + 1);
				}
			}
	}
};

class ReceiverComeback : public SyslogReceiver,
    public testing::WithParamInterface<receiver_case> {
protected:
	test_receiver old_receiver, new_receiver;

	void TearDown() override
	{
		harness::kill_descendants();
		old_receiver.close_all();
		new_receiver.close_all();
		unlink("/dev/log");
		unlink("/dev/log.new");
		SyslogReceiver::TearDown();
	}
};

TEST_P(ReceiverComeback, LastLineArrives)
{
	const receiver_case &c = GetParam();
	ASSERT_TRUE(old_receiver.bind_at("/dev/log", c.type));
	// About 2 MB: more than the relay pipe and the relay's buffer hold.
	auto s = supervise::start(dir.path, {"-S", "-p", "c.pid", "perl", "-e",
	    "print \"$_\\n\" for 1 .. 300000; $| = 1; "
	    "select(undef, undef, undef, 0.02) until -e 'g1'; print \"last\\n\"; "
	    "sleep 60"});
	ASSERT_GT(s.pid, 0);
	auto cmd = supervise::wait_pid_file(at("c.pid"));
	ASSERT_TRUE(cmd.has_value());
	// A stream receiver that never accepts still queues what is sent.
	ASSERT_TRUE(harness::wait_until([&] {
		return harness::syscall_of(*cmd) == 1;	/* write */
	}, 10000)) << "the command never waited on its output";

	test_receiver *now = &new_receiver;
	switch (c.how) {
	case comeback::resumes:
		now = &old_receiver;
		break;
	case comeback::swapped:
		ASSERT_TRUE(new_receiver.bind_at("/dev/log.new", c.type));
		ASSERT_EQ(rename("/dev/log.new", "/dev/log"), 0);
		old_receiver.close_all();
		break;
	case comeback::restarted:
		old_receiver.close_all();
		ASSERT_EQ(unlink("/dev/log"), 0);
		usleep(500 * 1000);
		ASSERT_TRUE(new_receiver.bind_at("/dev/log", c.type));
		break;
	}
	supervise::touch(at("g1"));
	bool arrived = now->read_until("last\n", 30000);
	EXPECT_TRUE(arrived) << now->messages.size() << " records, the last "
	    << (now->messages.empty() ? "none" : now->messages.back());
	EXPECT_TRUE(supervise::alive(s.pid))
	    << harness::read_file(s.invoker.err_path);
}

INSTANTIATE_TEST_SUITE_P(Syslog, ReceiverComeback, testing::Values(
    receiver_case{"datagram_resumes", SOCK_DGRAM, comeback::resumes},
    receiver_case{"datagram_swapped", SOCK_DGRAM, comeback::swapped},
    receiver_case{"datagram_restarted", SOCK_DGRAM, comeback::restarted},
    receiver_case{"stream_resumes", SOCK_STREAM, comeback::resumes},
    receiver_case{"stream_swapped", SOCK_STREAM, comeback::swapped},
    receiver_case{"stream_restarted", SOCK_STREAM, comeback::restarted}),
    [](const testing::TestParamInfo<receiver_case> &i) { return i.param.name; });

// Without a syslog socket the invoker is told, naming it, and still starts
// the command; lines reach syslog as soon as a receiver appears, and the
// lines dropped before are counted.
TEST_F(SyslogReceiver, MissingSocketIsReportedAndLinesFollowOnceItAppears)
{
	auto s = supervise::start(dir.path, {"-S", "-p", "c.pid", "sh", "-c",
	    supervise::stepper(2)});
	ASSERT_GT(s.pid, 0);
	EXPECT_EQ(s.invoker.err, "daemon: syslog: /dev/log: No such file or "
	    "directory; lines are lost until a receiver appears\n");
	auto cmd = supervise::wait_pid_file(at("c.pid"));
	ASSERT_TRUE(cmd.has_value());
	usleep(300 * 1000);	/* L1 meets no receiver */
	ASSERT_EQ(rename(aside, "/dev/log"), 0);
	supervise::touch(at("g1"));
	EXPECT_TRUE(syslog_capture::wait_for([](const std::vector<record> &v) {
		return !v.empty();
	}, 5000)) << "nothing reached the receiver";
	EXPECT_EQ(messages(), (std::vector<std::string>{"L2\n"}));
	EXPECT_TRUE(supervise::wait_content(s.invoker.err_path, s.invoker.err +
	    "daemon: write: syslog: written again; 1 line lost\n"))
	    << harness::read_file(s.invoker.err_path);
}

}  // namespace
