// SPDX-License-Identifier: MIT
/*
 * The memory of a process that runs for long: protection from the
 * out-of-memory killer (oom_score_adj -1000), and stack pages that only its
 * start-up used given back.
 */
#ifndef HOST_PROTECT_H
#define HOST_PROTECT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Asks that the calling process be spared when memory runs out. Returns 0
 * or -1 with errno (EACCES/EPERM without the privilege); callers may ignore
 * a refusal. Only the first call that succeeds or is refused for want of
 * privilege touches /proc.
 */
int protect_self(void);

/*
 * Gives a process forked from a protected one the score it had before
 * protect_self(); does nothing if no protection was applied.
 */
void protect_restore(void);

/*
 * Gives back the stack pages below the caller's frame that its start-up
 * dirtied (deep calls with large buffers) and that the rest of its life
 * never reaches again: size bytes of stack below the caller's frame. By
 * the ABI nothing there is live; a range not mapped is no matter.
 */
void protect_release_stack(size_t size);

#ifdef __cplusplus
}
#endif

#endif
