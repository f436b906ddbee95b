// SPDX-License-Identifier: MIT
// Every message daemon(8) quotes is the program's own: the page as a reader
// sees it (rendered by mandoc) and what daemon prints in the situation the
// message is about both fit one pattern, written down here once for each.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "launch_util.h"
#include "supervise_util.h"
#include "syslog_capture.h"

#ifndef DAEMON_MANPAGE
#error "DAEMON_MANPAGE must name daemon(8)'s source"
#endif

namespace {

// Quotes of the page that are no message of daemon's.
const char *const not_daemons[] = {
    "failed",	// a unit's state, as systemctl shows it
};

// What a source line shows a reader: mandoc's rendering, bold and
// underline taken out, on one line, trimmed.
std::string render(const std::string &line, const std::string &dir)
{
	std::string page = dir + "/line.8";
	std::ofstream(page) << ".Dd January 1, 2000\n.Dt LINE 8\n.Os\n"
	    ".Sh TEXT\n" << line << "\n";
	auto r = harness::run_program({"mandoc", "-T", "ascii", "-O",
	    "width=1000", page});
	std::string text, plain;
	for (size_t i = 0; i < r.out.size(); i++)
		if (i + 1 < r.out.size() && r.out[i + 1] == '\b')
			i++;
		else
			plain += r.out[i];
	bool in = false;
	for (const auto &l : supervise::lines_of(plain)) {
		if (l == "TEXT") {
			in = true;
			continue;
		}
		if (!in || l.find("January 1, 2000") != std::string::npos)
			continue;
		text += (text.empty() ? "" : " ") + l;
	}
	size_t a = text.find_first_not_of(" \t");
	size_t b = text.find_last_not_of(" \t");
	return a == std::string::npos ? "" : text.substr(a, b - a + 1);
}

// Every quote of daemon(8) as a reader sees it: the displayed lines (Dl)
// and what stands between double quotes (Dq).
std::vector<std::string> page_quotes(const std::string &dir)
{
	std::ifstream in(DAEMON_MANPAGE);
	std::vector<std::string> quotes;
	static const std::regex quoting("^\\.(Dl|(Pq )?Dq) ");
	for (std::string line; std::getline(in, line);) {
		std::smatch m;
		if (!std::regex_search(line, m, quoting))
			continue;
		std::string text = render(line, dir);
		if (m[1] != "Dl") {
			size_t a = text.find('"'), b = text.find('"', a + 1);
			text = a == std::string::npos || b == std::string::npos ?
			    "<no quotes in: " + text + ">" :
			    text.substr(a + 1, b - a - 1);
		}
		quotes.push_back(text);
	}
	return quotes;
}

// The situation a message is about, set up in a temp dir of its own.
class scene {
public:
	harness::temp_dir dir;
	std::string at(const std::string &n) const { return dir.path + "/" + n; }

	// daemon ARGS run from the temp dir; its standard error.
	std::string invoke(const std::vector<std::string> &args)
	{
		harness::run_opts ro;
		ro.cwd = dir.path;
		return harness::run(args, ro).err;
	}

	// A supervisor of ARGS that ends by itself: its standard error once
	// it has ended.
	std::string supervise_to_end(const std::vector<std::string> &args)
	{
		auto s = supervise::start(dir.path, args);
		if (s.pid <= 0 || !harness::reap(s.pid, 20000))
			return "the supervisor did not end";
		return harness::read_file(s.invoker.err_path);
	}

	// A symbolic link of nobody's at name.
	bool foreign_link(const std::string &name)
	{
		struct passwd *pw = getpwnam("nobody");
		return pw != nullptr &&
		    symlink("target", at(name).c_str()) == 0 &&
		    lchown(at(name).c_str(), pw->pw_uid, pw->pw_gid) == 0;
	}

	// /dev/log of the test's namespace moved aside while f runs.
	std::string without_dev_log(const std::function<std::string()> &f)
	{
		static const char *aside = "/dev/log.manual";
		if (rename("/dev/log", aside) != 0)
			return "cannot move /dev/log";
		std::string out = f();
		unlink("/dev/log");
		rename(aside, "/dev/log");
		return out;
	}
};

// Standard error a FIFO whose reader goes away and comes back: the warnings
// given meanwhile (a reopen on SIGHUP that fails, each) are dropped, and
// counted once one is written again.
std::string dropped_messages(scene &s)
{
	std::string fifo = s.at("err"), got;
	if (mkfifo(fifo.c_str(), 0600) != 0 || mkdir(s.at("d").c_str(), 0755))
		return "no FIFO";
	int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	int writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
	pid_t invoker = fork();
	if (invoker == 0) {
		dup2(writer, 2);
		if (chdir(s.dir.path.c_str()) == 0)
			execl(harness::daemon_path().c_str(), "daemon", "-P",
			    "sup.pid", "-H", "-o", "d/out", "sleep", "30",
			    nullptr);
		_exit(127);
	}
	close(writer);
	harness::reap(invoker, 10000);
	auto sup = supervise::wait_pid_file(s.at("sup.pid"));
	if (!sup)
		return "no supervisor";
	unlink(s.at("d/out").c_str());
	rmdir(s.at("d").c_str());
	close(reader);
	for (int i = 0; i < 3; i++) {
		kill(*sup, SIGHUP);
		usleep(200 * 1000);
	}
	reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	kill(*sup, SIGHUP);
	harness::wait_until([&] {
		char buf[4096];
		ssize_t n;
		while ((n = read(reader, buf, sizeof(buf))) > 0)
			got.append(buf, static_cast<size_t>(n));
		return got.find(" not written\n") != std::string::npos;
	}, 5000);
	close(reader);
	kill(*sup, SIGTERM);
	harness::reap(*sup, 10000);
	return got;
}

struct quoted_case {
	const char *name;
	const char *quote;	// as daemon(8) shows it
	const char *pattern;	// a line of daemon's output, with what varies
	bool needs_root;	// the situation, or /dev/log of our own
	std::function<std::string(scene &)> situation;
};

void PrintTo(const quoted_case &c, std::ostream *os)
{
	*os << c.name;
}

const char *const FOREIGN = "symbolic link owned by another user";

const quoted_case quoted_cases[] = {
    {"exec_failed", "daemon: /usr/local/bin/svc: Permission denied",
	"^daemon: /[^:]*: Permission denied$", false, [](scene &s) {
	    harness::write_file(s.at("svc"), "#!/bin/sh\n");
	    return s.invoke({s.at("svc")});
    }},
    {"not_executed", "command: not executed within 10 seconds; stopped",
	"[^ :]+: not executed within 10 seconds; stopped$", false,
	[](scene &s) {
	    std::vector<std::pair<pid_t, int>> gen;
	    launch::run_held({harness::daemon_path(), "sh", "-c", "true"},
		s.at("err"), 1, &gen);
	    return harness::read_file(s.at("err"));
    }},
    {"title", "daemon: title[pid]", "^daemon: [a-z]+\\[[a-z0-9]+\\]$",
	false, [](scene &s) {
	    auto sup = supervise::start(s.dir.path, {"-t", "svc", "sleep",
		"30"});
	    std::string title;
	    harness::wait_until([&] {
		    title = harness::cmdline_of(sup.pid);
		    return title.rfind("daemon: svc[", 0) == 0;
	    }, 5000);
	    title.erase(title.find_last_not_of('\0') + 1);
	    return title;
    }},
    {"no_syslog", "daemon: syslog: /dev/log: No such file or directory; "
	"lines are lost until a receiver appears", "^daemon: syslog: "
	"/dev/log: No such file or directory; lines are lost until a "
	"receiver appears$", true, [](scene &s) {
	    return s.without_dev_log([&] { return s.invoke({"-S", "true"}); });
    }},
    {"not_written_at_end", "daemon: write: syslog: 120 lines not written "
	"at the end", "^daemon: write: syslog: [0-9]+ lines not written at "
	"the end$", true, [](scene &s) {
	    return s.without_dev_log([&] {
		    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		    struct sockaddr_un a = {};
		    a.sun_family = AF_UNIX;
		    strcpy(a.sun_path, "/dev/log");
		    if (bind(fd, reinterpret_cast<struct sockaddr *>(&a),
			sizeof(a)) != 0)
			    return std::string("cannot bind /dev/log");
		    std::string err = s.supervise_to_end({"-S", "seq",
			"100000"});
		    close(fd);
		    return err;
	    });
    }},
    {"full_disk", "daemon: write: out.log: No space left on device; lines "
	"are lost until it can be written again", "^daemon: write: [^:]+: "
	"No space left on device; lines are lost until it can be written "
	"again$", false, [](scene &s) {
	    return s.supervise_to_end({"-o", "/dev/full", "echo", "a"});
    }},
    {"messages_dropped", "daemon: 3 messages not written",
	"^daemon: [0-9]+ messages? not written$", false, dropped_messages},
    {"same_pidfiles", "daemon: the child and supervisor pidfiles are one "
	"file: ``run/a.pid'' and ``run/a.pid''", "^daemon: the child and "
	"supervisor pidfiles are one file: ``[^']+'' and ``[^']+''$", false,
	[](scene &s) {
	    return s.invoke({"-p", "a.pid", "-P", "a.pid", "true"});
    }},
    {"running", "process already running, pid: pid",
	"process already running, pid: [0-9a-z]+$", false, [](scene &s) {
	    auto first = supervise::start(s.dir.path, {"-p", "c.pid", "sleep",
		"30"});
	    return s.invoke({"-p", "c.pid", "true"});
    }},
    {"unknown_user", "unknown user: user", "unknown user: [^ ]+$", false,
	[](scene &s) { return s.invoke({"-u", "no-such-user", "true"}); }},
    {"foreign_link", FOREIGN, FOREIGN, true, [](scene &s) {
	    if (!s.foreign_link("svc.log"))
		    return std::string("no link");
	    return s.invoke({"-o", "svc.log", "true"});
    }},
    {"second_name", "file with a second name in a directory other users "
	"can write", "file with a second name in a directory other users "
	"can write$", true, [](scene &s) {
	    if (mkdir(s.at("shared").c_str(), 01777) != 0 ||
		chmod(s.at("shared").c_str(), 01777) != 0 ||
		!harness::write_file(s.at("file"), "") ||
		link(s.at("file").c_str(), s.at("shared/svc.log").c_str()) != 0)
		    return std::string("no second name");
	    return s.invoke({"-o", "shared/svc.log", "true"});
    }},
    {"foreign_link_output", "daemon: open: logs/svc.log: symbolic link "
	"owned by another user", "^daemon: open: [^:]+: symbolic link owned "
	"by another user$", true, [](scene &s) {
	    if (mkdir(s.at("logs").c_str(), 0755) != 0 ||
		!s.foreign_link("logs/svc.log"))
		    return std::string("no link");
	    return s.invoke({"-o", "logs/svc.log", "true"});
    }},
    {"foreign_link_pidfile", "daemon: pidfile ``run/svc.pid'': symbolic "
	"link owned by another user", "^daemon: pidfile ``[^']+'': symbolic "
	"link owned by another user$", true, [](scene &s) {
	    if (mkdir(s.at("run").c_str(), 0755) != 0 ||
		!s.foreign_link("run/svc.pid"))
		    return std::string("no link");
	    return s.invoke({"-p", "run/svc.pid", "true"});
    }},
    {"not_regular", "not a regular file", "not a regular file$", false,
	[](scene &s) {
	    mkfifo(s.at("c.pid").c_str(), 0600);
	    return s.invoke({"-p", "c.pid", "true"});
    }},
    {"no_reader", "No such device or address", "No such device or "
	"address$", false, [](scene &s) {
	    mkfifo(s.at("out").c_str(), 0600);
	    return s.invoke({"-o", "out", "true"});
    }},
};

class Quoted : public testing::TestWithParam<quoted_case> {
protected:
	void SetUp() override
	{
		if (access("/usr/bin/mandoc", X_OK) != 0)
			GTEST_SKIP() << "mandoc missing";
		if (GetParam().needs_root && (geteuid() != 0 ||
		    !syslog_capture::available()))
			GTEST_SKIP() << "needs root and a /dev of its own";
	}
	void TearDown() override { harness::kill_descendants(); }
};

// The page quotes the message as the program words it, and the program
// prints it in its situation.
TEST_P(Quoted, ManualQuotesWhatIsPrinted)
{
	const quoted_case &c = GetParam();
	scene s;
	std::regex pattern(c.pattern);
	auto quotes = page_quotes(s.dir.path);
	EXPECT_NE(std::find(quotes.begin(), quotes.end(), c.quote), quotes.end())
	    << "daemon(8) no longer quotes: " << c.quote;
	EXPECT_TRUE(std::regex_search(std::string(c.quote), pattern))
	    << "daemon(8) words it otherwise: " << c.quote;
	std::string out = c.situation(s);
	bool printed = false;
	for (const auto &l : supervise::lines_of(out))
		printed = printed || std::regex_search(l, pattern);
	EXPECT_TRUE(printed) << "daemon printed:\n" << out;
}

INSTANTIATE_TEST_SUITE_P(Messages, Quoted, testing::ValuesIn(quoted_cases),
    [](const testing::TestParamInfo<quoted_case> &i) { return i.param.name; });

// No message is quoted in daemon(8) without being checked above.
TEST(QuotedAll, EveryQuoteIsChecked)
{
	if (access("/usr/bin/mandoc", X_OK) != 0)
		GTEST_SKIP() << "mandoc missing";
	harness::temp_dir dir;
	for (const auto &q : page_quotes(dir.path)) {
		bool known = false;
		for (const auto &c : quoted_cases)
			known = known || q == c.quote;
		for (const char *other : not_daemons)
			known = known || q == other;
		EXPECT_TRUE(known) << "quoted in daemon(8), not checked: " << q;
	}
}

}  // namespace
