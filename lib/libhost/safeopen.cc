// SPDX-License-Identifier: MIT
/*
 * Walking a path one component at a time.
 *
 * Every component is opened with O_PATH and O_NOFOLLOW, which yields the
 * entry itself even when it is a symbolic link; fstat then tells what it is,
 * and readlinkat reads the target of exactly the link that was checked, so
 * nothing can be swapped in between. A link that may be followed is
 * replaced by its target, and the walk goes on from the directory that held
 * the link, or from the root for an absolute target. The last component is
 * opened with O_NOFOLLOW: a link there fails with ELOOP, is checked in the
 * same way and followed.
 */
#include "safeopen.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

/* The file system of /proc, from statfs(2). */
static constexpr long PROC_FS_MAGIC = 0x9fa0;

/* Why the last failed call refused a file; null for a system error. */
static const char *refusal;

static constexpr char FOREIGN_LINK[] = "symbolic link owned by another user";
static constexpr char SHARED_HARD_LINK[] =
    "file with a second name in a directory other users can write";
static constexpr char NOT_REGULAR[] = "not a regular file";

/* Fails with err, for the reason why. */
static int
refuse(int err, const char *why)
{
	errno = err;
	refusal = why;
	return -1;
}

const char *
safe_open_refusal(void)
{
	return refusal;
}

static void
close_keep_errno(int fd)
{
	int saved = errno;

	close(fd);
	errno = saved;
}

static int
open_root(void)
{
	return open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

/*
 * Whether a user other than the effective user and root can create or
 * rename entries in the directory. A group may hold other users, so a
 * directory writable by any group but root's counts; when it cannot be
 * told, it counts too.
 */
static bool
dir_shared(int dirfd)
{
	struct stat st;

	if (fstat(dirfd, &st) == -1)
		return true;
	if (st.st_uid != 0 && st.st_uid != geteuid())
		return true;
	if ((st.st_mode & S_IWOTH) != 0)
		return true;
	return (st.st_mode & S_IWGRP) != 0 && st.st_gid != 0;
}

/*
 * Checks the link linkfd, whose stat is st and which lies in dirfd, and
 * reads its target into target (PATH_MAX bytes). Returns the target's
 * length, or -1 with errno.
 */
static ssize_t
read_allowed_link(int linkfd, int dirfd, const struct stat *st, int *links,
    char *target)
{
	ssize_t n;

	if (++*links > SAFE_OPEN_MAX_LINKS) {
		errno = ELOOP;
		return -1;
	}
	if (st->st_uid != 0 && st->st_uid != geteuid())
		return refuse(ELOOP, FOREIGN_LINK);
	if (st->st_nlink > 1 && dir_shared(dirfd))
		return refuse(EMLINK, SHARED_HARD_LINK);
	n = readlinkat(linkfd, "", target, PATH_MAX);
	if (n == -1)
		return -1;
	if (n == 0 || n >= PATH_MAX) {
		errno = n == 0 ? ENOENT : ENAMETOOLONG;
		return -1;
	}
	target[n] = '\0';
	return n;
}

/*
 * The directory that the first len bytes of path lead to from start (from
 * the root when path is absolute), every component being a directory or a
 * link that may be followed to one. A new O_PATH descriptor, or -1.
 */
static int
walk_dirs(int start, const char *path, size_t len, int *links)
{
	char rest[PATH_MAX], target[PATH_MAX], name[NAME_MAX + 1];
	const char *p = path;
	int cur;

	if (len > 0 && path[0] == '/')
		cur = open_root();
	else
		cur = openat(start, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (cur == -1)
		return -1;
	while (len > 0) {
		struct stat st;
		size_t n = 0;
		ssize_t tlen;
		int fd;

		if (*p == '/') {
			p++;
			len--;
			continue;
		}
		while (n < len && p[n] != '/')
			n++;
		if (n > NAME_MAX) {
			errno = ENAMETOOLONG;
			goto fail;
		}
		/* openat wants the component on its own. */
		memcpy(name, p, n);
		name[n] = '\0';
		p += n;
		len -= n;
		if (strcmp(name, ".") == 0)
			continue;
		fd = openat(cur, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
		if (fd == -1)
			goto fail;
		if (fstat(fd, &st) == -1) {
			close_keep_errno(fd);
			goto fail;
		}
		if (S_ISDIR(st.st_mode)) {
			close(cur);
			cur = fd;
			continue;
		}
		if (!S_ISLNK(st.st_mode)) {
			close(fd);
			errno = ENOTDIR;
			goto fail;
		}
		tlen = read_allowed_link(fd, cur, &st, links, target);
		close_keep_errno(fd);
		if (tlen == -1)
			goto fail;
		/* What is left to walk: the target, then the rest. */
		if (static_cast<size_t>(tlen) + 1 + len > sizeof(rest)) {
			errno = ENAMETOOLONG;
			goto fail;
		}
		memmove(rest + tlen + 1, p, len);
		memcpy(rest, target, static_cast<size_t>(tlen));
		rest[tlen] = '/';
		p = rest;
		len += static_cast<size_t>(tlen) + 1;
		if (target[0] == '/') {
			fd = open_root();
			if (fd == -1)
				goto fail;
			close(cur);
			cur = fd;
		}
	}
	return cur;
fail:
	close_keep_errno(cur);
	return -1;
}

/*
 * *namep in *curp is a symbolic link (or was, a moment ago): if it may be
 * followed, moves *curp and *namep to the directory and last component of
 * its target, which target (PATH_MAX bytes) then holds. *curp is closed
 * when replaced unless it is base. 0, or -1 with errno.
 */
static int
follow_link(int *curp, int base, const char **namep, int *links, char *target)
{
	struct stat st;
	const char *last;
	ssize_t tlen;
	int fd, dir;

	fd = openat(*curp, *namep, O_PATH | O_NOFOLLOW | O_CLOEXEC);
	if (fd == -1)
		return -1;
	if (fstat(fd, &st) == -1) {
		close_keep_errno(fd);
		return -1;
	}
	if (!S_ISLNK(st.st_mode)) {
		/* Replaced meanwhile: look again, a bounded number of times. */
		close(fd);
		if (++*links > SAFE_OPEN_MAX_LINKS) {
			errno = ELOOP;
			return -1;
		}
		return 0;
	}
	tlen = read_allowed_link(fd, *curp, &st, links, target);
	close_keep_errno(fd);
	if (tlen == -1)
		return -1;
	last = strrchr(target, '/');
	last = last != nullptr ? last + 1 : target;
	if (*last == '\0') {
		/* A link to a directory: what it names is no file. */
		errno = EISDIR;
		return -1;
	}
	dir = walk_dirs(*curp, target, static_cast<size_t>(last - target),
	    links);
	if (dir == -1)
		return -1;
	if (*curp != base)
		close(*curp);
	*curp = dir;
	*namep = last;
	return 0;
}

/*
 * Opens name in dirfd through the kernel when it is a link of the process
 * file system that may be followed, such as /proc/self/fd/1 behind
 * /dev/stdout: its target may be a pipe or socket that no path names.
 * Nobody can plant links there. -1 with errno ELOOP when it is no such
 * link.
 */
static int
open_proc_link(int dirfd, const char *name, int flags, mode_t mode)
{
	struct statfs fs;
	struct stat st;

	if (fstatfs(dirfd, &fs) == -1 || fs.f_type != PROC_FS_MAGIC ||
	    fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == -1 ||
	    !S_ISLNK(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid())) {
		errno = ELOOP;
		return -1;
	}
	return openat(dirfd, name, flags & ~O_NOFOLLOW, mode);
}

/* Refuses what fd, found in dirfd, should not be; 0 when it is fine. */
static int
check_opened(int fd, int dirfd, unsigned int options)
{
	struct stat st;

	if (fstat(fd, &st) == -1)
		return -1;
	if ((options & SAFE_OPEN_REGULAR) != 0 && !S_ISREG(st.st_mode))
		return refuse(S_ISDIR(st.st_mode) ? EISDIR : EINVAL,
		    NOT_REGULAR);
	if (!S_ISDIR(st.st_mode) && st.st_nlink > 1 && dir_shared(dirfd))
		return refuse(EMLINK, SHARED_HARD_LINK);
	return 0;
}

int
safe_open_parent(const char *path, const char **namep)
{
	return safe_open_parent_at(AT_FDCWD, path, namep);
}

int
safe_open_parent_at(int base, const char *path, const char **namep)
{
	const char *name;
	int links = 0, dir;

	refusal = nullptr;
	if (path == nullptr || *path == '\0') {
		errno = ENOENT;
		return -1;
	}
	name = strrchr(path, '/');
	name = name != nullptr ? name + 1 : path;
	if (*name == '\0') {
		errno = EISDIR;
		return -1;
	}
	dir = walk_dirs(base, path, static_cast<size_t>(name - path), &links);
	if (dir != -1)
		*namep = name;
	return dir;
}

int
safe_openat(int dirfd, const char *name, int flags, mode_t mode,
    unsigned int options)
{
	char target[PATH_MAX];
	int open_flags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK |
	    O_NOCTTY | O_CLOEXEC;
	int cur = dirfd, links = 0, fd = -1;

	refusal = nullptr;
	for (;;) {
		struct stat st;

		/*
		 * Look before opening, so that a refused link is reported as
		 * such (the kernel may refuse some itself, with EACCES), and so
		 * that a FIFO or device that should be a regular file is not
		 * even opened, since opening one can have effects. What is
		 * swapped in after the look is caught by O_NOFOLLOW and by the
		 * checks of the opened file.
		 */
		if (fstatat(cur, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
			if (S_ISLNK(st.st_mode)) {
				fd = open_proc_link(cur, name, open_flags, mode);
				if (fd != -1 || errno != ELOOP)
					break;
				if (follow_link(&cur, dirfd, &name, &links,
				    target) == -1)
					break;
				continue;
			}
			if ((options & SAFE_OPEN_REGULAR) != 0 &&
			    !S_ISREG(st.st_mode)) {
				refuse(S_ISDIR(st.st_mode) ? EISDIR : EINVAL,
				    NOT_REGULAR);
				break;
			}
		}
		fd = openat(cur, name, open_flags, mode);
		if (fd != -1 || errno != ELOOP)
			break;
		if (follow_link(&cur, dirfd, &name, &links, target) == -1)
			break;
	}
	if (fd != -1 && (check_opened(fd, cur, options) == -1 ||
	    ((flags & O_NONBLOCK) == 0 &&
	    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == -1) ||
	    ((flags & O_TRUNC) != 0 && ftruncate(fd, 0) == -1))) {
		close_keep_errno(fd);
		fd = -1;
	}
	if (cur != dirfd)
		close_keep_errno(cur);
	return fd;
}

/*
 * Moves *curp and *namep along the links that may be followed to the entry
 * that is no link. On failure *curp is back at base.
 */
static int
resolve_last(int *curp, int base, const char **namep, char *target)
{
	int links = 0;

	for (;;) {
		struct stat st;

		if (fstatat(*curp, *namep, &st, AT_SYMLINK_NOFOLLOW) == -1)
			break;
		if (!S_ISLNK(st.st_mode))
			return 0;
		if (follow_link(curp, base, namep, &links, target) == -1)
			break;
	}
	if (*curp != base)
		close_keep_errno(*curp);
	*curp = base;
	return -1;
}

int
safe_statat(int dirfd, const char *name, struct stat *st)
{
	char target[PATH_MAX];
	int cur = dirfd, rc;

	refusal = nullptr;
	if (resolve_last(&cur, dirfd, &name, target) == -1)
		return -1;
	rc = fstatat(cur, name, st, AT_SYMLINK_NOFOLLOW);
	if (cur != dirfd)
		close_keep_errno(cur);
	return rc;
}

int
safe_unlinkat(int dirfd, const char *name, dev_t dev, ino_t ino)
{
	char target[PATH_MAX];
	struct stat st;
	int cur = dirfd, rc = 0;

	refusal = nullptr;
	if (resolve_last(&cur, dirfd, &name, target) == -1)
		return errno == ENOENT ? 0 : -1;
	if (fstatat(cur, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
	    st.st_dev == dev && st.st_ino == ino)
		rc = unlinkat(cur, name, 0);
	if (cur != dirfd)
		close_keep_errno(cur);
	return rc;
}
