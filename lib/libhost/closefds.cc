// SPDX-License-Identifier: MIT
/* Closing all descriptors but a list. */
#include "closefds.h"

#include <sys/resource.h>
#include <unistd.h>

/* Closes [from, to]; to may be ~0U. */
static void
close_span(unsigned int from, unsigned int to)
{
	struct rlimit rl;

	if (from > to || close_range(from, to, 0) == 0)
		return;
	/* Without close_range: one by one up to the limit. */
	if (getrlimit(RLIMIT_NOFILE, &rl) == -1 || rl.rlim_cur > (1U << 20))
		rl.rlim_cur = 1U << 20;
	for (unsigned int fd = from; fd <= to && fd < rl.rlim_cur; fd++)
		close(static_cast<int>(fd));
}

void
close_fds_except(const int *keep, int nkeep)
{
	unsigned int from = 3;

	for (;;) {
		/* The next descriptor to keep, from on; ~0U: none. */
		unsigned int next = ~0U;

		for (int i = 0; i < nkeep; i++)
			if (keep[i] >= 0 &&
			    static_cast<unsigned int>(keep[i]) >= from &&
			    static_cast<unsigned int>(keep[i]) < next)
				next = static_cast<unsigned int>(keep[i]);
		if (next == ~0U) {
			close_span(from, ~0U);
			return;
		}
		if (next > from)
			close_span(from, next - 1);
		from = next + 1;
	}
}
