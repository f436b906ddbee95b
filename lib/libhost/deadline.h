// SPDX-License-Identifier: MIT
/*
 * Time on the monotonic clock, and deadlines on it.
 *
 * The time left until a deadline is rounded up, always: a wait given that
 * much never ends before the deadline, so a loop that waits until the
 * deadline has passed never spins through waits of no time at its end.
 */
#ifndef HOST_DEADLINE_H
#define HOST_DEADLINE_H

#include <stdbool.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct deadline {
	int64_t ns;		/* monotonic time; INT64_MAX: never */
} deadline_t, *deadline_p;

/* Now, in nanoseconds, microseconds or milliseconds (cut, not rounded). */
uint64_t monotonic_ns(void);
uint64_t monotonic_us(void);
uint64_t monotonic_ms(void);

/* The deadline ms milliseconds from now; now itself for ms <= 0. */
deadline_t deadline_in_ms(int64_t ms);

/* A deadline that never comes. */
deadline_t deadline_never(void);

/* Whether the deadline has come. */
bool deadline_passed(const deadline_t *d);

/*
 * Milliseconds left, rounded up, for poll(2) and its kin: -1 (for ever) for
 * a deadline that never comes, 0 once it has come, at most INT32_MAX.
 */
int deadline_left_ms(const deadline_t *d);

/*
 * The time left as a timespec, to the nanosecond, zero once the deadline
 * has come; false for a deadline that never comes (ts is left alone then).
 */
bool deadline_left_timespec(const deadline_t *d, struct timespec *ts);

#ifdef __cplusplus
}
#endif

#endif
