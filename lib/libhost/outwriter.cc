// SPDX-License-Identifier: MIT
/* Writes that never wait, by the kind of file written. */
#include "outwriter.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "closefds.h"
#include "waitproc.h"

/* What the helper reads at a time: a page with its bookkeeping. */
static constexpr size_t HELPER_CHUNK = 4096 - 2 * sizeof(size_t);

/* How long a killed helper is waited for. */
static constexpr int64_t KILL_WAIT_MS = 100;

void
out_writer_init(out_writer_p w)
{
	w->fd = -1;
	w->how = OUT_WRITER_WRITE;
	w->regular = false;
	w->atomic = false;
	w->owned = false;
	w->dev = 0;
	w->ino = 0;
	w->helper = 0;
	w->left_fd = -1;
	w->page = nullptr;
}

/* Sets w up to write fd, which is of the kind st says. */
static void
take(out_writer_p w, int fd, const struct stat *st, bool owned)
{
	out_writer_init(w);
	w->fd = fd;
	w->how = S_ISSOCK(st->st_mode) ? OUT_WRITER_SEND : OUT_WRITER_WRITE;
	w->regular = S_ISREG(st->st_mode);
	w->atomic = S_ISFIFO(st->st_mode);
	w->owned = owned;
	w->dev = st->st_dev;
	w->ino = st->st_ino;
}

/* Whether a write to this kind of file can never make the writer wait. */
static bool
never_waits(const struct stat *st)
{
	/* The null device is the one device known to take everything. */
	return S_ISREG(st->st_mode) || S_ISSOCK(st->st_mode) ||
	    (S_ISCHR(st->st_mode) && st->st_rdev == makedev(1, 3));
}

int
out_writer_own(out_writer_p w, int fd)
{
	struct stat st;

	if (fstat(fd, &st) == -1)
		return -1;
	if (!never_waits(&st)) {
		int flags = fcntl(fd, F_GETFL);

		if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1)
			return -1;
	}
	take(w, fd, &st, true);
	return 0;
}

/*
 * What the helper read and is writing, in a page it shares with the
 * writer: what it did not write when it is stopped is still there.
 */
typedef struct helper_page {
	volatile size_t len;	/* bytes of data read */
	volatile size_t done;	/* of them, written */
	char data[HELPER_CHUNK];
} helper_page_t;

static_assert(sizeof(helper_page_t) <= 4096);

/*
 * The helper: moves what arrives on from to to, waiting as long as to
 * wants, until from ends or to fails. It writes a line at a time, so that
 * a line not written when it is stopped is one the page still holds. It
 * keeps nothing else open, and it dies with its parent, the writer.
 */
[[noreturn]] static void
run_helper(int from, int to, pid_t parent, helper_page_t *page)
{
	int keep[2] = {from, to};

	if (prctl(PR_SET_PDEATHSIG, SIGKILL) == -1 || getppid() != parent)
		_exit(1);
	close_fds_except(keep, 2);
	for (;;) {
		ssize_t n = read(from, page->data, sizeof(page->data));

		if (n == 0)
			_exit(0);
		if (n == -1 && errno == EINTR)
			continue;
		if (n == -1)
			_exit(1);
		page->done = 0;
		page->len = static_cast<size_t>(n);
		while (page->done < page->len) {
			const char *at = page->data + page->done;
			size_t left = page->len - page->done;
			const char *nl = static_cast<const char *>(
			    memchr(at, '\n', left));
			size_t want = nl != nullptr ?
			    static_cast<size_t>(nl + 1 - at) : left;
			ssize_t m = write(to, at, want);

			if (m == -1 && errno == EAGAIN) {
				/* Its description was non-blocking after all. */
				struct pollfd p = {to, POLLOUT, 0};
				(void)poll(&p, 1, -1);
			} else if (m == -1 && errno != EINTR) {
				_exit(1);
			} else if (m > 0) {
				page->done = page->done + static_cast<size_t>(m);
			}
		}
	}
}

/* Starts the helper for fd; -1 with errno when it cannot be had. */
static int
start_helper(out_writer_p w, int fd, const struct stat *st)
{
	int p[2];
	pid_t parent = getpid();
	void *page = mmap(nullptr, sizeof(helper_page_t),
	    PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);

	if (page == MAP_FAILED)
		return -1;
	if (pipe2(p, O_CLOEXEC) == -1) {
		int saved = errno;
		munmap(page, sizeof(helper_page_t));
		errno = saved;
		return -1;
	}
	pid_t pid = fork();
	if (pid == -1) {
		int saved = errno;
		close(p[0]);
		close(p[1]);
		munmap(page, sizeof(helper_page_t));
		errno = saved;
		return -1;
	}
	if (pid == 0) {
		close(p[1]);
		run_helper(p[0], fd, parent, static_cast<helper_page_t *>(page));
	}
	/* Our own end: nobody else shares its description. */
	fcntl(p[1], F_SETFL, O_NONBLOCK);
	take(w, p[1], st, true);
	w->how = OUT_WRITER_HELPER;
	w->regular = false;
	w->atomic = true;
	w->helper = pid;
	w->left_fd = p[0];
	w->page = page;
	return 0;
}

int
out_writer_inherit(out_writer_p w, int fd)
{
	struct stat st, own;
	char path[32];

	out_writer_init(w);
	if (fstat(fd, &st) == -1)
		return -1;
	if (never_waits(&st)) {
		take(w, fd, &st, false);
		return 0;
	}
	snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
	int own_fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (own_fd != -1 && fstat(own_fd, &own) == 0 &&
	    own.st_dev == st.st_dev && own.st_ino == st.st_ino) {
		take(w, own_fd, &st, true);
		return 0;
	}
	if (own_fd != -1)
		close(own_fd);
	return start_helper(w, fd, &st);
}

ssize_t
out_writer_write(out_writer_p w, const void *buf, size_t len)
{
	if (w->how == OUT_WRITER_SEND)
		return send(w->fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
	if (w->how == OUT_WRITER_HELPER && w->helper == -1) {
		/* Its read end is ours: the pipe itself would only fill. */
		errno = EPIPE;
		return -1;
	}
	return write(w->fd, buf, len);
}

bool
out_writer_reaped(out_writer_p w, pid_t pid)
{
	if (w->how != OUT_WRITER_HELPER || w->helper <= 0 || pid != w->helper)
		return false;
	w->helper = -1;
	return true;
}

/* Ends the helper at once; a killed process takes a moment to go. */
static void
kill_helper(out_writer_p w)
{
	deadline_t soon = deadline_in_ms(KILL_WAIT_MS);

	kill(w->helper, SIGKILL);
	(void)wait_process(w->helper, nullptr, &soon);
}

void
out_writer_stop(out_writer_p w, const deadline_t *d)
{
	if (w->how != OUT_WRITER_HELPER)
		return;
	if (w->fd != -1) {
		/* The end of what there is to write. */
		close(w->fd);
		w->fd = -1;
	}
	if (w->helper > 0) {
		if (wait_process(w->helper, nullptr, d) == 0)
			kill_helper(w);
		w->helper = -1;
	}
	/* Nobody else reads it now. */
	if (w->left_fd != -1)
		fcntl(w->left_fd, F_SETFL, O_NONBLOCK);
}

size_t
out_writer_left(out_writer_p w, char *buf, size_t size)
{
	helper_page_t *page = static_cast<helper_page_t *>(w->page);
	ssize_t n;

	if (w->left_fd == -1 || w->helper > 0)
		return 0;
	/* What the helper had read first, then what it had not. */
	if (page != nullptr && page->done < page->len) {
		size_t left = page->len - page->done;

		n = static_cast<ssize_t>(left < size ? left : size);
		memcpy(buf, page->data + page->done, static_cast<size_t>(n));
		page->done = page->done + static_cast<size_t>(n);
		return static_cast<size_t>(n);
	}
	do
		n = read(w->left_fd, buf, size);
	while (n == -1 && errno == EINTR);
	return n > 0 ? static_cast<size_t>(n) : 0;
}

void
out_writer_close(out_writer_p w)
{
	if (w->fd != -1 && w->owned)
		close(w->fd);
	if (w->left_fd != -1)
		close(w->left_fd);
	if (w->helper > 0)
		kill_helper(w);
	if (w->page != nullptr)
		munmap(w->page, sizeof(helper_page_t));
	out_writer_init(w);
}
