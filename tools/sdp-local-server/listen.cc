// SPDX-License-Identifier: MIT
/*
 * The server's socket on its path. Start-up never takes over a path on
 * which another server answers (ours, or another program's socket of
 * another type), replaces a stale socket that nobody listens on, and never
 * removes a path that is not a socket. The socket's mode and group are set
 * here, not left to the umask the server was started with: every local
 * user may connect and query, and what each may change is decided per
 * request from the peer's credentials.
 *
 * Under a service manager the socket may be made by it and passed on
 * (socket activation): then its path, mode and group are the manager's,
 * and so is its removal.
 */
#include <sys/types.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <systemd/sd-daemon.h>

#include "server.h"

constexpr int LISTEN_BACKLOG = 128;
/* The wait for the directory lock at start and exit. */
constexpr int LOCK_WAIT_MS = 1000;
/* Anyone may connect: read and write for all, as a socket needs. */
constexpr mode_t SOCKET_MODE = 0666;

/*
 * Start-up and exit look at the path and change it under an exclusive lock
 * of its directory, so that two servers starting (or one starting while
 * another ends) cannot both take the path for stale and remove each
 * other's socket. The lock is held only for those few steps. Anyone who
 * can read the directory can hold the lock, so a server that cannot get it
 * in time goes on without it rather than let that keep it from starting.
 */
static int
lock_directory(const char *path, int wait)
{
	char dir[sizeof(sockaddr_un::sun_path)];
	const char *slash = strrchr(path, '/');

	if (slash == nullptr) {
		strcpy(dir, ".");
	} else if (slash == path) {
		strcpy(dir, "/");
	} else {
		memcpy(dir, path, static_cast<size_t>(slash - path));
		dir[slash - path] = '\0';
	}

	int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);

	if (fd < 0)
		return -1;
	for (int waited = 0; flock(fd, LOCK_EX | LOCK_NB) < 0; waited += 10) {
		if ((errno != EWOULDBLOCK && errno != EINTR) ||
		    waited >= wait) {
			int saved_errno = errno;

			close(fd);
			errno = saved_errno;
			return -1;
		}
		struct timespec ts = {0, 10 * 1000 * 1000};

		nanosleep(&ts, nullptr);
	}
	return fd;
}

/*
 * Makes the path free for our socket: nothing there, or a socket that no
 * server listens on (left by a server that died), which is removed. Exits
 * when a server answers there, when a listening socket of another type
 * holds it (another protocol's server), or when the path is anything but
 * a socket.
 */
static void
claim_path(const char *path, const struct sockaddr_un *sun)
{
	struct stat st;

	if (lstat(path, &st) < 0) {
		if (errno == ENOENT)
			return;
		err(1, "%s", path);
	}
	if (!S_ISSOCK(st.st_mode))
		errx(1, "%s: exists and is not a socket; not replaced", path);

	int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK |
	    SOCK_CLOEXEC, 0);

	if (probe < 0)
		err(1, "socket");

	int r = connect(probe, reinterpret_cast<const struct sockaddr *>(sun),
	    sizeof(*sun));
	int saved_errno = errno;

	close(probe);
	if (r == 0 || saved_errno == EAGAIN)	/* EAGAIN: its backlog is full */
		errx(1, "%s: a server is already listening on this socket",
		    path);
	if (saved_errno == EPROTOTYPE)
		errx(1, "%s: in use by a socket of another type", path);
	if (saved_errno != ECONNREFUSED) {
		errno = saved_errno;
		err(1, "%s", path);
	}
	if (unlink(path) < 0 && errno != ENOENT)
		err(1, "cannot remove stale socket %s", path);
}

/*
 * Removes the socket if the path still names the one we bound. A server
 * that has left root for a user who may not write the directory cannot:
 * the socket stays, and the next start replaces it.
 */
void
remove_socket(server_p sv)
{
	if (!sv->own_socket)
		return;

	struct stat st;
	int lock = lock_directory(sv->path, LOCK_WAIT_MS);

	if (lstat(sv->path, &st) == 0 && S_ISSOCK(st.st_mode) &&
	    st.st_dev == sv->dev && st.st_ino == sv->ino)
		unlink(sv->path);
	if (lock >= 0)
		close(lock);
}

/* Leaves after removing the socket just bound. */
static void
give_up(server_p sv, const char *what)
{
	int saved_errno = errno;

	if (unlink(sv->path) < 0)
		warn("%s", sv->path);
	errno = saved_errno;
	err(1, "%s", what);
}

void
listen_on_path(server_p sv)
{
	struct sockaddr_un sun;
	size_t len = strlen(sv->path);

	if (len == 0)
		errx(1, "the socket path is empty");
	if (len >= sizeof(sun.sun_path))
		errx(1, "%s: path too long for a socket", sv->path);
	memset(&sun, 0, sizeof(sun));
	sun.sun_family = AF_UNIX;
	memcpy(sun.sun_path, sv->path, len);

	sv->listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK |
	    SOCK_CLOEXEC, 0);
	if (sv->listener < 0)
		err(1, "socket");

	int lock = lock_directory(sv->path, LOCK_WAIT_MS);

	if (lock < 0 && errno == EWOULDBLOCK)
		warnx("%s: its directory stays locked by another process; "
		    "going on without the lock", sv->path);
	claim_path(sv->path, &sun);

	/*
	 * bind creates the socket with the mode it is given less the umask:
	 * this umask gives exactly SOCKET_MODE, whatever the server inherited,
	 * and no moment exists in which the path has another mode.
	 */
	mode_t old_umask = umask(0777 & ~SOCKET_MODE);
	int r = bind(sv->listener, reinterpret_cast<struct sockaddr *>(&sun),
	    sizeof(sun));
	int saved_errno = errno;

	umask(old_umask);
	if (r < 0) {
		errno = saved_errno;
		err(1, "bind %s", sv->path);
	}

	struct stat st;

	if (lstat(sv->path, &st) < 0)
		err(1, "%s", sv->path);
	sv->dev = st.st_dev;
	sv->ino = st.st_ino;
	sv->own_socket = 1;
	/*
	 * The group shows who may register. Only root can give the socket a
	 * group it is not in itself; the link is never followed, and a path
	 * that no longer names our socket is left as it is found.
	 */
	if (sv->have_group && geteuid() == 0 && st.st_gid != sv->gid) {
		if (fchownat(AT_FDCWD, sv->path, static_cast<uid_t>(-1),
		    sv->gid, AT_SYMLINK_NOFOLLOW) < 0)
			give_up(sv, "chown");
		if (lstat(sv->path, &st) < 0 || st.st_ino != sv->ino ||
		    st.st_dev != sv->dev)
			errx(1, "%s: replaced while starting", sv->path);
	}
	if (listen(sv->listener, LISTEN_BACKLOG) < 0)
		give_up(sv, "listen");
	if (lock >= 0)
		close(lock);
}

/*
 * Takes the socket the service manager passed, if it passed one: exactly
 * one descriptor, a listening SOCK_SEQPACKET socket of the UNIX domain,
 * bound to the path given on the command line if one was. Returns 1 when
 * the server is to serve on it, 0 when none was passed; exits on anything
 * else, since serving on a socket other than the one meant would leave
 * clients unanswered.
 */
int
listen_on_passed(server_p sv)
{
	int n = sd_listen_fds(1);

	if (n < 0) {
		errno = -n;
		err(1, "the sockets passed by the service manager");
	}
	if (n == 0)
		return 0;
	if (n > 1)
		errx(1, "%d sockets passed by the service manager; one is "
		    "served", n);

	int fd = SD_LISTEN_FDS_START;

	if (sd_is_socket_unix(fd, SOCK_SEQPACKET, 1, nullptr, 0) <= 0)
		errx(1, "the descriptor passed by the service manager is not "
		    "a listening SOCK_SEQPACKET socket of the UNIX domain");
	if (sv->path_given && sd_is_socket_unix(fd, SOCK_SEQPACKET, 1,
	    sv->path, 0) <= 0)
		errx(1, "the socket passed by the service manager is not %s",
		    sv->path);

	struct sockaddr_un sun;
	socklen_t len = sizeof(sun);

	memset(&sun, 0, sizeof(sun));
	if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&sun),
	    &len) < 0)
		err(1, "getsockname");
	/* A name that is no path (abstract, or none) is shown as such. */
	if (len > offsetof(struct sockaddr_un, sun_path) &&
	    sun.sun_path[0] != '\0')
		snprintf(sv->passed_path, sizeof(sv->passed_path), "%.*s",
		    static_cast<int>(len - offsetof(struct sockaddr_un,
		    sun_path)), sun.sun_path);
	else
		snprintf(sv->passed_path, sizeof(sv->passed_path),
		    "a socket with no path");
	sv->path = sv->passed_path;
	/* The loop must never wait in accept (the flag is the manager's too). */
	int flags = fcntl(fd, F_GETFL);

	if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
		err(1, "fcntl");
	sv->listener = fd;
	return 1;
}
