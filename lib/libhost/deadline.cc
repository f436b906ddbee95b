// SPDX-License-Identifier: MIT
/* Monotonic time and deadlines. */
#include "deadline.h"

// Reads the monotonic clock in nanoseconds and builds deadlines on it, with INT64_MAX kept for a
// deadline that never comes, so each query checks for that value before it measures the time left.
static constexpr int64_t NS_PER_MS = 1000000;
static constexpr int64_t NS_PER_S = 1000000000;

uint64_t
monotonic_ns(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * NS_PER_S +
	    static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t
monotonic_us(void)
{
	return monotonic_ns() / 1000;
}

uint64_t
monotonic_ms(void)
{
	return monotonic_ns() / NS_PER_MS;
}

deadline_t
deadline_in_ms(int64_t ms)
{
	deadline_t d = {static_cast<int64_t>(monotonic_ns())};

	// Clamps to INT64_MAX - 1 when the sum would overflow, so a far deadline stays finite and is
	// never taken for never.
	if (ms > 0)
		d.ns = ms >= (INT64_MAX - d.ns) / NS_PER_MS ? INT64_MAX - 1 :
		    d.ns + ms * NS_PER_MS;
	return d;
}

deadline_t
deadline_never(void)
{
	return deadline_t{INT64_MAX};
}

/* Nanoseconds left, 0 once the deadline has come. */
static int64_t
left_ns(const deadline_t *d)
{
	int64_t now = static_cast<int64_t>(monotonic_ns());

	return d->ns > now ? d->ns - now : 0;
}

bool
deadline_passed(const deadline_t *d)
{
	// A never deadline never passes, and the clock is not read for it.
	return d->ns != INT64_MAX && left_ns(d) == 0;
}

int
deadline_left_ms(const deadline_t *d)
{
	if (d->ns == INT64_MAX)
		return -1;
	// Rounds up: 1 ns left gives (1 + 999999) / 1000000 = 1 ms, not 0.
	int64_t ms = (left_ns(d) + NS_PER_MS - 1) / NS_PER_MS;
	return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

bool
deadline_left_timespec(const deadline_t *d, struct timespec *ts)
{
	if (d->ns == INT64_MAX)
		return false;
	int64_t ns = left_ns(d);
	ts->tv_sec = static_cast<time_t>(ns / NS_PER_S);
	ts->tv_nsec = static_cast<long>(ns % NS_PER_S);
	return true;
}
