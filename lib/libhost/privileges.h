// SPDX-License-Identifier: MIT
/*
 * Leaving root for good: a service that needs root only to set itself up
 * (a socket in a root-owned directory) runs on as a user of its own.
 */
#ifndef HOST_PRIVILEGES_H
#define HOST_PRIVILEGES_H

#include <pwd.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Becomes pw's user with pw's groups, as usercontext_set() does, and then
 * holds no capability and can gain none (no_new_privs). Checks the result:
 * real, effective and saved ids are pw's, the supplementary groups are
 * exactly pw's, no capability is effective or permitted, and uid 0 cannot
 * be had back. Returns 0, or -1 with errno: EINVAL for a null pw or one
 * with uid 0, EPERM when a check failed (the process must not go on), or
 * the errno of the first step that failed.
 */
int privileges_drop(const struct passwd *pw);

#ifdef __cplusplus
}
#endif

#endif
