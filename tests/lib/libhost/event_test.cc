// SPDX-License-Identifier: MIT
#include "event.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// A zero timeout: kevent and sigtimedwait report only what is ready at the call and never block.
const struct timespec NO_WAIT = {0, 0};

// Counts the entries of /proc/self/fd, skipping "." and "..". The directory's own descriptor is
// open while it is read, so each count is one high; only differences between two counts are
// meaningful. Returns -1 when /proc cannot be opened.
int
count_fds()
{
	int n = 0;
	DIR *d = opendir("/proc/self/fd");
	if (d == nullptr)
		return -1;
	while (struct dirent *e = readdir(d))
		if (e->d_name[0] != '.')
			n++;
	closedir(d);
	return n;
}

/* Waits at most seconds for pid; kills it when time is up. */
int
wait_child(pid_t pid, int seconds)
{
	// Polls every 10 ms, seconds * 100 times. Returns the wait status, so a child that exited 0
	// gives 0. Returns -1 if waitpid fails, or on timeout after killing and reaping the child.
	int status = 0;
	for (int i = 0; i < seconds * 100; i++) {
		pid_t r = waitpid(pid, &status, WNOHANG);
		if (r == pid)
			return status;
		if (r == -1)
			return -1;
		usleep(10000);
	}
	kill(pid, SIGKILL);
	waitpid(pid, &status, 0);
	return -1;
}

// With a null new set, sigprocmask only reads the current mask and the how argument has no effect.
bool
is_blocked(int signo)
{
	sigset_t cur;
	sigprocmask(SIG_SETMASK, nullptr, &cur);
	return sigismember(&cur, signo) == 1;
}

/*
 * Every test starts from a known signal state and puts the original one
 * back: the signals used are drained while still blocked, so unblocking
 * them cannot kill the test program.
 */
class EventTest : public ::testing::Test {
protected:
	// The signals these tests register or send, SIGALRM aside. SetUp saves their actions and
	// TearDown drains and restores them; saved_actions is indexed in step with this list.
	const std::vector<int> used_signals = {SIGUSR1, SIGUSR2, SIGHUP,
	    SIGTERM, SIGCHLD, SIGRTMIN};
	// The mask before the test, put back last in TearDown.
	sigset_t saved_mask;
	std::vector<struct sigaction> saved_actions;
	// Descriptors closed in TearDown; close_fd turns entries into -1 so they are not closed twice.
	std::vector<int> fds;

	void
	SetUp() override
	{
		// Saved before any registration: the tests check that registering a signal blocks it.
		sigprocmask(SIG_SETMASK, nullptr, &saved_mask);
		for (int s : used_signals) {
			struct sigaction sa;
			sigaction(s, nullptr, &sa);
			saved_actions.push_back(sa);
		}
	}

	// The order matters. Descriptors are closed first. The used signals are then blocked and every
	// pending one is consumed, so a pending SIGTERM or SIGHUP cannot act once the mask is
	// restored. Next come kqueue_sigmask_restore, the saved actions, and finally the saved mask.
	void
	TearDown() override
	{
		// An entry of -1 left by close_fd makes close fail with EBADF and nothing else.
		for (int fd : fds)
			close(fd);
		sigset_t all;
		sigemptyset(&all);
		for (int s : used_signals)
			sigaddset(&all, s);
		sigprocmask(SIG_BLOCK, &all, nullptr);
		// sigtimedwait returns the number of each signal it consumes, and -1 once none is pending,
		// which ends the loop.
		while (sigtimedwait(&all, nullptr, &NO_WAIT) > 0)
			;
		// Undoes the blocking done by registrations, so each test starts with no mask left over
		// from an earlier one.
		kqueue_sigmask_restore();
		for (size_t i = 0; i < used_signals.size(); i++)
			sigaction(used_signals[i], &saved_actions[i], nullptr);
		sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
	}

	/* A pipe whose ends are closed after the test: {read, write}. */
	std::pair<int, int>
	make_pipe()
	{
		// Both ends are recorded in fds, so the test need not close them.
		int p[2];
		EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
		fds.push_back(p[0]);
		fds.push_back(p[1]);
		return {p[0], p[1]};
	}

	// Marks the number as closed before closing it, so that TearDown does not close it again. By
	// then the number may belong to another file, as in the dup3 test.
	void
	close_fd(int fd)
	{
		for (int &f : fds)
			if (f == fd)
				f = -1;
		close(fd);
	}

	// One change, no room for events and no timeout. The result is 0, or -1 with errno when the
	// change fails.
	static int
	add(int kq, uintptr_t ident, short filter, unsigned short flags,
	    void *udata = nullptr)
	{
		struct kevent kev;
		EV_SET(&kev, ident, filter, flags, 0, 0, udata);
		return kevent(kq, &kev, 1, nullptr, 0, nullptr);
	}

	// The signal is ignored rather than left at its default, so a raised signal cannot end the
	// test program if it is ever unblocked.
	static void
	ignore(int signo)
	{
		signal(signo, SIG_IGN);
	}
};

TEST_F(EventTest, QueueDescriptors)
{
	int kq = kqueuex(KQUEUE_CLOEXEC);
	ASSERT_GE(kq, 0);
	EXPECT_EQ(fcntl(kq, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
	// Flags 0 give a queue that survives exec; KQUEUE_CLOEXEC sets FD_CLOEXEC.
	int plain = kqueuex(0);
	ASSERT_GE(plain, 0);
	EXPECT_EQ(fcntl(plain, F_GETFD) & FD_CLOEXEC, 0);
	EXPECT_EQ(kqueue_close(plain), 0);

	errno = 0;
	// 0x80 is no known flag, so the call fails with EINVAL.
	EXPECT_EQ(kqueuex(0x80), -1);
	EXPECT_EQ(errno, EINVAL);

	// The pipe's read end is a valid descriptor that is not a queue. The write end only needs to
	// stay open.
	auto [r, w] = make_pipe();
	EXPECT_EQ(kqueue_close(kq), 0);
	struct kevent ev;
	/* Not a queue: a pipe, a closed queue's number, a negative number. */
	for (int bad : {r, kq, -1}) {
		SCOPED_TRACE(bad);
		errno = 0;
		EXPECT_EQ(kevent(bad, nullptr, 0, &ev, 1, &NO_WAIT), -1);
		EXPECT_EQ(errno, EBADF);
		errno = 0;
		EXPECT_EQ(kqueue_close(bad), -1);
		EXPECT_EQ(errno, EBADF);
	}
	(void)w;
}

// The loop stops at the first failed kqueuex, and the assertion requires that to happen before
// 1000 queues. The table is full at EMFILE, and closing all the queues must make a slot usable
// again.
TEST_F(EventTest, FullTableIsEmfileAndSlotsAreReused)
{
	std::vector<int> qs;
	int kq;
	while ((kq = kqueuex(KQUEUE_CLOEXEC)) >= 0 && qs.size() < 1000)
		qs.push_back(kq);
	ASSERT_EQ(kq, -1);
	EXPECT_EQ(errno, EMFILE);
	EXPECT_GE(qs.size(), 1u);
	for (int q : qs)
		EXPECT_EQ(kqueue_close(q), 0);
	kq = kqueuex(KQUEUE_CLOEXEC);
	EXPECT_GE(kq, 0);
	EXPECT_EQ(kqueue_close(kq), 0);
}

// Each of the 300 cycles registers a pipe, two signals and a rejected signal 0, then closes the
// queue. One cycle in three also raises and consumes SIGUSR1. An equal count before and after
// means closing releases everything a queue holds.
TEST_F(EventTest, CreateCloseCyclesLeaveNoDescriptor)
{
	ignore(SIGUSR1);
	auto [r, w] = make_pipe();
	int before = count_fds();
	for (int i = 0; i < 300; i++) {
		int kq = kqueuex(KQUEUE_CLOEXEC);
		ASSERT_GE(kq, 0) << "cycle " << i;
		ASSERT_EQ(add(kq, r, EVFILT_READ, EV_ADD | EV_CLEAR), 0);
		ASSERT_EQ(add(kq, SIGUSR1, EVFILT_SIGNAL, EV_ADD), 0);
		ASSERT_EQ(add(kq, SIGHUP, EVFILT_SIGNAL, EV_ADD), 0);
		ASSERT_EQ(add(kq, 0, EVFILT_SIGNAL, EV_ADD), -1);
		if (i % 3 == 0) {
			kill(getpid(), SIGUSR1);
			struct kevent ev;
			ASSERT_EQ(kevent(kq, nullptr, 0, &ev, 1, &NO_WAIT), 1);
		}
		ASSERT_EQ(kqueue_close(kq), 0);
	}
	EXPECT_EQ(count_fds(), before);
	(void)w;
}

// Without EV_CLEAR, unread data is reported on every look. data is the byte count, 5 here, and
// udata returns the pointer given at registration.
TEST_F(EventTest, LevelTriggeredReadRepeatsUntilRead)
{
	auto [r, w] = make_pipe();
	int kq = kqueuex(KQUEUE_CLOEXEC);
	int tag;
	ASSERT_EQ(add(kq, r, EVFILT_READ, EV_ADD, &tag), 0);
	ASSERT_EQ(write(w, "hello", 5), 5);
	for (int i = 0; i < 3; i++) {
		struct kevent ev;
		ASSERT_EQ(kevent(kq, nullptr, 0, &ev, 1, &NO_WAIT), 1);
		EXPECT_EQ(ev.ident, static_cast<uintptr_t>(r));
		EXPECT_EQ(ev.filter, EVFILT_READ);
		EXPECT_EQ(ev.data, 5);
		EXPECT_EQ(ev.udata, &tag);
		EXPECT_FALSE(ev.flags & (EV_EOF | EV_ERROR));
	}
	char buf[8];
	ASSERT_EQ(read(r, buf, sizeof(buf)), 5);
	struct kevent ev;
	// Once all 5 bytes are read, the level no longer holds and nothing is reported.
	EXPECT_EQ(kevent(kq, nullptr, 0, &ev, 1, &NO_WAIT), 0);
	EXPECT_EQ(kqueue_close(kq), 0);
}

TEST_F(EventTest, ClearReportsEachChangeOnce)
{
	auto [r, w] = make_pipe();
	int kq = kqueuex(KQUEUE_CLOEXEC);
	ASSERT_EQ(add(kq, r, EVFILT_READ, EV_ADD | EV_CLEAR), 0);
	struct kevent ev;

	ASSERT_EQ(write(w, "abc", 3), 3);
	ASSERT_EQ(kevent(kq, nullptr, 0, &ev, 1, &NO_WAIT), 1);
	EXPECT_EQ(ev.data, 3);
	EXPECT_TRUE(ev.flags & EV_CLEAR);
	/* Unread data is not reported again until something changes. */
	EXPECT_EQ(kevent(kq, nullptr, 0, &ev, 1, &NO_WAIT), 0);

	// data is the total unread, 3 + 4 = 7, not the 4 new bytes.
	ASSERT_EQ(write(w, "defg", 4), 4);
	ASSERT_EQ(kevent(kq, nullptr, 0, &ev, 1, &NO_WAIT), 1);
	EXPECT_EQ(ev.data, 7);
	EXPECT_FALSE(ev.flags & EV_EOF);

	// Closing the writer is a change: the pipe is reported again with EV_EOF, and the 7 bytes are
	// still unread.
	close_fd(w);
	ASSERT_EQ(kevent(kq, nullptr, 0, &ev, 1, &NO_WAIT), 1);
	EXPECT_EQ(ev.data, 7);
	EXPECT_TRUE(ev.flags & EV_EOF);
	/* End of file with nobody reading: no endless stream of events. */
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(kevent(kq, nullptr, 0, &ev, 1, &NO_WAIT), 0);
	EXPECT_EQ(kqueue_close(kq), 0);
}

/*
 * Writability of a full pipe and of a datagram socket whose receiver does
 * not read: reported once room comes, with EV_CLEAR only on a change, with
 * EV_EOF once the reader is gone; not reported after deletion; a descriptor
 * takes one of read and write at a time.
 */
TEST_F(EventTest, WriteReportsRoomOnPipesAndSockets)
{
	// Each output is tested in turn: the pipe first, then the datagram socket pair, whose sv[0] is
	// never read until the drain.
	auto [r, w] = make_pipe();
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
	fds.push_back(sv[0]);
	fds.push_back(sv[1]);
	struct {
		int reader, writer;
	} outputs[] = {{r, w}, {sv[0], sv[1]}};
	for (auto o : outputs) {
		int kq = kqueuex(KQUEUE_CLOEXEC);
		struct kevent ev;
		static char buf[65536];

		// Non-blocking, so the fill loop ends with EAGAIN instead of waiting.
		fcntl(o.writer, F_SETFL, O_NONBLOCK);
		// On the pipe, send fails with ENOTSOCK and the loop falls back to write. On the socket,
		// send fails with EAGAIN, which leaves the second clause false. Each step writes 512
		// bytes.
		while (send(o.writer, buf, 512, MSG_DONTWAIT) > 0 ||
		    (errno == ENOTSOCK && write(o.writer, buf, 512) > 0))
			;
		ASSERT_EQ(add(kq, o.writer, EVFILT_WRITE, EV_ADD | EV_CLEAR), 0);
		// The descriptor already has a write registration, so a read one is refused with EINVAL.
		EXPECT_EQ(add(kq, o.writer, EVFILT_READ, EV_ADD), -1);
		EXPECT_EQ(errno, EINVAL);
		EXPECT_EQ(kevent(kq, nullptr, 0, &ev, 1, &NO_WAIT), 0)
		    << "full, yet reported writable";
		fcntl(o.reader, F_SETFL, O_NONBLOCK);
		// Emptying the reader makes room, which is the change that EV_CLEAR reports.
		while (read(o.reader, buf, sizeof(buf)) > 0)
			;
		ASSERT_EQ(kevent(kq, nullptr, 0, &ev, 1, &NO_WAIT), 1);
		EXPECT_EQ(ev.filter, EVFILT_WRITE);
		EXPECT_EQ(ev.ident, static_cast<uintptr_t>(o.writer));
		EXPECT_FALSE(ev.flags & EV_EOF);
		/* Lasting room is no news. */
		EXPECT_EQ(kevent(kq, nullptr, 0, &ev, 1, &NO_WAIT), 0);
		ASSERT_EQ(add(kq, o.writer, EVFILT_WRITE, EV_DELETE), 0);
		// A second delete finds nothing to remove and fails.
		EXPECT_EQ(add(kq, o.writer, EVFILT_WRITE, EV_DELETE), -1);
		close_fd(o.reader);
		EXPECT_EQ(kevent(kq, nullptr, 0, &ev, 1, &NO_WAIT), 0)
		    << "reported after deletion";
		// Registered again after the reader has gone: the pipe reports EV_EOF at once. The socket
		// case does not check this report.
		ASSERT_EQ(add(kq, o.writer, EVFILT_WRITE, EV_ADD | EV_CLEAR), 0);
		if (o.writer == w) {
			ASSERT_EQ(kevent(kq, nullptr, 0, &ev, 1, &NO_WAIT), 1);
			EXPECT_TRUE(ev.flags & EV_EOF) << "the reader left";
		}
		EXPECT_EQ(kqueue_close(kq), 0);
	}
}

/*
 * A descriptor closed while registered, and its number taken by another
 * file: registering the new file, for either filter, works as for any
 * descriptor, and its events are the ones reported.
 */
TEST_F(EventTest, ClosedDescriptorLeavesNoStaleEntry)
{
	// One queue serves both rounds. Each round registers a write end, consumes its first report,
	// closes both of its ends, then puts another pipe's end on the same number.
	int kq = kqueuex(KQUEUE_CLOEXEC);
	ASSERT_GE(kq, 0);
	for (short filter : {EVFILT_WRITE, EVFILT_READ}) {
		SCOPED_TRACE(filter == EVFILT_WRITE ? "write" : "read");
		auto [r, w] = make_pipe();
		struct kevent ev;

		auto [r2, w2] = make_pipe();
		ASSERT_EQ(add(kq, w, EVFILT_WRITE, EV_ADD | EV_CLEAR), 0);
		// An empty pipe has room, so the fresh registration reports once; that report is consumed
		// here.
		ASSERT_EQ(kevent(kq, nullptr, 0, &ev, 1, &NO_WAIT), 1);
		close_fd(w);
		close_fd(r);
		// For the write filter, the new file is the second pipe's write end, which is writable at
		// once. For the read filter, it is the read end, which needs the byte written below.
		int end = filter == EVFILT_WRITE ? w2 : r2;
		ASSERT_EQ(dup3(end, w, O_CLOEXEC), w);
		// close_fd cleared the old entry for this number, and the new file on it must still be
		// closed after the test.
		fds.push_back(w);
		ASSERT_EQ(add(kq, w, filter, EV_ADD | EV_CLEAR), 0)
		    << strerror(errno);
		if (filter == EVFILT_READ) {
			ASSERT_EQ(write(w2, "x", 1), 1);
		}
		ASSERT_EQ(kevent(kq, nullptr, 0, &ev, 1, &NO_WAIT), 1);
		EXPECT_EQ(ev.filter, filter);
		EXPECT_EQ(ev.ident, static_cast<uintptr_t>(w));
		ASSERT_EQ(add(kq, w, filter, EV_DELETE), 0);
	}
	EXPECT_EQ(kqueue_close(kq), 0);
}

TEST_F(EventTest, EndOfFileOnPipesAndSockets)
{
	// repeats is 1 for level-triggered, where EOF stays reported, and 0 for EV_CLEAR, where EOF is
	// reported once.
	struct Case {
		const char *name;
		bool socket;
		bool clear;
		int repeats;	/* events seen on the second look */
	};
	const Case cases[] = {
		{"pipe, level", false, false, 1},
		{"pipe, clear", false, true, 0},
		{"socket, level", true, false, 1},
		{"socket, clear", true, true, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		int r, w;
		if (c.socket) {
			int sv[2];
			ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0,
			    sv), 0);
			// Only sv[0] is recorded: sv[1] is closed below with plain close, not close_fd.
			fds.push_back(sv[0]);
			r = sv[0];
			w = sv[1];
		} else {
			auto p = make_pipe();
			r = p.first;
			w = p.second;
		}
		int kq = kqueuex(KQUEUE_CLOEXEC);
		ASSERT_EQ(add(kq, r, EVFILT_READ,
		    EV_ADD | (c.clear ? EV_CLEAR : 0)), 0);
		struct kevent ev;
		EXPECT_EQ(kevent(kq, nullptr, 0, &ev, 1, &NO_WAIT), 0);
		if (c.socket)
			close(w);
		else
			close_fd(w);
		ASSERT_EQ(kevent(kq, nullptr, 0, &ev, 1, &NO_WAIT), 1);
		EXPECT_EQ(ev.ident, static_cast<uintptr_t>(r));
		// The writer wrote nothing, so EOF comes with 0 bytes unread.
		EXPECT_EQ(ev.data, 0);
		EXPECT_TRUE(ev.flags & EV_EOF);
		EXPECT_EQ(kevent(kq, nullptr, 0, &ev, 1, &NO_WAIT), c.repeats);
		EXPECT_EQ(kqueue_close(kq), 0);
	}
}

TEST_F(EventTest, EventsBeyondTheListAreKept)
{
	// Three pipes holding one byte each, but room for one event per call. The three calls together
	// must return each reader exactly once.
	int kq = kqueuex(KQUEUE_CLOEXEC);
	std::set<int> readers;
	for (int i = 0; i < 3; i++) {
		auto [r, w] = make_pipe();
		readers.insert(r);
		ASSERT_EQ(add(kq, r, EVFILT_READ, EV_ADD | EV_CLEAR), 0);
		ASSERT_EQ(write(w, "x", 1), 1);
	}
	/* Edge-triggered: epoll reports each once, all in the first wait. */
	std::set<int> seen;
	struct kevent ev;
	for (int i = 0; i < 3; i++) {
		ASSERT_EQ(kevent(kq, nullptr, 0, &ev, 1, &NO_WAIT), 1);
		EXPECT_EQ(ev.data, 1);
		seen.insert(static_cast<int>(ev.ident));
	}
	EXPECT_EQ(seen, readers);
	EXPECT_EQ(kevent(kq, nullptr, 0, &ev, 1, &NO_WAIT), 0);
	EXPECT_EQ(kqueue_close(kq), 0);
}

TEST_F(EventTest, KeptEventsFollowDeletionAndReading)
{
	auto [r1, w1] = make_pipe();
	auto [r2, w2] = make_pipe();
	int kq = kqueuex(KQUEUE_CLOEXEC);
	ASSERT_EQ(add(kq, r1, EVFILT_READ, EV_ADD | EV_CLEAR), 0);
	ASSERT_EQ(add(kq, r2, EVFILT_READ, EV_ADD | EV_CLEAR), 0);
	ASSERT_EQ(write(w1, "a", 1), 1);
	ASSERT_EQ(write(w2, "b", 1), 1);
	struct kevent ev;
	// Only one of the two ready pipes fits in the list; the other is held for the next call.
	ASSERT_EQ(kevent(kq, nullptr, 0, &ev, 1, &NO_WAIT), 1);
	int other = ev.ident == static_cast<uintptr_t>(r1) ? r2 : r1;

	/* The kept event of a deleted registration is dropped. */
	ASSERT_EQ(add(kq, other, EVFILT_READ, EV_DELETE), 0);
	EXPECT_EQ(kevent(kq, nullptr, 0, &ev, 1, &NO_WAIT), 0);

	/* One whose data was read meanwhile is not reported either. */
	ASSERT_EQ(add(kq, other, EVFILT_READ, EV_ADD | EV_CLEAR), 0);
	ASSERT_EQ(write(w1, "c", 1), 1);
	ASSERT_EQ(write(w2, "d", 1), 1);
	ASSERT_EQ(kevent(kq, nullptr, 0, &ev, 1, &NO_WAIT), 1);
	// kept is the pipe not returned by this call. Reading its bytes, at most 2 here, removes the
	// data its held event stood for.
	int kept = ev.ident == static_cast<uintptr_t>(r1) ? r2 : r1;
	char buf[8];
	ASSERT_GT(read(kept, buf, sizeof(buf)), 0);
	EXPECT_EQ(kevent(kq, nullptr, 0, &ev, 1, &NO_WAIT), 0);
	EXPECT_EQ(kqueue_close(kq), 0);
}

TEST_F(EventTest, DeletedReadIsNotReported)
{
	auto [r, w] = make_pipe();
	int kq = kqueuex(KQUEUE_CLOEXEC);
	ASSERT_EQ(add(kq, r, EVFILT_READ, EV_ADD), 0);
	// A registration deleted before any data arrives reports nothing.
	ASSERT_EQ(add(kq, r, EVFILT_READ, EV_DELETE), 0);
	ASSERT_EQ(write(w, "x", 1), 1);
	struct kevent ev;
	EXPECT_EQ(kevent(kq, nullptr, 0, &ev, 1, &NO_WAIT), 0);
	/* And can be added again. */
	ASSERT_EQ(add(kq, r, EVFILT_READ, EV_ADD), 0);
	// Level-triggered, so the byte already in the pipe is reported as soon as the pipe is
	// registered again.
	EXPECT_EQ(kevent(kq, nullptr, 0, &ev, 1, &NO_WAIT), 1);
	EXPECT_EQ(kqueue_close(kq), 0);
}

TEST_F(EventTest, SignalsAreReportedWhateverTheirDisposition)
{
	// Ignored signals and a default-discarded SIGCHLD are both kept, because registration blocks
	// the signal and it stays pending.
	struct Case {
		int signo;
		bool ignored;
	};
	const Case cases[] = {
		{SIGHUP, true}, {SIGTERM, true}, {SIGUSR1, true},
		{SIGCHLD, false},	/* default: discarded unless blocked */
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(strsignal(c.signo));
		if (c.ignored)
			ignore(c.signo);
		else
			signal(c.signo, SIG_DFL);
		int kq = kqueuex(KQUEUE_CLOEXEC);
		int tag;
		ASSERT_EQ(add(kq, c.signo, EVFILT_SIGNAL, EV_ADD, &tag), 0);
		EXPECT_TRUE(is_blocked(c.signo));
		ASSERT_EQ(kill(getpid(), c.signo), 0);
		// Room for two events but only one expected: a single arrival gives one event with data 1.
		struct kevent ev[2];
		ASSERT_EQ(kevent(kq, nullptr, 0, ev, 2, &NO_WAIT), 1);
		EXPECT_EQ(ev[0].ident, static_cast<uintptr_t>(c.signo));
		EXPECT_EQ(ev[0].filter, EVFILT_SIGNAL);
		EXPECT_EQ(ev[0].data, 1);
		EXPECT_EQ(ev[0].udata, &tag);
		EXPECT_FALSE(ev[0].flags & EV_ERROR);
		/* Consumed: not reported twice. */
		EXPECT_EQ(kevent(kq, nullptr, 0, ev, 2, &NO_WAIT), 0);
		EXPECT_EQ(kqueue_close(kq), 0);
	}
}

TEST_F(EventTest, ChildEndIsReported)
{
	int kq = kqueuex(KQUEUE_CLOEXEC);
	// Registered before the fork, so the SIGCHLD from the child's exit is blocked and kept.
	ASSERT_EQ(add(kq, SIGCHLD, EVFILT_SIGNAL, EV_ADD), 0);
	pid_t pid = fork();
	ASSERT_NE(pid, -1);
	if (pid == 0)
		_exit(0);
	struct kevent ev;
	struct timespec ts = {20, 0};
	ASSERT_EQ(kevent(kq, nullptr, 0, &ev, 1, &ts), 1);
	EXPECT_EQ(ev.ident, static_cast<uintptr_t>(SIGCHLD));
	// The event does not reap the child: waitpid still finds it.
	EXPECT_EQ(waitpid(pid, nullptr, 0), pid);
	EXPECT_EQ(kqueue_close(kq), 0);
}

TEST_F(EventTest, ArrivalsAreCounted)
{
	ignore(SIGUSR1);
	int kq = kqueuex(KQUEUE_CLOEXEC);
	ASSERT_EQ(add(kq, SIGUSR1, EVFILT_SIGNAL, EV_ADD), 0);
	ASSERT_EQ(add(kq, SIGRTMIN, EVFILT_SIGNAL, EV_ADD), 0);
	union sigval v = {};
	for (int i = 0; i < 3; i++) {
		ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
		ASSERT_EQ(sigqueue(getpid(), SIGRTMIN, v), 0);
	}
	// Room for four, but only two events: one per signal, however many arrivals. Their order is
	// not fixed, so each is matched by ident.
	struct kevent ev[4];
	ASSERT_EQ(kevent(kq, nullptr, 0, ev, 4, &NO_WAIT), 2);
	for (int i = 0; i < 2; i++) {
		/* Ordinary signals merge while pending; real-time ones queue. */
		if (ev[i].ident == static_cast<uintptr_t>(SIGUSR1))
			EXPECT_EQ(ev[i].data, 1);
		else if (ev[i].ident == static_cast<uintptr_t>(SIGRTMIN))
			EXPECT_EQ(ev[i].data, 3);
		else
			ADD_FAILURE() << "unexpected ident " << ev[i].ident;
	}
	EXPECT_EQ(kqueue_close(kq), 0);
}

TEST_F(EventTest, SignalsComeBeforeReads)
{
	ignore(SIGUSR1);
	auto [r, w] = make_pipe();
	int kq = kqueuex(KQUEUE_CLOEXEC);
	ASSERT_EQ(add(kq, r, EVFILT_READ, EV_ADD | EV_CLEAR), 0);
	ASSERT_EQ(add(kq, SIGUSR1, EVFILT_SIGNAL, EV_ADD), 0);
	struct kevent ev[2];

	/* One at a time, as the supervisor takes them. */
	ASSERT_EQ(write(w, "x", 1), 1);
	ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
	ASSERT_EQ(kevent(kq, nullptr, 0, ev, 1, &NO_WAIT), 1);
	EXPECT_EQ(ev[0].filter, EVFILT_SIGNAL);
	ASSERT_EQ(kevent(kq, nullptr, 0, ev, 1, &NO_WAIT), 1);
	EXPECT_EQ(ev[0].filter, EVFILT_READ);
	EXPECT_EQ(kevent(kq, nullptr, 0, ev, 1, &NO_WAIT), 0);

	/* Both in one list. */
	ASSERT_EQ(write(w, "y", 1), 1);
	ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
	ASSERT_EQ(kevent(kq, nullptr, 0, ev, 2, &NO_WAIT), 2);
	EXPECT_EQ(ev[0].filter, EVFILT_SIGNAL);
	EXPECT_EQ(ev[1].filter, EVFILT_READ);
	// "x" was never read, so 2 bytes are unread.
	EXPECT_EQ(ev[1].data, 2);

	/* A read event kept from an earlier wait does not overtake a signal. */
	ASSERT_EQ(write(w, "z", 1), 1);
	ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
	// The signal fills the list of one and the read event is held. A fresh signal raised next is
	// still reported before that held read; the read event then reports 3 unread bytes.
	ASSERT_EQ(kevent(kq, nullptr, 0, ev, 1, &NO_WAIT), 1);
	EXPECT_EQ(ev[0].filter, EVFILT_SIGNAL);
	ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
	ASSERT_EQ(kevent(kq, nullptr, 0, ev, 1, &NO_WAIT), 1);
	EXPECT_EQ(ev[0].filter, EVFILT_SIGNAL);
	ASSERT_EQ(kevent(kq, nullptr, 0, ev, 1, &NO_WAIT), 1);
	EXPECT_EQ(ev[0].filter, EVFILT_READ);
	EXPECT_EQ(ev[0].data, 3);
	EXPECT_EQ(kqueue_close(kq), 0);
}

TEST_F(EventTest, PendingSignalSurvivesBetweenQueues)
{
	ignore(SIGTERM);
	int kq = kqueuex(KQUEUE_CLOEXEC);
	ASSERT_EQ(add(kq, SIGTERM, EVFILT_SIGNAL, EV_ADD), 0);
	// Closing the queue leaves SIGTERM blocked, so the kill below stays pending with no queue
	// registered.
	ASSERT_EQ(kqueue_close(kq), 0);
	EXPECT_TRUE(is_blocked(SIGTERM));

	ASSERT_EQ(kill(getpid(), SIGTERM), 0);
	kq = kqueuex(KQUEUE_CLOEXEC);
	ASSERT_EQ(add(kq, SIGTERM, EVFILT_SIGNAL, EV_ADD), 0);
	struct kevent ev;
	// The new queue reports an arrival from before its own registration.
	ASSERT_EQ(kevent(kq, nullptr, 0, &ev, 1, &NO_WAIT), 1);
	EXPECT_EQ(ev.ident, static_cast<uintptr_t>(SIGTERM));
	EXPECT_EQ(kqueue_close(kq), 0);
}

TEST_F(EventTest, DeletedSignalStaysBlockedAndPending)
{
	ignore(SIGUSR2);
	int kq = kqueuex(KQUEUE_CLOEXEC);
	ASSERT_EQ(add(kq, SIGUSR2, EVFILT_SIGNAL, EV_ADD), 0);
	// Deletion does not unblock the signal, so the arrival stays pending, as sigpending shows.
	ASSERT_EQ(add(kq, SIGUSR2, EVFILT_SIGNAL, EV_DELETE), 0);
	ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
	struct kevent ev;
	EXPECT_EQ(kevent(kq, nullptr, 0, &ev, 1, &NO_WAIT), 0);
	EXPECT_TRUE(is_blocked(SIGUSR2));
	sigset_t pending;
	sigpending(&pending);
	EXPECT_EQ(sigismember(&pending, SIGUSR2), 1);
	/* Registered again, the waiting arrival is reported. */
	ASSERT_EQ(add(kq, SIGUSR2, EVFILT_SIGNAL, EV_ADD), 0);
	ASSERT_EQ(kevent(kq, nullptr, 0, &ev, 1, &NO_WAIT), 1);
	EXPECT_EQ(ev.ident, static_cast<uintptr_t>(SIGUSR2));
	EXPECT_EQ(kqueue_close(kq), 0);
}

TEST_F(EventTest, SigmaskRestoreGivesBackTheFirstMask)
{
	// The mask in force at the first registration: only SIGUSR2 blocked. This relies on every
	// TearDown calling the restore, so no earlier test's mask is remembered.
	sigset_t initial;
	sigemptyset(&initial);
	sigaddset(&initial, SIGUSR2);
	sigprocmask(SIG_SETMASK, &initial, nullptr);

	int kq = kqueuex(KQUEUE_CLOEXEC);
	ASSERT_EQ(add(kq, SIGUSR1, EVFILT_SIGNAL, EV_ADD), 0);
	ASSERT_EQ(kqueue_close(kq), 0);
	kq = kqueuex(KQUEUE_CLOEXEC);
	ASSERT_EQ(add(kq, SIGHUP, EVFILT_SIGNAL, EV_ADD), 0);
	// SIGUSR2 was already blocked. After the restore it must stay blocked, while SIGUSR1 and
	// SIGHUP must not.
	ASSERT_EQ(add(kq, SIGUSR2, EVFILT_SIGNAL, EV_ADD), 0);
	ASSERT_EQ(kqueue_close(kq), 0);
	EXPECT_TRUE(is_blocked(SIGUSR1));
	EXPECT_TRUE(is_blocked(SIGHUP));

	kqueue_sigmask_restore();
	sigset_t now;
	sigprocmask(SIG_SETMASK, nullptr, &now);
	for (int s = 1; s < NSIG; s++)
		EXPECT_EQ(sigismember(&now, s), sigismember(&initial, s)) << s;
}

TEST_F(EventTest, FailedChanges)
{
	auto [r, w] = make_pipe();
	// The file is unlinked at once and closed in TearDown; only the descriptor of a regular file
	// is needed.
	char path[] = "/tmp/event_test.XXXXXX";
	int file = mkstemp(path);
	ASSERT_GE(file, 0);
	unlink(path);
	fds.push_back(file);
	int kq = kqueuex(KQUEUE_CLOEXEC);
	// A number known to be free right after this close.
	int closed = dup(r);
	close(closed);
	int tag;

	struct Case {
		const char *name;
		uintptr_t ident;
		short filter;
		unsigned short flags;
		int error;
	};
	const Case cases[] = {
		{"unknown filter", static_cast<uintptr_t>(r), -42, EV_ADD,
		    EINVAL},
		{"neither add nor delete", static_cast<uintptr_t>(r),
		    EVFILT_READ, 0, EINVAL},
		{"add and delete", static_cast<uintptr_t>(r), EVFILT_READ,
		    EV_ADD | EV_DELETE, EINVAL},
		{"read on closed descriptor", static_cast<uintptr_t>(closed),
		    EVFILT_READ, EV_ADD, EBADF},
		{"read on huge descriptor", static_cast<uintptr_t>(1) << 40,
		    EVFILT_READ, EV_ADD, EBADF},
		{"read on regular file", static_cast<uintptr_t>(file),
		    EVFILT_READ, EV_ADD, EPERM},
		{"delete unregistered read", static_cast<uintptr_t>(r),
		    EVFILT_READ, EV_DELETE, ENOENT},
		{"signal 0", 0, EVFILT_SIGNAL, EV_ADD, EINVAL},
		{"signal NSIG", NSIG, EVFILT_SIGNAL, EV_ADD, EINVAL},
		{"SIGKILL", SIGKILL, EVFILT_SIGNAL, EV_ADD, EINVAL},
		{"delete unregistered signal", SIGUSR1, EVFILT_SIGNAL,
		    EV_DELETE, ENOENT},
	};
	// Each case is tried twice. With no room for events, kevent fails with errno. With room, it
	// returns one EV_ERROR entry whose data is the error and whose ident, filter and udata echo
	// the change.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		struct kevent change;
		EV_SET(&change, c.ident, c.filter, c.flags, 0, 0, &tag);

		errno = 0;
		EXPECT_EQ(kevent(kq, &change, 1, nullptr, 0, nullptr), -1);
		EXPECT_EQ(errno, c.error);

		struct kevent ev[2];
		ASSERT_EQ(kevent(kq, &change, 1, ev, 2, nullptr), 1);
		EXPECT_EQ(ev[0].flags, EV_ERROR);
		EXPECT_EQ(ev[0].data, c.error);
		EXPECT_EQ(ev[0].ident, c.ident);
		EXPECT_EQ(ev[0].filter, c.filter);
		EXPECT_EQ(ev[0].udata, &tag);
	}
	// The rejected SIGKILL registration must leave the mask as it was for SIGKILL.
	EXPECT_FALSE(is_blocked(SIGKILL));
	EXPECT_EQ(kqueue_close(kq), 0);
	(void)w;
}

TEST_F(EventTest, GoodChangesAroundABadOneApply)
{
	ignore(SIGUSR1);
	auto [r, w] = make_pipe();
	int kq = kqueuex(KQUEUE_CLOEXEC);
	struct kevent changes[3], ev[3];
	// A bad change between two good ones. Only the bad one is returned, as an error entry, and
	// both good ones still take effect.
	EV_SET(&changes[0], r, EVFILT_READ, EV_ADD, 0, 0, nullptr);
	EV_SET(&changes[1], r, -42, EV_ADD, 0, 0, nullptr);
	EV_SET(&changes[2], SIGUSR1, EVFILT_SIGNAL, EV_ADD, 0, 0, nullptr);
	ASSERT_EQ(kevent(kq, changes, 3, ev, 3, nullptr), 1);
	EXPECT_EQ(ev[0].flags, EV_ERROR);
	EXPECT_EQ(ev[0].filter, -42);

	ASSERT_EQ(write(w, "x", 1), 1);
	ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
	// Both good registrations work, and the signal comes first.
	ASSERT_EQ(kevent(kq, nullptr, 0, ev, 3, &NO_WAIT), 2);
	EXPECT_EQ(ev[0].filter, EVFILT_SIGNAL);
	EXPECT_EQ(ev[1].filter, EVFILT_READ);
	EXPECT_EQ(kqueue_close(kq), 0);
}

TEST_F(EventTest, Timeouts)
{
	auto [r, w] = make_pipe();
	int kq = kqueuex(KQUEUE_CLOEXEC);
	ASSERT_EQ(add(kq, r, EVFILT_READ, EV_ADD), 0);
	struct kevent ev;

	struct timespec t0, t1;
	// 50 ms, given as 50,000,000 ns.
	const struct timespec wait = {0, 50 * 1000 * 1000};
	clock_gettime(CLOCK_MONOTONIC, &t0);
	EXPECT_EQ(kevent(kq, nullptr, 0, &ev, 1, &wait), 0);
	clock_gettime(CLOCK_MONOTONIC, &t1);
	/* A bounded wait really waits the time out. */
	EXPECT_GE((t1.tv_sec - t0.tv_sec) * 1000000000L +
	    (t1.tv_nsec - t0.tv_nsec), 50 * 1000 * 1000L);

	// A negative tv_nsec, a tv_nsec of a whole second, and a negative tv_sec: each is refused with
	// EINVAL.
	for (struct timespec bad : {timespec{0, -1}, timespec{0, 1000000000},
	    timespec{-1, 0}}) {
		errno = 0;
		EXPECT_EQ(kevent(kq, nullptr, 0, &ev, 1, &bad), -1);
		EXPECT_EQ(errno, EINVAL);
	}
	/* No room for events: changes only, no wait at all. */
	EXPECT_EQ(kevent(kq, nullptr, 0, nullptr, 0, nullptr), 0);
	EXPECT_EQ(kqueue_close(kq), 0);
	(void)w;
}

TEST_F(EventTest, EndlessWaitEndsWithAnEvent)
{
	auto [r, w] = make_pipe();
	int kq = kqueuex(KQUEUE_CLOEXEC);
	ASSERT_EQ(add(kq, r, EVFILT_READ, EV_ADD | EV_CLEAR), 0);
	pid_t pid = fork();
	ASSERT_NE(pid, -1);
	// The child inherits the pipe's write end and writes 4 bytes after 100 ms, while the parent
	// waits with no timeout.
	if (pid == 0) {
		usleep(100 * 1000);
		_exit(write(w, "late", 4) == 4 ? 0 : 1);
	}
	/* Should the wait never end, the alarm ends the test program. */
	alarm(30);
	struct kevent ev;
	int n = kevent(kq, nullptr, 0, &ev, 1, nullptr);
	alarm(0);
	ASSERT_EQ(n, 1);
	EXPECT_EQ(ev.ident, static_cast<uintptr_t>(r));
	EXPECT_EQ(ev.data, 4);
	EXPECT_EQ(wait_child(pid, 20), 0);
	EXPECT_EQ(kqueue_close(kq), 0);
}

// An empty handler, so SIGALRM interrupts the wait instead of ending the process.
void
on_alarm(int)
{
}

TEST_F(EventTest, InterruptedWaitIsEintr)
{
	struct sigaction sa = {}, old;
	sa.sa_handler = on_alarm;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = SA_RESTART;	/* even so: the caller retries */
	sigaction(SIGALRM, &sa, &old);

	int kq = kqueuex(KQUEUE_CLOEXEC);
	auto [r, w] = make_pipe();
	ASSERT_EQ(add(kq, r, EVFILT_READ, EV_ADD), 0);
	struct itimerval it = {};
	// A single shot after 50 ms: it_interval stays zero.
	it.it_value.tv_usec = 50 * 1000;
	setitimer(ITIMER_REAL, &it, nullptr);
	struct kevent ev;
	struct timespec ts = {20, 0};
	errno = 0;
	int n = kevent(kq, nullptr, 0, &ev, 1, &ts);
	// errno is saved before setitimer and sigaction can change it.
	int error = errno;
	// The timer is disarmed before the old SIGALRM action returns, so a late alarm cannot reach
	// it.
	it.it_value.tv_usec = 0;
	setitimer(ITIMER_REAL, &it, nullptr);
	sigaction(SIGALRM, &old, nullptr);
	EXPECT_EQ(n, -1);
	EXPECT_EQ(error, EINTR);
	EXPECT_EQ(kqueue_close(kq), 0);
	(void)w;
}

TEST_F(EventTest, ForkedChildClosesOnlyItsCopy)
{
	ignore(SIGUSR1);
	auto [r, w] = make_pipe();
	int kq = kqueuex(KQUEUE_CLOEXEC);
	ASSERT_EQ(add(kq, r, EVFILT_READ, EV_ADD | EV_CLEAR), 0);
	ASSERT_EQ(add(kq, SIGUSR1, EVFILT_SIGNAL, EV_ADD), 0);
	// Neither exec nor CLOEXEC is involved: after fork, the child holds copies of the queue and
	// its registrations.
	pid_t pid = fork();
	ASSERT_NE(pid, -1);
	if (pid == 0) {
		int before = count_fds();
		if (kqueue_close(kq) != 0)
			_exit(1);
		// After kqueue_close, the child's queue number must be closed: fcntl fails with EBADF.
		if (fcntl(kq, F_GETFD) != -1 || errno != EBADF)
			_exit(2);
		/* The queue and its signalfd. */
		if (count_fds() != before - 2)
			_exit(3);
		_exit(0);
	}
	// The parent's queue must be untouched by the child's close: it still reports the signal first
	// and then the read.
	EXPECT_EQ(wait_child(pid, 20), 0);

	ASSERT_EQ(write(w, "x", 1), 1);
	ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
	struct kevent ev[2];
	ASSERT_EQ(kevent(kq, nullptr, 0, ev, 2, &NO_WAIT), 2);
	EXPECT_EQ(ev[0].ident, static_cast<uintptr_t>(SIGUSR1));
	EXPECT_EQ(ev[1].ident, static_cast<uintptr_t>(r));
	EXPECT_EQ(kqueue_close(kq), 0);
}

} // namespace
