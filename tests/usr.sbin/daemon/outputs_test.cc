// SPDX-License-Identifier: MIT
// Outputs that take nothing: the supervisor's standard output or its output
// file is a pipe, FIFO or socket whose reader stays but never reads. The
// supervisor goes on supervising all the same (a killed command is reaped
// and restarted, SIGTERM reaches the command, SIGHUP reopens the file, the
// end comes in bounded time and releases the pidfiles), and a reader that
// merely pauses loses nothing.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "supervise_util.h"

namespace {

using supervise::alive;
using supervise::exists;

// Starts WRAPPER... daemon -P DIR/sup.pid ARGS in dir with out_fd as its
// standard output and err_fd, or a file DIR/err, as its standard error;
// returns the invoker's exit status, -1 when it did not end in time.
int spawn(const std::string &dir, const std::vector<std::string> &args,
    int out_fd, int err_fd = -1, const std::vector<std::string> &wrapper = {})
{
	std::vector<std::string> all = wrapper;
	all.insert(all.end(), {harness::daemon_path(), "-P", dir + "/sup.pid"});
	all.insert(all.end(), args.begin(), args.end());
	std::vector<char *> argv;
	for (auto &a : all)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		int null = open("/dev/null", O_RDWR);
		int err = err_fd != -1 ? err_fd : open((dir + "/err").c_str(),
		    O_WRONLY | O_CREAT | O_TRUNC, 0600);
		dup2(null, 0);
		dup2(out_fd, 1);
		dup2(err, 2);
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		if (chdir(dir.c_str()) != 0)
			_exit(126);
		execvp(argv[0], argv.data());
		_exit(127);
	}
	auto end = harness::reap(pid, 10000);
	return end ? end->status : -1;
}

// Where the output goes and who holds the other end without reading.
enum class sink_kind { stdout_pipe, stdout_socket, stdout_terminal, fifo_file };

struct stalled_case {
	const char *name;
	sink_kind kind;
};

void PrintTo(const stalled_case &c, std::ostream *os)
{
	*os << c.name;
}

class StalledOutput : public testing::TestWithParam<stalled_case> {
protected:
	harness::temp_dir dir;
	int keep = -1;		// the reader's end, held open and never read
	std::string at(const std::string &n) { return dir.path + "/" + n; }
	void TearDown() override
	{
		harness::kill_descendants();
		if (keep != -1)
			close(keep);
	}

	// Starts daemon -p c.pid ARGS COMMAND with the case's output.
	void start(const std::vector<std::string> &args,
	    const std::vector<std::string> &command)
	{
		std::vector<std::string> all = {"-p", "c.pid"};
		all.insert(all.end(), args.begin(), args.end());
		int out = -1;
		switch (GetParam().kind) {
		case sink_kind::stdout_pipe: {
			int p[2];
			ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
			keep = p[0];
			out = p[1];
			break;
		}
		case sink_kind::stdout_socket: {
			int sv[2];
			ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC,
			    0, sv), 0);
			keep = sv[0];
			out = sv[1];
			break;
		}
		case sink_kind::stdout_terminal: {
			// A terminal nobody reads, as one held with Ctrl-S; raw,
			// so that what is read back is the bytes written.
			keep = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
			ASSERT_GE(keep, 0);
			ASSERT_EQ(grantpt(keep), 0);
			ASSERT_EQ(unlockpt(keep), 0);
			out = open(ptsname(keep), O_RDWR | O_NOCTTY | O_CLOEXEC);
			ASSERT_GE(out, 0);
			struct termios t;
			ASSERT_EQ(tcgetattr(out, &t), 0);
			cfmakeraw(&t);
			ASSERT_EQ(tcsetattr(out, TCSANOW, &t), 0);
			break;
		}
		case sink_kind::fifo_file:
			ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
			keep = open(at("fifo").c_str(),
			    O_RDONLY | O_NONBLOCK | O_CLOEXEC);
			ASSERT_GE(keep, 0);
			all.insert(all.end(), {"-H", "-o", "fifo"});
			out = open("/dev/null", O_WRONLY | O_CLOEXEC);
			break;
		}
		all.insert(all.end(), command.begin(), command.end());
		int status = spawn(dir.path, all, out);
		close(out);
		ASSERT_EQ(status, 0) << harness::read_file(at("err"));
	}
};

const stalled_case stalled_cases[] = {
    {"stdout_pipe", sink_kind::stdout_pipe},
    {"stdout_socket", sink_kind::stdout_socket},
    {"stdout_terminal", sink_kind::stdout_terminal},
    {"output_fifo", sink_kind::fifo_file},
};

// The command writes without end; once the output is full it stays so.
// A killed command is reaped (no zombie) and restarted; SIGHUP is acted on
// (with -o, the file is reopened: a new FIFO at the path gets the output);
// SIGTERM reaches the command at once; the supervisor ends in bounded time,
// says how many lines it could not write and releases both pidfiles, so a
// new start is not refused.
TEST_P(StalledOutput, SupervisionGoesOn)
{
	start({"-r"}, {"sh", "-c", "exec yes line"});
	auto sup = supervise::wait_pid_file(at("sup.pid"));
	ASSERT_TRUE(sup.has_value());
	auto first = supervise::wait_pid_file(at("c.pid"));
	ASSERT_TRUE(first.has_value());
	// The output and the relay pipe fill up: the command blocks writing.
	ASSERT_TRUE(harness::wait_until([&] {
		return harness::in_sleep_call(*first) ||
		    harness::syscall_of(*first) == 1;	/* write */
	}, 5000));
	usleep(200 * 1000);

	ASSERT_EQ(kill(*first, SIGKILL), 0);
	pid_t second = -1;
	EXPECT_TRUE(harness::wait_until([&] {
		auto now = harness::read_pid(at("c.pid"));
		if (now && *now != *first && alive(*now))
			second = *now;
		return second > 0;
	}, 5000)) << "the killed command was not restarted";
	EXPECT_EQ(harness::proc_state(*first), 0)
	    << "the killed command was not reaped";
	ASSERT_GT(second, 0);

	if (GetParam().kind == sink_kind::fifo_file) {
		// Rotation: a new FIFO at the path, read for a while.
		ASSERT_EQ(rename(at("fifo").c_str(), at("fifo.old").c_str()), 0);
		ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
		int reader = open(at("fifo").c_str(),
		    O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		ASSERT_GE(reader, 0);
		ASSERT_EQ(kill(*sup, SIGHUP), 0);
		std::string got;
		harness::wait_until([&] {
			char buf[256];
			ssize_t n = read(reader, buf, sizeof(buf));
			if (n > 0)
				got.append(buf, static_cast<size_t>(n));
			return got.find("line\n") != std::string::npos;
		}, 5000);
		EXPECT_NE(got.find("line\n"), std::string::npos)
		    << "SIGHUP was not acted on";
		// The new reader stays and stops reading too.
		close(keep);
		keep = reader;
	}

	ASSERT_EQ(kill(*sup, SIGTERM), 0);
	EXPECT_TRUE(harness::wait_until([&] { return !alive(second); }, 3000))
	    << "SIGTERM did not reach the command";
	auto end = harness::reap(*sup, 15000);
	ASSERT_TRUE(end.has_value()) << "the supervisor did not end";
	EXPECT_EQ(end->status, 1);
	EXPECT_FALSE(exists(at("c.pid")));
	EXPECT_FALSE(exists(at("sup.pid")));
	std::string err = harness::read_file(at("err"));
	EXPECT_NE(err.find(" not written at the end\n"), std::string::npos)
	    << err;
}

INSTANTIATE_TEST_SUITE_P(Outputs, StalledOutput,
    testing::ValuesIn(stalled_cases),
    [](const testing::TestParamInfo<stalled_case> &i) { return i.param.name; });

// A reader that pauses for a while and then reads everything gets every
// line, whole and in order: the command waits on its full pipe meanwhile.
class PausedReader : public StalledOutput {};

TEST_P(PausedReader, LosesNothing)
{
	const int lines = 200000;	/* about 1.3 MB: more than both pipes */
	start({}, {"seq", std::to_string(lines)});
	auto sup = supervise::wait_pid_file(at("sup.pid"));
	ASSERT_TRUE(sup.has_value());
	sleep(1);
	std::string got, want;
	for (int i = 1; i <= lines; i++)
		want += std::to_string(i) + "\n";
	fcntl(keep, F_SETFL, fcntl(keep, F_GETFL) | O_NONBLOCK);
	harness::wait_until([&] {
		char buf[65536];
		ssize_t n;
		while ((n = read(keep, buf, sizeof(buf))) > 0)
			got.append(buf, static_cast<size_t>(n));
		return got.size() >= want.size();
	}, 20000, 2);
	EXPECT_EQ(got.size(), want.size());
	EXPECT_TRUE(got == want) << "lines lost, changed or out of order";
	auto end = harness::reap(*sup, 15000);
	ASSERT_TRUE(end.has_value()) << "the supervisor did not end";
	EXPECT_EQ(harness::read_file(at("err")), "");
}

// Runs that end while the reader pauses keep their order: what a run left
// in its pipe comes before the next run's output, each line whole.
TEST_P(PausedReader, RunsStayInOrder)
{
	const int lines = 50000;	/* a run ends with its output unread */
	start({"-r"}, {"sh", "-c",
	    "if [ -e r2 ]; then exec sleep 60; fi; "
	    "if [ -e r1 ]; then : > r2; n=B; else : > r1; n=A; fi; "
	    "seq -f \"$n%g\" " + std::to_string(lines)});
	ASSERT_TRUE(supervise::wait_pid_file(at("sup.pid")).has_value());
	ASSERT_TRUE(harness::wait_until([&] { return exists(at("r2")); },
	    5000)) << "no second run";
	usleep(500 * 1000);
	std::string got, want;
	for (const char *run : {"A", "B"})
		for (int i = 1; i <= lines; i++)
			want += run + std::to_string(i) + "\n";
	fcntl(keep, F_SETFL, fcntl(keep, F_GETFL) | O_NONBLOCK);
	harness::wait_until([&] {
		char buf[65536];
		ssize_t n;
		while ((n = read(keep, buf, sizeof(buf))) > 0)
			got.append(buf, static_cast<size_t>(n));
		return got.size() >= want.size();
	}, 20000, 2);
	EXPECT_EQ(got.size(), want.size());
	EXPECT_TRUE(got == want) << "runs mixed, lines lost or changed";
	EXPECT_EQ(harness::read_file(at("err")), "");
}

INSTANTIATE_TEST_SUITE_P(Outputs, PausedReader,
    testing::ValuesIn(stalled_cases),
    [](const testing::TestParamInfo<stalled_case> &i) { return i.param.name; });

// At its end the supervisor waits a bounded time for an output that takes
// nothing, then reports exactly how many lines it could not write: all the
// command wrote but what the reader finds once it reads again, a line cut
// in the middle counting as not written.
TEST_P(StalledOutput, EndReportsTheLinesNotWritten)
{
	const int lines = 100000;	/* fits the relay pipe: all are read */
	start({}, {"sh", "-c", "seq " + std::to_string(lines) +
	    "; exec sleep 60"});
	auto sup = supervise::wait_pid_file(at("sup.pid"));
	ASSERT_TRUE(sup.has_value());
	auto cmd = supervise::wait_pid_file(at("c.pid"));
	ASSERT_TRUE(cmd.has_value());
	ASSERT_TRUE(harness::wait_until([&] {
		return harness::in_sleep_call(*cmd);
	}, 10000)) << "the command did not get to its end";
	ASSERT_EQ(kill(*sup, SIGTERM), 0);
	auto end = harness::reap(*sup, 15000);
	ASSERT_TRUE(end.has_value()) << "the supervisor did not end";
	std::string got;
	fcntl(keep, F_SETFL, fcntl(keep, F_GETFL) | O_NONBLOCK);
	char buf[65536];
	for (ssize_t n; (n = read(keep, buf, sizeof(buf))) > 0;)
		got.append(buf, static_cast<size_t>(n));
	size_t whole = got.rfind('\n') == std::string::npos ? 0 :
	    supervise::count(got.substr(0, got.rfind('\n') + 1), "\n");
	ASSERT_LT(whole, static_cast<size_t>(lines))
	    << "the output was never full";
	std::string name = GetParam().kind == sink_kind::fifo_file ? "fifo" :
	    "standard output";
	EXPECT_EQ(harness::read_file(at("err")), "daemon: write: " + name +
	    ": " + std::to_string(lines - whole) +
	    " lines not written at the end\n");
}

// ---- a terminal the supervisor cannot open again

// A terminal that the test holds: the master side, which the test reads
// (or not), and the slave, raw, which daemon gets. With flow control on,
// Ctrl-S written to the master stops output, as a user's Ctrl-S does.
struct test_terminal {
	int master = -1, slave = -1;

	bool open_raw(bool flow_control)
	{
		master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
		if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
			return false;
		slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
		struct termios t;
		if (slave < 0 || tcgetattr(slave, &t) != 0)
			return false;
		cfmakeraw(&t);
		if (flow_control)
			t.c_iflag |= IXON;
		return tcsetattr(slave, TCSANOW, &t) == 0;
	}

	// What the terminal shows now, read without waiting.
	std::string take()
	{
		std::string got;
		char buf[4096];
		ssize_t n;
		fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
		while ((n = read(master, buf, sizeof(buf))) > 0)
			got.append(buf, static_cast<size_t>(n));
		return got;
	}

	~test_terminal()
	{
		if (slave != -1)
			close(slave);
		if (master != -1)
			close(master);
	}
};

// Why the supervisor cannot have a description of its own of the terminal:
// there is no /proc (a chroot, a small container), or the invoker may not
// open the terminal by its path (another user's, as under su).
struct foreign_case {
	const char *name;
	std::vector<std::string> wrapper;
	bool without_proc;
};

void PrintTo(const foreign_case &c, std::ostream *os)
{
	*os << c.name;
}

const foreign_case foreign_cases[] = {
    {"own_description", {}, false},
    {"no_proc", {"unshare", "--mount", "--propagation", "private", "--",
	"sh", "-c", "mount -t tmpfs proc /proc && exec \"$@\"", "sh"}, true},
    {"unprivileged", {"setpriv", "--reuid", "nobody", "--regid", "nogroup",
	"--clear-groups", "--"}, false},
};

class ForeignTerminal : public testing::TestWithParam<foreign_case> {
protected:
	harness::temp_dir dir;
	test_terminal tty;
	std::string at(const std::string &n) { return dir.path + "/" + n; }

	void SetUp() override
	{
		if (geteuid() != 0)
			GTEST_SKIP() << "needs root for namespaces and users";
#if defined(__SANITIZE_ADDRESS__)
		// Its runtime reads /proc, and says so on the terminal.
		if (GetParam().without_proc)
			GTEST_SKIP() << "a sanitized build needs /proc";
#endif
		// Writable for nobody: the pidfiles and the command's files.
		ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
	}
	void TearDown() override { harness::kill_descendants(); }

	// The pid in DIR/name once it is there.
	pid_t pid_of(const char *name)
	{
		auto pid = supervise::wait_pid_file(at(name));
		EXPECT_TRUE(pid.has_value()) << name;
		return pid ? *pid : -1;
	}
};

// Standard output a terminal that nobody reads: the supervisor still acts
// on SIGTERM at once (the command ends) and ends within its bound.
TEST_P(ForeignTerminal, UnreadTerminalHoldsNothingUp)
{
	const foreign_case &c = GetParam();
	ASSERT_TRUE(tty.open_raw(false));
	ASSERT_EQ(spawn(dir.path, {"-p", "c.pid", "sh", "-c", "exec yes line"},
	    tty.slave, -1, c.wrapper), 0) << harness::read_file(at("err"));
	pid_t sup = pid_of("sup.pid"), cmd = pid_of("c.pid");
	ASSERT_GT(sup, 0);
	ASSERT_GT(cmd, 0);
	// The terminal and the relay pipe fill up: the command waits.
	ASSERT_TRUE(harness::wait_until([&] {
		return harness::syscall_of(cmd) == 1;	/* write */
	}, 10000)) << "the command never waited on its output";
	usleep(300 * 1000);
	ASSERT_EQ(kill(sup, SIGTERM), 0);
	EXPECT_TRUE(harness::wait_until([&] { return !alive(cmd); }, 3000))
	    << "SIGTERM was not acted on";
	// 5 seconds for the outputs, and time for a loaded machine.
	auto end = harness::reap(sup, 9000);
	ASSERT_TRUE(end.has_value()) << "the supervisor did not end";
	EXPECT_EQ(end->status, 1);
	EXPECT_FALSE(exists(at("sup.pid")));
	EXPECT_NE(harness::read_file(at("err")).find(
	    "daemon: write: standard output: "), std::string::npos)
	    << harness::read_file(at("err"));
}

// Standard output and error the terminal the supervisor runs from, held
// with Ctrl-S: after SIGTERM the supervisor ends within its bound although
// its last warning cannot be written, and once the terminal is let go it
// shows only whole lines: no warning glued to a line cut short.
TEST_P(ForeignTerminal, HeldTerminalAsStandardError)
{
	const foreign_case &c = GetParam();
	ASSERT_TRUE(tty.open_raw(true));
	ASSERT_EQ(spawn(dir.path, {"-p", "c.pid", "sh", "-c",
	    "echo first; while [ ! -e g1 ]; do sleep 0.02; done; exec yes line"},
	    tty.slave, tty.slave, c.wrapper), 0) << tty.take();
	pid_t sup = pid_of("sup.pid"), cmd = pid_of("c.pid");
	ASSERT_GT(sup, 0);
	ASSERT_GT(cmd, 0);
	std::string shown;
	ASSERT_TRUE(harness::wait_until([&] {
		shown += tty.take();
		return shown == "first\n";
	}, 5000)) << shown;
	ASSERT_EQ(write(tty.master, "\x13", 1), 1);	/* Ctrl-S */
	usleep(200 * 1000);
	supervise::touch(at("g1"));
	ASSERT_TRUE(harness::wait_until([&] {
		return harness::syscall_of(cmd) == 1;	/* write */
	}, 10000)) << "the command never waited on its output";
	ASSERT_EQ(kill(sup, SIGTERM), 0);
	EXPECT_TRUE(harness::wait_until([&] { return !alive(cmd); }, 3000))
	    << "SIGTERM was not acted on";
	auto end = harness::reap(sup, 9000);
	EXPECT_TRUE(end.has_value()) << "the supervisor did not end";
	ASSERT_EQ(write(tty.master, "\x11", 1), 1);	/* Ctrl-Q */
	usleep(300 * 1000);
	shown += tty.take();
	ASSERT_FALSE(shown.empty());
	EXPECT_EQ(shown.back(), '\n') << "a line cut short: " << shown;
	for (const auto &l : supervise::lines_of(shown))
		EXPECT_TRUE(l == "first" || l == "line" ||
		    (l.rfind("daemon: ", 0) == 0 &&
		    l.find("daemon: ", 1) == std::string::npos))
		    << "a shortened or glued line: " << l;
}

INSTANTIATE_TEST_SUITE_P(Outputs, ForeignTerminal,
    testing::ValuesIn(foreign_cases),
    [](const testing::TestParamInfo<foreign_case> &i) { return i.param.name; });

// The standard output that the supervisor was given stays as the caller's
// shell knows it: blocking. Non-blocking writes use a description of the
// supervisor's own.
TEST(OutputsShared, CallersPipeStaysBlocking)
{
	harness::temp_dir dir;
	int p[2];
	ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
	ASSERT_EQ(spawn(dir.path, {"sh", "-c", "echo hello; exec sleep 60"},
	    p[1]), 0);
	char buf[16];
	ASSERT_EQ(read(p[0], buf, 6), 6);
	EXPECT_EQ(fcntl(p[1], F_GETFL) & O_NONBLOCK, 0);
	close(p[0]);
	close(p[1]);
	harness::kill_descendants();
}

}  // namespace
