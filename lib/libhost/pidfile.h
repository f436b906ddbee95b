// SPDX-License-Identifier: MIT
/*
 * Pidfiles locked with flock(2), as the programs expect of a pidfile
 * facility: open and lock before detaching, write the pid later (also from a
 * forked child holding the inherited handle), remove at the end.
 */
#ifndef HOST_PIDFILE_H
#define HOST_PIDFILE_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct pidfh;

/*
 * Creates (with mode) or opens the file at path, locks it and reserves room
 * for the pid, so that a full file system fails here (ENOSPC) and not at
 * pidfile_write; where the file system cannot reserve room, the file holds
 * a few newlines (no pid) until pidfile_write. Returns a handle, or null with errno. errno EEXIST:
 * another live process holds the lock, and its pid has been stored through
 * pidptr (if not null); 0 there when the holder has not written a pid
 * within about 100 ms.
 * Relative paths are resolved now, against the current directory. The path
 * is walked as safe_open_parent and safe_openat do (safeopen.h), with their
 * errno values for refused links; a pidfile that is not a regular file is
 * refused with EINVAL (EISDIR for a directory), without blocking.
 */
struct pidfh *pidfile_open(const char *path, mode_t mode, pid_t *pidptr);

/* Replaces the content with the caller's pid and a newline. Null: 0. */
int pidfile_write(struct pidfh *pfh);

/* Removes the file, if it is still the one opened, and frees the handle. */
int pidfile_remove(struct pidfh *pfh);

/* Closes the handle (releasing the lock) and leaves the file in place. */
int pidfile_close(struct pidfh *pfh);

/*
 * The descriptors the handle holds (the file's, its directory's and the
 * lock's), for a program that closes every descriptor but its own; -1 for a
 * null handle.
 */
void pidfile_descriptors(const struct pidfh *pfh, int *fdp, int *dirfdp,
    int *lockfdp);

/*
 * The descriptor that holds the lock: the file opened read-only, close-on-
 * exec. A process that keeps a copy of it across exec keeps the file locked
 * for as long as it or any process it forks holds the copy, and cannot write
 * the file through it. -1 for a null handle.
 */
int pidfile_lock_descriptor(const struct pidfh *pfh);

/* Device and inode of the file opened. -1 with EINVAL for a null handle. */
int pidfile_identity(const struct pidfh *pfh, dev_t *devp, ino_t *inop);

#ifdef __cplusplus
}
#endif

#endif
