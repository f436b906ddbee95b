// SPDX-License-Identifier: MIT
/*
 * The hand-off to the Bluetooth stack: the registrations against a
 * stand-in for the stack's profile manager (bluez_mock.py) on a private
 * bus of the test's own.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include "bluez.h"
#include "sdp.h"
#include "serial_port.h"

/*
 * A message sd-bus refuses to build. Which content it refuses depends on
 * its version (text that is not valid UTF-8, or holds a noncharacter), so
 * the test makes the refusal itself: the hand-off's registrations pass
 * through here, and one whose ServiceRecord holds REFUSED_MARK is refused
 * as sd-bus refuses a string it does not take.
 */
constexpr char REFUSED_MARK[] = "sd-bus refuses this";
extern "C" int
sd_bus_message_append(sd_bus_message *m, const char *types, ...)
{
	va_list ap, look;
	int r;

	va_start(ap, types);
	if (strcmp(types, "a{sv}") == 0) {
		va_copy(look, ap);
		int n = va_arg(look, int);
		const char *key = n > 0 ? va_arg(look, const char *) : "";
		const char *sig = n > 0 ? va_arg(look, const char *) : "";
		if (strcmp(key, "ServiceRecord") == 0 &&
		    strcmp(sig, "s") == 0 &&
		    strstr(va_arg(look, const char *), REFUSED_MARK) !=
		    nullptr) {
			va_end(look);
			va_end(ap);
			return -EINVAL;
		}
		va_end(look);
	}
	r = sd_bus_message_appendv(m, types, ap);
	va_end(ap);
	return r;
}

namespace {

using namespace serial_port_fixture;

/* ---- Against a stand-in for the stack ---- */

uint64_t
now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000 +
	    static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

std::vector<std::string>
read_lines(const std::string &path)
{
	std::vector<std::string> out;
	std::ifstream f(path);
	std::string line;
	while (std::getline(f, line))
		out.push_back(line);
	return out;
}

std::vector<std::string>
words(const std::string &line, size_t max)
{
	std::vector<std::string> w;
	std::istringstream in(line);
	std::string s;
	while (w.size() + 1 < max && in >> s)
		w.push_back(s);
	std::getline(in >> std::ws, s);
	if (!s.empty())
		w.push_back(s);
	return w;
}

std::string
path_of(uint32_t handle)
{
	char p[64];
	snprintf(p, sizeof(p), "/org/sdp_local_server/record_%08x", handle);
	return p;
}

struct mock_log {
	std::vector<std::string> lines;
	/* paths registered now, as the stand-in answered the calls */
	std::set<std::string> registered;
	/* the same by caller: "sender path" */
	std::set<std::string> by_caller;
	/* what the stand-in kept of those the server unregistered */
	std::set<std::string> kept;
	int registers = 0, unregisters = 0, errors = 0, dropped = 0;
	/* registrations read after their caller had left: never ended */
	int ghosts = 0;
};

class BluezBus : public ::testing::Test {
protected:
	std::string dir;
	pid_t bus_pid = -1;
	std::vector<pid_t> mocks;
	sd_event *ev = nullptr;
	bluez_t store = {};
	bluez_p bz = nullptr;
	int mock_count = 0;

	void SetUp() override
	{
		char tmpl[] = "/tmp/bluez_test.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		std::ofstream conf(dir + "/bus.conf");
		conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS "
		    "Bus Configuration 1.0//EN\" \"http://www.freedesktop.org/"
		    "standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>"
		    "system</type><listen>unix:path=" << dir << "/bus</listen>"
		    "<auth>EXTERNAL</auth><policy context=\"default\">"
		    "<allow user=\"*\"/><allow own=\"*\"/>"
		    "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
		    "</policy></busconfig>\n";
		conf.close();
		bus_pid = spawn({ "dbus-daemon", "--config-file=" + dir +
		    "/bus.conf", "--nofork", "--nopidfile" });
		ASSERT_GT(bus_pid, 0);
		std::string address = "unix:path=" + dir + "/bus";
		setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
		ASSERT_TRUE(wait_for([&] { return bus_answers(); }, 10000))
		    << "the private bus did not come up";
		ASSERT_GE(sd_event_new(&ev), 0);
	}

	void TearDown() override
	{
		bluez_close(bz);
		sd_event_unref(ev);
		for (pid_t p : mocks)
			stop(p);
		stop(bus_pid);
		unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
		if (!dir.empty())
			system(("rm -rf '" + dir + "'").c_str());
	}

	static pid_t
	spawn(const std::vector<std::string> &argv)
	{
		pid_t pid = fork();
		if (pid == 0) {
			std::vector<char *> a;
			for (const std::string &s : argv)
				a.push_back(const_cast<char *>(s.c_str()));
			a.push_back(nullptr);
			int null = open("/dev/null", O_RDWR);
			dup2(null, 0);
			execvp(a[0], a.data());
			_exit(127);
		}
		return pid;
	}

	static void
	stop(pid_t pid)
	{
		if (pid <= 0)
			return;
		kill(pid, SIGTERM);
		for (int i = 0; i < 500; i++) {
			if (waitpid(pid, nullptr, WNOHANG) == pid)
				return;
			usleep(10000);
		}
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
	}

	bool
	bus_answers()
	{
		int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		struct sockaddr_un sun = {};
		sun.sun_family = AF_UNIX;
		snprintf(sun.sun_path, sizeof(sun.sun_path), "%s/bus",
		    dir.c_str());
		bool ok = connect(fd, reinterpret_cast<struct sockaddr *>(&sun),
		    sizeof(sun)) == 0;
		close(fd);
		return ok;
	}

	/* Waits without the hand-off running. */
	static bool
	wait_for(const std::function<bool()> &done, int ms)
	{
		for (uint64_t end = now_ms() + ms; !done();) {
			if (now_ms() > end)
				return false;
			usleep(10000);
		}
		return true;
	}

	/*
	 * Runs the loop, as the server does, until `done` holds or
	 * `ms` have passed.
	 */
	bool
	pump(const std::function<bool()> &done, int ms)
	{
		for (uint64_t end = now_ms() + ms;;) {
			if (done())
				return true;
			uint64_t now = now_ms();
			if (now >= end)
				return false;
			uint64_t wait = end - now;
			if (wait > 50)
				wait = 50;	/* to look at `done` again */
			if (sd_event_run(ev, wait * 1000) < 0)
				return false;
			/* what else is due, before `done` is looked at again */
			for (int i = 0; i < 1000; i++)
				if (sd_event_run(ev, 0) <= 0)
					break;
		}
	}

	/* Starts a stand-in for the stack; returns its log's path. */
	std::string
	start_mock(const char *mode = "answer")
	{
		std::string log = dir + "/mock" + std::to_string(++mock_count) +
		    ".log";
		/* Debian's interpreter, which has the bus modules */
		pid_t pid = spawn({ "/usr/bin/python3", BLUEZ_MOCK, log, mode });
		EXPECT_GT(pid, 0);
		mocks.push_back(pid);
		bool ready = wait_for([&] {
			std::vector<std::string> l = read_lines(log);
			return !l.empty() && l[0] == "ready";
		}, 20000);
		EXPECT_TRUE(ready) << "the stand-in did not start";
		return log;
	}

	void
	stop_mock()
	{
		ASSERT_FALSE(mocks.empty());
		stop(mocks.back());
		mocks.pop_back();
	}

	static mock_log
	parse(const std::string &log)
	{
		mock_log m;
		m.lines = read_lines(log);
		for (const std::string &l : m.lines) {
			std::vector<std::string> w = words(l, 6);
			if (w.empty())
				continue;
			if (w[0] == "R" && w.size() >= 3) {
				m.registers++;
				m.by_caller.insert(w[1] + " " + w[2]);
			} else if (w[0] == "U" && w.size() >= 3) {
				m.unregisters++;
				m.by_caller.erase(w[1] + " " + w[2]);
				m.kept.erase(w[1] + " " + w[2]);
			} else if (w[0] == "K" && w.size() >= 3) {
				m.kept.insert(w[1] + " " + w[2]);
			} else if (w[0] == "D" && w.size() >= 3) {
				m.dropped++;
				m.by_caller.erase(w[1] + " " + w[2]);
				m.kept.erase(w[1] + " " + w[2]);
			} else if (w[0] == "G") {
				m.ghosts++;
			} else if (w[0] == "E") {
				m.errors++;
			}
		}
		for (const std::string &k : m.by_caller)
			m.registered.insert(k.substr(k.find(' ') + 1));
		return m;
	}

	/* The last registration of `path` in the log, split in fields. */
	static std::vector<std::string>
	last_register(const std::string &log, const std::string &path)
	{
		std::vector<std::string> found;
		for (const std::string &l : read_lines(log)) {
			std::vector<std::string> w = words(l, 6);
			if (w.size() == 6 && w[0] == "R" && w[2] == path)
				found = w;
		}
		return found;
	}

	/* The log of the stand-in started last. */
	std::string
	last_log()
	{
		return dir + "/mock" + std::to_string(mock_count) + ".log";
	}

	/* The stand-in holds exactly `handles`, all from one connection. */
	static bool
	holds(const std::string &log, const std::set<uint32_t> &handles)
	{
		mock_log m = parse(log);
		std::set<std::string> want, senders;
		for (uint32_t h : handles)
			want.insert(path_of(h));
		for (const std::string &k : m.by_caller)
			senders.insert(k.substr(0, k.find(' ')));
		return m.registered == want && senders.size() <= 1 &&
		    m.by_caller.size() == want.size();
	}

	/* A child of the test's that ended: nothing left to stop. */
	void
	forget_child(pid_t pid)
	{
		for (size_t i = 0; i < mocks.size(); i++)
			if (mocks[i] == pid)
				mocks.erase(mocks.begin() + i--);
	}

	/* Stand-ins, stopped or not, are gone at once. */
	void
	kill_mocks()
	{
		for (pid_t p : mocks) {
			kill(p, SIGKILL);
			waitpid(p, nullptr, 0);
		}
		mocks.clear();
	}

	/* The bus ends; another takes its place, which nothing knows yet. */
	void
	restart_bus()
	{
		stop(bus_pid);
		unlink((dir + "/bus").c_str());
		bus_pid = spawn({ "dbus-daemon", "--config-file=" + dir +
		    "/bus.conf", "--nofork", "--nopidfile" });
		ASSERT_TRUE(wait_for([&] { return bus_answers(); }, 10000));
	}

	/*
	 * Fills every free slot: records registered and then withdrawn,
	 * whose unregistrations the stand-in answers as lost, so that their
	 * slots stay taken; the last ones stay (added to `held`). `r` is
	 * their content, which outlives them.
	 */
	void
	fill_table(const bytes &r, uint32_t &handle, std::set<uint32_t> &held)
	{
		for (;;) {
			int free_slots = 0;
			for (const bluez_slot_t &s : store.slots)
				free_slots += !s.used;
			if (free_slots == 0)
				return;
			int n = free_slots < 32 ? free_slots : 32;
			bool last = n == free_slots;
			std::vector<uint32_t> batch;
			for (int i = 0; i < n; i++) {
				/* four clients: the calls in flight all used */
				bluez_publish(bz, handle, i % 4, r.data(),
				    r.size());
				batch.push_back(handle++);
			}
			if (last) {
				held.insert(batch.begin(), batch.end());
				ASSERT_TRUE(pump([&] {
					return holds(last_log(), held);
				}, 20000));
				return;
			}
			ASSERT_TRUE(pump([&] {
				for (uint32_t h : batch)
					if (last_register(last_log(),
					    path_of(h)).empty())
						return false;
				return true;
			}, 20000));
			for (uint32_t h : batch)
				bluez_withdraw(bz, h);
			pump([] { return false; }, 50);
		}
	}
};

TEST_F(BluezBus, PublishReplaceAndWithdraw)
{
	std::string log = start_mock();
	bytes a = serial_port(0x00010000, 5, "First");
	bytes b = serial_port(0x00010000, 5, "Second");
	bytes c = serial_port(0x00010001, 9, "Other");

	bz = bluez_open(&store, ev, 1);
	ASSERT_NE(bz, nullptr);
	bluez_publish(bz, 0x00010000, 0, a.data(), a.size());
	bluez_publish(bz, 0x00010001, 0, c.data(), c.size());
	ASSERT_TRUE(pump([&] { return parse(log).registered.size() == 2; },
	    10000)) << "registrations never arrived";

	std::vector<std::string> r = last_register(log, path_of(0x00010000));
	ASSERT_EQ(r.size(), 6u);
	EXPECT_EQ(r[5], serial_port_xml(5, "First"));
	/* neither Serial Port's own class nor the same UUID twice */
	std::vector<std::string> r2 = last_register(log, path_of(0x00010001));
	ASSERT_EQ(r2.size(), 6u);
	EXPECT_NE(r[3], r2[3]);
	for (const std::string &u : { r[3], r2[3] }) {
		EXPECT_EQ(u.size(), 36u) << u;
		EXPECT_EQ(u.find("-0000-1000-8000-00805f9b34fb"),
		    std::string::npos) << u;
	}
	EXPECT_EQ(r[4].find("Channel"), std::string::npos) << r[4];
	EXPECT_EQ(r[4].find("PSM"), std::string::npos) << r[4];

	bluez_publish(bz, 0x00010000, 0, b.data(), b.size());
	ASSERT_TRUE(pump([&] {
		std::vector<std::string> l = last_register(log,
		    path_of(0x00010000));
		return l.size() == 6 && l[5] == serial_port_xml(5, "Second") &&
		    parse(log).registered.count(path_of(0x00010000));
	}, 10000)) << "the change never arrived";

	bluez_withdraw(bz, 0x00010000);
	ASSERT_TRUE(pump([&] {
		return parse(log).registered ==
		    std::set<std::string>{ path_of(0x00010001) };
	}, 10000)) << "the withdrawal never arrived";
	mock_log m = parse(log);
	EXPECT_EQ(m.errors, 0) << "a call the stack would refuse";
	EXPECT_EQ(m.registers, 3);
	EXPECT_EQ(m.unregisters, 2);

	/* Closing ends the rest with the connection. */
	bluez_close(bz);
	bz = nullptr;
	EXPECT_TRUE(wait_for([&] { return parse(log).registered.empty(); },
	    10000));
}

TEST_F(BluezBus, ChangesWhileACallIsInFlightEndInTheLastState)
{
	std::string log = start_mock();
	std::vector<bytes> recs;
	for (int i = 0; i < 20; i++)
		recs.push_back(serial_port(0x00020000, 1, "v" +
		    std::to_string(i)));

	bz = bluez_open(&store, ev, 0);
	ASSERT_NE(bz, nullptr);
	/* no processing between them: each replaces the one in flight */
	for (const bytes &r : recs)
		bluez_publish(bz, 0x00020000, 0, r.data(), r.size());
	bluez_publish(bz, 0x00020001, 0, recs[0].data(), recs[0].size());
	bluez_withdraw(bz, 0x00020001);
	ASSERT_TRUE(pump([&] {
		std::vector<std::string> l = last_register(log,
		    path_of(0x00020000));
		mock_log m = parse(log);
		return l.size() == 6 && l[5] == serial_port_xml(1, "v19") &&
		    m.registered == std::set<std::string>{ path_of(0x00020000) };
	}, 10000)) << "ended in another state";
	/* settles: nothing more is sent */
	pump([] { return false; }, 300);
	mock_log m = parse(log);
	EXPECT_EQ(m.errors, 0);
	EXPECT_LE(m.registers, 4) << "every intermediate content was sent";
}

TEST_F(BluezBus, StackThatRestartsGetsEveryRecordAgain)
{
	std::string log1 = start_mock();
	bytes a = serial_port(0x00030000, 1, "A");
	bytes b = serial_port(0x00030001, 2, "B");

	bz = bluez_open(&store, ev, 1);
	ASSERT_NE(bz, nullptr);
	bluez_publish(bz, 0x00030000, 0, a.data(), a.size());
	bluez_publish(bz, 0x00030001, 0, b.data(), b.size());
	ASSERT_TRUE(pump([&] { return parse(log1).registered.size() == 2; },
	    10000));
	stop_mock();
	pump([] { return false; }, 200);
	std::string log2 = start_mock();
	ASSERT_TRUE(pump([&] { return parse(log2).registered.size() == 2; },
	    10000)) << "not published again after the restart";
	EXPECT_EQ(parse(log2).errors, 0);
	EXPECT_EQ(last_register(log2, path_of(0x00030001))[5],
	    serial_port_xml(2, "B"));
	/* and a record withdrawn while the stack was away stays away */
	stop_mock();
	bluez_withdraw(bz, 0x00030000);
	pump([] { return false; }, 200);
	std::string log3 = start_mock();
	ASSERT_TRUE(pump([&] {
		return parse(log3).registered ==
		    std::set<std::string>{ path_of(0x00030001) };
	}, 10000));
	pump([] { return false; }, 300);
	EXPECT_EQ(parse(log3).registers, 1);
}

TEST_F(BluezBus, StackThatAppearsLaterGetsTheRecords)
{
	bytes a = serial_port(0x00040000, 4, "Later");

	bz = bluez_open(&store, ev, 1);
	ASSERT_NE(bz, nullptr);
	bluez_publish(bz, 0x00040000, 0, a.data(), a.size());
	pump([] { return false; }, 300);
	std::string log = start_mock();
	ASSERT_TRUE(pump([&] { return parse(log).registered.size() == 1; },
	    10000)) << "the stack was not picked up when it appeared";
	EXPECT_EQ(last_register(log, path_of(0x00040000))[5],
	    serial_port_xml(4, "Later"));
}

TEST_F(BluezBus, WithoutABusEverythingIsANoOp)
{
	setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir + "/none").c_str(),
	    1);
	bytes a = serial_port(0x00050000, 4, "x");
	bz = bluez_open(&store, ev, 0);
	EXPECT_EQ(bz, nullptr);
	bluez_publish(bz, 0x00050000, 0, a.data(), a.size());
	bluez_withdraw(bz, 0x00050000);
	bluez_leave(bz);
	EXPECT_TRUE(bluez_left(bz));
	EXPECT_EQ(sd_event_run(ev, 0), 0) << "it left a source behind";
	bluez_close(bz);
}

TEST_F(BluezBus, RefusedRecordIsNotSentAgainUntilItChanges)
{
	std::string log = start_mock("refuse");
	bytes a = serial_port(0x00060000, 4, "x");
	bytes b = serial_port(0x00060000, 4, "y");

	bz = bluez_open(&store, ev, 1);
	ASSERT_NE(bz, nullptr);
	bluez_publish(bz, 0x00060000, 0, a.data(), a.size());
	ASSERT_TRUE(pump([&] { return parse(log).registers == 1; }, 10000));
	pump([] { return false; }, 1500);
	EXPECT_EQ(parse(log).registers, 1) << "a refused record is retried";
	bluez_publish(bz, 0x00060000, 0, b.data(), b.size());
	EXPECT_TRUE(pump([&] { return parse(log).registers == 2; }, 10000));
}

/*
 * A stack that takes calls and never answers: the hand-off neither waits
 * for it nor grows without bound while records come and go, and a stack
 * that answers again ends with exactly the records the server holds.
 */
TEST_F(BluezBus, StackThatNeverAnswersStallsNothing)
{
	std::string log1 = start_mock("hang");
	std::vector<bytes> recs;
	for (uint32_t i = 0; i < 1200; i++)
		recs.push_back(serial_port(0x00070000 + i, 1, "r"));

	bz = bluez_open(&store, ev, 0);
	ASSERT_NE(bz, nullptr);
	uint64_t start = now_ms();
	/* 1200 records come and go; the last 100 stay */
	for (uint32_t i = 0; i < recs.size(); i++) {
		bluez_publish(bz, 0x00070000 + i, 0, recs[i].data(),
		    recs[i].size());
		sd_event_run(ev, 0);
		if (i < 1100)
			bluez_withdraw(bz, 0x00070000 + i);
		sd_event_run(ev, 0);
	}
	/* each call would wait seconds for its answer if anything waited */
	EXPECT_LT(now_ms() - start, 4000u);
	ASSERT_TRUE(pump([&] { return parse(log1).registers > 0; }, 10000));

	stop_mock();
	std::string log2 = start_mock();
	std::set<std::string> want;
	for (uint32_t i = 1100; i < 1200; i++)
		want.insert(path_of(0x00070000 + i));
	ASSERT_TRUE(pump([&] { return parse(log2).registered == want; },
	    20000)) << parse(log2).registered.size() << " registered";
	pump([] { return false; }, 300);
	EXPECT_EQ(parse(log2).registered, want);
	EXPECT_EQ(parse(log2).errors, 0);
}

/*
 * A stack whose unregistrations are all lost: every withdrawn record stays
 * with the hand-off, to be tried again, until its table is full. Then it
 * starts over on a new connection, which ends the old registrations, and
 * registers what the server holds now.
 */
TEST_F(BluezBus, TableFullOfLostUnregistrationsStartsOver)
{
	std::string log = start_mock("lose-unregister");
	bytes r = serial_port(0x00080000, 1, "churn");
	const uint32_t n = 600, kept = 10;

	bz = bluez_open(&store, ev, 0);
	ASSERT_NE(bz, nullptr);
	for (uint32_t i = 0; i < n; i++) {
		bluez_publish(bz, 0x00080000 + i, 0, r.data(), r.size());
		ASSERT_TRUE(pump([&] {
			return !last_register(log, path_of(0x00080000 + i)).empty();
		}, 10000)) << "record " << i << " never reached the stack";
		if (i < n - kept)
			bluez_withdraw(bz, 0x00080000 + i);
	}
	std::set<std::string> want;
	for (uint32_t i = n - kept; i < n; i++)
		want.insert(path_of(0x00080000 + i));
	/*
	 * The registrations of the first connection are gone with it: the
	 * stack dropped them when it left, or read their unregistrations
	 * after it had left (the lost answers no longer matter then).
	 */
	std::string first = last_register(log, path_of(0x00080000)).at(1);
	ASSERT_TRUE(pump([&] {
		mock_log m = parse(log);
		std::set<std::string> senders;
		for (const std::string &k : m.by_caller)
			senders.insert(k.substr(0, k.find(' ')));
		for (const std::string &k : m.kept)
			senders.insert(k.substr(0, k.find(' ')));
		return senders.size() == 1 && !senders.count(first);
	}, 60000)) << "never started over";
	/* what the server holds is registered from the new one */
	mock_log m = parse(log);
	std::string sender = m.by_caller.begin()->substr(0,
	    m.by_caller.begin()->find(' '));
	for (const std::string &p : want)
		EXPECT_TRUE(m.by_caller.count(sender + " " + p)) << p;
	EXPECT_LE(m.by_caller.size(), 512u + kept);
	/* and the hand-off still works */
	bluez_publish(bz, 0x00090000, 0, r.data(), r.size());
	EXPECT_TRUE(pump([&] {
		return parse(log).by_caller.count(sender + " " +
		    path_of(0x00090000));
	}, 10000));
}

/*
 * The bus itself goes away and comes back: the lost connection is noticed
 * from the loop, made again, and every record is registered again.
 */
TEST_F(BluezBus, BusThatRestartsIsConnectedAgain)
{
	start_mock();
	bytes a = serial_port(0x000d0000, 2, "Again");

	bz = bluez_open(&store, ev, 1);
	ASSERT_NE(bz, nullptr);
	bluez_publish(bz, 0x000d0000, 0, a.data(), a.size());
	ASSERT_TRUE(pump([&] {
		return parse(dir + "/mock1.log").registered.size() == 1;
	}, 10000));
	stop_mock();
	stop(bus_pid);
	unlink((dir + "/bus").c_str());
	bus_pid = spawn({ "dbus-daemon", "--config-file=" + dir + "/bus.conf",
	    "--nofork", "--nopidfile" });
	ASSERT_TRUE(wait_for([&] { return bus_answers(); }, 10000));
	std::string log = start_mock();
	EXPECT_TRUE(pump([&] { return parse(log).registered.size() == 1; },
	    20000)) << "not registered again on the new bus";
}

/*
 * "UUID already registered" (NotPermitted) means a registration this
 * connection cannot end holds the UUID: the record is not refused, it is
 * registered under another one.
 */
TEST_F(BluezBus, UuidHeldByAStaleRegistrationIsNoRefusal)
{
	std::string log = start_mock("taken");
	bytes a = serial_port(0x000a0000, 3, "Held");

	bz = bluez_open(&store, ev, 1);
	ASSERT_NE(bz, nullptr);
	bluez_publish(bz, 0x000a0000, 0, a.data(), a.size());
	ASSERT_TRUE(pump([&] { return parse(log).registers == 2; }, 10000))
	    << "the record was taken for refused";
	pump([] { return false; }, 300);
	EXPECT_EQ(parse(log).errors, 1) << "the second one was refused too";
	std::vector<std::string> lines = read_lines(log);
	std::vector<std::string> uuids;
	for (const std::string &l : lines) {
		std::vector<std::string> w = words(l, 6);
		if (w.size() == 6 && w[0] == "R")
			uuids.push_back(w[3]);
	}
	ASSERT_EQ(uuids.size(), 2u);
	EXPECT_NE(uuids[0], uuids[1]) << "the held UUID was tried again";
	EXPECT_EQ(last_register(log, path_of(0x000a0000))[5],
	    serial_port_xml(3, "Held"));
}

/*
 * A registration sd-bus will not build or send concerns that record alone:
 * it stays local, the connection stays, other records stay registered and
 * are not sent again, and a later change of the record is handed over.
 */
TEST_F(BluezBus, MessageTheBusRefusesHarmsNoOtherRecord)
{
	std::string log = start_mock();
	bytes a = serial_port(0x000b0000, 1, "Before");
	bytes bad = serial_port(0x000b0001, 2, REFUSED_MARK);
	bytes c = serial_port(0x000b0002, 3, "After");
	bytes good = serial_port(0x000b0001, 2, "Mended");

	bz = bluez_open(&store, ev, 1);
	ASSERT_NE(bz, nullptr);
	bluez_publish(bz, 0x000b0000, 0, a.data(), a.size());
	ASSERT_TRUE(pump([&] { return parse(log).registered.size() == 1; },
	    10000));
	bluez_publish(bz, 0x000b0001, 0, bad.data(), bad.size());
	bluez_publish(bz, 0x000b0002, 0, c.data(), c.size());
	std::set<std::string> want = { path_of(0x000b0000),
	    path_of(0x000b0002) };
	ASSERT_TRUE(pump([&] { return parse(log).registered == want; },
	    10000));
	/* longer than a reconnection would take to show */
	pump([] { return false; }, 1500);
	mock_log m = parse(log);
	EXPECT_EQ(m.registered, want);
	EXPECT_EQ(m.dropped, 0) << "the connection was closed";
	EXPECT_EQ(m.registers, 2) << "other records were registered again";
	EXPECT_EQ(m.errors, 0);

	bluez_publish(bz, 0x000b0001, 0, good.data(), good.size());
	want.insert(path_of(0x000b0001));
	EXPECT_TRUE(pump([&] { return parse(log).registered == want; },
	    10000)) << "the mended record was not handed over";
	EXPECT_EQ(parse(log).dropped, 0);
}

/*
 * Starting over on a new connection (its table full of lost
 * unregistrations) while registrations are still unanswered: the stack
 * reads them after the old connection has closed, and the unregistrations
 * queued behind them end them.
 */
TEST_F(BluezBus, StartingOverLeavesNoRegistrationBehind)
{
	std::string log = start_mock("lose-unregister");
	bytes r = serial_port(0x000c0000, 1, "over");
	const uint32_t stall = 505, n = 516, kept = 5;

	bz = bluez_open(&store, ev, 0);
	ASSERT_NE(bz, nullptr);
	for (uint32_t i = 0; i < n; i++) {
		if (i == stall)
			kill(mocks.back(), SIGSTOP);
		bluez_publish(bz, 0x000c0000 + i, 0, r.data(), r.size());
		if (i < stall) {
			ASSERT_TRUE(pump([&] {
				return !last_register(log,
				    path_of(0x000c0000 + i)).empty();
			}, 10000)) << "record " << i << " never reached the stack";
		}
		if (i < n - kept)
			bluez_withdraw(bz, 0x000c0000 + i);
		sd_event_run(ev, 0);
	}
	kill(mocks.back(), SIGCONT);
	std::set<std::string> want;
	for (uint32_t i = n - kept; i < n; i++)
		want.insert(path_of(0x000c0000 + i));
	EXPECT_TRUE(pump([&] {
		mock_log m = parse(log);
		/* and by one connection only: the new one */
		return m.registered == want && m.by_caller.size() == kept;
	}, 60000)) << parse(log).by_caller.size() << " registered, " <<
	    parse(log).ghosts << " for a caller that had left";
}

/*
 * A stack that owns its name a moment before it serves the profile
 * manager (it is still starting) has refused nothing: the records reach
 * it once it serves.
 */
TEST_F(BluezBus, StackStillStartingGetsTheRecords)
{
	bytes a = serial_port(0x000f0000, 1, "Early");
	std::set<uint32_t> want = { 0x000f0000, 0x000f0001, 0x000f0002 };

	bz = bluez_open(&store, ev, 1);
	ASSERT_NE(bz, nullptr);
	for (uint32_t h : want)
		bluez_publish(bz, h, 0, a.data(), a.size());
	std::string log = start_mock("late");
	EXPECT_TRUE(pump([&] { return holds(log, want); }, 10000))
	    << parse(log).registered.size() << " registered";
	EXPECT_EQ(parse(log).errors, 0);
}

/*
 * The connection's life, state by event: what it becomes and which calls
 * reach the stack. Each case starts afresh from its state with two records
 * handed over (or held, without a stack).
 */
TEST_F(BluezBus, ConnectionStateByEvent)
{
	enum conn_test_event { OWNER_APPEARS, OWNER_GOES, BUS_LOST, LEAVE,
	    FULL };
	struct conn_case {
		const char *what;
		bluez_conn from;
		conn_test_event event;
		bluez_conn next;	/* once the event is taken up */
		bluez_conn settles;	/* and in the end */
		/*
		 * Calls the stack reads after the event; -1: any. Leaving,
		 * they are the withdrawals sent before it, which the stack,
		 * stopped, reads once it runs again.
		 */
		int registers;
		int unregisters;
		bool holds_all;		/* the stack ends with every record */
	};
	const conn_case cases[] = {
		{ "absent, the stack appears", CONN_ABSENT, OWNER_APPEARS,
		    CONN_UP, CONN_UP, 2, 0, true },
		{ "absent, the bus goes", CONN_ABSENT, BUS_LOST,
		    CONN_DOWN, CONN_DOWN, 0, 0, false },
		{ "absent, leaving", CONN_ABSENT, LEAVE,
		    CONN_LEFT, CONN_LEFT, 0, 0, false },
		{ "up, a new owner takes the name", CONN_UP, OWNER_APPEARS,
		    CONN_UP, CONN_UP, 2, 0, true },
		{ "up, the stack goes", CONN_UP, OWNER_GOES,
		    CONN_ABSENT, CONN_ABSENT, 0, 0, false },
		{ "up, the bus goes", CONN_UP, BUS_LOST,
		    CONN_DOWN, CONN_DOWN, 0, 0, false },
		{ "up, leaving", CONN_UP, LEAVE,
		    CONN_LEAVING, CONN_LEFT, 0, 2, false },
		{ "up, the table full", CONN_UP, FULL,
		    CONN_DOWN, CONN_UP, -1, -1, true },
		{ "leaving, the stack goes", CONN_LEAVING, OWNER_GOES,
		    CONN_LEFT, CONN_LEFT, 0, 0, false },
		{ "leaving, a new owner takes the name", CONN_LEAVING,
		    OWNER_APPEARS, CONN_LEFT, CONN_LEFT, 0, 2, false },
		{ "leaving, the bus goes", CONN_LEAVING, BUS_LOST,
		    CONN_LEFT, CONN_LEFT, 0, -1, false },
		{ "leaving again", CONN_LEAVING, LEAVE,
		    CONN_LEAVING, CONN_LEFT, 0, 2, false },
		{ "leaving, the table full", CONN_LEAVING, FULL,
		    CONN_LEAVING, CONN_LEFT, 0, 2, false },
		{ "down, leaving", CONN_DOWN, LEAVE,
		    CONN_LEFT, CONN_LEFT, 0, 0, false },
	};
	const bytes rec = serial_port(0x000e0000, 1, "state");
	uint32_t next_handle = 0x000e0000;

	for (const conn_case &c : cases) {
		SCOPED_TRACE(c.what);
		/* the full table's withdrawn records keep their slots */
		bool full = c.event == FULL && c.from == CONN_UP;
		std::set<uint32_t> held;
		pid_t stalled = -1;

		if (c.from != CONN_ABSENT)
			start_mock(full ? "lose-unregister" : "answer");
		bz = bluez_open(&store, ev, 1);
		ASSERT_NE(bz, nullptr);
		for (int i = 0; i < 2; i++) {
			bluez_publish(bz, next_handle, 0, rec.data(),
			    rec.size());
			held.insert(next_handle++);
		}
		if (c.from == CONN_ABSENT) {
			ASSERT_TRUE(pump([&] { return store.conn == CONN_ABSENT; },
			    10000));
		} else {
			ASSERT_TRUE(pump([&] {
				return holds(last_log(), held);
			}, 10000));
		}
		if (full) {
			/* withdrawn records the stack answers for as lost */
			fill_table(rec, next_handle, held);
		}
		if (c.from == CONN_LEAVING) {
			stalled = mocks.back();
			kill(stalled, SIGSTOP);
			bluez_leave(bz);
			ASSERT_EQ(store.conn, CONN_LEAVING);
		}
		if (c.from == CONN_DOWN) {
			restart_bus();
			ASSERT_TRUE(pump([&] { return store.conn == CONN_DOWN; },
			    10000));
		}

		std::vector<std::string> logs;
		for (int i = 1; i <= mock_count; i++)
			logs.push_back(dir + "/mock" + std::to_string(i) +
			    ".log");
		std::vector<size_t> marks;
		for (const std::string &l : logs)
			marks.push_back(read_lines(l).size());

		switch (c.event) {
		case OWNER_APPEARS:
			logs.push_back(start_mock());
			marks.push_back(0);
			break;
		case OWNER_GOES:
			kill_mocks();
			break;
		case BUS_LOST:
			restart_bus();
			break;
		case LEAVE:
			bluez_leave(bz);
			break;
		case FULL:
			/* no free slot, and no withdrawn one is let go */
			if (!full) {
				for (int i = 0; i < BLUEZ_SLOTS; i++) {
					bluez_publish(bz, next_handle, 0,
					    rec.data(), rec.size());
					held.insert(next_handle++);
				}
			}
			bluez_publish(bz, next_handle, 0, rec.data(),
			    rec.size());
			if (full)
				held.insert(next_handle);
			next_handle++;
			break;
		}
		EXPECT_TRUE(pump([&] { return store.conn == c.next; }, 5000))
		    << "in state " << store.conn;
		if (stalled > 0 && c.event != OWNER_GOES)
			kill(stalled, SIGCONT);
		EXPECT_TRUE(pump([&] { return store.conn == c.settles; },
		    20000)) << "in state " << store.conn;
		std::string end_log = logs.empty() ? "" : logs.back();
		if (c.holds_all) {
			EXPECT_TRUE(pump([&] { return holds(end_log, held); },
			    20000)) << "the stack does not hold every record";
		}
		/* what else would come */
		pump([] { return false; }, 300);

		int registers = 0, unregisters = 0;
		for (size_t i = 0; i < logs.size(); i++) {
			std::vector<std::string> lines = read_lines(logs[i]);
			for (size_t j = marks[i]; j < lines.size(); j++) {
				registers += lines[j].rfind("R ", 0) == 0;
				unregisters += lines[j].rfind("U ", 0) == 0;
			}
		}
		if (c.registers >= 0) {
			EXPECT_EQ(registers, c.registers);
		}
		if (c.unregisters >= 0) {
			EXPECT_EQ(unregisters, c.unregisters);
		}
		for (const std::string &l : logs)
			EXPECT_EQ(parse(l).ghosts, 0) << l;

		bluez_close(bz);
		bz = nullptr;
		kill_mocks();
	}
}

/* ---- The server with the hand-off ---- */

class BluezServer : public BluezBus {
protected:
	std::string sock;

	void SetUp() override
	{
		if (geteuid() != 0)
			GTEST_SKIP() << "registering needs root or group bluetooth";
		BluezBus::SetUp();
		sock = dir + "/sdp.sock";
	}

	pid_t server_pid = -1;

	/* quiet: without -v, for a flood of requests */
	void
	start_server(bool quiet = false)
	{
		pid_t pid = quiet ? spawn({ SDP_LOCAL_SERVER, sock }) :
		    spawn({ SDP_LOCAL_SERVER, "-v", sock });
		ASSERT_GT(pid, 0);
		mocks.push_back(pid);	/* stopped with the stand-ins */
		server_pid = pid;
		ASSERT_TRUE(wait_for([&] {
			void *ss = sdp_open_local(sock.c_str());
			if (ss != nullptr)
				sdp_close(ss);
			return ss != nullptr;
		}, 10000)) << "the server did not come up";
	}

	/* SIGTERM; true when it ended with status 0 within `ms`. */
	bool
	stop_server(int ms)
	{
		int status = -1;
		bool ended = false;
		kill(server_pid, SIGTERM);
		for (uint64_t end = now_ms() + ms; !ended && now_ms() < end;) {
			ended = waitpid(server_pid, &status, WNOHANG) ==
			    server_pid;
			if (!ended)
				usleep(10000);
		}
		if (!ended)
			return false;
		for (size_t i = 0; i < mocks.size(); i++)
			if (mocks[i] == server_pid)
				mocks.erase(mocks.begin() + i);
		return WIFEXITED(status) && WEXITSTATUS(status) == 0;
	}

	/*
	 * A client of its own that registers `n` records and changes them,
	 * one after the other, as fast as the server answers, until it is
	 * killed; returned once its records are registered.
	 */
	pid_t
	start_churn(int n)
	{
		int ready[2];
		if (pipe(ready) < 0)
			return -1;
		pid_t pid = fork();
		if (pid == 0) {
			/* the test's sessions are not this client's to hold */
			for (int fd = 3; fd < 1024; fd++)
				if (fd != ready[1])
					close(fd);
			bdaddr_t any = {};
			std::vector<bytes> recs = { serial_port_data(3, "Busy"),
			    serial_port_data(3, "Busy again") };
			std::vector<uint32_t> h(n);
			void *ss = sdp_open_local(sock.c_str());
			for (uint32_t &x : h)
				if (ss == nullptr ||
				    sdp_register_service(ss, 0x1101,
				    &any, recs[0].data(), recs[0].size(), &x) != 0)
					_exit(1);
			if (write(ready[1], "r", 1) != 1)
				_exit(1);
			for (unsigned k = 1;; k++)
				for (uint32_t x : h)
					if (sdp_change_service(ss, x,
					    recs[k % 2].data(),
					    recs[k % 2].size()) != 0)
						_exit(1);
		}
		close(ready[1]);
		char c;
		bool ok = pid > 0 && read(ready[0], &c, 1) == 1;
		close(ready[0]);
		if (pid > 0)
			mocks.push_back(pid);	/* stopped with the stand-ins */
		return ok ? pid : -1;
	}

	void
	stop_churn(pid_t pid)
	{
		forget_child(pid);
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
	}

	/*
	 * A client program's life, over three sessions: registers, changes
	 * and unregisters records and now and then closes a session and
	 * opens it again, until `stop` reads end of file; then writes
	 * "handle name" for each record it holds and "end" to `out`, and
	 * waits to be killed. Returns 1 when a request failed.
	 */
	int
	churn_until(int stop, int out)
	{
		struct live { uint32_t handle; std::string name; bytes data; };
		std::vector<live> held[3];
		void *ss[3];
		bdaddr_t any = {};
		unsigned seed = 19, version = 0;

		fcntl(stop, F_SETFL, O_NONBLOCK);
		for (void *&s : ss)
			if ((s = sdp_open_local(sock.c_str())) == nullptr)
				return 1;
		for (char c; read(stop, &c, 1) < 0 && errno == EAGAIN;) {
			int k = rand_r(&seed) % 3, op = rand_r(&seed) % 20;
			std::vector<live> &mine = held[k];
			size_t i = mine.empty() ? 0 : rand_r(&seed) % mine.size();
			std::string name = "v" + std::to_string(++version);
			if (op == 0) {
				sdp_close(ss[k]);
				mine.clear();
				if ((ss[k] = sdp_open_local(sock.c_str())) ==
				    nullptr)
					return 1;
			} else if (mine.empty() || (op < 8 && mine.size() < 8)) {
				live r = { 0, name, serial_port_data(5, name) };
				if (sdp_register_service(ss[k], 0x1101, &any,
				    r.data.data(), r.data.size(), &r.handle) != 0)
					return 1;
				mine.push_back(r);
			} else if (op < 16) {
				mine[i].name = name;
				mine[i].data = serial_port_data(5, name);
				if (sdp_change_service(ss[k], mine[i].handle,
				    mine[i].data.data(), mine[i].data.size()) != 0)
					return 1;
			} else {
				if (sdp_unregister_service(ss[k],
				    mine[i].handle) != 0)
					return 1;
				mine.erase(mine.begin() + i);
			}
			usleep(2000);
		}
		std::string state;
		for (const std::vector<live> &mine : held)
			for (const live &r : mine) {
				char h[16];
				snprintf(h, sizeof(h), "%08x ", r.handle);
				state += h + r.name + "\n";
			}
		state += "end\n";
		if (write(out, state.data(), state.size()) !=
		    static_cast<ssize_t>(state.size()))
			return 1;
		close(out);
		/* the sessions stay open, and their records with them */
		for (;;)
			pause();
	}

	/*
	 * A call `kind` ("R" or "U") for `path` in the log after its first
	 * `from` lines; a registration with the XML `xml`, when given.
	 */
	static bool
	arrived(const std::string &log, size_t from, const std::string &kind,
	    const std::string &path, const std::string &xml)
	{
		std::vector<std::string> lines = read_lines(log);
		for (size_t i = from; i < lines.size(); i++) {
			std::vector<std::string> w = words(lines[i], 6);
			if (w.size() >= 3 && w[0] == kind && w[2] == path &&
			    (xml.empty() || (w.size() == 6 && w[5] == xml)))
				return true;
		}
		return false;
	}
};

/*
 * The server stops while the stack has not answered its registrations:
 * when the stack answers again, nothing the server handed over stays. The
 * stack is stopped (SIGSTOP) for a moment or past the server's bound, or
 * answers late; and with no stall, register-then-stop is repeated.
 */
TEST_F(BluezServer, StopWithCallsInFlightLeavesNoGhost)
{
	struct stop_case {
		const char *what;
		const char *mode;
		int stall_ms;	/* stack stopped after the registration;
				   -1: not stopped; 0: until the server ends */
		int runs;
	};
	const stop_case cases[] = {
		{ "register, then stop at once", "answer", -1, 5 },
		{ "stack answering late", "slow", -1, 2 },
		{ "stack stopped for a moment", "answer", 1500, 1 },
		{ "stack stopped until the server has ended", "answer", 0, 1 },
	};
	bdaddr_t any = {};
	bytes a = serial_port_data(12, "Ghost");

	for (const stop_case &c : cases) {
		for (int run = 0; run < c.runs; run++) {
			std::string log = start_mock(c.mode);
			pid_t mock = mocks.back();
			start_server();
			void *ss = sdp_open_local(sock.c_str());
			ASSERT_NE(ss, nullptr);
			uint32_t h = 0;
			/* the server has found the stack: a first record
			   reaches it */
			ASSERT_EQ(sdp_register_service(ss, 0x1101, &any,
			    a.data(), a.size(), &h), 0);
			ASSERT_TRUE(wait_for([&] {
				return parse(log).registers == 1; }, 10000));
			if (c.stall_ms >= 0)
				kill(mock, SIGSTOP);
			/* once it returns, the call is on the bus */
			ASSERT_EQ(sdp_register_service(ss, 0x1101, &any,
			    a.data(), a.size(), &h), 0);
			if (c.stall_ms > 0) {
				kill(server_pid, SIGTERM);
				usleep(c.stall_ms * 1000);
				kill(mock, SIGCONT);
			}
			EXPECT_TRUE(stop_server(BLUEZ_STOP_MS + 5000))
			    << c.what << ": the server did not end in time";
			if (c.stall_ms == 0)
				kill(mock, SIGCONT);
			sdp_close(ss);
			bool clean = wait_for([&] {
				mock_log m = parse(log);
				return m.registers > 1 && m.registered.empty();
			}, 10000);
			mock_log m = parse(log);
			EXPECT_TRUE(clean) << c.what << " (run " << run <<
			    "): " << m.registered.size() << " registered, " <<
			    m.ghosts << " for a caller that had left";
			stop_mock();
		}
	}
}

/*
 * An owner that closes, or unregisters, while the stack stands still: once
 * the stack reads again, the record is gone from it.
 */
TEST_F(BluezServer, WithdrawalWhileTheStackStandsStillArrives)
{
	for (int close_session = 0; close_session < 2; close_session++) {
		std::string log = start_mock();
		pid_t mock = mocks.back();
		start_server();
		bdaddr_t any = {};
		bytes a = serial_port_data(12, "Still");
		uint32_t h = 0;
		void *ss = sdp_open_local(sock.c_str());
		ASSERT_NE(ss, nullptr);
		ASSERT_EQ(sdp_register_service(ss, 0x1101, &any, a.data(),
		    a.size(), &h), 0);
		ASSERT_TRUE(wait_for([&] {
			return parse(log).registered.size() == 1; }, 10000));
		kill(mock, SIGSTOP);
		if (close_session)
			sdp_close(ss);
		else
			ASSERT_EQ(sdp_unregister_service(ss, h), 0);
		/* past the time a call is given */
		usleep(6000 * 1000);
		kill(mock, SIGCONT);
		EXPECT_TRUE(wait_for([&] {
			return parse(log).registered.empty(); }, 20000))
		    << (close_session ? "closed" : "unregistered") <<
		    ": still registered";
		if (!close_session)
			sdp_close(ss);
		EXPECT_TRUE(stop_server(BLUEZ_STOP_MS + 5000));
		stop_mock();
	}
}

/*
 * One program's record the bus cannot carry (a URL holding U+FFFE: the
 * stack's XML has no other form for a URL, so the server refuses it at
 * registration) leaves the others alone: they are registered once, the
 * connection stays, and when their programs leave and the server stops,
 * nothing stays with the stack. A message sd-bus itself refuses is
 * MessageTheBusRefusesHarmsNoOtherRecord.
 */
TEST_F(BluezServer, OneUnsendableRecordLeavesTheOthersAlone)
{
	std::string log = start_mock();
	start_server();
	bdaddr_t any = {};
	bytes good = serial_port_data(12, "Good");
	/* ServiceClassIDList and a URL: "x" U+FFFE */
	const bytes bad = { 0x35, 0x11, 0x09, 0x00, 0x01, 0x35, 0x03, 0x19,
	    0x11, 0x01, 0x09, 0x00, 0x0a, 0x45, 0x04, 'x', 0xef, 0xbf, 0xbe };
	uint32_t h1 = 0, h2 = 0;

	void *s1 = sdp_open_local(sock.c_str());
	void *s2 = sdp_open_local(sock.c_str());
	ASSERT_NE(s1, nullptr);
	ASSERT_NE(s2, nullptr);
	ASSERT_EQ(sdp_register_service(s1, 0x1101, &any, good.data(),
	    good.size(), &h1), 0);
	ASSERT_TRUE(wait_for([&] { return parse(log).registered.size() == 1; },
	    10000));
	EXPECT_EQ(sdp_register_service(s2, 0x1101, &any, bad.data(),
	    bad.size(), &h2), -1);
	EXPECT_EQ(sdp_error(s2), EIO);
	/* longer than a reconnection would take to show */
	usleep(1500 * 1000);
	mock_log m = parse(log);
	EXPECT_EQ(m.dropped, 0) << "the connection was closed";
	EXPECT_TRUE(m.registered.count(path_of(h1)));
	EXPECT_LE(m.registers, 2) << "records were registered again";
	sdp_close(s1);
	sdp_close(s2);
	EXPECT_TRUE(wait_for([&] { return parse(log).registered.empty(); },
	    10000)) << "records of programs that left stayed";
	EXPECT_TRUE(stop_server(BLUEZ_STOP_MS + 5000));
	EXPECT_TRUE(parse(log).registered.empty());
	EXPECT_EQ(parse(log).ghosts, 0);
}

TEST_F(BluezServer, RecordsFollowTheirOwnersSession)
{
	std::string log = start_mock();
	start_server();
	bdaddr_t any = {};
	bytes a = serial_port_data(12, "Served");
	bytes b = serial_port_data(12, "Changed");
	uint32_t h = 0;

	void *ss = sdp_open_local(sock.c_str());
	ASSERT_NE(ss, nullptr);
	ASSERT_EQ(sdp_register_service(ss, 0x1101, &any, a.data(), a.size(),
	    &h), 0) << strerror(sdp_error(ss));
	ASSERT_TRUE(wait_for([&] {
		std::vector<std::string> l = last_register(log, path_of(h));
		return l.size() == 6 && l[5] == serial_port_xml(12, "Served");
	}, 10000)) << "the record did not reach the stack";

	ASSERT_EQ(sdp_change_service(ss, h, b.data(), b.size()), 0);
	ASSERT_TRUE(wait_for([&] {
		std::vector<std::string> l = last_register(log, path_of(h));
		return l.size() == 6 && l[5] == serial_port_xml(12, "Changed") &&
		    parse(log).registered.size() == 1;
	}, 10000)) << "the change did not reach the stack";

	uint32_t h2 = 0;
	ASSERT_EQ(sdp_register_service(ss, 0x1101, &any, a.data(), a.size(),
	    &h2), 0);
	ASSERT_EQ(sdp_unregister_service(ss, h), 0);
	ASSERT_TRUE(wait_for([&] {
		return parse(log).registered ==
		    std::set<std::string>{ path_of(h2) };
	}, 10000)) << "unregister did not reach the stack";

	/* the owner leaves: its records go, from the stack too */
	sdp_close(ss);
	ASSERT_TRUE(wait_for([&] { return parse(log).registered.empty(); },
	    10000)) << "the closed session's record stayed with the stack";
	EXPECT_EQ(parse(log).errors, 0);
}

/*
 * One client changes its 32 records flat out while the stack answers at
 * once or a second late; another client's register, change, unregister
 * or close still reaches the stack within seconds, while the churn goes
 * on: the busy client neither holds every call in flight nor takes the
 * place its own answer frees ahead of a record that waited longer.
 */
TEST_F(BluezServer, BusyClientHoldsBackNoOtherClient)
{
	enum victim_act { REGISTERS, CHANGES, UNREGISTERS, CLOSES };
	struct fair_case {
		const char *mode;
		victim_act act;
		const char *what;
	};
	const fair_case cases[] = {
		{ "answer", REGISTERS, "registers" },
		{ "answer", CHANGES, "changes" },
		{ "answer", UNREGISTERS, "unregisters" },
		{ "answer", CLOSES, "closes its session" },
		{ "slow", REGISTERS, "registers" },
		{ "slow", CHANGES, "changes" },
		{ "slow", UNREGISTERS, "unregisters" },
		{ "slow", CLOSES, "closes its session" },
	};
	/* a change is two calls of a second each with the slow stack */
	const int bound_ms = 5000;
	bdaddr_t any = {};
	bytes before = serial_port_data(12, "Victim");
	bytes after = serial_port_data(12, "Victim changed");

	for (const fair_case &c : cases) {
		SCOPED_TRACE(std::string(c.mode) + ": the victim " + c.what);
		std::string log = start_mock(c.mode);
		start_server(true);
		void *victim = sdp_open_local(sock.c_str());
		ASSERT_NE(victim, nullptr);
		uint32_t h = 0;
		if (c.act != REGISTERS) {
			ASSERT_EQ(sdp_register_service(victim, 0x1101, &any,
			    before.data(), before.size(), &h), 0);
			ASSERT_TRUE(wait_for([&] {
				return parse(log).registered.count(path_of(h));
			}, 10000));
		}
		pid_t busy = start_churn(32);
		ASSERT_GT(busy, 0);
		/* the churn has every call it can have in flight */
		wait_for([] { return false; }, 1500);
		size_t from = read_lines(log).size();
		uint64_t t0 = now_ms();
		switch (c.act) {
		case REGISTERS:
			ASSERT_EQ(sdp_register_service(victim, 0x1101, &any,
			    before.data(), before.size(), &h), 0);
			break;
		case CHANGES:
			ASSERT_EQ(sdp_change_service(victim, h, after.data(),
			    after.size()), 0);
			break;
		case UNREGISTERS:
			ASSERT_EQ(sdp_unregister_service(victim, h), 0);
			break;
		case CLOSES:
			sdp_close(victim);
			victim = nullptr;
			break;
		}
		std::string kind = c.act == REGISTERS || c.act == CHANGES ?
		    "R" : "U";
		std::string xml = c.act == REGISTERS ?
		    serial_port_xml(12, "Victim") : c.act == CHANGES ?
		    serial_port_xml(12, "Victim changed") : "";
		bool reached = wait_for([&] {
			return arrived(log, from, kind, path_of(h), xml);
		}, bound_ms);
		uint64_t took = now_ms() - t0;
		bool churning = waitpid(busy, nullptr, WNOHANG) == 0;
		EXPECT_TRUE(reached) << "not at the stack after " << took <<
		    " ms";
		EXPECT_TRUE(churning) << "the busy client stopped";
		stop_churn(busy);
		if (victim != nullptr)
			sdp_close(victim);
		EXPECT_TRUE(stop_server(BLUEZ_STOP_MS + 5000));
		stop_mock();
	}
}

/*
 * The stack goes and comes back, several times (killed, or ended, or
 * replaced by a new owner of its name at once), while clients register,
 * change and unregister records and close sessions: in
 * the end the stack holds exactly the server's records, each as it is
 * now, from one connection, and nothing for a caller that had left.
 */
TEST_F(BluezServer, StackThatRestartsUnderChurnEndsWithTheServersRecords)
{
	std::string log = start_mock();
	pid_t mock = mocks.back();
	start_server(true);
	int stop_pipe[2], result_pipe[2];
	/* not the stand-ins' to hold: they are started later */
	ASSERT_EQ(pipe2(stop_pipe, O_CLOEXEC), 0);
	ASSERT_EQ(pipe2(result_pipe, O_CLOEXEC), 0);
	pid_t churn = fork();
	if (churn == 0) {
		for (int fd = 3; fd < 1024; fd++)
			if (fd != stop_pipe[0] && fd != result_pipe[1])
				close(fd);
		_exit(churn_until(stop_pipe[0], result_pipe[1]));
	}
	ASSERT_GT(churn, 0);
	mocks.push_back(churn);	/* stopped with the stand-ins */
	close(stop_pipe[0]);
	close(result_pipe[1]);

	unsigned seed = 25;
	for (int round = 0; round < 6; round++) {
		usleep((300 + rand_r(&seed) % 400) * 1000);
		pid_t old = mock;
		if (round % 3 == 2) {
			/* a new owner takes the name from the old one */
			log = start_mock();
			mock = mocks.back();
		}
		kill(old, round % 2 ? SIGKILL : SIGTERM);
		waitpid(old, nullptr, 0);
		forget_child(old);
		if (round % 3 != 2) {
			usleep((rand_r(&seed) % 300) * 1000);
			log = start_mock();
			mock = mocks.back();
		}
	}
	usleep(500 * 1000);
	close(stop_pipe[1]);
	std::string state;
	char buf[4096];
	for (ssize_t n; (n = read(result_pipe[0], buf, sizeof(buf))) > 0;)
		state.append(buf, static_cast<size_t>(n));
	close(result_pipe[0]);
	uint64_t stopped = now_ms();
	ASSERT_TRUE(state.size() >= 4 &&
	    state.compare(state.size() - 4, 4, "end\n") == 0)
	    << "a client's request failed";

	/* "handle name" lines: the records the server holds now */
	std::set<uint32_t> want;
	std::vector<std::pair<uint32_t, std::string>> contents;
	std::istringstream in(state);
	for (std::string line; std::getline(in, line) && line != "end";) {
		uint32_t h =
		    static_cast<uint32_t>(strtoul(line.c_str(), nullptr, 16));
		want.insert(h);
		contents.push_back({ h, line.substr(line.find(' ') + 1) });
	}
	ASSERT_FALSE(want.empty());
	bool converged = wait_for([&] {
		if (!holds(log, want))
			return false;
		for (const auto &c : contents)
			if (last_register(log, path_of(c.first))[5] !=
			    serial_port_xml(5, c.second))
				return false;
		return true;
	}, 5000);
	uint64_t took = now_ms() - stopped;
	mock_log m = parse(log);
	EXPECT_TRUE(converged) << m.registered.size() << " registered of " <<
	    want.size() << " after " << took << " ms";
	for (int i = 1; i <= mock_count; i++)
		EXPECT_EQ(parse(dir + "/mock" + std::to_string(i) +
		    ".log").ghosts, 0);
	kill(churn, SIGKILL);
	waitpid(churn, nullptr, 0);
	forget_child(churn);
	EXPECT_TRUE(stop_server(BLUEZ_STOP_MS + 5000));
	EXPECT_TRUE(parse(log).registered.empty()) << "left after the server";
}

TEST_F(BluezServer, StackThatNeverAnswersDoesNotHoldTheServer)
{
	std::string log = start_mock("hang");
	start_server();
	bdaddr_t any = {};
	bytes a = serial_port_data(12, "Waiting");
	std::vector<uint32_t> handles(40);

	void *ss = sdp_open_local(sock.c_str());
	ASSERT_NE(ss, nullptr);
	uint64_t start = now_ms();
	/* more than the calls the hand-off keeps in flight */
	for (uint32_t &h : handles)
		ASSERT_EQ(sdp_register_service(ss, 0x1101, &any, a.data(),
		    a.size(), &h), 0) << strerror(sdp_error(ss));
	for (uint32_t h : handles)
		ASSERT_EQ(sdp_unregister_service(ss, h), 0);
	/* a call to the stack is given seconds before it counts as lost */
	EXPECT_LT(now_ms() - start, 2500u) << "the server waited for the stack";
	EXPECT_TRUE(wait_for([&] { return parse(log).registers > 0; }, 10000));
	sdp_close(ss);
}

} // namespace
