// SPDX-License-Identifier: MIT
/* A bounded wait for a child process. */
#include "waitproc.h"

#include <errno.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

pid_t
wait_process(pid_t pid, int *status, const deadline_t *d)
{
	static constexpr struct timespec STEP = {0, 5 * 1000 * 1000};
	// Fails (-1) where the kernel has no pidfd_open; the loop then polls every 5 ms instead of
	// sleeping on the descriptor.
	int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
	pid_t r;

	for (;;) {
		r = waitpid(pid, status, WNOHANG);
		if (r == -1 && errno == EINTR)
			continue;
		// Checking waitpid before the deadline still reaps a child that ended just at the
		// deadline; a -1 other than EINTR, such as ECHILD, also ends the loop.
		if (r != 0 || deadline_passed(d))
			break;
		if (pidfd >= 0) {
			struct pollfd p = {pidfd, POLLIN, 0};
			(void)poll(&p, 1, deadline_left_ms(d));
		} else {
			nanosleep(&STEP, nullptr);
		}
	}
	if (pidfd >= 0) {
		// close may change errno, which would hide the waitpid error behind a -1.
		int saved = errno;
		close(pidfd);
		errno = saved;
	}
	return r;
}
