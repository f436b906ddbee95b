// SPDX-License-Identifier: MIT
/* Holding descriptors 0 to 2. */
#include "stdfds.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

int
std_fds_reserve(void)
{
	for (int fd = 0; fd <= 2; fd++) {
		if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
			continue;
		int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);

		if (null == -1)
			return -1;
		/* 0 to fd - 1 are open: this is fd, unless a thread raced. */
		if (null != fd) {
			int saved = errno;
			int r = dup2(null, fd);

			close(null);
			errno = saved;
			if (r == -1)
				return -1;
		}
	}
	return 0;
}
