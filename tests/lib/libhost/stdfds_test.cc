// SPDX-License-Identifier: MIT
/* Descriptors 0 to 2 held before anything else is opened. */
#include "stdfds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../../common/reap.h"

namespace {

/*
 * In a child started with 0 and 2 closed and 1 open: the closed ones get
 * /dev/null (0 for reading, 2 for writing), the open one is left alone,
 * and the next file opened gets a number above 2. The exit status names
 * the first check that failed.
 */
TEST(StdFds, ClosedOnesGetTheNullDevice)
{
	pid_t pid = fork();
	if (pid == 0) {
		struct stat st, out_before, out_after;
		if (fstat(1, &out_before) != 0)
			_exit(10);
		close(0);
		close(2);
		if (std_fds_reserve() != 0)
			_exit(11);
		for (int fd : {0, 2})
			if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) ||
			    st.st_rdev != makedev(1, 3))
				_exit(12 + fd);
		if ((fcntl(0, F_GETFL) & O_ACCMODE) != O_RDONLY ||
		    (fcntl(2, F_GETFL) & O_ACCMODE) != O_WRONLY)
			_exit(15);
		if (fstat(1, &out_after) != 0 ||
		    out_after.st_ino != out_before.st_ino)
			_exit(16);
		if (open("/dev/null", O_RDONLY) <= 2)
			_exit(17);
		_exit(0);
	}
	ASSERT_GT(pid, 0);
	int status = reap(pid, 10000);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
