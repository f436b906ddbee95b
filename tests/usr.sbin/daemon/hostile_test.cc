// SPDX-License-Identifier: MIT
// daemon in a hostile environment: links that another user planted where
// the output file and the pidfiles are opened, a parent that hands over odd
// signal dispositions and masks, signals sent the moment the pidfile names
// the supervisor, a FIFO where a pidfile belongs, and too few descriptors.
// The other user is nobody; the tests that need it run as root.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "launch_util.h"
#include "supervise_util.h"

extern char **environ;

namespace {

using launch::at;
using supervise::alive;
using supervise::exists;
using supervise::touch;
using supervise::wait_content;

const std::string SECRET = "secret\n";
// Why a link is refused, as daemon says it.
const std::string FOREIGN_LINK = "symbolic link owned by another user";

// A tree in the test's temp dir ('@' in the tables):
//   logs/      owned by nobody, who may plant what he likes there
//   shared/    a sticky directory that everybody may write, as /tmp
//   victim     a file only root may write
//   victims/   a directory of root's, holding c.pid and s.pid of root's
class Hostile : public testing::Test {
protected:
	harness::temp_dir dir;
	std::string uid, gid;

	void SetUp() override
	{
		if (geteuid() != 0)
			GTEST_SKIP() << "needs root and the user nobody";
		struct passwd *pw = getpwnam("nobody");
		if (pw == nullptr)
			GTEST_SKIP() << "no user nobody";
		uid = std::to_string(pw->pw_uid);
		gid = std::to_string(pw->pw_gid);
		ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
		ASSERT_EQ(mkdir(at("logs").c_str(), 0755), 0);
		ASSERT_EQ(chown(at("logs").c_str(), pw->pw_uid, pw->pw_gid), 0);
		ASSERT_EQ(mkdir(at("shared").c_str(), 0777), 0);
		ASSERT_EQ(chmod(at("shared").c_str(), 01777), 0);
		ASSERT_EQ(mkdir(at("victims").c_str(), 0755), 0);
		for (const char *v : {"victim", "victims/c.pid", "victims/s.pid"}) {
			ASSERT_TRUE(harness::write_file(at(v), SECRET));
			ASSERT_EQ(chmod(at(v).c_str(), 0600), 0);
		}
	}

	std::string at(const std::string &name) const
	{
		return dir.path + "/" + name;
	}

	// Runs a shell command as nobody in the temp dir.
	void as_nobody(const std::string &script)
	{
		harness::run_opts ro;
		ro.cwd = dir.path;
		auto r = harness::run_program({"setpriv", "--reuid=" + uid,
		    "--regid=" + gid, "--clear-groups", "sh", "-c",
		    launch::at(script, dir.path)}, ro);
		ASSERT_EQ(r.status, 0) << script << ": " << r.err;
	}

	// Nothing of root's was written, truncated or removed, and nothing
	// new appeared among root's files.
	void expect_victims_untouched()
	{
		EXPECT_EQ(harness::read_file(at("victim")), SECRET);
		EXPECT_EQ(harness::read_file(at("victims/c.pid")), SECRET);
		EXPECT_EQ(harness::read_file(at("victims/s.pid")), SECRET);
		EXPECT_FALSE(exists(at("victims/svc.log")));
	}
};

// ---- links and hard links planted before the start

struct planted_case {
	const char *name;
	const char *plant;	// shell command; '@' is the temp dir
	bool by_root;		// planted by root: a hard link, as anybody
				// could where the kernel does not protect them
	std::vector<std::string> args;
	int status;
	const char *message;	// after "daemon: "
};

void PrintTo(const planted_case &c, std::ostream *os)
{
	*os << c.name;
}

class Planted : public Hostile,
    public testing::WithParamInterface<planted_case> {};

// Start-up refuses the path with the status of any failure to open that
// file and says why; nothing of root's is touched and nothing is started.
TEST_P(Planted, RefusedAtStartUp)
{
	const planted_case &c = GetParam();
	if (c.by_root) {
		harness::run_opts ro;
		ro.cwd = dir.path;
		auto r = harness::run_program({"sh", "-c", launch::at(c.plant,
		    dir.path)}, ro);
		ASSERT_EQ(r.status, 0) << r.err;
	} else {
		as_nobody(c.plant);
	}
	std::vector<std::string> args = launch::at(c.args, dir.path);
	args.insert(args.end(), {"sh", "-c", "echo written by $(id -un)"});
	harness::result r = harness::run(args);
	EXPECT_EQ(r.status, c.status);
	EXPECT_EQ(r.err, "daemon: " + launch::at(c.message, dir.path) + "\n");
	EXPECT_TRUE(harness::children().empty()) << "something was started";
	expect_victims_untouched();
}

const planted_case planted_cases[] = {
    {"output_link_in_users_dir", "ln -s @/victim @/logs/svc.log", false,
     {"-o", "@/logs/svc.log"}, 7,
     "open: @/logs/svc.log: symbolic link owned by another user"},
    {"output_link_in_sticky_dir", "ln -s @/victim @/shared/svc.log", false,
     {"-o", "@/shared/svc.log"}, 7,
     "open: @/shared/svc.log: symbolic link owned by another user"},
    {"output_directory_link", "ln -s @/victims @/logs/sub", false,
     {"-o", "@/logs/sub/svc.log"}, 7,
     "open: @/logs/sub/svc.log: symbolic link owned by another user"},
    {"output_directory_link_in_sticky_dir", "ln -s @/victims @/shared/sub", false,
     {"-o", "@/shared/sub/svc.log"}, 7,
     "open: @/shared/sub/svc.log: symbolic link owned by another user"},
    {"child_pidfile_link", "ln -s @/victim @/logs/c.pid", false,
     {"-p", "@/logs/c.pid"}, 2,
     "pidfile ``@/logs/c.pid'': symbolic link owned by another user"},
    {"child_pidfile_directory_link", "ln -s @/victims @/logs/run", false,
     {"-p", "@/logs/run/c.pid"}, 2,
     "pidfile ``@/logs/run/c.pid'': symbolic link owned by another user"},
    {"supervisor_pidfile_link_in_sticky_dir", "ln -s @/victim @/shared/s.pid",
     false, {"-P", "@/shared/s.pid"}, 2,
     "ppidfile ``@/shared/s.pid'': symbolic link owned by another user"},
    {"supervisor_pidfile_directory_link", "ln -s @/victims @/logs/run", false,
     {"-P", "@/logs/run/s.pid"}, 2,
     "ppidfile ``@/logs/run/s.pid'': symbolic link owned by another user"},
    // A link of the user's behind an administrator's link is refused too.
    {"root_link_to_users_link",
     "ln -s @/victim @/logs/svc.log && chown -h root @/logs/svc.log && "
     "ln -s @/logs/svc.log @/shared/svc.log && chown -h nobody @/logs/svc.log",
     true, {"-o", "@/shared/svc.log"}, 7,
     "open: @/shared/svc.log: symbolic link owned by another user"},
    {"output_hard_link_in_users_dir", "ln @/victim @/logs/svc.log", true,
     {"-o", "@/logs/svc.log"}, 7,
     "open: @/logs/svc.log: file with a second name in a directory other "
     "users can write"},
    {"child_pidfile_hard_link_in_sticky_dir", "ln @/victims/c.pid @/shared/c.pid",
     true, {"-p", "@/shared/c.pid"}, 2,
     "pidfile ``@/shared/c.pid'': file with a second name in a directory "
     "other users can write"},
    {"supervisor_pidfile_hard_link_in_users_dir",
     "ln @/victims/s.pid @/logs/s.pid", true, {"-P", "@/logs/s.pid"}, 2,
     "ppidfile ``@/logs/s.pid'': file with a second name in a directory "
     "other users can write"},
};

INSTANTIATE_TEST_SUITE_P(Links, Planted, testing::ValuesIn(planted_cases),
    [](const testing::TestParamInfo<planted_case> &i) { return i.param.name; });

// The command, running as nobody, plants a link where its own output file
// is opened; the next start as root must not write through it.
TEST_F(Hostile, CommandCannotRedirectTheNextStart)
{
	harness::run_opts ro;
	ro.cwd = dir.path;
	auto first = harness::run({"-u", "nobody", "-o", "logs/svc.log", "-P",
	    "s.pid", "sh", "-c", "ln -sf " + at("victim") + " logs/svc.log"},
	    ro);
	ASSERT_EQ(first.status, 0) << first.err;
	ASSERT_TRUE(harness::wait_until([&] {
		struct stat st;
		return !exists(at("s.pid")) &&
		    lstat(at("logs/svc.log").c_str(), &st) == 0 &&
		    S_ISLNK(st.st_mode);
	}, 5000)) << "the first run did not plant its link";

	auto second = harness::run({"-u", "nobody", "-o", "logs/svc.log", "-P",
	    "s.pid", "sh", "-c", "echo written by $(id -un)"}, ro);
	EXPECT_EQ(second.status, 7);
	EXPECT_EQ(second.err, "daemon: open: logs/svc.log: " + FOREIGN_LINK + "\n");
	usleep(200 * 1000);
	expect_victims_untouched();
}

// Links of root, and of the user who runs daemon, are followed as before,
// in the user's directory and in the sticky one; the pidfile reached
// through a link is removed at the end, the link stays.
TEST_F(Hostile, LinksOfRootAndOfTheInvokerAreFollowed)
{
	ASSERT_EQ(mkdir(at("real").c_str(), 0755), 0);
	for (const auto &[target, link] : {
	    std::pair<std::string, std::string>{"real/out.log", "logs/svc.log"},
	    {"real", "logs/run"}, {"real/s.pid", "shared/s.pid"}})
		ASSERT_EQ(symlink(at(target).c_str(), at(link).c_str()), 0);

	auto s = supervise::start(dir.path, {"-o", "logs/svc.log", "-p",
	    "logs/run/c.pid", "sh", "-c", "echo hello; exec sleep 60"});
	ASSERT_GT(s.pid, 0);
	EXPECT_TRUE(wait_content(at("real/out.log"), "hello\n"));
	EXPECT_TRUE(supervise::wait_pid_file(at("real/c.pid")).has_value());
	ASSERT_EQ(kill(s.pid, SIGTERM), 0);
	auto end = harness::reap(s.pid, 5000);
	ASSERT_TRUE(end.has_value());
	EXPECT_EQ(end->status, 1);
	EXPECT_FALSE(exists(at("real/c.pid")));
	EXPECT_TRUE(exists(at("logs/run")));

	// The same with the supervisor pidfile in the sticky directory,
	// through root's link.
	harness::run_opts ro;
	ro.cwd = dir.path;
	auto r = harness::run({"-P", "shared/s.pid", "-o", "logs/svc.log", "sh",
	    "-c", "echo again; exec sleep 60"}, ro);
	ASSERT_EQ(r.status, 0) << r.err;
	auto sup = supervise::wait_pid_file(at("real/s.pid"));
	ASSERT_TRUE(sup.has_value());
	EXPECT_TRUE(wait_content(at("real/out.log"), "hello\nagain\n"));
	ASSERT_EQ(kill(*sup, SIGTERM), 0);
	ASSERT_TRUE(harness::reap(*sup, 5000).has_value());
	EXPECT_FALSE(exists(at("real/s.pid")));
	struct stat st;
	EXPECT_EQ(lstat(at("shared/s.pid").c_str(), &st), 0);
	expect_victims_untouched();
}

// daemon run by nobody follows nobody's own links.
TEST_F(Hostile, InvokersOwnLinksAreFollowed)
{
	as_nobody("ln -s @/logs/real.log @/logs/svc.log");
	harness::run_opts ro;
	ro.cwd = dir.path;
	auto r = harness::run_program({"setpriv", "--reuid=" + uid, "--regid=" +
	    gid, "--clear-groups", harness::daemon_path(), "-o", "logs/svc.log",
	    "sh", "-c", "echo mine"}, ro);
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(wait_content(at("logs/real.log"), "mine\n"));
}

// ---- links planted while the supervisor runs

// The reopen on SIGHUP does not follow a link that the command's user put
// in the file's place: it warns and keeps writing to the file it had.
TEST_F(Hostile, ReopenRefusesLinkPlantedMeanwhile)
{
	auto s = supervise::start(dir.path, {"-u", "nobody", "-H", "-o",
	    "logs/svc.log", "sh", "-c", supervise::stepper(2)});
	ASSERT_GT(s.pid, 0);
	ASSERT_TRUE(wait_content(at("logs/svc.log"), "L1\n"));
	as_nobody("mv @/logs/svc.log @/logs/old.log && "
	    "ln -s @/victim @/logs/svc.log");
	ASSERT_EQ(kill(s.pid, SIGHUP), 0);
	EXPECT_TRUE(wait_content(s.invoker.err_path,
	    "daemon: open: logs/svc.log: " + FOREIGN_LINK + "\n"));
	touch(at("g1"));
	EXPECT_TRUE(wait_content(at("logs/old.log"), "L1\nL2\n"));
	expect_victims_untouched();
	EXPECT_TRUE(alive(s.pid));
}

// A directory on the way replaced later by another user's link: the reopen
// walks the path again and refuses the link; the old file stays in use.
TEST_F(Hostile, ReopenRefusesDirectoryReplacedByLink)
{
	ASSERT_EQ(mkdir(at("logs/sub").c_str(), 0755), 0);
	ASSERT_EQ(chown(at("logs/sub").c_str(),
	    static_cast<uid_t>(std::stoul(uid)),
	    static_cast<gid_t>(std::stoul(gid))), 0);
	auto s = supervise::start(dir.path, {"-u", "nobody", "-H", "-o",
	    "logs/sub/svc.log", "sh", "-c", supervise::stepper(2)});
	ASSERT_GT(s.pid, 0);
	ASSERT_TRUE(wait_content(at("logs/sub/svc.log"), "L1\n"));
	as_nobody("mv @/logs/sub @/logs/sub.old && ln -s @/victims @/logs/sub");
	ASSERT_EQ(kill(s.pid, SIGHUP), 0);
	EXPECT_TRUE(wait_content(s.invoker.err_path,
	    "daemon: open: logs/sub/svc.log: " + FOREIGN_LINK + "\n"));
	touch(at("g1"));
	EXPECT_TRUE(wait_content(at("logs/sub.old/svc.log"), "L1\nL2\n"));
	expect_victims_untouched();
	EXPECT_TRUE(alive(s.pid));
}

// The pidfile is removed where it was created, whatever the path leads to
// by the end.
TEST_F(Hostile, PidfileRemovalStaysInItsDirectory)
{
	ASSERT_EQ(mkdir(at("logs/run").c_str(), 0755), 0);
	ASSERT_EQ(chown(at("logs/run").c_str(),
	    static_cast<uid_t>(std::stoul(uid)),
	    static_cast<gid_t>(std::stoul(gid))), 0);
	auto s = supervise::start(dir.path, {"-u", "nobody", "-p",
	    "logs/run/c.pid", "-o", "out", "sh", "-c",
	    supervise::stepper(2, "exit 0")});
	ASSERT_GT(s.pid, 0);
	ASSERT_TRUE(supervise::wait_pid_file(at("logs/run/c.pid")).has_value());
	as_nobody("mv @/logs/run @/logs/run.old && ln -s @/victims @/logs/run");
	touch(at("g1"));
	auto end = harness::reap(s.pid, 5000);
	ASSERT_TRUE(end.has_value());
	EXPECT_FALSE(exists(at("logs/run.old/c.pid")));
	expect_victims_untouched();
}

// ---- a FIFO in a pidfile's place

struct fifo_case {
	const char *name;
	std::vector<std::string> args;
	int status;
	const char *message;
};

void PrintTo(const fifo_case &c, std::ostream *os)
{
	*os << c.name;
}

class Fifo : public testing::TestWithParam<fifo_case> {};

// Refused at once: nothing waits for the other end of the FIFO.
TEST_P(Fifo, RefusedWithoutWaiting)
{
	const fifo_case &c = GetParam();
	harness::temp_dir dir;
	ASSERT_EQ(mkfifo((dir.path + "/f").c_str(), 0600), 0);
	harness::run_opts ro;
	ro.timeout_ms = 5000;
	harness::result r = harness::run(at(c.args, dir.path), ro);
	EXPECT_EQ(r.status, c.status) << "-1: daemon hung";
	EXPECT_EQ(r.err, "daemon: " + at(c.message, dir.path) + "\n");
	EXPECT_TRUE(harness::children().empty());
}

const fifo_case fifo_cases[] = {
    {"child_pidfile", {"-p", "@/f", "true"}, 2,
     "pidfile ``@/f'': not a regular file"},
    {"supervisor_pidfile", {"-P", "@/f", "true"}, 2,
     "ppidfile ``@/f'': not a regular file"},
    // An output FIFO needs a reader when it is opened.
    {"output_file_without_reader", {"-o", "@/f", "true"}, 7,
     "open: No such device or address"},
};

INSTANTIATE_TEST_SUITE_P(Pidfiles, Fifo, testing::ValuesIn(fifo_cases),
    [](const testing::TestParamInfo<fifo_case> &i) { return i.param.name; });

// /dev/stdout leads through the process file system to daemon's own standard
// output, here a pipe that no path names: still usable as the output file.
TEST(ProcLinks, OutputToDevStdoutPipe)
{
	harness::temp_dir dir;
	std::string out = dir.path + "/out";
	auto r = harness::run_program({"sh", "-c", launch::sh_quote(
	    harness::daemon_path()) + " -o /dev/stdout sh -c 'echo piped' | "
	    "cat > " + launch::sh_quote(out)});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(wait_content(out, "piped\n")) << harness::read_file(r.err_path);
	EXPECT_EQ(r.err, "");
}

// ---- signal state inherited from the invoker

// perl sets up the state and then runs daemon with it.
const std::vector<std::string> IGNORE_CHLD = {"perl", "-e",
    "$SIG{CHLD} = 'IGNORE'; exec {$ARGV[0]} @ARGV or die $!"};
const std::vector<std::string> BLOCK_TERM_HUP_USR1 = {"perl", "-MPOSIX", "-e",
    "sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGTERM, SIGHUP, SIGUSR1)) "
    "or die $!; exec {$ARGV[0]} @ARGV or die $!"};

class Inherited : public testing::Test {
protected:
	harness::temp_dir dir;
	std::string at(const std::string &name) const
	{
		return dir.path + "/" + name;
	}
};

// With SIGCHLD ignored the kernel would reap the command unseen: the end
// of the command must still end the supervisor, or restart the command.
TEST_F(Inherited, IgnoredChldStillEndsTheSupervisor)
{
	auto s = supervise::start_through(IGNORE_CHLD, dir.path, {"-p",
	    at("c.pid"), "sh", "-c", "exit 0"});
	ASSERT_GT(s.pid, 0);
	auto end = harness::reap(s.pid, 5000);
	ASSERT_TRUE(end.has_value()) << "supervisor missed its child's end";
	EXPECT_EQ(end->status, 1);
	EXPECT_FALSE(exists(s.pidfile));
	EXPECT_FALSE(exists(at("c.pid")));
}

TEST_F(Inherited, IgnoredChldStillRestarts)
{
	auto s = supervise::start_through(IGNORE_CHLD, dir.path, {"-R", "1",
	    "-o", at("out"), "sh", "-c", "echo run"});
	ASSERT_GT(s.pid, 0);
	EXPECT_TRUE(wait_content(at("out"), "run\nrun\n", 5000))
	    << "no restart";
	ASSERT_EQ(kill(s.pid, SIGTERM), 0);
	auto end = harness::reap(s.pid, 5000);
	ASSERT_TRUE(end.has_value());
	EXPECT_EQ(end->status, 1);
}

unsigned long long
sig_bits(pid_t pid, const char *field)
{
	return std::strtoull(harness::status_field(pid, field).value_or("")
	    .c_str(), nullptr, 16);
}

constexpr unsigned long long
bit(int sig)
{
	return 1ULL << (sig - 1);
}

// The command starts with SIGHUP and SIGTERM unblocked although the
// invoker had them blocked; the rest of the mask (SIGUSR1) is kept. So
// the SIGTERM the supervisor forwards arrives.
TEST_F(Inherited, BlockedTermReachesTheSupervisedCommand)
{
	auto s = supervise::start_through(BLOCK_TERM_HUP_USR1, dir.path, {"-p",
	    at("c.pid"), "sleep", "60"});
	ASSERT_GT(s.pid, 0);
	auto child = supervise::wait_pid_file(at("c.pid"));
	ASSERT_TRUE(child.has_value());
	ASSERT_TRUE(harness::wait_until([&] {
		return harness::cmdline_of(*child).rfind("sleep", 0) == 0;
	}, 5000));
	EXPECT_EQ(sig_bits(*child, "SigBlk"), bit(SIGUSR1));
	EXPECT_EQ(sig_bits(*child, "SigIgn") & (bit(SIGHUP) | bit(SIGTERM)),
	    0u);
	ASSERT_EQ(kill(s.pid, SIGTERM), 0);
	auto end = harness::reap(s.pid, 5000);
	ASSERT_TRUE(end.has_value()) << "the command never got SIGTERM";
	EXPECT_EQ(end->status, 1);
}

TEST_F(Inherited, BlockedTermReachesThePlainCommand)
{
	launch::started s = launch::start_marked({}, dir.path, {},
	    BLOCK_TERM_HUP_USR1);
	ASSERT_EQ(s.r.status, 0) << launch::describe(s);
	ASSERT_TRUE(launch::is_plain(s)) << launch::describe(s);
	ASSERT_TRUE(harness::wait_until([&] {
		return harness::cmdline_of(s.cmd).rfind("sleep", 0) == 0;
	}, 5000));
	EXPECT_EQ(sig_bits(s.cmd, "SigBlk"), bit(SIGUSR1));
	ASSERT_EQ(kill(s.cmd, SIGTERM), 0);
	auto end = harness::reap(s.cmd, 5000);
	ASSERT_TRUE(end.has_value());
	EXPECT_EQ(end->status, 128 + SIGTERM);
}

// ---- a signal sent the moment the pidfile names the supervisor

// Starts daemon ARGS without waiting for the invoker, so that the pidfile
// is seen as soon as it is written. Returns the invoker's pid.
pid_t
spawn_daemon(const std::vector<std::string> &args)
{
	std::vector<std::string> all{harness::daemon_path()};
	all.insert(all.end(), args.begin(), args.end());
	std::vector<char *> argv;
	for (auto &a : all)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
	posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
	pid_t pid = -1;
	if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
		pid = -1;
	posix_spawn_file_actions_destroy(&fa);
	return pid;
}

// Reads the pidfile in a tight loop until it names a process.
pid_t
first_pid(const std::string &path)
{
	pid_t pid = -1;
	harness::wait_until([&] {
		auto p = harness::read_pid(path);
		if (p)
			pid = *p;
		return p.has_value();
	}, 5000, 0);
	return pid;
}

// What an init script does that starts a service and stops it at once.
TEST(EarlySignal, TermAsSoonAsThePidfileIsWritten)
{
	harness::temp_dir dir;
	for (int i = 0; i < 50; i++) {
		std::string pidfile = dir.path + "/s" + std::to_string(i) + ".pid";
		pid_t invoker = spawn_daemon({"-P", pidfile, "sleep", "60"});
		ASSERT_GT(invoker, 0);
		pid_t sup = first_pid(pidfile);
		ASSERT_GT(sup, 0) << "try " << i;
		ASSERT_EQ(kill(sup, SIGTERM), 0);
		ASSERT_TRUE(harness::reap(invoker, 5000).has_value());
		auto end = harness::reap(sup, 5000);
		ASSERT_TRUE(end.has_value()) << "try " << i << ": SIGTERM lost";
		EXPECT_EQ(end->status, 1);
		EXPECT_FALSE(exists(pidfile));
	}
}

TEST(EarlySignal, HupAsSoonAsThePidfileIsWritten)
{
	harness::temp_dir dir;
	for (int i = 0; i < 20; i++) {
		std::string n = std::to_string(i);
		std::string pidfile = dir.path + "/s" + n + ".pid";
		std::string out = dir.path + "/out" + n;
		pid_t invoker = spawn_daemon({"-H", "-o", out, "-P", pidfile,
		    "sleep", "60"});
		ASSERT_GT(invoker, 0);
		pid_t sup = first_pid(pidfile);
		ASSERT_GT(sup, 0) << "try " << i;
		ASSERT_EQ(rename(out.c_str(), (out + ".moved").c_str()), 0);
		ASSERT_EQ(kill(sup, SIGHUP), 0);
		ASSERT_TRUE(harness::wait_until([&] { return exists(out); }, 5000))
		    << "try " << i << ": SIGHUP lost";
		ASSERT_TRUE(harness::reap(invoker, 5000).has_value());
		ASSERT_EQ(kill(sup, SIGTERM), 0);
		ASSERT_TRUE(harness::reap(sup, 5000).has_value());
	}
}

// ---- -c with a relative output file

TEST(ChangeDir, RelativeOutputReopenedInTheInvokersDirectory)
{
	harness::temp_dir dir;
	std::string name = "daemon-test-" + std::to_string(getpid()) + ".log";
	std::string d = dir.path;
	std::string g1 = launch::sh_quote(d + "/g1");
	auto s = supervise::start(d, {"-c", "-H", "-o", name, "sh", "-c",
	    "echo L1; while [ ! -e " + g1 + " ]; do sleep 0.02; done; "
	    "echo L2; exec sleep 60"});
	ASSERT_GT(s.pid, 0);
	ASSERT_TRUE(wait_content(d + "/" + name, "L1\n"));
	ASSERT_EQ(rename((d + "/" + name).c_str(), (d + "/moved").c_str()), 0);
	ASSERT_EQ(kill(s.pid, SIGHUP), 0);
	bool reopened = harness::wait_until([&] {
		return exists(d + "/" + name) || exists("/" + name);
	}, 5000);
	bool at_root = exists("/" + name);
	unlink(("/" + name).c_str());
	ASSERT_TRUE(reopened) << "no reopen";
	EXPECT_FALSE(at_root) << "reopened in the root directory";
	touch(d + "/g1");
	EXPECT_TRUE(wait_content(d + "/" + name, "L2\n"));
	EXPECT_EQ(harness::read_file(d + "/moved"), "L1\n");
}

// ---- too few descriptors for a cycle

// Start-up fits under a low descriptor limit that leaves no room for the
// cycle's pipe or event queue. Each such limit must end in a message with
// the real cause from the invoker, which waits for the first command's
// launch, and the orderly end that removes the pidfile; the first limit
// with room runs the command.
TEST(Descriptors, ShortageEndsInOrder)
{
	harness::temp_dir dir;
	std::vector<std::string> failures;
	bool ran = false;
	for (int limit = 4; limit <= 24 && !ran; limit++) {
		std::string n = std::to_string(limit);
		std::string pidfile = dir.path + "/s" + n + ".pid";
		std::string out = dir.path + "/out" + n;
		harness::result r = harness::run_program({"prlimit",
		    "--nofile=" + n + ":" + n, harness::daemon_path(), "-P",
		    pidfile, "-o", out, "sh", "-c", "echo ran"});
		bool cycle = false;
		for (const char *what : {"pipe", "kqueue",
		    "failed to register kevent"})
			cycle = cycle || r.err == std::string("daemon: ") + what +
			    ": Too many open files\n";
		if (r.status == 1 && cycle) {
			// Reported by the invoker once the supervisor has ended.
			EXPECT_FALSE(exists(pidfile)) << "limit " << n << ": pidfile left";
			EXPECT_FALSE(harness::reap(-1, 200).has_value())
			    << "limit " << n << ": a process was left";
			EXPECT_EQ(harness::read_file(r.err_path), r.err)
			    << "limit " << n << ": told twice";
			failures.push_back(r.err);
			continue;
		}
		if (r.status != 0)
			continue;	// start-up itself had too few
		auto sup = supervise::wait_supervisor(pidfile);
		ASSERT_TRUE(sup.has_value()) << "limit " << n;
		auto end = harness::reap(*sup, 5000);
		ASSERT_TRUE(end.has_value()) << "limit " << n << ": no end";
		EXPECT_EQ(end->status, 1) << "limit " << n;
		EXPECT_FALSE(exists(pidfile)) << "limit " << n << ": pidfile left";
		if (harness::read_file(out) == "ran\n") {
			ran = true;
			break;
		}
		std::string err = harness::read_file(r.err_path);
		EXPECT_NE(err.find(": Too many open files\n"), std::string::npos)
		    << "limit " << n << ": " << err;
		EXPECT_EQ(err.find("Bad file descriptor"), std::string::npos)
		    << "limit " << n << ": " << err;
		failures.push_back(err);
	}
	EXPECT_TRUE(ran) << "the command never ran";
	// The pipe, the queue and its signal registration each ran short.
	for (const char *what : {"pipe", "kqueue", "failed to register kevent"}) {
		std::string want = std::string("daemon: ") + what +
		    ": Too many open files\n";
		EXPECT_TRUE(std::find(failures.begin(), failures.end(), want) !=
		    failures.end()) << want;
	}
}

// With restart on, a shortage is waited out: the supervisor warns each
// delay and starts the command again once descriptors are free.
TEST(Descriptors, ShortageIsRetriedWithRestart)
{
	harness::temp_dir dir;
	std::string out = dir.path + "/out";
	auto s = supervise::start(dir.path, {"-R", "1", "-o", out, "sh", "-c",
	    "echo run"});
	ASSERT_GT(s.pid, 0);
	ASSERT_TRUE(wait_content(out, "run\n"));
	// Only the soft limit: raising a hard limit again needs a privilege
	// that root in a container may lack.
	struct rlimit old, low;
	ASSERT_EQ(prlimit(s.pid, RLIMIT_NOFILE, nullptr, &old), 0);
	low = {3, old.rlim_max};
	ASSERT_EQ(prlimit(s.pid, RLIMIT_NOFILE, &low, nullptr), 0);
	const std::string warning = "daemon: pipe: Too many open files\n";
	EXPECT_TRUE(wait_content(s.invoker.err_path, warning + warning, 5000))
	    << harness::read_file(s.invoker.err_path);
	EXPECT_TRUE(alive(s.pid));
	std::string before = harness::read_file(out);
	ASSERT_EQ(prlimit(s.pid, RLIMIT_NOFILE, &old, nullptr), 0);
	EXPECT_TRUE(harness::wait_until([&] {
		return harness::read_file(out).size() > before.size();
	}, 5000)) << "no restart once descriptors were free";
	ASSERT_EQ(kill(s.pid, SIGTERM), 0);
	auto end = harness::reap(s.pid, 5000);
	ASSERT_TRUE(end.has_value());
	EXPECT_EQ(end->status, 1);
	EXPECT_FALSE(exists(s.pidfile));
}

}  // namespace
