// SPDX-License-Identifier: MIT
/* One record read within a deadline. */
#include "readrecord.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../../common/reap.h"

namespace {

struct record {
	int a, b;
};

/* A record written in pieces by another process arrives whole. */
TEST(ReadRecord, PiecesMakeOneRecord)
{
	int p[2];
	ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
	pid_t pid = fork();
	if (pid == 0) {
		record r = {7, 9};
		const char *bytes = reinterpret_cast<const char *>(&r);
		for (size_t i = 0; i < sizeof(r); i++) {
			(void)!write(p[1], bytes + i, 1);
			usleep(2000);
		}
		_exit(0);
	}
	close(p[1]);
	record r = {};
	deadline_t d = deadline_in_ms(10000);
	EXPECT_EQ(read_record(p[0], &r, sizeof(r), &d), 1);
	EXPECT_EQ(r.a, 7);
	EXPECT_EQ(r.b, 9);
	close(p[0]);
	reap(pid, 10000);
}

/* End of file before the whole record: 0; nothing in time: -1. */
TEST(ReadRecord, EndOfFileAndDeadline)
{
	int p[2];
	record r;
	ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
	ASSERT_EQ(write(p[1], "ab", 2), 2);
	deadline_t soon = deadline_in_ms(50);
	EXPECT_EQ(read_record(p[0], &r, sizeof(r), &soon), -1);
	EXPECT_TRUE(deadline_passed(&soon));
	close(p[1]);
	deadline_t d = deadline_in_ms(10000);
	EXPECT_EQ(read_record(p[0], &r, sizeof(r), &d), 0);
	EXPECT_FALSE(deadline_passed(&d));
	close(p[0]);
}

}  // namespace
