// SPDX-License-Identifier: MIT
/*
 * Opening files by name where other users may have planted links.
 *
 * A path is walked one component at a time, and no symbolic link is
 * followed before it has been looked at: a link is followed only when it
 * belongs to the effective user or to root. So an administrator may point a
 * log or pidfile path elsewhere, while another user, who can create entries
 * in a directory on the way, cannot send our writes to a file of his choice.
 * A file or link with more than one name, in a directory that another user
 * can write, is refused as well: where the kernel does not protect hard
 * links, anybody may give a file of root's a second name there. Opening
 * never blocks, also on a FIFO. A link of the process file system (such as
 * /proc/self/fd/1 behind /dev/stdout) that may be followed is opened
 * through the kernel, since it may lead to a pipe or socket that no path
 * names; nobody can plant links there.
 *
 * Refusals set errno to:
 *   ELOOP   a symbolic link owned by another user, or more than
 *           SAFE_OPEN_MAX_LINKS links on the way (the text "Too many levels
 *           of symbolic links" is also what a link refused by O_NOFOLLOW
 *           gives);
 *   EMLINK  a file or link with more than one name in a directory that a
 *           user other than the effective user and root can write;
 *   EISDIR, EINVAL  with SAFE_OPEN_REGULAR: a directory, or something else
 *           that is not a regular file.
 *
 * Nothing is allocated: names and link targets are handled in fixed
 * buffers on the stack.
 */
#ifndef HOST_SAFEOPEN_H
#define HOST_SAFEOPEN_H

#include <sys/stat.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The most symbolic links followed for one name, as the kernel allows. */
enum { SAFE_OPEN_MAX_LINKS = 40 };

enum {
	/* Accept only a regular file; anything else is not even opened. */
	SAFE_OPEN_REGULAR = 0x1,
};

/*
 * Opens the directory that holds the last component of path (relative paths
 * start at the working directory), as an O_PATH descriptor with
 * close-on-exec. *namep is set to that last component, a pointer into path.
 * -1 with errno: EISDIR when path ends in a slash, ENOENT when it is empty.
 */
int safe_open_parent(const char *path, const char **namep);

/*
 * The same, with a relative path walked from the directory base (or the
 * working directory for AT_FDCWD).
 */
int safe_open_parent_at(int base, const char *path, const char **namep);

/*
 * Opens name, a single component, in the directory dirfd with flags and (for
 * O_CREAT) mode, following a link only as described above. The descriptor
 * is close-on-exec, is never the controlling terminal, and is non-blocking
 * only when flags ask for it. O_TRUNC takes effect only once the file has
 * been accepted. -1 with errno.
 */
int safe_openat(int dirfd, const char *name, int flags, mode_t mode,
    unsigned int options);

/*
 * lstat(2) of what name in dirfd leads to through the links that may be
 * followed. -1 with errno.
 */
int safe_statat(int dirfd, const char *name, struct stat *st);

/*
 * Removes what name in dirfd leads to (through the links that may be
 * followed, which stay) if it is still the file dev and ino. When it is
 * gone or is another file, leaves everything alone and returns 0 as well.
 * -1 with errno.
 */
int safe_unlinkat(int dirfd, const char *name, dev_t dev, ino_t ino);

/*
 * Why the last of the calls above that failed refused the file, as a short
 * text for a message (a link of another user, a second name in a shared
 * directory, not a regular file), or null when it failed with a system
 * error that errno tells alone.
 */
const char *safe_open_refusal(void);

#ifdef __cplusplus
}
#endif

#endif
