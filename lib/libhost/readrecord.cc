// SPDX-License-Identifier: MIT
/* A timed read of one record. */
#include "readrecord.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

int
read_record(int fd, void *buf, size_t len, const deadline_t *d)
{
	char *p = static_cast<char *>(buf);
	size_t got = 0;

	while (got < len) {
		struct pollfd pfd = {fd, POLLIN, 0};
		int n = poll(&pfd, 1, deadline_left_ms(d));

		if (n == -1 && errno == EINTR)
			continue;
		if (n == 0)
			return -1;
		if (n == -1)
			return 0;
		ssize_t r = read(fd, p + got, len - got);
		if (r == -1 && (errno == EINTR || errno == EAGAIN))
			continue;
		if (r <= 0)
			return 0;
		got += static_cast<size_t>(r);
	}
	return 1;
}
