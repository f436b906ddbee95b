// SPDX-License-Identifier: MIT
/*
 * Pidfiles locked with flock(2).
 *
 * The lock belongs to an open file description of its own, read-only, so it
 * survives detaching and fork for as long as any process keeps a descriptor
 * of it. Both descriptors are close-on-exec; a program may hand the lock's
 * on to a command (pidfile_lock_descriptor) so that the file stays locked as
 * long as the command's processes live, without giving it a way to write. The file's directory is
 * kept open as well, so that the file can be removed after a chdir, and
 * nothing planted later along the path can redirect the removal. The path
 * is opened through safe_open_parent and safe_openat: another user cannot
 * send the pid, or the truncation, to a file of his choice through a link,
 * and a FIFO or device in the pidfile's place is refused without blocking.
 */
#include "pidfile.h"
#include "safeopen.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

struct pidfh {
	int fd;			/* the pidfile, for writing; -1: slot free */
	int lockfd;		/* the same file read-only, holding the lock */
	int dirfd;		/* its directory, for removal after a chdir */
	const char *name;	/* last component of the path given */
	dev_t dev;		/* identity of the file that was opened */
	ino_t ino;
};

/* Handles come from here: a program needs one or two. */
static constexpr int PIDFH_SLOTS = 8;
static struct pidfh pidfh_slots[PIDFH_SLOTS] = {
	{-1, -1, -1, nullptr, 0, 0}, {-1, -1, -1, nullptr, 0, 0},
	{-1, -1, -1, nullptr, 0, 0}, {-1, -1, -1, nullptr, 0, 0},
	{-1, -1, -1, nullptr, 0, 0}, {-1, -1, -1, nullptr, 0, 0},
	{-1, -1, -1, nullptr, 0, 0}, {-1, -1, -1, nullptr, 0, 0},
};

/* How long to wait for a lock holder that has not written its pid yet. */
static constexpr int PIDFILE_WAIT_STEPS = 20;
static constexpr long PIDFILE_WAIT_STEP_NS = 5 * 1000 * 1000;

/* Room reserved for a pid and its newline. */
static constexpr off_t PIDFILE_ROOM = 32;

/*
 * Where the file system cannot reserve room, the room is taken by writing
 * this many newlines: a reader finds no pid in them (nor a 0, which kill(1)
 * would take for the process group), and pidfile_write writes over them.
 * Enough for any pid and its newline.
 */
static constexpr int PIDFILE_PLACEHOLDER = 12;

static void
close_keep_errno(int fd)
{
	int saved = errno;

	close(fd);
	errno = saved;
}

/*
 * Reads the pid of the process holding the lock. A holder may have locked
 * the file without having written it yet (it writes only after detaching),
 * so an empty file is read again for a short while. 0: none found.
 */
static pid_t
read_holder(int dirfd, const char *name)
{
	struct timespec step = {0, PIDFILE_WAIT_STEP_NS};
	char buf[32];

	for (int i = 0; i <= PIDFILE_WAIT_STEPS; i++) {
		int fd = safe_openat(dirfd, name, O_RDONLY, 0,
		    SAFE_OPEN_REGULAR);
		if (fd == -1)
			return 0;
		ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
		close(fd);
		if (n > 0) {
			long pid = 0;
			buf[n] = '\0';
			for (ssize_t j = 0; j < n && buf[j] >= '0' &&
			    buf[j] <= '9' && pid <= INT_MAX / 10; j++)
				pid = pid * 10 + (buf[j] - '0');
			if (pid > 0 && pid <= INT_MAX)
				return static_cast<pid_t>(pid);
		}
		nanosleep(&step, nullptr);
	}
	return 0;
}

/*
 * The pid is written only after detaching, where a failure reaches nobody:
 * take the room for it now, so that a full file system is reported while
 * the invoker still waits. A file system that cannot reserve (ext2, for
 * one) gets placeholder bytes instead, written through to the disk, which
 * take the room as well. False with errno.
 */
static bool
reserve_room(int fd)
{
	char fill[PIDFILE_PLACEHOLDER];

	if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, PIDFILE_ROOM) == 0)
		return true;
	if (errno != EOPNOTSUPP && errno != ENOSYS)
		return false;
	memset(fill, '\n', sizeof(fill));
	for (size_t off = 0; off < sizeof(fill);) {
		ssize_t n = pwrite(fd, fill + off, sizeof(fill) - off,
		    static_cast<off_t>(off));
		if (n == -1 && errno == EINTR)
			continue;
		if (n <= 0) {
			if (n == 0)
				errno = ENOSPC;
			return false;
		}
		off += static_cast<size_t>(n);
	}
	/* A file system that allocates only at write-back fails here. */
	return fdatasync(fd) == 0 || errno == EINVAL;
}

struct pidfh *
pidfile_open(const char *path, mode_t mode, pid_t *pidptr)
{
	struct pidfh *pfh = nullptr;
	struct stat st;
	const char *name;
	int dirfd, fd, lockfd;

	for (int i = 0; i < PIDFH_SLOTS; i++)
		if (pidfh_slots[i].fd == -1) {
			pfh = &pidfh_slots[i];
			break;
		}
	if (pfh == nullptr) {
		errno = EMFILE;
		return nullptr;
	}
	if (path == nullptr || *path == '\0') {
		errno = ENOENT;
		return nullptr;
	}

	dirfd = safe_open_parent(path, &name);
	if (dirfd == -1)
		return nullptr;
	for (int tries = 0;; tries++) {
		struct stat cur;

		fd = safe_openat(dirfd, name, O_WRONLY | O_CREAT, mode,
		    SAFE_OPEN_REGULAR);
		if (fd == -1) {
			close_keep_errno(dirfd);
			return nullptr;
		}
		lockfd = safe_openat(dirfd, name, O_RDONLY, 0,
		    SAFE_OPEN_REGULAR);
		if (lockfd == -1 || fstat(fd, &st) == -1 ||
		    fstat(lockfd, &cur) == -1) {
			if (lockfd != -1)
				close_keep_errno(lockfd);
			close_keep_errno(fd);
			close_keep_errno(dirfd);
			return nullptr;
		}
		/* Replaced between the two opens: start again. */
		if (cur.st_dev != st.st_dev || cur.st_ino != st.st_ino) {
			close(lockfd);
			close(fd);
			if (tries == 8) {
				close(dirfd);
				errno = EAGAIN;
				return nullptr;
			}
			continue;
		}
		if (flock(lockfd, LOCK_EX | LOCK_NB) == -1) {
			close_keep_errno(lockfd);
			if (errno == EINTR) {
				close(fd);
				continue;
			}
			if (errno != EWOULDBLOCK) {
				close_keep_errno(fd);
				close_keep_errno(dirfd);
				return nullptr;
			}
			/*
			 * The lock decides: a holder whose file is empty (it
			 * could not write it, or has not yet) still runs.
			 */
			pid_t holder = read_holder(dirfd, name);
			close(fd);
			close(dirfd);
			if (pidptr != nullptr)
				*pidptr = holder;
			errno = EEXIST;
			return nullptr;
		}
		/*
		 * The holder may have removed the file between our open and
		 * our lock: a lock on an unlinked file guards nothing.
		 */
		if (safe_statat(dirfd, name, &cur) == 0 &&
		    cur.st_dev == st.st_dev && cur.st_ino == st.st_ino)
			break;
		close(lockfd);
		close(fd);
		if (tries == 8) {
			close(dirfd);
			errno = EAGAIN;
			return nullptr;
		}
	}
	/*
	 * A stale pid left by a dead holder must not be reported by the next
	 * instance as the live one: clear it until pidfile_write.
	 */
	if (ftruncate(fd, 0) == -1 || !reserve_room(fd)) {
		int saved = errno;

		/* Ours since the lock, and of no use to anybody empty. */
		safe_unlinkat(dirfd, name, st.st_dev, st.st_ino);
		close(lockfd);
		close(fd);
		close(dirfd);
		errno = saved;
		return nullptr;
	}
	pfh->fd = fd;
	pfh->lockfd = lockfd;
	pfh->dirfd = dirfd;
	pfh->name = name;
	pfh->dev = st.st_dev;
	pfh->ino = st.st_ino;
	return pfh;
}

int
pidfile_write(struct pidfh *pfh)
{
	char buf[24];
	int len;

	if (pfh == nullptr)
		return 0;
	if (pfh->fd == -1) {
		errno = EINVAL;
		return -1;
	}
	len = snprintf(buf, sizeof(buf), "%d\n", static_cast<int>(getpid()));
	/*
	 * Written over the old content, then cut to length: truncating first
	 * would give back the room reserved at the open. A reader meanwhile
	 * sees the new pid, ended by its newline.
	 */
	for (int off = 0; off < len;) {
		ssize_t n = pwrite(pfh->fd, buf + off,
		    static_cast<size_t>(len - off), off);
		if (n == -1) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		if (n == 0) {
			errno = ENOSPC;
			return -1;
		}
		off += static_cast<int>(n);
	}
	return ftruncate(pfh->fd, len);
}

static void
pidfile_release(struct pidfh *pfh)
{
	close(pfh->fd);
	close(pfh->lockfd);
	close(pfh->dirfd);
	pfh->fd = -1;
	pfh->lockfd = -1;
	pfh->dirfd = -1;
	pfh->name = nullptr;
}

int
pidfile_remove(struct pidfh *pfh)
{
	int rc;

	if (pfh == nullptr)
		return 0;
	if (pfh->fd == -1) {
		errno = EINVAL;
		return -1;
	}
	/* Only our own file: another instance may have replaced it. */
	rc = safe_unlinkat(pfh->dirfd, pfh->name, pfh->dev, pfh->ino);
	int saved = errno;
	pidfile_release(pfh);
	errno = saved;
	return rc;
}

int
pidfile_close(struct pidfh *pfh)
{
	if (pfh == nullptr)
		return 0;
	if (pfh->fd == -1) {
		errno = EINVAL;
		return -1;
	}
	pidfile_release(pfh);
	return 0;
}

void
pidfile_descriptors(const struct pidfh *pfh, int *fdp, int *dirfdp,
    int *lockfdp)
{
	*fdp = pfh != nullptr ? pfh->fd : -1;
	*dirfdp = pfh != nullptr ? pfh->dirfd : -1;
	*lockfdp = pfh != nullptr ? pfh->lockfd : -1;
}

int
pidfile_lock_descriptor(const struct pidfh *pfh)
{
	return pfh != nullptr ? pfh->lockfd : -1;
}

int
pidfile_identity(const struct pidfh *pfh, dev_t *devp, ino_t *inop)
{
	if (pfh == nullptr || pfh->fd == -1) {
		errno = EINVAL;
		return -1;
	}
	*devp = pfh->dev;
	*inop = pfh->ino;
	return 0;
}
