// SPDX-License-Identifier: MIT
/*
 * Closing every descriptor above the standard ones but a few.
 */
#ifndef HOST_CLOSEFDS_H
#define HOST_CLOSEFDS_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Closes every descriptor from 3 up, except the nkeep descriptors in keep
 * (negative entries and 0 to 2 are no matter). Whatever the kernel offers:
 * close_range, or one close after the other up to the descriptor limit.
 */
void close_fds_except(const int *keep, int nkeep);

#ifdef __cplusplus
}
#endif

#endif
