// SPDX-License-Identifier: MIT
/* A bounded wait for a child process. */
#include "waitproc.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

TEST(WaitProcess, ReapsAnEndedChild)
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(3);
	ASSERT_GT(pid, 0);
	deadline_t d = deadline_in_ms(10000);
	int status = 0;
	EXPECT_EQ(wait_process(pid, &status, &d), pid);
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 3);
	EXPECT_FALSE(deadline_passed(&d));
	EXPECT_EQ(wait_process(pid, nullptr, &d), -1);
	EXPECT_EQ(errno, ECHILD);
}

/* A child that runs on is left running once the deadline has come. */
TEST(WaitProcess, DeadlineLeavesTheChildRunning)
{
	pid_t pid = fork();
	if (pid == 0) {
		pause();
		_exit(0);
	}
	ASSERT_GT(pid, 0);
	deadline_t d = deadline_in_ms(50);
	EXPECT_EQ(wait_process(pid, nullptr, &d), 0);
	EXPECT_TRUE(deadline_passed(&d));
	EXPECT_EQ(kill(pid, 0), 0) << "still there";
	kill(pid, SIGKILL);
	deadline_t later = deadline_in_ms(10000);
	EXPECT_EQ(wait_process(pid, nullptr, &later), pid);
}

}  // namespace
