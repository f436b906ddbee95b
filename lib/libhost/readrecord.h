// SPDX-License-Identifier: MIT
/*
 * Reading one record of a fixed size from a pipe, within a deadline.
 */
#ifndef HOST_READRECORD_H
#define HOST_READRECORD_H

#include <stddef.h>

#include "deadline.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Reads len bytes from fd into buf, waiting until the deadline at most.
 * 1: the record; 0: end of file (or a read error) first, as when every
 * writer closed the pipe; -1: not all of it came in time.
 */
int read_record(int fd, void *buf, size_t len, const deadline_t *d);

#ifdef __cplusplus
}
#endif

#endif
