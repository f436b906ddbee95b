// SPDX-License-Identifier: MIT
// daemon in a careless world: readers that go away, a full file system,
// descriptors left open by the invoker, log directories replaced under it,
// a supervisor killed outright, a stopped command, and the environment of
// the user the command runs as.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "harness.h"
#include "supervise_util.h"

namespace {

using supervise::alive;
using supervise::exists;
using supervise::touch;
using supervise::wait_content;

// Runs daemon -P DIR/sup.pid ARGS with the given descriptors as its standard
// output and error (and nothing else above 2 unless keep says so) and
// returns the invoker's exit status; -1 when it did not end in time.
int spawn_daemon(const std::string &dir, const std::vector<std::string> &args,
    int out_fd, int err_fd, const std::vector<std::string> &wrapper = {})
{
	std::vector<std::string> all = wrapper;
	all.push_back(harness::daemon_path());
	all.insert(all.end(), {"-P", dir + "/sup.pid"});
	all.insert(all.end(), args.begin(), args.end());
	std::vector<char *> argv;
	for (auto &a : all)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		int null = open("/dev/null", O_RDWR);
		dup2(null, 0);
		dup2(out_fd, 1);
		dup2(err_fd, 2);
		// As an invoker starts it: no signal blocked or ignored.
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		for (int sig = 1; sig < NSIG; ++sig)
			if (sig != SIGKILL && sig != SIGSTOP)
				signal(sig, SIG_DFL);
		if (chdir(dir.c_str()) != 0)
			_exit(126);
		execvp(argv[0], argv.data());
		_exit(127);
	}
	auto end = harness::reap(pid, 10000);
	return end ? end->status : -1;
}

class Careless : public testing::Test {
protected:
	harness::temp_dir dir;
	std::string at(const std::string &name) { return dir.path + "/" + name; }
	void TearDown() override { harness::kill_descendants(); }
};

// ---- broken output channels

// The supervisor's standard output is a pipe whose reader goes away after
// three lines: the supervisor warns once, goes on relaying (the command is
// not killed by its own relay pipe), and a restart still follows.
TEST_F(Careless, ReaderOfStandardOutputLeaves)
{
	// Close-on-exec: only the descriptors given reach daemon.
	int out[2];
	ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
	int err = open(at("err").c_str(),
	    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	ASSERT_GE(err, 0);
	ASSERT_EQ(spawn_daemon(dir.path, {"-r", "-p", "c.pid", "sh", "-c",
	    "while :; do echo x; sleep 0.05; done"}, out[1], err), 0);
	close(out[1]);
	close(err);
	std::string got;
	char buf[64];
	while (got.size() < 6) {
		struct pollfd p = {out[0], POLLIN, 0};
		ASSERT_EQ(poll(&p, 1, 5000), 1) << "no output";
		ssize_t n = read(out[0], buf, sizeof(buf));
		ASSERT_GT(n, 0);
		got.append(buf, static_cast<size_t>(n));
	}
	close(out[0]);
	auto sup = supervise::wait_pid_file(at("sup.pid"));
	ASSERT_TRUE(sup.has_value());
	auto cmd = supervise::wait_pid_file(at("c.pid"));
	ASSERT_TRUE(cmd.has_value());
	usleep(500 * 1000);
	ASSERT_TRUE(alive(*sup)) << "the supervisor died with its reader";
	EXPECT_TRUE(alive(*cmd)) << "the command died on its relay pipe";
	// Supervision goes on: a killed command is restarted.
	ASSERT_EQ(kill(*cmd, SIGKILL), 0);
	EXPECT_TRUE(harness::wait_until([&] {
		auto now = harness::read_pid(at("c.pid"));
		return now && *now != *cmd && alive(*now);
	}, 5000)) << "no restart";
	usleep(300 * 1000);
	EXPECT_EQ(harness::read_file(at("err")),
	    "daemon: write: standard output: Broken pipe; lines are lost until "
	    "it can be written again\n");
}

// -o names a FIFO whose reader leaves; the supervisor's standard error is
// a pipe nobody reads any more, so that its warning fails too.
TEST_F(Careless, ReaderOfOutputFifoAndOfStandardErrorLeave)
{
	ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
	int reader = open(at("fifo").c_str(),
	    O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(reader, 0);
	int err[2];
	ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
	close(err[0]);
	ASSERT_EQ(spawn_daemon(dir.path, {"-p", "c.pid", "-o", "fifo", "sh",
	    "-c", "while :; do echo x; sleep 0.05; done"}, err[1], err[1]), 0);
	close(err[1]);
	ASSERT_TRUE(harness::wait_until([&] {
		char c;
		return read(reader, &c, 1) == 1;
	}, 5000));
	close(reader);
	auto sup = supervise::wait_pid_file(at("sup.pid"));
	auto cmd = supervise::wait_pid_file(at("c.pid"));
	ASSERT_TRUE(sup && cmd);
	usleep(500 * 1000);
	EXPECT_TRUE(alive(*sup)) << "the supervisor died with its reader";
	EXPECT_TRUE(alive(*cmd));
	// Still in command: SIGTERM ends it in order.
	ASSERT_EQ(kill(*sup, SIGTERM), 0);
	auto end = harness::reap(*sup, 5000);
	ASSERT_TRUE(end.has_value());
	EXPECT_EQ(end->status, 1);
	EXPECT_FALSE(exists(at("sup.pid")));
	EXPECT_FALSE(exists(at("c.pid")));
}

// The command starts with SIGPIPE and SIGXFSZ at their defaults, though
// daemon ignores both and so did its invoker.
struct signal_case {
	const char *name;
	std::vector<std::string> opts;
};

void PrintTo(const signal_case &c, std::ostream *os)
{
	*os << c.name;
}

class CarelessSignals : public Careless,
    public testing::WithParamInterface<signal_case> {};

TEST_P(CarelessSignals, PipeAndFileSizeAtDefault)
{
	chmod(dir.path.c_str(), 0777);
	std::vector<std::string> args = GetParam().opts;
	args.insert(args.end(), {"sh", "-c",
	    "grep SigIgn /proc/$$/status > ign.tmp; mv ign.tmp ign; exec sleep 30"});
	std::vector<std::string> wrapper = {"perl", "-e",
	    "$SIG{PIPE} = $SIG{XFSZ} = 'IGNORE'; exec {$ARGV[0]} @ARGV or die",
	    "--"};
	std::vector<std::string> all = wrapper;
	all.push_back(harness::daemon_path());
	all.insert(all.end(), args.begin(), args.end());
	harness::run_opts ro;
	ro.cwd = dir.path;
	auto r = harness::run_program(all, ro);
	ASSERT_EQ(r.status, 0) << r.err;
	ASSERT_TRUE(harness::wait_until([&] { return exists(at("ign")); }, 5000));
	std::string line = harness::read_file(at("ign"));
	ASSERT_EQ(line.rfind("SigIgn:\t", 0), 0u) << line;
	unsigned long long ign = std::stoull(line.substr(8), nullptr, 16);
	EXPECT_EQ(ign & (1ULL << (SIGPIPE - 1)), 0u) << line;
	EXPECT_EQ(ign & (1ULL << (SIGXFSZ - 1)), 0u) << line;
}

INSTANTIATE_TEST_SUITE_P(Modes, CarelessSignals, testing::Values(
    signal_case{"plain", {}},
    signal_case{"supervised", {"-r"}},
    signal_case{"as_another_user", {"-u", "nobody", "-r"}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- descriptors left open by the invoker

// The invoker holds a root-only file on descriptor 7 and a pipe, which its
// own caller reads, on descriptor 3. Neither reaches the supervisor or the
// command, and the caller sees the end of the pipe once the invoker is gone.
struct fds_case {
	const char *name;
	std::vector<std::string> opts;
	bool supervised;
	const char *child_pidfile;	// in opts; null: none
};

void PrintTo(const fds_case &c, std::ostream *os)
{
	*os << c.name;
}

class InheritedFds : public Careless,
    public testing::WithParamInterface<fds_case> {};

// Descriptors of pid other than 0 to 2, as "fd -> target" lines.
std::string extra_fds(pid_t pid)
{
	std::string out;
	for (int fd = 3; fd < 256; fd++) {
		char link[64], target[512];
		snprintf(link, sizeof(link), "/proc/%d/fd/%d",
		    static_cast<int>(pid), fd);
		ssize_t n = readlink(link, target, sizeof(target) - 1);
		if (n > 0)
			out += std::to_string(fd) + " -> " +
			    std::string(target, static_cast<size_t>(n)) + "\n";
	}
	return out;
}

TEST_P(InheritedFds, StayBehind)
{
	const fds_case &c = GetParam();
	ASSERT_TRUE(harness::write_file(at("secret"), "secret\n"));
	ASSERT_EQ(chmod(at("secret").c_str(), 0600), 0);
	chmod(dir.path.c_str(), 0777);
	int chan[2];
	ASSERT_EQ(pipe(chan), 0);
	std::vector<std::string> args = c.opts;
	args.insert(args.end(), {"sh", "-c",
	    "echo $$ > cmd.tmp; mv cmd.tmp cmd.pid; "
	    "cat 2>/dev/null >leak <&7; exec sleep 30"});
	std::string sh = "exec 3>&" + std::to_string(chan[1]) + " 7<secret " +
	    std::to_string(chan[1]) + ">&-; exec \"$@\"";
	std::vector<std::string> wrapper = {"sh", "-c", sh, "sh"};
	int null = open("/dev/null", O_WRONLY);
	int status = spawn_daemon(dir.path, args, null, null, wrapper);
	close(null);
	close(chan[1]);
	ASSERT_EQ(status, 0);
	// The caller reading the pipe is not held up by the detached processes.
	struct pollfd p = {chan[0], POLLIN, 0};
	int ready = poll(&p, 1, 3000);
	char b;
	EXPECT_TRUE(ready == 1 && read(chan[0], &b, 1) == 0)
	    << "the pipe stays open";
	close(chan[0]);
	auto cmd = supervise::wait_pid_file(at("cmd.pid"));
	ASSERT_TRUE(cmd.has_value());
	ASSERT_TRUE(harness::wait_until([&] { return exists(at("leak")); }, 5000));
	EXPECT_EQ(harness::read_file(at("leak")), "");
	// Counted once sleep sits in its sleeping call: the loader and its
	// locale set-up hold descriptors of their own for a moment.
	ASSERT_TRUE(harness::wait_until([&] { return harness::in_sleep_call(*cmd); },
	    5000));
	// A child pidfile's lock is the one descriptor the command is given.
	std::string lock;
	if (c.child_pidfile != nullptr) {
		int fd = supervise::pidfile_lock_fd(*cmd, at(c.child_pidfile));
		ASSERT_GE(fd, 3);
		lock = std::to_string(fd) + " -> " + at(c.child_pidfile) + "\n";
	}
	EXPECT_EQ(extra_fds(*cmd), lock);
	if (c.supervised) {
		auto sup = harness::read_pid(at("sup.pid"));
		ASSERT_TRUE(sup.has_value());
		std::string fds = extra_fds(*sup);
		EXPECT_EQ(fds.find("secret"), std::string::npos) << fds;
		EXPECT_EQ(fds.find("pipe:[" ), fds.rfind("pipe:[")) << fds;
	}
}

INSTANTIATE_TEST_SUITE_P(Modes, InheritedFds, testing::Values(
    fds_case{"plain", {}, false, nullptr},
    fds_case{"supervised", {"-p", "c.pid"}, true, "c.pid"},
    fds_case{"as_nobody_with_close_fds", {"-u", "nobody", "-f", "-r"}, true,
	nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the output file's directory replaced: -H reopens by path

struct reopen_case {
	const char *name;
	std::vector<std::string> opts;	// before -o
	const char *path;		// given to -o; '@' is the temp dir
	const char *replace;		// shell, run in the temp dir
};

void PrintTo(const reopen_case &c, std::ostream *os)
{
	*os << c.name;
}

class ReopenByPath : public Careless,
    public testing::WithParamInterface<reopen_case> {};

TEST_P(ReopenByPath, FollowsThePath)
{
	const reopen_case &c = GetParam();
	ASSERT_EQ(mkdir(at("logs").c_str(), 0755), 0);
	std::string path = c.path;
	if (path[0] == '@')
		path = dir.path + path.substr(1);
	std::vector<std::string> args = c.opts;
	args.insert(args.end(), {"-H", "-o", path, "sh", "-c",
	    "cd " + dir.path + " && " + supervise::stepper(2)});
	auto s = supervise::start(dir.path, args);
	ASSERT_GT(s.pid, 0);
	ASSERT_TRUE(wait_content(at("logs/svc.log"), "L1\n"));
	harness::run_opts ro;
	ro.cwd = dir.path;
	ASSERT_EQ(harness::run_program({"sh", "-c", c.replace}, ro).status, 0);
	ASSERT_EQ(kill(s.pid, SIGHUP), 0);
	ASSERT_TRUE(harness::wait_until([&] {
		return exists(at("logs/svc.log"));
	}, 5000)) << "no file at the path after the reopen";
	touch(at("g1"));
	EXPECT_TRUE(wait_content(at("logs/svc.log"), "L2\n"));
	EXPECT_EQ(harness::read_file(s.invoker.err_path), "");
}

INSTANTIATE_TEST_SUITE_P(Replaced, ReopenByPath, testing::Values(
    reopen_case{"renamed_and_made_again", {}, "@/logs/svc.log",
	"mv logs logs.old && mkdir logs"},
    reopen_case{"removed_and_made_again", {}, "@/logs/svc.log",
	"rm -r logs && mkdir logs"},
    reopen_case{"relative", {}, "logs/svc.log",
	"mv logs logs.old && mkdir logs"},
    reopen_case{"relative_with_change_dir", {"-c"}, "logs/svc.log",
	"rm -r logs && mkdir logs"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- a full file system

// A private mount namespace with a small tmpfs at DIR/fs; daemon runs in it
// and the test reaches the file system through /proc/SUPERVISOR/root.
const std::vector<std::string> small_fs = {"unshare", "--mount",
    "--propagation", "private", "--", "sh", "-c",
    "mount -t tmpfs -o size=64k,mode=0755 tmpfs fs && exec \"$@\"", "sh"};

// Fills the file system behind path with a file of that name; false when it
// could not be created.
bool fill(const std::string &path)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if (fd < 0)
		return false;
	static const char zeros[1024] = {};
	while (write(fd, zeros, sizeof(zeros)) > 0) {
	}
	close(fd);
	return true;
}

// Lines written while the file system is full are lost whole: the file never
// holds two lines merged nor a shortened one (a line cut by the full disk is
// taken back), the lines after the space came back are all there, and the
// warning counts what was lost.
TEST_F(Careless, FullFileSystemLosesLinesWhole)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root for a mount namespace";
	ASSERT_EQ(mkdir(at("fs").c_str(), 0755), 0);
	std::string pad(93, 'x');
	// Phase i writes lines L(i*100) .. L(i*100+99), 100 bytes each, one
	// write each, then waits for g(i+1).
	std::string script =
	    "n=0; for phase in 0 1 2; do "
	    "i=0; while [ $i -lt 100 ]; do printf 'L%04d " + pad +
	    "\\n' $n; n=$((n+1)); i=$((i+1)); done; "
	    "p=$((phase+1)); while [ ! -e g$p ]; do sleep 0.02; done; done; "
	    "exec sleep 60";
	auto s = supervise::start_through(small_fs, dir.path,
	    {"-p", "c.pid", "-o", "fs/out", "sh", "-c", script});
	ASSERT_GT(s.pid, 0);
	std::string fs = "/proc/" + std::to_string(s.pid) + "/root" + dir.path +
	    "/fs";
	ASSERT_TRUE(harness::wait_until([&] {
		return harness::read_file(fs + "/out").size() == 10000;
	}, 5000)) << harness::read_file(fs + "/out").size();
	ASSERT_TRUE(fill(fs + "/fill"));
	touch(at("g1"));
	const std::string start_warning = "daemon: write: fs/out: No space left "
	    "on device; lines are lost until it can be written again\n";
	ASSERT_TRUE(harness::wait_until([&] {
		return harness::read_file(s.invoker.err_path) == start_warning;
	}, 5000)) << harness::read_file(s.invoker.err_path);
	usleep(300 * 1000);	// the rest of phase 1 meets the full disk
	ASSERT_EQ(unlink((fs + "/fill").c_str()), 0);
	touch(at("g2"));
	ASSERT_TRUE(harness::wait_until([&] {
		return harness::read_file(fs + "/out").find("L0299") !=
		    std::string::npos;
	}, 5000)) << "no output after space came back";

	std::vector<std::string> lines = supervise::lines_of(
	    harness::read_file(fs + "/out"));
	std::regex whole("L[0-9]{4} " + pad);
	std::vector<bool> seen(300, false);
	int fragments = 0, last = -1;
	for (const auto &l : lines) {
		if (!std::regex_match(l, whole)) {
			fragments++;
			EXPECT_LT(l.size(), 100u) << l;
			EXPECT_EQ(l.find('L', 1), std::string::npos) << l;
			continue;
		}
		int n = std::stoi(l.substr(1, 4));
		EXPECT_GT(n, last) << "out of order: " << l;
		last = n;
		seen[static_cast<size_t>(n)] = true;
	}
	EXPECT_EQ(fragments, 0);
	int lost = 0;
	for (int n = 0; n < 300; n++) {
		if (n < 100 || n >= 200) {
			EXPECT_TRUE(seen[static_cast<size_t>(n)])
			    << "L" << n << " missing";
		}
		if (!seen[static_cast<size_t>(n)])
			lost++;
	}
	EXPECT_GT(lost, 0) << "the file system was never full";
	EXPECT_EQ(harness::read_file(s.invoker.err_path), start_warning +
	    "daemon: write: fs/out: written again; " + std::to_string(lost) +
	    " lines lost\n");
	EXPECT_TRUE(alive(s.pid));
}

// ---- only whole lines in the files written

// What stops the writes to the output file, or moves the file away, in the
// middle of a line.
enum class cut_by {
	size_limit,		// a file size limit, reached for good
	full_until_end,		// a full file system, full until the end
	full_then_rotated,	// full, then rotated (-H) with the cut line owed
	rotated_mid_line,	// rotated while a long line is being written
};

struct whole_case {
	const char *name;
	cut_by how;
};

void PrintTo(const whole_case &c, std::ostream *os)
{
	*os << c.name;
}

class WholeLines : public Careless,
    public testing::WithParamInterface<whole_case> {};

// A small file system as small_fs mounts it, kept after the supervisor has
// ended by a process that stays in its mount namespace: its pid is in
// DIR/keeper.
const std::vector<std::string> kept_small_fs = {"unshare", "--mount",
    "--propagation", "private", "--", "sh", "-c",
    "mount -t tmpfs -o size=64k,mode=0755 tmpfs fs && "
    "{ sleep 60 & echo $! > keeper; } && exec \"$@\"", "sh"};

// Every file the supervisor wrote holds only whole lines of the command's:
// one cut by a failure is taken back, one that cannot fit under the file
// size limit is not begun, and one begun in a file that is rotated is
// ended in that file.
TEST_P(WholeLines, NoShortenedLineInAnyFile)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root for a mount namespace";
	const whole_case &c = GetParam();
	// Lines of 61 bytes: no page boundary falls between two.
	std::string pad(54, 'x');
	std::regex whole("L[0-9]{4} " + pad);
	// Phase i writes lines L(i*100-100) .. L(i*100-1), then waits for gi.
	std::string phases = "n=0; for phase in 1 2 3; do "
	    "i=0; while [ $i -lt 100 ]; do printf 'L%04d " + pad + "\\n' $n; "
	    "n=$((n+1)); i=$((i+1)); done; "
	    "while [ ! -e g$phase ]; do sleep 0.02; done; done";
	std::vector<std::string> files = {"fs/out"};
	std::string root = dir.path;
	supervise::supervisor s;
	ASSERT_EQ(mkdir(at("fs").c_str(), 0755), 0);
	switch (c.how) {
	case cut_by::size_limit:
		// 2000 lines, 10000 bytes allowed: the limit cuts line 164.
		s = supervise::start_through({"prlimit", "--fsize=10000", "--"},
		    dir.path, {"-o", "fs/out", "sh", "-c",
		    "i=0; while [ $i -lt 2000 ]; do printf 'L%04d " + pad +
		    "\\n' $i; i=$((i+1)); done"});
		ASSERT_GT(s.pid, 0);
		break;
	case cut_by::full_until_end:
	case cut_by::full_then_rotated: {
		s = supervise::start_through(kept_small_fs, dir.path, {"-H",
		    "-o", "fs/out", "sh", "-c", phases});
		ASSERT_GT(s.pid, 0);
		auto keeper = harness::read_pid(at("keeper"));
		ASSERT_TRUE(keeper.has_value());
		root = "/proc/" + std::to_string(*keeper) + "/root" + dir.path;
		ASSERT_TRUE(harness::wait_until([&] {
			return harness::read_file(root + "/fs/out").size() ==
			    6100;
		}, 5000)) << harness::read_file(root + "/fs/out").size();
		// Full for good: the file's last page has room for 34 lines
		// and part of the 35th.
		ASSERT_TRUE(fill(root + "/fs/fill"));
		touch(at("g1"));
		ASSERT_TRUE(harness::wait_until([&] {
			return harness::read_file(s.invoker.err_path).find(
			    "No space left on device") != std::string::npos;
		}, 5000)) << harness::read_file(s.invoker.err_path);
		if (c.how == cut_by::full_then_rotated) {
			ASSERT_EQ(rename((root + "/fs/out").c_str(),
			    (root + "/fs/out.1").c_str()), 0);
			ASSERT_EQ(kill(s.pid, SIGHUP), 0);
			usleep(300 * 1000);
			ASSERT_EQ(unlink((root + "/fs/fill").c_str()), 0);
			files.push_back("fs/out.1");
		}
		touch(at("g2"));
		touch(at("g3"));
		break;
	}
	case cut_by::rotated_mid_line:
		// A line of 10,000 bytes written in two halves with a pause.
		s = supervise::start(dir.path, {"-H", "-o", "fs/out", "sh", "-c",
		    "printf 'L0000 " + pad + "\\n'; printf '%05000d' 0; "
		    "while [ ! -e g1 ]; do sleep 0.02; done; "
		    "printf '%05000d\\nL0001 " + pad + "\\n' 0"});
		ASSERT_GT(s.pid, 0);
		ASSERT_TRUE(harness::wait_until([&] {
			return harness::read_file(at("fs/out")).size() > 61;
		}, 5000)) << "the long line's start was never written";
		ASSERT_EQ(rename(at("fs/out").c_str(), at("fs/out.1").c_str()),
		    0);
		ASSERT_EQ(kill(s.pid, SIGHUP), 0);
		usleep(300 * 1000);
		touch(at("g1"));
		files.push_back("fs/out.1");
		whole = std::regex("L[0-9]{4} " + pad + "|0{10000}");
		break;
	}
	auto end = harness::reap(s.pid, 15000);
	ASSERT_TRUE(end.has_value()) << "the supervisor did not end";
	size_t total = 0;
	for (const auto &f : files) {
		SCOPED_TRACE(f);
		std::string got = harness::read_file(root + "/" + f);
		if (!got.empty()) {
			EXPECT_EQ(got.back(), '\n') << "ends in a cut line";
		}
		for (const auto &l : supervise::lines_of(got)) {
			EXPECT_TRUE(std::regex_match(l, whole)) << "a shortened "
			    "or changed line of " << l.size() << " bytes";
			total++;
		}
		if (c.how == cut_by::rotated_mid_line) {
			std::string want = f == "fs/out" ? "L0001 " + pad +
			    "\n" : "L0000 " + pad + "\n" + std::string(10000,
			    '0') + "\n";
			EXPECT_TRUE(got == want) << got.size() << " bytes, not "
			    << want.size();
		}
	}
	EXPECT_GT(total, 0u);
}

INSTANTIATE_TEST_SUITE_P(Outputs, WholeLines, testing::Values(
    whole_case{"size_limit", cut_by::size_limit},
    whole_case{"full_until_end", cut_by::full_until_end},
    whole_case{"full_then_rotated", cut_by::full_then_rotated},
    whole_case{"rotated_mid_line", cut_by::rotated_mid_line}),
    [](const testing::TestParamInfo<whole_case> &i) { return i.param.name; });

// A pidfile that cannot be written is reported, naming it; nothing is left.
struct full_pidfile_case {
	const char *name;
	std::vector<std::string> args;
	const char *message;
};

void PrintTo(const full_pidfile_case &c, std::ostream *os)
{
	*os << c.name;
}

// A full file system of each kind: tmpfs reserves room for the pid in
// advance; ext2 cannot, and needs another way to find out.
struct full_fs_case {
	const char *name;
	const char *mount;	// shell: mounts a small file system on fs
};

void PrintTo(const full_fs_case &c, std::ostream *os)
{
	*os << c.name;
}

class FullPidfile : public Careless,
    public testing::WithParamInterface<
			 std::tuple<full_pidfile_case, full_fs_case>> {};

TEST_P(FullPidfile, ReportedByTheInvoker)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root for a mount namespace";
	const full_pidfile_case &c = std::get<0>(GetParam());
	const full_fs_case &fs = std::get<1>(GetParam());
	ASSERT_EQ(mkdir(at("fs").c_str(), 0755), 0);
	std::vector<std::string> argv = {"unshare", "--mount", "--propagation",
	    "private", "--", "sh", "-c",
	    std::string(fs.mount) + " && "
	    "{ dd if=/dev/zero of=fs/fill bs=1k 2>/dev/null; "
	    "\"$@\"; echo \"status $?\"; ls fs; }", "sh",
	    harness::daemon_path()};
	argv.insert(argv.end(), c.args.begin(), c.args.end());
	harness::run_opts ro;
	ro.cwd = dir.path;
	auto r = harness::run_program(argv, ro);
	std::string listing = harness::read_file(at("fs.list"));
	EXPECT_EQ(r.out, "status 2\nfill\n" + listing);
	EXPECT_EQ(r.err, c.message);
	EXPECT_FALSE(harness::reap(-1, 300).has_value()) << "a process was left";
}

INSTANTIATE_TEST_SUITE_P(Pidfiles, FullPidfile,
    testing::Combine(testing::Values(
    full_pidfile_case{"child", {"-p", "fs/c.pid", "sleep", "30"},
	"daemon: pidfile ``fs/c.pid'': No space left on device\n"},
    full_pidfile_case{"supervisor", {"-P", "fs/s.pid", "sleep", "30"},
	"daemon: ppidfile ``fs/s.pid'': No space left on device\n"}),
    testing::Values(
    full_fs_case{"tmpfs", "mount -t tmpfs -o size=16k tmpfs fs"},
    // Without reserved blocks, and with lost+found listed beside fill.
    full_fs_case{"ext2", "truncate -s 256k fs.img && "
	"mkfs.ext2 -q -F -m 0 fs.img && mount -o loop fs.img fs && "
	"ls fs | grep -v '^fill$' > fs.list"})),
    [](const auto &info) {
	    return std::string(std::get<0>(info.param).name) + "_" +
		std::get<1>(info.param).name;
    });

// An instance holding the pidfile is running, also when the file is empty.
TEST_F(Careless, LockedEmptyPidfileMeansRunning)
{
	int fd = open(at("c.pid").c_str(), O_WRONLY | O_CREAT, 0600);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
	pid_t holder = fork();
	if (holder == 0) {
		pause();
		_exit(0);
	}
	close(fd);
	harness::run_opts ro;
	ro.cwd = dir.path;
	auto r = harness::run({"-p", "c.pid", "sleep", "30"}, ro);
	EXPECT_EQ(r.status, 3);
	EXPECT_EQ(r.err, "daemon: process already running, pid not written in "
	    "``c.pid''\n");
	kill(holder, SIGKILL);
	harness::reap(holder, 5000);
}

// ---- the supervisor killed outright

struct killed_case {
	const char *name;
	const char *setup;	// shell, as root in the temp dir; null: none
	std::vector<std::string> opts;
	const char *script;	// appends the service's pid to pids
	bool survives;		// the service outlives the killed supervisor
};

void PrintTo(const killed_case &c, std::ostream *os)
{
	*os << c.name;
}

class KilledSupervisor : public Careless,
    public testing::WithParamInterface<killed_case> {};

// After SIGKILL of the supervisor the next start that names the same child
// pidfile never runs a second copy: either the command ended with its
// supervisor, and the next start runs the only copy, or it lives on
// (credentials changed, which ends the death signal, or a process left by a
// wrapper) and keeps the pidfile locked, so that the next start is refused
// as for a running instance.
TEST_P(KilledSupervisor, NeverASecondCopy)
{
	const killed_case &c = GetParam();
	chmod(dir.path.c_str(), 0777);
	if (c.setup != nullptr) {
		harness::run_opts in_dir;
		in_dir.cwd = dir.path;
		auto set = harness::run_program({"sh", "-c", c.setup}, in_dir);
		ASSERT_EQ(set.status, 0) << set.err;
	}
	std::vector<std::string> args = c.opts;
	args.insert(args.end(), {"-r", "-p", at("c.pid"), "-o", at("out"),
	    "sh", "-c", c.script});
	auto s = supervise::start(dir.path, args);
	ASSERT_GT(s.pid, 0);
	auto first = supervise::wait_pid_file(at("c.pid"));
	ASSERT_TRUE(first.has_value());
	ASSERT_TRUE(harness::wait_until([&] {
		return !harness::read_file(at("pids")).empty();
	}, 5000));
	pid_t service =
	    static_cast<pid_t>(std::stoi(harness::read_file(at("pids"))));
	// The program itself, not a word of the command line that is to run
	// it: a service killed before it has dropped its privileges would
	// still die with its supervisor.
	ASSERT_TRUE(harness::wait_until([&] {
		std::string argv0 = harness::cmdline_of(service).c_str();
		return argv0.find("sleep") != std::string::npos;
	}, 5000)) << "the service did not start";
	ASSERT_EQ(kill(s.pid, SIGKILL), 0);
	harness::reap(s.pid, 5000);
	if (c.survives) {
		// The death signal does not reach it: this is the case to cover.
		usleep(300 * 1000);
		ASSERT_TRUE(alive(service));
		std::vector<std::string> second = {"-P", at("sup.pid")};
		second.insert(second.end(), args.begin(), args.end());
		harness::run_opts in_dir;
		in_dir.cwd = dir.path;
		harness::result again = harness::run(second, in_dir);
		EXPECT_EQ(again.status, 3);
		EXPECT_EQ(again.err, "daemon: process already running, pid: " +
		    std::to_string(*first) + "\n");
	} else {
		EXPECT_TRUE(harness::wait_until([&] { return !alive(service); },
		    3000)) << "the command outlived its supervisor";
		auto again = supervise::start(dir.path, args);
		ASSERT_GT(again.pid, 0);
		ASSERT_TRUE(harness::wait_until([&] {
			auto p = harness::read_pid(at("c.pid"));
			return p && *p != *first;
		}, 5000));
	}
	usleep(200 * 1000);
	int running = 0;
	for (const auto &l : supervise::lines_of(harness::read_file(at("pids"))))
		running += alive(static_cast<pid_t>(std::stoi(l))) ? 1 : 0;
	EXPECT_EQ(running, 1);
}

INSTANTIATE_TEST_SUITE_P(Users, KilledSupervisor, testing::Values(
    killed_case{"same_user", nullptr, {},
	"echo $$ >> pids; exec sleep 60", false},
    killed_case{"as_nobody", nullptr, {"-u", "nobody"},
	"echo $$ >> pids; exec sleep 60", false},
    // A root service that gives up its privileges itself.
    killed_case{"drops_privileges_itself", nullptr, {},
	"echo $$ >> pids; exec setpriv --reuid=nobody --regid=nogroup "
	"--clear-groups sleep 60", true},
    // Executing a file with capabilities gains privilege.
    killed_case{"file_capabilities_as_user", "cp /bin/sleep capsleep && "
	"setcap cap_net_bind_service+ep capsleep", {"-u", "nobody"},
	"echo $$ >> pids; exec ./capsleep 60", true},
    // The wrapper dies with the supervisor; what it forked does not.
    killed_case{"wrapper_that_forks", nullptr, {},
	"sleep 60 & echo $! >> pids; wait", true}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- a stopped command

// SIGTERM reaches a stopped command: it is continued, ends, and so does the
// supervisor.
TEST_F(Careless, TermReachesStoppedCommand)
{
	auto s = supervise::start(dir.path, {"-p", at("c.pid"), "sleep", "60"});
	ASSERT_GT(s.pid, 0);
	auto cmd = supervise::wait_pid_file(at("c.pid"));
	ASSERT_TRUE(cmd.has_value());
	ASSERT_EQ(kill(*cmd, SIGSTOP), 0);
	ASSERT_TRUE(harness::wait_until([&] {
		return harness::proc_state(*cmd) == 'T';
	}, 3000));
	ASSERT_EQ(kill(s.pid, SIGTERM), 0);
	auto end = harness::reap(s.pid, 5000);
	ASSERT_TRUE(end.has_value()) << "the supervisor waits for ever";
	EXPECT_EQ(end->status, 1);
	EXPECT_FALSE(alive(*cmd));
}

// ---- the user's environment

struct env_case {
	const char *name;
	const char *user;
	const char *want;	// "USER LOGNAME HOME"
};

void PrintTo(const env_case &c, std::ostream *os)
{
	*os << c.name;
}

class UserEnv : public Careless,
    public testing::WithParamInterface<env_case> {};

// With -u the command sees the user's names and home, never the invoker's.
// A user with an empty home field is added to a private copy of the
// password file, bound over it in a mount namespace of the test's own.
TEST_P(UserEnv, NamesAndHomeAreTheUsers)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to switch users";
	const env_case &c = GetParam();
	chmod(dir.path.c_str(), 0777);
	std::string passwd = harness::read_file("/etc/passwd") +
	    "zqnohome:x:61998:61998:::/bin/sh\n";
	ASSERT_TRUE(harness::write_file(at("passwd"), passwd));
	std::vector<std::string> argv = {"unshare", "--mount", "--propagation",
	    "private", "--", "sh", "-c",
	    "mount --bind passwd /etc/passwd && exec \"$@\"", "sh",
	    harness::daemon_path(), "-u", c.user, "sh", "-c",
	    "echo \"$USER $LOGNAME $HOME\" > " + at("env.tmp") + "; mv " +
	    at("env.tmp") + " " + at("env")};
	harness::run_opts ro;
	ro.cwd = dir.path;
	ro.env = {"PATH=/usr/bin:/bin", "LOGNAME=root", "USER=root",
	    "HOME=/root"};
	auto r = harness::run_program(argv, ro);
	ASSERT_EQ(r.status, 0) << r.err;
	ASSERT_TRUE(harness::wait_until([&] { return exists(at("env")); }, 5000));
	EXPECT_EQ(harness::read_file(at("env")), std::string(c.want) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Users, UserEnv, testing::Values(
    env_case{"nobody", "nobody", "nobody nobody /nonexistent"},
    env_case{"empty_home", "zqnohome", "zqnohome zqnohome /"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
