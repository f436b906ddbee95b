// SPDX-License-Identifier: MIT
// Waiting for a test's child process without waiting for ever.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

// The child's wait status; when timeout_ms passes first, the child is killed
// and reaped and -1 is returned (also when pid is no child of ours).
inline int
reap(pid_t pid, int timeout_ms)
{
	int status = -1;
	auto end = std::chrono::steady_clock::now() +
	    std::chrono::milliseconds(timeout_ms);
	for (;;) {
		pid_t r = waitpid(pid, &status, WNOHANG);
		if (r == pid)
			return status;
		if (r < 0)
			return -1;
		if (std::chrono::steady_clock::now() >= end) {
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
			return -1;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
}
