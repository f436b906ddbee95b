// SPDX-License-Identifier: MIT
// Shared by the command-line, start-up and plain-mode tests: start daemon on a
// command that records its own pid, then tell from the process tree whether
// daemon stayed behind as a supervisor or turned into the command.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

namespace launch {

struct started {
	harness::result r;
	pid_t cmd = -1;  // $$ of the command's shell
	pid_t top = -1;  // the live process re-parented to the test
	// Live children of the test after the invoker ended.
	int live_children = 0;
};

inline std::string sh_quote(const std::string &s) { return "'" + s + "'"; }

// Runs: daemon OPTS sh -c 'echo $$ > DIR/cmd.pid; exec sleep 30'.
// With a wrapper, the wrapper's words come first and daemon's path follows
// them (e.g. a shell that changes signal dispositions before exec'ing it).
inline started start_marked(const std::vector<std::string> &opts,
    const std::string &dir, const harness::run_opts &ro = {},
    const std::vector<std::string> &wrapper = {})
{
	started s;
	std::string mark = dir + "/cmd.pid";
	std::vector<std::string> argv = wrapper;
	argv.push_back(harness::daemon_path());
	argv.insert(argv.end(), opts.begin(), opts.end());
	argv.insert(argv.end(),
	    {"sh", "-c", "echo $$ > " + sh_quote(mark) + "; exec sleep 30"});
	s.r = harness::run_program(argv, ro);
	if (s.r.status != 0)
		return s;
	harness::wait_until(
	    [&] { return harness::read_pid(mark).has_value(); }, 5000);
	if (auto p = harness::read_pid(mark))
		s.cmd = *p;
	for (pid_t c : harness::children()) {
		char st = harness::proc_state(c);
		if (st != 0 && st != 'Z') {
			s.top = c;
			++s.live_children;
		}
	}
	return s;
}

// The detached process itself became the command.
inline bool is_plain(const started &s)
{
	return s.live_children == 1 && s.cmd > 0 && s.top == s.cmd;
}

// A separate process stayed behind as the command's parent.
inline bool is_supervised(const started &s)
{
	return s.live_children == 1 && s.cmd > 0 && s.top != s.cmd &&
	    harness::parent_of(s.cmd) == s.top;
}

// Replaces every '@' with dir, so tables can name paths inside a temp dir.
inline std::string at(const std::string &s, const std::string &dir)
{
	std::string out;
	for (char c : s)
		if (c == '@')
			out += dir;
		else
			out += c;
	return out;
}

inline std::vector<std::string> at(
    const std::vector<std::string> &v, const std::string &dir)
{
	std::vector<std::string> out;
	for (const auto &s : v)
		out.push_back(at(s, dir));
	return out;
}

inline bool exists(const std::string &path)
{
	struct stat sb;
	return lstat(path.c_str(), &sb) == 0;
}

inline std::string describe(const started &s)
{
	return "status " + std::to_string(s.r.status) + ", stderr \"" +
	    s.r.err + "\", cmd " + std::to_string(s.cmd) + ", top " +
	    std::to_string(s.top) + ", live children " +
	    std::to_string(s.live_children);
}

// Whether the options send output to syslog.
inline bool uses_syslog(const std::vector<std::string> &opts)
{
	for (const auto &o : opts)
		if (o == "-S" || o == "-s" || o == "-l" || o == "-T" ||
		    o.rfind("--syslog", 0) == 0)
			return true;
	return false;
}

// What the invoker says before detaching when the options send output to
// syslog and this machine has no syslog socket; nothing otherwise.
inline std::string syslog_warning(const std::vector<std::string> &opts)
{
	if (uses_syslog(opts) && access("/dev/log", F_OK) != 0)
		return "daemon: syslog: /dev/log: No such file or directory; "
		    "lines are lost until a receiver appears\n";
	return "";
}

// The invoker detached without a word, and the command runs plain or under
// a supervisor as expected. On a machine without a syslog socket the only
// word is the warning that syslog options bring.
inline void expect_started(const started &s, bool supervised,
    const std::vector<std::string> &opts = {})
{
	ASSERT_EQ(s.r.status, 0) << describe(s);
	EXPECT_EQ(s.r.err, syslog_warning(opts));
	if (supervised)
		EXPECT_TRUE(is_supervised(s)) << describe(s);
	else
		EXPECT_TRUE(is_plain(s)) << describe(s);
}

// Runs args (daemon's path first) as the invoker, traced so that every
// process it forks starts stopped, and lets go of all but those of the
// generation held: 1 the detached process, 2 the supervisor's first child.
// Its standard error goes to err_path. Returns the invoker's exit status,
// -2 when it did not end within 30 seconds; gen gets every process of the
// start with its generation (the invoker's is 0).
inline int run_held(std::vector<std::string> args, const std::string &err_path,
    int held_generation, std::vector<std::pair<pid_t, int>> *gen)
{
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	// A sanitized build's leak check cannot run under a tracer.
	const char *asan = getenv("ASAN_OPTIONS");
	std::string asan_options = std::string(asan != nullptr ? asan : "") +
	    (asan != nullptr && *asan != '\0' ? ":" : "") + "detect_leaks=0";

	pid_t invoker = fork();
	if (invoker < 0)
		return -2;
	if (invoker == 0) {
		int null = open("/dev/null", O_RDWR);
		int err = open(
		    err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		dup2(null, 0);
		dup2(null, 1);
		dup2(err, 2);
		close_range(3, ~0U, 0);
		setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
		ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
		raise(SIGSTOP);
		execv(argv[0], argv.data());
		_exit(127);
	}
	int st = 0;
	if (waitpid(invoker, &st, 0) != invoker || !WIFSTOPPED(st) ||
	    ptrace(PTRACE_SETOPTIONS, invoker, nullptr, PTRACE_O_TRACEFORK |
	    PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL) != 0 ||
	    ptrace(PTRACE_CONT, invoker, nullptr, nullptr) != 0) {
		kill(invoker, SIGKILL);
		waitpid(invoker, &st, 0);
		return -2;
	}

	// Forked processes by generation: the invoker 0, the detached one 1.
	*gen = {{invoker, 0}};
	auto generation = [&](pid_t p) {
		for (auto &g : *gen)
			if (g.first == p)
				return g.second;
		return -1;
	};
	int status = -2;
	auto deadline = std::chrono::steady_clock::now() +
	    std::chrono::seconds(30);
	while (status == -2 && std::chrono::steady_clock::now() < deadline) {
		pid_t w = waitpid(-1, &st, __WALL | WNOHANG);
		if (w <= 0) {
			usleep(2000);
			continue;
		}
		if (w == invoker && (WIFEXITED(st) || WIFSIGNALED(st))) {
			status = WIFEXITED(st) ? WEXITSTATUS(st) :
			    128 + WTERMSIG(st);
			break;
		}
		if (!WIFSTOPPED(st))
			continue;
		int event = st >> 16, sig = WSTOPSIG(st);
		if (event == PTRACE_EVENT_FORK) {
			unsigned long child = 0;
			ptrace(PTRACE_GETEVENTMSG, w, nullptr, &child);
			gen->push_back(
			    {static_cast<pid_t>(child), generation(w) + 1});
		}
		int g = generation(w);
		if (g < 0) {
			// A new child's first stop can come before its parent's
			// fork event: note it as the next generation.
			g = static_cast<int>(gen->size());
			gen->push_back({w, g});
		}
		if (g == held_generation && event == 0 && sig == SIGSTOP)
			continue;  // held: never let go
		int deliver = (event == 0 && sig != SIGTRAP &&
		    sig != SIGSTOP) ? sig : 0;
		ptrace(PTRACE_CONT, w, nullptr,
		    reinterpret_cast<void *>(static_cast<long>(deliver)));
	}
	return status;
}

}  // namespace launch
