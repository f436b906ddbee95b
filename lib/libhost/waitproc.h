// SPDX-License-Identifier: MIT
/*
 * Waiting for a child process to end, for no longer than a deadline.
 */
#ifndef HOST_WAITPROC_H
#define HOST_WAITPROC_H

#include <sys/types.h>

#include "deadline.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Reaps the child pid once it has ended, waiting until the deadline at the
 * most; its wait status goes to *status unless that is null. Returns pid
 * when it was reaped, 0 when the deadline came first (it runs on), or -1
 * with errno (ECHILD: no such child, or reaped already). The end itself
 * wakes the wait, through a process descriptor; without one (an old
 * kernel) it is looked for every 5 ms.
 */
pid_t wait_process(pid_t pid, int *status, const deadline_t *d);

#ifdef __cplusplus
}
#endif

#endif
