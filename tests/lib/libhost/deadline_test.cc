// SPDX-License-Identifier: MIT
/* Deadlines: the time left to one is never less than what is left. */
#include "deadline.h"

#include <poll.h>

#include <gtest/gtest.h>

namespace {

TEST(Deadline, NeverAndPassed)
{
	deadline_t never = deadline_never();
	deadline_t now = deadline_in_ms(0);
	struct timespec ts = {7, 7};

	EXPECT_FALSE(deadline_passed(&never));
	EXPECT_EQ(deadline_left_ms(&never), -1);
	EXPECT_FALSE(deadline_left_timespec(&never, &ts));
	EXPECT_EQ(ts.tv_sec, 7);
	EXPECT_TRUE(deadline_passed(&now));
	EXPECT_EQ(deadline_left_ms(&now), 0);
	ASSERT_TRUE(deadline_left_timespec(&now, &ts));
	EXPECT_EQ(ts.tv_sec, 0);
	EXPECT_EQ(ts.tv_nsec, 0);
	/* Far off, yet still a deadline that comes. */
	deadline_t far = deadline_in_ms(INT64_MAX);
	EXPECT_FALSE(deadline_passed(&far));
	EXPECT_EQ(deadline_left_ms(&far), INT32_MAX);
}

/*
 * A wait of the milliseconds left ends when the deadline has passed, not
 * before: a loop waiting for it needs one wait, not a spin of waits of
 * nothing at its end.
 */
TEST(Deadline, WaitingTheTimeLeftReachesTheDeadline)
{
	for (int64_t ms : {1, 3, 20}) {
		SCOPED_TRACE(ms);
		deadline_t d = deadline_in_ms(ms);
		int waits = 0;

		while (!deadline_passed(&d)) {
			int left = deadline_left_ms(&d);
			EXPECT_GE(left, 1);
			EXPECT_LE(left, ms);
			(void)poll(nullptr, 0, left);
			waits++;
		}
		EXPECT_EQ(waits, 1);
	}
}

}  // namespace
