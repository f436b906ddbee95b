// SPDX-License-Identifier: MIT
#include "harness.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef DAEMON_PATH
#error "DAEMON_PATH must name the daemon binary"
#endif

// Becomes the child's environment when run_opts gives no env.
extern char **environ;

namespace harness {

namespace {

using clock = std::chrono::steady_clock;

// Uses the steady clock, so changes to the wall clock cannot cut a wait short or stretch it.
clock::time_point deadline_after(int ms)
{
	return clock::now() + std::chrono::milliseconds(ms);
}

void pause_ms(int ms)
{
	std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Folds a wait status into one int the way a shell does: the exit code, or 128 plus the signal
// number (SIGKILL, 9, gives 137), or -1 for anything else, such as a stop.
int decode_status(int st)
{
	if (WIFEXITED(st))
		return WEXITSTATUS(st);
	if (WIFSIGNALED(st))
		return 128 + WTERMSIG(st);
	return -1;
}

// nftw callback. Failures are ignored and returning 0 keeps the walk going, so cleanup is best
// effort; FTW_DEPTH visits entries before their directory, so directories are already empty when
// they are removed.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
	::remove(path);
	return 0;
}

// Files that carry the standard streams of every run of this test process.
const std::string &io_dir()
{
	// Created on first use and removed when static destructors run at exit; every run in the
	// process shares it.
	static temp_dir dir;
	return dir.path;
}

// True only for non-empty strings made entirely of digits: "", "-1" and " 5" all give false.
bool is_number(const char *s)
{
	if (*s == '\0')
		return false;
	for (; *s; ++s)
		if (*s < '0' || *s > '9')
			return false;
	return true;
}

// pid -> (parent pid, state) of every process visible now.
struct proc_entry {
	pid_t ppid;
	char state;
};

// The state sits two characters after the last ')' and the parent pid starts four after it, e.g.
// "7 (a) b) S 1 …" gives state 'S' and ppid 1. A missing file reads as "", so npos is found and
// nullopt returned.
std::optional<proc_entry> read_stat(pid_t pid)
{
	std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
	// The command name may hold blanks and parentheses; the fields after it
	// start behind the last ')'.
	auto close = stat.rfind(')');
	if (close == std::string::npos || close + 4 > stat.size())
		return std::nullopt;
	proc_entry e{};
	e.state = stat[close + 2];
	e.ppid = static_cast<pid_t>(
	    std::strtol(stat.c_str() + close + 4, nullptr, 10));
	return e;
}

// Takes a snapshot. Entries such as "self" are skipped, and a process that exits between readdir
// and read_stat is dropped because its stat file then reads as empty.
std::map<pid_t, proc_entry> process_table()
{
	std::map<pid_t, proc_entry> table;
	DIR *d = opendir("/proc");
	if (d == nullptr)
		return table;
	while (struct dirent *de = readdir(d)) {
		if (!is_number(de->d_name))
			continue;
		pid_t pid = static_cast<pid_t>(
		    std::strtol(de->d_name, nullptr, 10));
		if (auto e = read_stat(pid))
			table[pid] = *e;
	}
	closedir(d);
	return table;
}

// Works only on the snapshot, so a process forked after it was taken is not found.
std::vector<pid_t> descendants()
{
	auto table = process_table();
	std::vector<pid_t> found{getpid()};
	// Breadth-first over the parent links; found[0] is ourselves.
	for (size_t i = 0; i < found.size(); ++i)
		for (const auto &[pid, e] : table)
			if (e.ppid == found[i])
				found.push_back(pid);
	// Drops our own pid, leaving only descendants.
	found.erase(found.begin());
	return found;
}

// The pointers borrow v's buffers and stay valid only while v lives unchanged; the trailing
// nullptr ends the array as exec requires.
std::vector<char *> c_vector(const std::vector<std::string> &v)
{
	std::vector<char *> out;
	out.reserve(v.size() + 1);
	for (const auto &s : v)
		out.push_back(const_cast<char *>(s.c_str()));
	out.push_back(nullptr);
	return out;
}

}  // namespace

std::string daemon_path() { return DAEMON_PATH; }

temp_dir::temp_dir()
{
	// mkdtemp fills in the six X's in place.
	char tmpl[] = "/tmp/daemon_test.XXXXXX";
	if (mkdtemp(tmpl) == nullptr)
		throw std::runtime_error(
		    std::string("mkdtemp: ") + std::strerror(errno));
	path = tmpl;
}

temp_dir::~temp_dir()
{
	// FTW_PHYS removes symlinks themselves instead of following them; 16 limits how many
	// descriptors nftw keeps open.
	if (!path.empty())
		nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

result run(const std::vector<std::string> &args, const run_opts &opts)
{
	std::vector<std::string> argv{daemon_path()};
	argv.insert(argv.end(), args.begin(), args.end());
	return run_program(argv, opts);
}

result run_program(const std::vector<std::string> &argv, const run_opts &opts)
{
	// Numbers each run's files, so no two runs share output files; the third run writes run3.out
	// and run3.err.
	static int seq = 0;
	result r;
	if (argv.empty())
		throw std::invalid_argument("run_program: empty argv");

	std::string base = io_dir() + "/run" + std::to_string(++seq);
	r.out_path = base + ".out";
	r.err_path = base + ".err";

	// O_APPEND: the invoker and whatever it leaves behind may write at
	// once.
	int out_fd = open(r.out_path.c_str(),
	    O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
	int err_fd = open(r.err_path.c_str(),
	    O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
	int in_fd;
	if (opts.stdin_data.empty()) {
		in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
	} else {
		std::string in_path = base + ".in";
		if (!write_file(in_path, opts.stdin_data))
			throw std::runtime_error(
			    "run_program: cannot write " + in_path);
		in_fd = open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
	}
	if (out_fd < 0 || err_fd < 0 || in_fd < 0)
		throw std::runtime_error(
		    std::string("run_program: open: ") + std::strerror(errno));

	// Everything the child needs is built before fork.
	std::vector<char *> c_argv = c_vector(argv);
	std::vector<char *> c_env = c_vector(opts.env);
	// An empty list means the child inherits our environment, so a run cannot ask for an empty
	// one.
	char **envp = opts.env.empty() ? environ : c_env.data();
	const char *cwd = opts.cwd.empty() ? nullptr : opts.cwd.c_str();

	pid_t pid = fork();
	if (pid < 0)
		throw std::runtime_error(
		    std::string("fork: ") + std::strerror(errno));
	if (pid == 0) {
		// Installs the three streams first; the originals have O_CLOEXEC and are also covered by
		// close_range.
		dup2(in_fd, 0);
		dup2(out_fd, 1);
		dup2(err_fd, 2);
		// The program sees only the three standard descriptors.
		close_range(3, ~0U, 0);
		sigset_t none;
		sigemptyset(&none);
		// Clears the signal mask and resets handlers, so the program starts the same way whatever
		// this process did with its signals; SIGKILL and SIGSTOP cannot be changed.
		sigprocmask(SIG_SETMASK, &none, nullptr);
		for (int sig = 1; sig < NSIG; ++sig)
			if (sig != SIGKILL && sig != SIGSTOP)
				signal(sig, SIG_DFL);
		if (cwd != nullptr && chdir(cwd) != 0) {
			dprintf(2, "harness: chdir %s: %s\n", cwd,
			    std::strerror(errno));
			// 126 when the directory cannot be entered and 127 when exec fails. Either shows up in
			// r.status with the harness message in r.err.
			_exit(126);
		}
		execvpe(c_argv[0], c_argv.data(), envp);
		dprintf(2, "harness: exec %s: %s\n", c_argv[0],
		    std::strerror(errno));
		_exit(127);
	}
	// The parent closes its copies; the files stay open in the child.
	close(in_fd);
	close(out_fd);
	close(err_fd);
	r.pid = pid;

	// Polls every 1 ms instead of blocking, so that the deadline can be enforced.
	auto deadline = deadline_after(opts.timeout_ms);
	for (;;) {
		int st = 0;
		pid_t w = waitpid(pid, &st, WNOHANG);
		if (w == pid) {
			r.status = decode_status(st);
			break;
		}
		if (w < 0 && errno != EINTR)
			throw std::runtime_error(
			    std::string("waitpid: ") + std::strerror(errno));
		if (clock::now() >= deadline) {
			// On timeout the program is killed and reaped, and status -1 marks it; anything it
			// started keeps running.
			kill(pid, SIGKILL);
			while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
			}
			r.status = -1;
			break;
		}
		pause_ms(1);
	}
	// Read once the program has ended; later writes by processes it left behind are not included.
	r.out = read_file(r.out_path);
	r.err = read_file(r.err_path);
	return r;
}

// pid -1 means any child. When there is no child at all, waitpid fails with an error other than
// EINTR and nullopt comes back at once.
std::optional<reaped> reap(pid_t pid, int timeout_ms)
{
	auto deadline = deadline_after(timeout_ms);
	for (;;) {
		int st = 0;
		pid_t w = waitpid(pid, &st, WNOHANG);
		if (w > 0)
			return reaped{w, decode_status(st)};
		// No such child: nothing will ever come.
		if (w < 0 && errno != EINTR)
			return std::nullopt;
		if (clock::now() >= deadline)
			return std::nullopt;
		pause_ms(1);
	}
}

// Tests cond once more at the deadline, so a condition that became true during the last sleep
// still counts.
bool wait_until(const std::function<bool()> &cond, int timeout_ms, int step_ms)
{
	auto deadline = deadline_after(timeout_ms);
	for (;;) {
		if (cond())
			return true;
		if (clock::now() >= deadline)
			return cond();
		pause_ms(step_ms);
	}
}

// A missing or unreadable file gives "", the same as an empty file.
std::string read_file(const std::string &path)
{
	std::string data;
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return data;
	char buf[4096];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		data.append(buf, static_cast<size_t>(n));
	}
	close(fd);
	return data;
}

// Loops over short writes, and also reports a failing close.
bool write_file(const std::string &path, const std::string &content)
{
	int fd = open(
	    path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		return false;
	size_t done = 0;
	while (done < content.size()) {
		ssize_t n = write(
		    fd, content.data() + done, content.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			close(fd);
			return false;
		}
		done += static_cast<size_t>(n);
	}
	return close(fd) == 0;
}

// Expects only digits followed by one newline, e.g. "4321\n". At most 9 digits keeps the value
// within pid_t; "" and "12" without a newline give nullopt.
std::optional<pid_t> read_pid(const std::string &path)
{
	std::string s = read_file(path);
	if (s.size() < 2 || s.back() != '\n')
		return std::nullopt;
	s.pop_back();
	if (!is_number(s.c_str()) || s.size() > 9)
		return std::nullopt;
	return static_cast<pid_t>(std::strtol(s.c_str(), nullptr, 10));
}

std::string cmdline_of(pid_t pid)
{
	return read_file("/proc/" + std::to_string(pid) + "/cmdline");
}

// Direct children only, unlike descendants().
std::vector<pid_t> children()
{
	std::vector<pid_t> out;
	pid_t self = getpid();
	for (const auto &[pid, e] : process_table())
		if (e.ppid == self)
			out.push_back(pid);
	return out;
}

// Counts entries in /proc/<pid>/fd; -1 when that directory cannot be opened.
int fd_count(pid_t pid)
{
	DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
	if (d == nullptr)
		return -1;
	int n = 0;
	while (struct dirent *de = readdir(d))
		if (std::strcmp(de->d_name, ".") != 0 &&
		    std::strcmp(de->d_name, "..") != 0)
			++n;
	closedir(d);
	return n;
}

void kill_descendants()
{
	// Repeats rounds of killing and reaping for up to 5 s, until a round finds no descendants
	// left.
	auto deadline = deadline_after(5000);
	for (;;) {
		std::vector<pid_t> left = descendants();
		for (pid_t pid : left)
			kill(pid, SIGKILL);
		// Grandchildren of killed processes are re-parented to us (we
		// are a subreaper in the test main) and reaped on a later
		// round.
		int st;
		// Reaps every child that has already ended, without blocking.
		while (waitpid(-1, &st, WNOHANG) > 0) {
		}
		if (left.empty() || clock::now() >= deadline)
			return;
		pause_ms(2);
	}
}

char proc_state(pid_t pid)
{
	auto e = read_stat(pid);
	return e ? e->state : 0;
}

// The first field of /proc/<pid>/syscall is the call number; "running" or an unreadable file give
// -1.
long syscall_of(pid_t pid)
{
	std::string call = read_file(
	    "/proc/" + std::to_string(pid) + "/syscall");
	if (call.empty() || call.compare(0, 7, "running") == 0)
		return -1;
	return std::strtol(call.c_str(), nullptr, 10);
}

bool in_sleep_call(pid_t pid)
{
	long nr = syscall_of(pid);
	return nr == SYS_nanosleep || nr == SYS_clock_nanosleep;
}

std::optional<pid_t> parent_of(pid_t pid)
{
	auto e = read_stat(pid);
	if (!e)
		return std::nullopt;
	return e->ppid;
}

// Lines have the form "Name:\tvalue". With name "State", the line "State:\tS (sleeping)" gives "S
// (sleeping)"; the colon and tab in the key keep a longer name from matching.
std::optional<std::string> status_field(pid_t pid, const std::string &name)
{
	std::string s = read_file("/proc/" + std::to_string(pid) + "/status");
	std::string key = name + ":\t";
	size_t pos = 0;
	while (pos < s.size()) {
		size_t end = s.find('\n', pos);
		if (end == std::string::npos)
			end = s.size();
		if (s.compare(pos, key.size(), key) == 0)
			return s.substr(
			    pos + key.size(), end - pos - key.size());
		pos = end + 1;
	}
	return std::nullopt;
}

}  // namespace harness
