// SPDX-License-Identifier: MIT
// Running the local SDP server as a real process in tests: a fixture that
// starts and stops it in a private directory, and bounded helpers to talk
// to it over its socket.
#pragma once

#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <errno.h>
#include <grp.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sdp.h"
#include "reap.h"

namespace server_test {

constexpr int TIMEOUT_MS = 5000;

using clock_type = std::chrono::steady_clock;

inline void
pause_ms(int ms)
{
	std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}


inline std::string
slurp(const std::string &file)
{
	std::ifstream in(file);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

inline int
count_lines_with(const std::string &text, const std::string &what)
{
	int n = 0;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		if (line.find(what) != std::string::npos)
			n++;
	return n;
}

// A blocking SEQPACKET connection to PATH, or -1 with errno.
inline int
connect_to(const std::string &path, int extra_flags = 0)
{
	struct sockaddr_un sun;
	memset(&sun, 0, sizeof(sun));
	sun.sun_family = AF_UNIX;
	snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
	int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | extra_flags, 0);
	if (s < 0)
		return -1;
	if (connect(s, reinterpret_cast<struct sockaddr *>(&sun),
	    sizeof(sun)) < 0) {
		int e = errno;
		close(s);
		errno = e;
		return -1;
	}
	return s;
}

// An unregister request for a record that does not exist: the server
// answers it with an error and keeps nothing.
inline std::vector<uint8_t>
unregister_request(uint16_t tid, uint32_t handle = 0x7fffffff)
{
	return {SDP_PDU_SERVICE_UNREGISTER_REQUEST,
	    static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid), 0, 4,
	    static_cast<uint8_t>(handle >> 24),
	    static_cast<uint8_t>(handle >> 16),
	    static_cast<uint8_t>(handle >> 8), static_cast<uint8_t>(handle)};
}

// Waits up to timeout_ms for one message; its length, 0 at end of file,
// -1 on timeout or error.
inline ssize_t
receive(int s, uint8_t *buf, size_t size, int timeout_ms)
{
	struct pollfd pfd = {s, POLLIN, 0};
	if (poll(&pfd, 1, timeout_ms) != 1) {
		errno = ETIMEDOUT;
		return -1;
	}
	return recv(s, buf, size, MSG_DONTWAIT);
}

// One bounded request/answer on S: true when the answer is the server's
// refusal of that unregister (PDU 0x01, same tid, error code not 0).
inline bool
exchange(int s, uint16_t tid, int timeout_ms = TIMEOUT_MS)
{
	std::vector<uint8_t> req = unregister_request(tid);
	if (send(s, req.data(), req.size(), MSG_NOSIGNAL) !=
	    static_cast<ssize_t>(req.size()))
		return false;
	uint8_t rsp[64];
	ssize_t n = receive(s, rsp, sizeof(rsp), timeout_ms);
	return n == SDP_ERROR_RESPONSE_SIZE &&
	    rsp[0] == SDP_PDU_ERROR_RESPONSE &&
	    rsp[1] == static_cast<uint8_t>(tid >> 8) &&
	    rsp[2] == static_cast<uint8_t>(tid) && (rsp[5] != 0 || rsp[6] != 0);
}

// A fresh connection that gets an answer, bounded.
inline bool
server_answers(const std::string &path)
{
	int s = connect_to(path);
	if (s < 0)
		return false;
	bool ok = exchange(s, 42);
	close(s);
	return ok;
}

// Processor time (user + system) a process has used, in seconds.
inline double
cpu_seconds(pid_t pid)
{
	std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
	size_t paren = stat.rfind(')');
	if (paren == std::string::npos)
		return -1;
	std::istringstream in(stat.substr(paren + 2));
	std::string field;
	unsigned long utime = 0, stime = 0;
	// After the name: state is field 3; utime and stime are 14 and 15.
	for (int i = 3; i <= 15 && in >> field; i++) {
		if (i == 14)
			utime = std::stoul(field);
		else if (i == 15)
			stime = std::stoul(field);
	}
	return static_cast<double>(utime + stime) /
	    static_cast<double>(sysconf(_SC_CLK_TCK));
}

// What a program printed and how it ended.
struct program_run {
	int status = -1;	// its wait status; -1: killed at the bound
	std::string out, err;
};

// Runs PROGRAM with ARGS, its standard output and error going to files in
// DIR for the time it runs, and waits at most TIMEOUT_MS for it.
inline program_run
run_program(const char *program, const std::vector<std::string> &args,
    const std::string &dir, int timeout_ms)
{
	program_run r;
	std::string out = dir + "/program.out", err = dir + "/program.err";
	pid_t pid = fork();
	if (pid == 0) {
		int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		if (o < 0 || e < 0)
			_exit(126);
		dup2(o, STDOUT_FILENO);
		dup2(e, STDERR_FILENO);
		close_range(3, ~0U, 0);
		std::vector<char *> argv;
		argv.push_back(const_cast<char *>(program));
		for (const std::string &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		execv(program, argv.data());
		_exit(127);
	}
	if (pid > 0)
		r.status = reap(pid, timeout_ms);
	r.out = slurp(out);
	r.err = slurp(err);
	unlink(out.c_str());
	unlink(err.c_str());
	return r;
}

struct run_options {
	rlim_t nofile = 0;	// 0: inherited limit
	mode_t umask = 022;
	std::string system_bus;	// address; empty: none to be found
	uid_t uid = 0;		// not 0: run as this user, in no group
	// Run in the server's process, as root if the test is, after its
	// descriptors were closed and before the user switch and exec: what
	// the server is to find there. False ends it with status 126.
	std::function<bool()> prepare;
};

// Makes a test's server independent of what the test runner left open and
// of the machine's system bus: it starts with descriptors 0 to 2 only (a
// package build runs the tests with more open), and its hand-off to the
// Bluetooth stack finds no bus, so it opens nothing the test did not count.
inline void
isolate_server_process(const std::string &bus = "")
{
	close_range(3, ~0U, 0);
	setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.empty() ?
	    "unix:path=/nonexistent/bus" : bus.c_str(), 1);
}

class SdpServer : public ::testing::Test {
protected:
	std::string dir;
	std::string path;
	std::vector<pid_t> servers;

	void SetUp() override
	{
		char tmpl[] = "/tmp/sdp-server-test.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		path = dir + "/sdp";
	}

	void TearDown() override
	{
		for (pid_t pid : servers) {
			kill(pid, SIGTERM);
			reap(pid, TIMEOUT_MS);
		}
		// Everything the tests put there, whatever it is.
		std::string cmd = "rm -rf '" + dir + "'";
		if (system(cmd.c_str()) != 0)
			ADD_FAILURE() << "cannot remove " << dir;
	}

	std::string out_file(pid_t pid) { return dir + "/out." + std::to_string(pid); }
	std::string err_file(pid_t pid) { return dir + "/err." + std::to_string(pid); }

	// Starts the server with ARGS; its standard output and error go to
	// files named after its pid. Does not wait for it to listen.
	pid_t spawn(const std::vector<std::string> &args,
	    const run_options &o = run_options())
	{
		pid_t pid = fork();
		if (pid < 0)
			return -1;
		if (pid == 0) {
			std::string out = out_file(getpid());
			std::string err = err_file(getpid());
			int fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
			int fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
			if (fo < 0 || fe < 0)
				_exit(126);
			dup2(fo, STDOUT_FILENO);
			dup2(fe, STDERR_FILENO);
			isolate_server_process(o.system_bus);
			umask(o.umask);
			if (o.prepare && !o.prepare())
				_exit(126);
			// Opened while still root: the build tree may lie below a
			// directory the other user cannot search (a package build's
			// private temporary directory).
			int exe = open(SDP_LOCAL_SERVER, O_RDONLY | O_CLOEXEC);
			if (exe < 0)
				_exit(126);
			if (o.uid != 0 && (setgroups(0, nullptr) < 0 ||
			    setresgid(o.uid, o.uid, o.uid) < 0 ||
			    setresuid(o.uid, o.uid, o.uid) < 0))
				_exit(126);
			if (o.nofile != 0) {
				struct rlimit rl = {o.nofile, o.nofile};
				if (setrlimit(RLIMIT_NOFILE, &rl) < 0)
					_exit(126);
			}
			std::vector<char *> argv;
			argv.push_back(const_cast<char *>(SDP_LOCAL_SERVER));
			for (const std::string &a : args)
				argv.push_back(const_cast<char *>(a.c_str()));
			argv.push_back(nullptr);
			fexecve(exe, argv.data(), environ);
			_exit(127);
		}
		servers.push_back(pid);
		return pid;
	}

	// Starts a server on PATH and waits until it answers.
	pid_t start(const std::vector<std::string> &extra = {},
	    const run_options &o = run_options())
	{
		std::vector<std::string> args = extra;
		args.push_back(path);
		pid_t pid = spawn(args, o);
		EXPECT_GT(pid, 0);
		auto end = clock_type::now() + std::chrono::milliseconds(TIMEOUT_MS);
		while (!server_answers(path)) {
			if (clock_type::now() >= end) {
				ADD_FAILURE() << "server did not come up: "
					      << slurp(err_file(pid));
				return -1;
			}
			pause_ms(10);
		}
		return pid;
	}

	// Waits for a server to end; -1 if it did not within the bound.
	int wait_end(pid_t pid, int timeout_ms = TIMEOUT_MS)
	{
		int status = reap(pid, timeout_ms);
		std::erase(servers, pid);
		return status;
	}

	int stop(pid_t pid)
	{
		kill(pid, SIGTERM);
		return wait_end(pid);
	}
};

inline int
exit_code(int status)
{
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace server_test
