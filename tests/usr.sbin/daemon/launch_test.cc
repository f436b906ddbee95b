// SPDX-License-Identifier: MIT
// The launch's outcome reaches the invoker: status 0 once the command has
// been executed, status 1 with "daemon: CMD: error" when the exec itself
// failed, as the user the command runs as, with nothing left behind. Also:
// the invoker's wait is bounded when the process that would execute the
// command is held stopped.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "harness.h"
#include "launch_util.h"

namespace {

using launch::at;
using launch::exists;

// A command as a file system and the user see it. setup runs as root in
// the test's private mount namespace, in the temp dir ('@'), before daemon
// starts there; tool.src is a script that writes its user id to w/ran.
struct exec_case {
	const char *name;
	std::string setup;
	std::vector<std::string> opts;	// daemon's options, before the command
	std::string command;		// the command word
	std::string path;		// PATH for the lookup; empty: inherited
	const char *error;		// strerror of the exec; null: it runs
};

void PrintTo(const exec_case &c, std::ostream *os)
{
	*os << c.name;
}

struct mode_case {
	const char *name;
	std::vector<std::string> opts;
};

void PrintTo(const mode_case &c, std::ostream *os)
{
	*os << c.name;
}

class ExecOutcome :
    public testing::TestWithParam<std::tuple<exec_case, mode_case>> {
protected:
	harness::temp_dir dir;
	void SetUp() override
	{
		if (geteuid() != 0)
			GTEST_SKIP() << "needs root for a mount namespace and -u";
		if (getpwnam("nobody") == nullptr)
			GTEST_SKIP() << "no user nobody";
		if (access("/usr/bin/setfacl", X_OK) != 0 &&
		    access("/bin/setfacl", X_OK) != 0)
			GTEST_SKIP() << "setfacl missing (package acl)";
		chmod(dir.path.c_str(), 0755);
		ASSERT_EQ(mkdir((dir.path + "/w").c_str(), 0777), 0);
		chmod((dir.path + "/w").c_str(), 0777);
		ASSERT_TRUE(harness::write_file(dir.path + "/tool.src",
		    "#!/bin/sh\nid -u > " + dir.path + "/w/ran\n"));
		ASSERT_EQ(chmod((dir.path + "/tool.src").c_str(), 0755), 0);
	}
};

TEST_P(ExecOutcome, DecidedByTheExec)
{
	const exec_case &c = std::get<0>(GetParam());
	const mode_case &m = std::get<1>(GetParam());
	std::vector<std::string> argv = {"unshare", "--mount", "--propagation",
	    "private", "--", "sh", "-c", at(c.setup, dir.path) +
	    " && exec \"$@\"", "sh", harness::daemon_path()};
	for (const auto &o : m.opts)
		argv.push_back(at(o, dir.path));
	for (const auto &o : c.opts)
		argv.push_back(at(o, dir.path));
	std::string word = at(c.command, dir.path);
	argv.push_back(word);
	harness::run_opts ro;
	ro.cwd = dir.path;
	if (!c.path.empty())
		ro.env = {"PATH=" + at(c.path, dir.path)};
	harness::result r = harness::run_program(argv, ro);
	std::string ran = dir.path + "/w/ran";
	if (c.error == nullptr) {
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err, "");
		ASSERT_TRUE(harness::wait_until([&] { return exists(ran); }, 5000))
		    << "the command did not run";
		bool as_nobody = c.opts.size() == 2 && c.opts[0] == "-u";
		uid_t uid = as_nobody ? getpwnam("nobody")->pw_uid : 0;
		EXPECT_TRUE(harness::wait_until([&] {
			return harness::read_file(ran) == std::to_string(uid) + "\n";
		}, 5000)) << harness::read_file(ran);
		return;
	}
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "daemon: " + word + ": " + c.error + "\n");
	EXPECT_EQ(r.out, "");
	EXPECT_FALSE(harness::reap(-1, 300).has_value()) << "a process was left behind";
	EXPECT_TRUE(harness::children().empty());
	for (const char *left : {"w/ran", "c.pid", "s.pid", "out"})
		EXPECT_FALSE(exists(dir.path + "/" + left)) << left;
}

const exec_case exec_cases[] = {
	// An ACL entry lets the user execute what its mode bits do not.
	{"acl_user_entry_allows", "cp @/tool.src @/t && chmod 0700 @/t && "
	    "setfacl -m u:nobody:rx @/t", {"-u", "nobody"}, "@/t", "", nullptr},
	{"acl_group_entry_allows", "cp @/tool.src @/t && chmod 0700 @/t && "
	    "setfacl -m g:nogroup:rx @/t", {"-u", "nobody"}, "@/t", "", nullptr},
	// ... and one takes away what the mode bits allow.
	{"acl_denies_the_user", "cp @/tool.src @/t && chmod 0755 @/t && "
	    "setfacl -m u:nobody:- @/t", {"-u", "nobody"}, "@/t", "",
	    "Permission denied"},
	// A supplementary group of the user (in a copy of /etc/group mounted
	// over it in the private namespace) lets it execute; the group class
	// without the bit keeps it from doing so, whatever the others may.
	{"supplementary_group_allows", "cp /etc/group @/group && "
	    "echo zq-launch:x:61234:nobody >> @/group && "
	    "mount --bind @/group /etc/group && cp @/tool.src @/t && "
	    "chgrp 61234 @/t && chmod 0750 @/t", {"-u", "nobody"}, "@/t", "",
	    nullptr},
	{"supplementary_group_denies", "cp /etc/group @/group && "
	    "echo zq-launch:x:61234:nobody >> @/group && "
	    "mount --bind @/group /etc/group && cp @/tool.src @/t && "
	    "chgrp 61234 @/t && chmod 0705 @/t", {"-u", "nobody"}, "@/t", "",
	    "Permission denied"},
	{"noexec_mount_as_user", "mkdir @/nx && mount -t tmpfs -o noexec,mode=0755 "
	    "tmpfs @/nx && cp @/tool.src @/nx/t", {"-u", "nobody"}, "@/nx/t", "",
	    "Permission denied"},
	{"noexec_mount", "mkdir @/nx && mount -t tmpfs -o noexec,mode=0755 "
	    "tmpfs @/nx && cp @/tool.src @/nx/t", {}, "@/nx/t", "",
	    "Permission denied"},
	{"directory_not_searchable_by_user", "mkdir -m 0700 @/priv && "
	    "cp @/tool.src @/priv/t", {"-u", "nobody"}, "@/priv/t", "",
	    "Permission denied"},
	{"interpreter_missing", "printf '#!/nonexistent/interp\\n' > @/t && "
	    "chmod 0755 @/t", {}, "@/t", "", "No such file or directory"},
	// execvp stops at the loop; it does not go on to the next entry.
	{"path_entry_loops", "ln -s loop @/loop && mkdir @/bin && "
	    "cp @/tool.src @/bin/zq-tool", {}, "zq-tool", "@/loop:@/bin:/usr/bin:/bin",
	    "Too many levels of symbolic links"},
	{"path_entry_loops_as_user", "ln -s loop @/loop && mkdir @/bin && "
	    "cp @/tool.src @/bin/zq-tool", {"-u", "nobody"}, "zq-tool",
	    "@/loop:@/bin:/usr/bin:/bin", "Too many levels of symbolic links"},
	// The same lookup without the loop finds and runs it.
	{"path_lookup_runs", "mkdir @/bin && cp @/tool.src @/bin/zq-tool", {},
	    "zq-tool", "@/missing::@/bin:/usr/bin:/bin", nullptr},
	// An empty entry and a relative one are taken from the working
	// directory: the invoker's, or the root directory with -c.
	{"path_empty_entry", "cp @/tool.src @/zq-tool", {}, "zq-tool",
	    ":/usr/bin:/bin", nullptr},
	{"path_empty_entry_change_dir", "cp @/tool.src @/zq-tool", {"-c"},
	    "zq-tool", ":/usr/bin:/bin", "No such file or directory"},
	{"path_relative_entry", "mkdir @/bin && cp @/tool.src @/bin/zq-tool", {},
	    "zq-tool", "bin:/usr/bin:/bin", nullptr},
	{"path_relative_entry_change_dir", "mkdir @/bin && cp @/tool.src "
	    "@/bin/zq-tool", {"-c"}, "zq-tool", "bin:/usr/bin:/bin",
	    "No such file or directory"},
};

const mode_case mode_cases[] = {
	{"plain", {}},
	{"supervised", {"-r", "-p", "@/c.pid", "-P", "@/s.pid", "-o", "@/out"}},
	{"supervised_close_fds", {"-f", "-p", "@/c.pid", "-o", "@/out"}},
};

INSTANTIATE_TEST_SUITE_P(Launch, ExecOutcome,
    testing::Combine(testing::ValuesIn(exec_cases), testing::ValuesIn(mode_cases)),
    [](const auto &info) {
	    return std::string(std::get<0>(info.param).name) + "_" +
		std::get<1>(info.param).name;
    });

// ---- a launch held stopped

// Which process the test keeps stopped: the detached one (the invoker's
// child) or the supervisor's first child.
struct held_case {
	const char *name;
	std::vector<std::string> opts;
	bool hold_grandchild;
};

void PrintTo(const held_case &c, std::ostream *os)
{
	*os << c.name;
}

class HeldLaunch : public testing::TestWithParam<held_case> {};

// The test traces daemon and the processes it forks, so that each starts
// stopped, and lets go only those it does not hold. The invoker must give
// up after its bound, end what it started and say so; no pidfile is left.
TEST_P(HeldLaunch, InvokerGivesUpAndLeavesNothing)
{
	const held_case &c = GetParam();
	harness::temp_dir dir;
	std::string err_path = dir.path + "/err";
	std::vector<std::string> args = {harness::daemon_path()};
	for (const auto &o : c.opts)
		args.push_back(at(o, dir.path));
	args.insert(args.end(), {"sh", "-c", "touch " + dir.path + "/ran"});
	std::vector<std::pair<pid_t, int>> gen;
	int status = launch::run_held(args, err_path,
	    c.hold_grandchild ? 2 : 1, &gen);
	ASSERT_NE(status, -2) << "the invoker still waits";
	EXPECT_EQ(status, 1);
	EXPECT_EQ(harness::read_file(err_path),
	    "daemon: sh: not executed within 10 seconds; stopped\n");
	EXPECT_FALSE(exists(dir.path + "/ran"));
	for (const char *left : {"c.pid", "s.pid"})
		EXPECT_FALSE(exists(dir.path + "/" + left)) << left;
	// Everything this start forked has ended.
	for (auto &g : gen) {
		if (g.second == 0)
			continue;
		EXPECT_TRUE(harness::wait_until([&] {
			char s = harness::proc_state(g.first);
			return s == 0 || s == 'Z';
		}, 3000)) << "pid " << g.first << " generation " << g.second;
	}
}

INSTANTIATE_TEST_SUITE_P(Launch, HeldLaunch, testing::Values(
    held_case{"plain_detached", {}, false},
    held_case{"supervisor", {"-p", "@/c.pid", "-P", "@/s.pid"}, false},
    held_case{"first_child", {"-p", "@/c.pid", "-P", "@/s.pid"}, true}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// ---- detaching

// Fields 6 (session) and 7 (controlling terminal) of /proc/PID/stat.
std::pair<long, long> session_and_tty(pid_t pid)
{
	std::string stat = harness::read_file("/proc/" + std::to_string(pid) + "/stat");
	size_t close = stat.rfind(')');
	if (close == std::string::npos)
		return {-1, -1};
	std::istringstream in(stat.substr(close + 2));
	std::string state, ppid, pgrp, session, tty;
	in >> state >> ppid >> pgrp >> session >> tty;
	return {std::stol(session), std::stol(tty)};
}

struct detach_case {
	const char *name;
	std::vector<std::string> opts;
	bool supervised;
};

void PrintTo(const detach_case &c, std::ostream *os)
{
	*os << c.name;
}

class Detached : public testing::TestWithParam<detach_case> {};

// Started from a terminal, the detached process leads a session of its own
// without a controlling terminal, and the command stays in it; the invoker
// still had the terminal.
TEST_P(Detached, NewSessionWithoutTerminal)
{
	if (access("/usr/bin/script", X_OK) != 0)
		GTEST_SKIP() << "script (util-linux) missing";
	const detach_case &c = GetParam();
	harness::temp_dir dir;
	std::string mark = dir.path + "/cmd.pid";
	std::string line = "tty > " + launch::sh_quote(dir.path + "/tty") + "; exec " +
	    launch::sh_quote(harness::daemon_path());
	for (const auto &o : c.opts)
		line += " " + launch::sh_quote(o);
	line += " sh -c " + launch::sh_quote("echo $$ > " + mark + "; exec sleep 30");
	harness::result r = harness::run_program({"script", "-qec", line, "/dev/null"});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(harness::read_file(dir.path + "/tty").rfind("/dev/pts/", 0), 0u)
	    << harness::read_file(dir.path + "/tty");
	ASSERT_TRUE(harness::wait_until([&] { return harness::read_pid(mark).has_value(); }, 5000));
	pid_t cmd = *harness::read_pid(mark);
	pid_t leader = cmd;
	if (c.supervised)
		leader = harness::parent_of(cmd).value_or(-1);
	EXPECT_NE(leader, getpid());
	auto [session, tty] = session_and_tty(cmd);
	EXPECT_EQ(session, leader);
	EXPECT_EQ(tty, 0);
	auto [leader_session, leader_tty] = session_and_tty(leader);
	EXPECT_EQ(leader_session, leader);
	EXPECT_EQ(leader_tty, 0);
}

INSTANTIATE_TEST_SUITE_P(Launch, Detached, testing::Values(
    detach_case{"plain", {}, false},
    detach_case{"supervised", {"-r"}, true},
    detach_case{"supervised_close_fds", {"-f", "-r"}, true}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
