// SPDX-License-Identifier: MIT
/*
 * The standard descriptors 0 to 2, held before anything else is opened.
 */
#ifndef HOST_STDFDS_H
#define HOST_STDFDS_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Opens /dev/null on every one of descriptors 0 to 2 that is closed (for
 * reading on 0, for writing on 1 and 2): a file or socket opened later
 * would take the number, and what is meant for standard output or error
 * would reach it. 0, or -1 with errno when /dev/null cannot be opened.
 */
int std_fds_reserve(void);

#ifdef __cplusplus
}
#endif

#endif
