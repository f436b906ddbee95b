// SPDX-License-Identifier: MIT
/* Non-blocking sender of syslog records over the local socket. */
#include "syslogsend.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

void
syslog_sender_init(syslog_sender_p s, const char *path, const char *tag,
    int facility)
{
	s->fd = -1;
	s->generation = 0;
	s->type = SOCK_DGRAM;
	s->facility = facility;
	s->tag = tag;
	s->pid = 0;
	s->path = path != nullptr ? path : "/dev/log";
	s->len = 0;
	s->sent = 0;
}

void
syslog_sender_close(syslog_sender_p s)
{
	if (s->fd != -1)
		close(s->fd);
	s->fd = -1;
	s->len = 0;
	s->sent = 0;
}

int
syslog_sender_connect(syslog_sender_p s)
{
	struct sockaddr_un addr;
	/* A datagram socket first; a stream one only when that is refused. */
	static const int types[] = {SOCK_DGRAM, SOCK_STREAM};
	int error = ENOENT;

	if (strlen(s->path) >= sizeof(addr.sun_path)) {
		errno = ENAMETOOLONG;
		return -1;
	}
	if (s->fd != -1) {
		close(s->fd);
		s->fd = -1;
	}
	/* A stream record half sent on the old connection starts afresh. */
	s->sent = 0;
	memset(&addr, 0, sizeof(addr));
	addr.sun_family = AF_UNIX;
	strcpy(addr.sun_path, s->path);
	for (size_t i = 0; i < sizeof(types) / sizeof(types[0]); i++) {
		int fd = socket(AF_UNIX, types[i] | SOCK_CLOEXEC | SOCK_NONBLOCK,
		    0);

		if (fd == -1)
			return -1;
		if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr),
		    sizeof(addr)) == 0 || errno == EINPROGRESS) {
			s->fd = fd;
			s->generation++;
			/* A waiting record takes the new socket's form. */
			if (s->len > 0 && s->type == SOCK_STREAM &&
			    types[i] == SOCK_DGRAM)
				s->len--;
			else if (s->len > 0 && s->type == SOCK_DGRAM &&
			    types[i] == SOCK_STREAM)
				s->rec[s->len++] = '\0';
			s->type = types[i];
			return 0;
		}
		error = errno;
		close(fd);
		if (error != EPROTOTYPE)
			break;
	}
	errno = error;
	return -1;
}

void
syslog_sender_put(syslog_sender_p s, int pri, const char *msg, size_t len)
{
	static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May",
	    "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
	time_t now = time(nullptr);
	struct tm tm;
	int head;

	if (len > SYSLOG_SEND_MSG_MAX)
		len = SYSLOG_SEND_MSG_MAX;
	len = strnlen(msg, len);
	if ((pri & ~7) == 0)
		pri |= s->facility;
	localtime_r(&now, &tm);
	/* What the C library sends: the day is padded with a space. */
	head = snprintf(s->rec, sizeof(s->rec) - SYSLOG_SEND_MSG_MAX - 1,
	    "<%d>%s %2d %02d:%02d:%02d %.64s[%d]: ", pri,
	    months[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min,
	    tm.tm_sec, s->tag,
	    static_cast<int>(s->pid != 0 ? s->pid : getpid()));
	if (head < 0)
		head = 0;
	memcpy(s->rec + head, msg, len);
	s->len = static_cast<size_t>(head) + len;
	/* A stream receiver learns where a record ends from a NUL byte. */
	if (s->type == SOCK_STREAM)
		s->rec[s->len++] = '\0';
	s->sent = 0;
}

/* Whether a send failed because the receiver's socket is gone. */
static bool
receiver_gone(int error)
{
	return error == ECONNREFUSED || error == ECONNRESET ||
	    error == ENOTCONN || error == EPIPE || error == EDESTADDRREQ;
}

int
syslog_sender_flush(syslog_sender_p s)
{
	/* A connection that fails at once is not tried again in this call. */
	bool fresh = false;

	while (s->len > 0) {
		ssize_t n;

		if (s->fd == -1) {
			if (syslog_sender_connect(s) == -1)
				return -1;
			fresh = true;
		}
		n = send(s->fd, s->rec + s->sent, s->len - s->sent,
		    MSG_DONTWAIT | MSG_NOSIGNAL);
		if (n == -1) {
			if (errno == EINTR)
				continue;
			if (errno == EAGAIN || errno == ENOBUFS)
				return 0;
			if (receiver_gone(errno) && !fresh) {
				/* Restarted or replaced: the path leads on. */
				close(s->fd);
				s->fd = -1;
				continue;
			}
			return -1;
		}
		s->sent += static_cast<size_t>(n);
		if (s->type == SOCK_DGRAM || s->sent >= s->len) {
			s->len = 0;
			s->sent = 0;
		}
	}
	return 1;
}

void
syslog_sender_drop(syslog_sender_p s)
{
	s->len = 0;
	s->sent = 0;
}
