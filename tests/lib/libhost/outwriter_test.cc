// SPDX-License-Identifier: MIT
/*
 * Writes that never wait, by the kind of file written, and the helper that
 * waits instead where the caller cannot have a description of its own.
 */
#include "outwriter.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "../../common/reap.h"

namespace {

/* Writes lines until the writer takes no more; the bytes taken. */
std::string
fill(out_writer_p w)
{
	std::string taken;
	for (int i = 0; i < 100000; i++) {
		std::string line = "line " + std::to_string(i) + "\n";
		ssize_t n = out_writer_write(w, line.data(), line.size());
		if (n <= 0)
			break;
		taken += line.substr(0, static_cast<size_t>(n));
	}
	return taken;
}

std::string
drain(int fd)
{
	std::string got;
	char buf[65536];
	ssize_t n;

	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		got.append(buf, static_cast<size_t>(n));
	return got;
}

/* Full outputs of every kind make a writer wait for nothing: EAGAIN. */
TEST(OutWriter, FullOutputsAnswerAtOnce)
{
	int p[2], sv[2];
	ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
	struct {
		const char *name;
		int reader, fd;
		int how;
		bool atomic;
	} cases[] = {
	    {"pipe", p[0], p[1], OUT_WRITER_WRITE, true},
	    {"socket", sv[0], sv[1], OUT_WRITER_SEND, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		out_writer_t w;
		ASSERT_EQ(out_writer_own(&w, c.fd), 0);
		EXPECT_EQ(w.how, c.how);
		EXPECT_EQ(w.atomic, c.atomic);
		EXPECT_FALSE(w.regular);
		std::string taken = fill(&w);
		EXPECT_EQ(errno, EAGAIN);
		EXPECT_TRUE(drain(c.reader) == taken) << "what it took arrives";
		out_writer_close(&w);
		EXPECT_EQ(fcntl(c.fd, F_GETFD), -1) << "its own is closed";
		close(c.reader);
	}
}

/*
 * An inherited pipe is written through a description of the writer's own:
 * the one it was given, shared with others, stays blocking, and stays open.
 */
TEST(OutWriter, InheritedPipeStaysAsItWas)
{
	int p[2];
	ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
	out_writer_t w;
	ASSERT_EQ(out_writer_inherit(&w, p[1]), 0);
	EXPECT_EQ(w.how, OUT_WRITER_WRITE);
	EXPECT_NE(w.fd, p[1]);
	std::string taken = fill(&w);
	EXPECT_EQ(errno, EAGAIN);
	EXPECT_EQ(fcntl(p[1], F_GETFL) & O_NONBLOCK, 0);
	out_writer_close(&w);
	EXPECT_EQ(fcntl(p[1], F_GETFD), FD_CLOEXEC);
	EXPECT_TRUE(drain(p[0]) == taken);
	close(p[0]);
	close(p[1]);
}

/*
 * Without /proc the writer of an inherited pipe cannot have a description
 * of its own: a helper waits for the pipe instead. A reader that stops
 * never holds the writer; what the helper could not write by the deadline
 * is handed back, so that nothing written goes uncounted; and once the
 * reader has gone, the writes fail. Run in a child with a mount namespace
 * of its own, /proc covered there.
 */
TEST(OutWriter, HelperWaitsAndHandsBackWhatItCouldNotWrite)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root for a mount namespace";
	int result[2];
	ASSERT_EQ(pipe2(result, O_CLOEXEC), 0);
	pid_t pid = fork();
	if (pid == 0) {
		auto fail = [&](const char *why) {
			(void)!write(result[1], why, strlen(why));
			_exit(1);
		};
		int p[2];
		if (unshare(CLONE_NEWNS) != 0 ||
		    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE,
		    nullptr) != 0 || mount("tmpfs", "/proc", "tmpfs", 0,
		    nullptr) != 0)
			fail("no namespace");
		if (pipe2(p, O_CLOEXEC) != 0)
			fail("pipe");
		out_writer_t w;
		if (out_writer_inherit(&w, p[1]) != 0 ||
		    w.how != OUT_WRITER_HELPER)
			fail("no helper");
		std::string taken = fill(&w);
		/*
		 * Each of the pipe's 16 pages may end in room for less than
		 * a line, left unused.
		 */
		if (errno != EAGAIN || taken.size() < 65536 - 16 * 16) {
			char why[128];
			snprintf(why, sizeof(why), "the helper's pipe did not "
			    "fill: %zu bytes taken, then %s", taken.size(),
			    strerror(errno));
			fail(why);
		}
		usleep(100 * 1000);
		std::string read_first = drain(p[0]);
		taken += fill(&w);
		deadline_t d = deadline_in_ms(200);
		out_writer_stop(&w, &d);
		std::string got = read_first + drain(p[0]), left;
		char buf[4096];
		for (size_t n; (n = out_writer_left(&w, buf, sizeof(buf))) > 0;)
			left.append(buf, n);
		if (got + left != taken)
			fail("what arrived and what was handed back are not "
			    "what was written");
		out_writer_close(&w);
		/* A reader that has gone: the helper ends, writes fail. */
		if (out_writer_inherit(&w, p[1]) != 0)
			fail("no second helper");
		close(p[0]);
		if (out_writer_write(&w, "x\n", 2) != 2)
			fail("the first write did not go to the helper");
		pid_t helper = w.helper;
		int status;
		if (waitpid(helper, &status, 0) != helper ||
		    !out_writer_reaped(&w, helper))
			fail("the helper did not end");
		if (out_writer_write(&w, "x\n", 2) != -1 || errno != EPIPE)
			fail("writes go on after the helper ended");
		out_writer_close(&w);
		_exit(0);
	}
	close(result[1]);
	int status = reap(pid, 20000);
	char why[256] = {};
	(void)!read(result[0], why, sizeof(why) - 1);
	close(result[0]);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << why;
}

}  // namespace
