// SPDX-License-Identifier: MIT
/* Closing every descriptor above 2 but a list. */
#include "closefds.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "../../common/reap.h"

namespace {

/*
 * In a child: descriptors around and between the ones kept, numbers high
 * and low, an unsorted list with repeats and negative entries. The child
 * reports, through its exit status, the first descriptor that is wrong.
 */
TEST(CloseFds, AllButTheListAreClosed)
{
	pid_t pid = fork();
	if (pid == 0) {
		std::vector<int> open_fds;
		for (int i = 0; i < 8; i++)
			open_fds.push_back(open("/dev/null", O_RDONLY));
		for (int high : {100, 101, 600})
			open_fds.push_back(dup2(open_fds[0], high));
		int keep[] = {open_fds[5], -1, 101, open_fds[2], open_fds[5], 1};
		close_fds_except(keep, 6);
		for (int fd : open_fds) {
			bool kept = fd == open_fds[5] || fd == 101 ||
			    fd == open_fds[2];
			if ((fcntl(fd, F_GETFD) != -1) != kept)
				_exit(fd < 250 ? fd : 250);
		}
		for (int fd = 0; fd <= 2; fd++)
			if (fcntl(fd, F_GETFD) == -1)
				_exit(251);
		_exit(0);
	}
	ASSERT_GT(pid, 0);
	int status = reap(pid, 10000);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0) << "descriptor " <<
	    WEXITSTATUS(status) << " is wrong";
}

}  // namespace
