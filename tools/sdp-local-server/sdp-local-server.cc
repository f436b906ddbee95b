// SPDX-License-Identifier: MIT
/*
 * sdp-local-server: the local SDP server for the service-registration
 * channel of libsdp. It listens on a SOCK_SEQPACKET UNIX socket, keeps
 * records in a fixed in-memory table and answers every request with one
 * error-response PDU (code 0 on success, plus the new handle for register).
 *
 * usage: sdp-local-server [-hv] [path]     (default path: SDP_LOCAL_PATH)
 *
 * One thread, one epoll loop, non-blocking sockets: no client can make the
 * server wait. Answers a client does not read at once wait in a small
 * queue of its own; a client that lets the queue fill is disconnected.
 * The listener is watched one-shot and taken up again at most every four
 * milliseconds, so that clients which connect and leave in a loop cannot
 * take more than a small share of the server from those it serves. When
 * descriptors or client slots run out it is left alone until a client
 * leaves (or, for descriptors, a second has passed), so the pending
 * connection cannot make the server spin.
 *
 * The server refuses to take over a path on which another server answers,
 * replaces a stale socket that nobody listens on, and never removes a path
 * that is not a socket. On SIGTERM or SIGINT it removes its socket, if the
 * path still names it, and exits with status 0.
 */
#include <sys/types.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <arpa/inet.h>
#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "sdp.h"

#define MAX_CLIENTS	512	/* connected at the same time */
#define MAX_RECORDS	256
#define QUEUE_LEN	8	/* answers waiting for one client */
/*
 * Send buffer of a client's socket: room for about ten answers the client
 * has not read yet (a library client has one at most). The default would
 * let a client that never reads have hundreds answered before its queue
 * fills and it is disconnected.
 */
#define CLIENT_SNDBUF	4096
#define ACCEPT_BURST	16	/* accepts per wake-up, so clients get turns */
#define LISTEN_BACKLOG	128
#define RETRY_MS	1000	/* listener paused for lack of descriptors */
/*
 * Between two rounds of accepts. Every connection a looping client gets
 * costs an accept, a close and two wake-ups, and one that never reads
 * leaves a few hundred unread requests for the close to free: fewer rounds
 * give such clients fewer connections. A client that connects just after
 * a round waits this long to be taken up.
 */
#define ACCEPT_PACE_US	4000
#define LOCK_WAIT_MS	1000	/* for the directory lock at start and exit */
/* change carries the most data */
#define MAX_DATA	(SDP_LOCAL_MAX_REQUEST - SDP_CHANGE_REQUEST_FIXED)
/* Handles below this are never handed out. */
#define FIRST_HANDLE	0x00010000u

/* Why the server stopped accepting: a leaving client ends both. */
#define SHORT_NONE		0
#define SHORT_DESCRIPTORS	1	/* also retried after RETRY_MS */
#define SHORT_SLOTS		2

/* epoll tags of the two descriptors that are not clients. */
#define TAG_LISTENER	MAX_CLIENTS
#define TAG_SIGNAL	(MAX_CLIENTS + 1)

/* Error codes sent back, numbered as SDP numbers its error responses. */
#define ERR_NONE		0x0000
#define ERR_INVALID_HANDLE	0x0002
#define ERR_INVALID_SYNTAX	0x0003
#define ERR_INVALID_PDU_SIZE	0x0004
#define ERR_NO_RESOURCES	0x0006

struct record {
	int used;
	uint32_t handle;
	uint16_t uuid;
	bdaddr_t bdaddr;
	uint32_t datalen;
	uint8_t data[MAX_DATA];
};
typedef struct record record_t;
typedef struct record *record_p;

struct answer {
	uint8_t len;
	uint8_t bytes[SDP_REGISTER_RESPONSE_SIZE];
};
typedef struct answer answer_t;
typedef struct answer *answer_p;

struct client {
	int fd;			/* -1: the slot is free */
	uint32_t events;	/* what epoll watches for it */
	unsigned long id;	/* for the -v lines */
	unsigned head;		/* oldest queued answer */
	unsigned count;		/* answers queued */
	answer_t queue[QUEUE_LEN];
};
typedef struct client client_t;
typedef struct client *client_p;

struct server {
	int verbose;
	const char *path;
	int ep;			/* epoll */
	int sigfd;		/* SIGTERM, SIGINT */
	int listener;
	dev_t dev;		/* the socket we bound, to know it at exit */
	ino_t ino;
	int accepting;		/* listener armed in the epoll set */
	int short_of;		/* SHORT_*: why accepting had to stop */
	int short_told;		/* the shortage has been reported */
	struct timespec retry_at;	/* when to arm the listener again */
	unsigned long next_id;
	int nclients;
	uint32_t next_handle;
	client_t clients[MAX_CLIENTS];
	uint8_t req[SDP_LOCAL_MAX_REQUEST];
	record_t records[MAX_RECORDS];
};
typedef struct server server_t;
typedef struct server *server_p;

static server_t server;

static void
usage(int status)
{
	fprintf(stderr,
	    "usage: sdp-local-server [-hv] [path]\n"
	    "  -h    Show this help\n"
	    "  -v    Print each request, answer and connection on standard "
	    "output\n"
	    "  path  Socket to listen on (default %s)\n", SDP_LOCAL_PATH);
	exit(status);
}

static void
verbose(server_p sv, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

static void
verbose(server_p sv, const char *fmt, ...)
{
	va_list ap;

	if (!sv->verbose)
		return;
	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
	putchar('\n');
	fflush(stdout);
}

/*
 * Descriptors 0 to 2 must be open, or a socket opened later would take
 * one of them and messages meant for standard error would reach a client.
 */
static void
open_standard_descriptors(void)
{
	for (int fd = 0; fd <= 2; fd++) {
		if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
			continue;
		int null = open("/dev/null", O_RDWR);

		if (null < 0)
			exit(1);
		if (null != fd) {
			dup2(null, fd);
			close(null);
		}
	}
}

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
	char dir[sizeof(((struct sockaddr_un *)0)->sun_path)];
	const char *slash = strrchr(path, '/');

	if (slash == NULL) {
		strcpy(dir, ".");
	} else if (slash == path) {
		strcpy(dir, "/");
	} else {
		memcpy(dir, path, (size_t)(slash - path));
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

		nanosleep(&ts, NULL);
	}
	return fd;
}

/*
 * Makes the path free for our socket: nothing there, or a socket that no
 * server listens on (left by a server that died), which is removed. Exits
 * when a server answers there, or when the path is anything but a socket.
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

	int r = connect(probe, (const struct sockaddr *)sun, sizeof(*sun));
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

/* Removes the socket if the path still names the one we bound. */
static void
remove_socket(server_p sv)
{
	struct stat st;
	int lock = lock_directory(sv->path, LOCK_WAIT_MS);

	if (lstat(sv->path, &st) == 0 && S_ISSOCK(st.st_mode) &&
	    st.st_dev == sv->dev && st.st_ino == sv->ino)
		unlink(sv->path);
	if (lock >= 0)
		close(lock);
}

static void
die(server_p sv, const char *what)
{
	int saved_errno = errno;

	remove_socket(sv);
	errno = saved_errno;
	err(1, "%s", what);
}

static void
watch(server_p sv, int op, int fd, uint32_t events, uint64_t tag)
{
	struct epoll_event ev;

	memset(&ev, 0, sizeof(ev));
	ev.events = events;
	ev.data.u64 = tag;
	if (epoll_ctl(sv->ep, op, fd, &ev) < 0)
		die(sv, "epoll_ctl");
}

static record_p
find_record(server_p sv, uint32_t handle)
{
	for (int i = 0; i < MAX_RECORDS; i++)
		if (sv->records[i].used && sv->records[i].handle == handle)
			return &sv->records[i];
	return NULL;
}

static uint32_t
get_be32(const uint8_t *p)
{
	return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) |
	    ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

static uint16_t
do_register(server_p sv, const uint8_t *param, uint32_t len, uint32_t *handle)
{
	if (len < SDP_REGISTER_REQUEST_FIXED - sizeof(sdp_pdu_t) + 1)
		return ERR_INVALID_PDU_SIZE;

	record_p r = NULL;

	for (int i = 0; i < MAX_RECORDS && r == NULL; i++)
		if (!sv->records[i].used)
			r = &sv->records[i];
	if (r == NULL)
		return ERR_NO_RESOURCES;
	/* After a wrap of the counter, skip handles still in use. */
	do
		r->handle = sv->next_handle++;
	while (r->handle < FIRST_HANDLE || find_record(sv, r->handle) != NULL);
	r->used = 1;
	r->uuid = (uint16_t)((param[0] << 8) | param[1]);
	memcpy(r->bdaddr.b, param + 2, sizeof(r->bdaddr.b));
	r->datalen = len - 8;
	memcpy(r->data, param + 8, r->datalen);
	*handle = r->handle;
	return ERR_NONE;
}

static uint16_t
do_unregister(server_p sv, const uint8_t *param, uint32_t len)
{
	if (len != SDP_UNREGISTER_REQUEST_SIZE - sizeof(sdp_pdu_t))
		return ERR_INVALID_PDU_SIZE;

	record_p r = find_record(sv, get_be32(param));

	if (r == NULL)
		return ERR_INVALID_HANDLE;
	r->used = 0;
	return ERR_NONE;
}

static uint16_t
do_change(server_p sv, const uint8_t *param, uint32_t len)
{
	if (len < SDP_CHANGE_REQUEST_FIXED - sizeof(sdp_pdu_t) + 1)
		return ERR_INVALID_PDU_SIZE;

	record_p r = find_record(sv, get_be32(param));

	if (r == NULL)
		return ERR_INVALID_HANDLE;
	r->datalen = len - 4;
	memcpy(r->data, param + 4, r->datalen);
	return ERR_NONE;
}

/* Builds the answer to the request of n bytes (n as MSG_TRUNC reports it). */
static void
answer_request(server_p sv, ssize_t n, answer_p a)
{
	const sdp_pdu_t *pdu = (const sdp_pdu_t *)sv->req;
	uint16_t tid = 0;
	uint16_t code;
	uint32_t handle = 0;
	uint8_t pid = 0;

	if (n < (ssize_t)sizeof(sdp_pdu_t)) {
		code = ERR_INVALID_PDU_SIZE;
	} else {
		pid = pdu->pid;
		tid = ntohs(pdu->tid);
		uint32_t len = ntohs(pdu->len);
		const uint8_t *param = sv->req + sizeof(sdp_pdu_t);

		if (n > (ssize_t)sizeof(sv->req) ||
		    (size_t)n - sizeof(sdp_pdu_t) != len)
			code = ERR_INVALID_PDU_SIZE;
		else if (pid == SDP_PDU_SERVICE_REGISTER_REQUEST)
			code = do_register(sv, param, len, &handle);
		else if (pid == SDP_PDU_SERVICE_UNREGISTER_REQUEST)
			code = do_unregister(sv, param, len);
		else if (pid == SDP_PDU_SERVICE_CHANGE_REQUEST)
			code = do_change(sv, param, len);
		else
			code = ERR_INVALID_SYNTAX;
		if (code == ERR_NONE && pid != SDP_PDU_SERVICE_REGISTER_REQUEST)
			handle = get_be32(param);
	}

	sdp_pdu_p out = (sdp_pdu_p)a->bytes;

	a->len = SDP_ERROR_RESPONSE_SIZE;
	if (code == ERR_NONE && pid == SDP_PDU_SERVICE_REGISTER_REQUEST) {
		a->len = SDP_REGISTER_RESPONSE_SIZE;
		a->bytes[7] = (uint8_t)(handle >> 24);
		a->bytes[8] = (uint8_t)(handle >> 16);
		a->bytes[9] = (uint8_t)(handle >> 8);
		a->bytes[10] = (uint8_t)handle;
	}
	out->pid = SDP_PDU_ERROR_RESPONSE;
	out->tid = htons(tid);
	out->len = htons((uint16_t)(a->len - sizeof(sdp_pdu_t)));
	a->bytes[5] = (uint8_t)(code >> 8);
	a->bytes[6] = (uint8_t)code;

	if (code == ERR_NONE)
		verbose(sv, "request 0x%02x tid %u: record 0x%08x ok", pid, tid,
		    handle);
	else
		verbose(sv, "request 0x%02x tid %u: error 0x%04x", pid, tid,
		    code);
}

static void
now(struct timespec *ts)
{
	clock_gettime(CLOCK_MONOTONIC, ts);
}

/* Arms the listener again after delay_us microseconds (0: now). */
static void
accept_later(server_p sv, long delay_us)
{
	if (delay_us == 0) {
		watch(sv, EPOLL_CTL_MOD, sv->listener, EPOLLIN | EPOLLONESHOT,
		    TAG_LISTENER);
		sv->accepting = 1;
		return;
	}
	now(&sv->retry_at);
	sv->retry_at.tv_nsec += (delay_us % 1000000) * 1000;
	sv->retry_at.tv_sec += delay_us / 1000000 +
	    sv->retry_at.tv_nsec / 1000000000;
	sv->retry_at.tv_nsec %= 1000000000;
}

/*
 * No room for another client. The listener stays disarmed, or the pending
 * connection would keep it readable and the loop spinning, until a client
 * leaves or, short of descriptors, a second has passed: the shortage may
 * be the whole system's. Said once per shortage on standard error.
 */
static void
stop_accepting(server_p sv, int why, int error)
{
	sv->short_of = why;
	accept_later(sv, (long)RETRY_MS * 1000);
	if (!sv->short_told) {
		sv->short_told = 1;
		if (why == SHORT_DESCRIPTORS)
			warnx("accept: %s; accepting again when a client "
			    "leaves or in a second", strerror(error));
		else
			warnx("all client slots in use; accepting again when "
			    "a client leaves");
	} else {
		verbose(sv, "not accepting: %s", why == SHORT_DESCRIPTORS ?
		    strerror(error) : "all client slots in use");
	}
}

static void
drop_client(server_p sv, client_p c, const char *why)
{
	verbose(sv, "client %lu: %s", c->id, why);
	close(c->fd);	/* also takes it out of the epoll set */
	c->fd = -1;
	c->count = 0;
	sv->nclients--;
	/* A descriptor and a slot are free now. */
	if (sv->short_of != SHORT_NONE && !sv->accepting) {
		sv->short_of = SHORT_NONE;
		accept_later(sv, 0);
	}
}

static void
set_events(server_p sv, client_p c, uint32_t events)
{
	if (c->events == events)
		return;
	watch(sv, EPOLL_CTL_MOD, c->fd, events, (uint64_t)(c - sv->clients));
	c->events = events;
}

/* Sends queued answers, oldest first; -1 when the client is gone. */
static int
flush_answers(server_p sv, client_p c)
{
	while (c->count > 0) {
		answer_p a = &c->queue[c->head];

		if (send(c->fd, a->bytes, a->len, MSG_DONTWAIT |
		    MSG_NOSIGNAL) < 0) {
			if (errno == EAGAIN || errno == EWOULDBLOCK ||
			    errno == EINTR)
				break;
			return -1;
		}
		c->head = (c->head + 1) % QUEUE_LEN;
		c->count--;
	}
	set_events(sv, c, c->count > 0 ? EPOLLIN | EPOLLOUT : EPOLLIN);
	return 0;
}

/* Sends or queues one answer; -1 when the client is to be dropped. */
static int
deliver(server_p sv, client_p c, answer_p a)
{
	if (c->count == 0) {
		if (send(c->fd, a->bytes, a->len, MSG_DONTWAIT |
		    MSG_NOSIGNAL) >= 0)
			return 0;
		if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
			return -1;
	}
	if (c->count == QUEUE_LEN) {
		verbose(sv, "client %lu: does not read its answers", c->id);
		return -1;
	}
	c->queue[(c->head + c->count) % QUEUE_LEN] = *a;
	c->count++;
	set_events(sv, c, EPOLLIN | EPOLLOUT);
	return 0;
}

static void
serve_client(server_p sv, client_p c, uint32_t events)
{
	if ((events & EPOLLOUT) && flush_answers(sv, c) < 0) {
		drop_client(sv, c, "gone");
		return;
	}
	if (!(events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
		return;

	/* One request per wake-up: a client that floods waits its turn. */
	ssize_t n = recv(c->fd, sv->req, sizeof(sv->req), MSG_DONTWAIT |
	    MSG_TRUNC);

	if (n < 0) {
		if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
			drop_client(sv, c, strerror(errno));
		return;
	}
	/*
	 * A read of 0 bytes is the end of the session (the client closed
	 * or shut down its side), never a request. What it asked before is
	 * answered as far as it reads.
	 */
	if (n == 0) {
		flush_answers(sv, c);
		drop_client(sv, c, "closed");
		return;
	}

	answer_t a;

	answer_request(sv, n, &a);
	if (deliver(sv, c, &a) < 0)
		drop_client(sv, c, "disconnected");
}

/*
 * The listener is readable; its one-shot event has disarmed it. A client
 * has often sent its first request, or shut down, by the time it is
 * accepted: that is served at once rather than after another round
 * through epoll, but only once this round of accepts is over, so that a
 * client which connects and leaves in a loop gets one turn a round.
 */
static void
accept_clients(server_p sv)
{
	client_p accepted[ACCEPT_BURST];
	int naccepted = 0;

	sv->accepting = 0;
	for (int i = 0; i < ACCEPT_BURST; i++) {
		if (sv->nclients == MAX_CLIENTS) {
			stop_accepting(sv, SHORT_SLOTS, 0);
			break;
		}

		int fd = accept4(sv->listener, NULL, NULL, SOCK_NONBLOCK |
		    SOCK_CLOEXEC);

		if (fd < 0) {
			if (errno == EAGAIN || errno == EWOULDBLOCK) {
				/* Nothing pending: any shortage is over. */
				sv->short_told = 0;
				break;
			}
			if (errno == EINTR || errno == ECONNABORTED)
				continue;
			/* EMFILE, ENFILE, ENOBUFS, ENOMEM, ... */
			stop_accepting(sv, SHORT_DESCRIPTORS, errno);
			break;
		}

		int sndbuf = CLIENT_SNDBUF;

		/* Only a smaller buffer is lost if this fails. */
		(void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf,
		    sizeof(sndbuf));

		client_p c = NULL;

		for (int j = 0; j < MAX_CLIENTS && c == NULL; j++)
			if (sv->clients[j].fd < 0)
				c = &sv->clients[j];

		struct epoll_event ev;

		memset(&ev, 0, sizeof(ev));
		ev.events = EPOLLIN;
		ev.data.u64 = (uint64_t)(c - sv->clients);
		if (epoll_ctl(sv->ep, EPOLL_CTL_ADD, fd, &ev) < 0) {
			int saved_errno = errno;

			close(fd);
			stop_accepting(sv, SHORT_DESCRIPTORS, saved_errno);
			break;
		}
		c->fd = fd;
		c->events = EPOLLIN;
		c->id = ++sv->next_id;
		c->head = 0;
		c->count = 0;
		sv->nclients++;
		verbose(sv, "client %lu: connected", c->id);
		accepted[naccepted++] = c;
	}
	if (sv->short_of == SHORT_NONE)
		accept_later(sv, ACCEPT_PACE_US);
	for (int i = 0; i < naccepted; i++)
		serve_client(sv, accepted[i], EPOLLIN);
}

/*
 * Milliseconds epoll may wait: for ever, or until the listener is to be
 * armed again (arming it when that time has come).
 */
static int
wait_time(server_p sv)
{
	if (sv->accepting || sv->short_of == SHORT_SLOTS)
		return -1;

	struct timespec t;

	now(&t);
	long long us = (long long)(sv->retry_at.tv_sec - t.tv_sec) * 1000000 +
	    (sv->retry_at.tv_nsec - t.tv_nsec) / 1000;

	if (us <= 0) {
		sv->short_of = SHORT_NONE;
		accept_later(sv, 0);
		return -1;
	}
	return (int)((us + 999) / 1000);
}

static void
start(server_p sv)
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

	/*
	 * The stop signals are taken from a signalfd in the loop. An inherited
	 * "ignore" would discard them before they reach it, so their
	 * disposition is reset (they are blocked first).
	 */
	sigset_t stop;

	sigemptyset(&stop);
	sigaddset(&stop, SIGTERM);
	sigaddset(&stop, SIGINT);
	if (sigprocmask(SIG_BLOCK, &stop, NULL) < 0)
		err(1, "sigprocmask");
	signal(SIGTERM, SIG_DFL);
	signal(SIGINT, SIG_DFL);
	signal(SIGPIPE, SIG_IGN);
	sv->sigfd = signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC);
	if (sv->sigfd < 0)
		err(1, "signalfd");
	sv->ep = epoll_create1(EPOLL_CLOEXEC);
	if (sv->ep < 0)
		err(1, "epoll_create1");

	sv->listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK |
	    SOCK_CLOEXEC, 0);
	if (sv->listener < 0)
		err(1, "socket");

	int lock = lock_directory(sv->path, LOCK_WAIT_MS);

	if (lock < 0 && errno == EWOULDBLOCK)
		warnx("%s: its directory stays locked by another process; "
		    "going on without the lock", sv->path);
	claim_path(sv->path, &sun);
	if (bind(sv->listener, (struct sockaddr *)&sun, sizeof(sun)) < 0)
		err(1, "bind %s", sv->path);

	struct stat st;

	if (lstat(sv->path, &st) < 0)
		err(1, "%s", sv->path);
	sv->dev = st.st_dev;
	sv->ino = st.st_ino;
	if (listen(sv->listener, LISTEN_BACKLOG) < 0) {
		int saved_errno = errno;

		if (unlink(sv->path) < 0)
			warn("%s", sv->path);
		errno = saved_errno;
		err(1, "listen");
	}
	if (lock >= 0)
		close(lock);

	for (int i = 0; i < MAX_CLIENTS; i++)
		sv->clients[i].fd = -1;
	sv->next_handle = FIRST_HANDLE;
	watch(sv, EPOLL_CTL_ADD, sv->sigfd, EPOLLIN, TAG_SIGNAL);
	watch(sv, EPOLL_CTL_ADD, sv->listener, EPOLLIN | EPOLLONESHOT,
	    TAG_LISTENER);
	sv->accepting = 1;
	verbose(sv, "listening on %s", sv->path);
}

int
main(int argc, char **argv)
{
	server_p sv = &server;
	int ch;

	open_standard_descriptors();
	while ((ch = getopt(argc, argv, "hv")) != -1) {
		switch (ch) {
		case 'h':
			usage(0);
			break;
		case 'v':
			sv->verbose = 1;
			break;
		default:
			usage(1);
		}
	}
	if (argc - optind > 1)
		usage(1);
	sv->path = optind < argc ? argv[optind] : SDP_LOCAL_PATH;
	start(sv);

	for (int stop = 0; !stop;) {
		struct epoll_event evs[64];
		int n = epoll_wait(sv->ep, evs, 64, wait_time(sv));

		if (n < 0) {
			if (errno == EINTR)
				continue;
			die(sv, "epoll_wait");
		}
		for (int i = 0; i < n; i++) {
			uint64_t tag = evs[i].data.u64;

			if (tag == TAG_SIGNAL) {
				struct signalfd_siginfo si;

				if (read(sv->sigfd, &si, sizeof(si)) > 0) {
					verbose(sv, "signal %u: stopping",
					    si.ssi_signo);
					stop = 1;
				}
			} else if (tag == TAG_LISTENER) {
				accept_clients(sv);
			} else {
				client_p c = &sv->clients[tag];

				/* dropped earlier in this round */
				if (c->fd >= 0)
					serve_client(sv, c, evs[i].events);
			}
		}
	}
	remove_socket(sv);
	return 0;
}
