// SPDX-License-Identifier: MIT
/*
 * sdp-local-server: the local SDP server. It listens on a SOCK_SEQPACKET
 * UNIX socket for the service-registration requests of libsdp (register,
 * change, unregister: each answered with one error-response PDU, code 0 on
 * success, plus the new handle for register) and for the standard SDP
 * queries (ServiceSearch, ServiceAttribute, ServiceSearchAttribute), one
 * PDU per message. Records live in a fixed in-memory table and are handed
 * on to the host's Bluetooth stack when it is on the system bus.
 *
 * usage: sdp-local-server [-hv] [-c clients] [-g group] [-r records] [path]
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
 * On SIGTERM or SIGINT it removes its socket, if the path still names it,
 * and exits with status 0.
 */
#include <sys/types.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>

#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "server.h"

/*
 * Send buffer of a client's socket: room for a few answers the client has
 * not read yet (a library client has one at most). The default would let
 * a client that never reads have hundreds answered before its queue fills
 * and it is disconnected.
 */
#define CLIENT_SNDBUF	4096
#define ACCEPT_BURST	16	/* accepts per wake-up, so clients get turns */
#define RETRY_MS	1000	/* listener paused for lack of descriptors */
/*
 * Between two rounds of accepts. Every connection a looping client gets
 * costs an accept, a close and two wake-ups, and one that never reads
 * leaves a few hundred unread requests for the close to free: fewer rounds
 * give such clients fewer connections. A client that connects just after
 * a round waits this long to be taken up.
 */
#define ACCEPT_PACE_US	4000

/* Why the server stopped accepting: a leaving client ends both. */
#define SHORT_NONE		0
#define SHORT_DESCRIPTORS	1	/* also retried after RETRY_MS */
#define SHORT_SLOTS		2

/* epoll tags of the descriptors that are not clients. */
#define TAG_LISTENER	MAX_CLIENTS
#define TAG_SIGNAL	(MAX_CLIENTS + 1)
#define TAG_BLUEZ	(MAX_CLIENTS + 2)

static server_t server;
static const char default_group[] = DEFAULT_GROUP;

static void
usage(int status)
{
	fprintf(stderr,
	    "usage: sdp-local-server [-hv] [-c clients] [-g group] "
	    "[-r records] [path]\n"
	    "  -c clients  Connections one user may hold (default %u)\n"
	    "  -g group    Group whose members may register (default %s)\n"
	    "  -h          Show this help\n"
	    "  -r records  Records one user may register (default %u)\n"
	    "  -v          Print each request, answer and connection on "
	    "standard output\n"
	    "  path        Socket to listen on (default %s)\n",
	    USER_CLIENTS, DEFAULT_GROUP, USER_RECORDS, SDP_LOCAL_PATH);
	exit(status);
}

void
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
	drop_records_of(sv, c);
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
	answer_p q = &c->queue[(c->head + c->count) % QUEUE_LEN];

	q->len = a->len;
	memcpy(q->bytes, a->bytes, a->len);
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

	answer_request(sv, c, n, &a);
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
		client_credentials(sv, c);
		sv->nclients++;
		if (!client_allowed(sv, c)) {
			/* Its user holds a full share: closed at once. */
			verbose(sv, "client %lu: user %ld has all the "
			    "connections it may have", c->id, (long)c->uid);
			close(c->fd);
			c->fd = -1;
			sv->nclients--;
			continue;
		}
		verbose(sv, "client %lu: connected (user %ld%s)", c->id,
		    (long)c->uid, c->privileged ? ", may register" : "");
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

/* Longest wait for the hand-off, -1 for none; 0 when it is due now. */
static int
bluez_wait(server_p sv)
{
	if (sv->bz == NULL)
		return -1;

	int fd = bluez_fd(sv->bz);
	uint32_t events = bluez_events(sv->bz);

	/* Its descriptor and what it waits for change as the bus does. */
	if (fd != sv->bz_fd) {
		if (sv->bz_fd >= 0)
			(void)epoll_ctl(sv->ep, EPOLL_CTL_DEL, sv->bz_fd, NULL);
		sv->bz_fd = -1;
		if (fd >= 0) {
			watch(sv, EPOLL_CTL_ADD, fd, events, TAG_BLUEZ);
			sv->bz_fd = fd;
			sv->bz_events = events;
		}
	} else if (fd >= 0 && events != sv->bz_events) {
		watch(sv, EPOLL_CTL_MOD, fd, events, TAG_BLUEZ);
		sv->bz_events = events;
	}
	return bluez_timeout_ms(sv->bz);
}

/*
 * On the way out: the stack is told to withdraw every record, and the
 * server waits for its answer, at most BLUEZ_STOP_MS, so that no record
 * stays visible after the server (see bluez.cc). Clients get no answers
 * meanwhile; their connections close with the server.
 */
static void
leave_bluez(server_p sv)
{
	struct timespec t;

	if (sv->bz == NULL)
		return;
	bluez_leave(sv->bz);
	now(&t);

	long long end = (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000 +
	    BLUEZ_STOP_MS;

	while (!bluez_left(sv->bz)) {
		now(&t);

		long long left = end - ((long long)t.tv_sec * 1000 +
		    t.tv_nsec / 1000000);
		int wait = bluez_timeout_ms(sv->bz);

		if (left <= 0) {
			warnx("the Bluetooth stack did not answer in %d s; "
			    "exiting", BLUEZ_STOP_MS / 1000);
			break;
		}
		if (wait < 0 || wait > left)
			wait = (int)left;

		struct pollfd p = { bluez_fd(sv->bz), POLLIN, 0 };

		if (poll(&p, 1, wait) < 0 && errno != EINTR)
			break;
		bluez_process(sv->bz);
	}
}

static void
start(server_p sv)
{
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

	/*
	 * Without its group only root may register: a group named with -g
	 * must exist, the default one need not.
	 */
	errno = 0;

	struct group *gr = getgrnam(sv->group_name);

	if (gr != NULL) {
		sv->have_group = 1;
		sv->gid = gr->gr_gid;
	} else if (sv->group_name != default_group) {
		if (errno != 0)
			err(1, "group %s", sv->group_name);
		errx(1, "%s: no such group", sv->group_name);
	}

	sv->sigfd = signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC);
	if (sv->sigfd < 0)
		err(1, "signalfd");
	sv->ep = epoll_create1(EPOLL_CLOEXEC);
	if (sv->ep < 0)
		err(1, "epoll_create1");
	listen_on_path(sv);

	for (int i = 0; i < MAX_CLIENTS; i++)
		sv->clients[i].fd = -1;
	records_init(sv);
	watch(sv, EPOLL_CTL_ADD, sv->sigfd, EPOLLIN, TAG_SIGNAL);
	watch(sv, EPOLL_CTL_ADD, sv->listener, EPOLLIN | EPOLLONESHOT,
	    TAG_LISTENER);
	sv->accepting = 1;
	verbose(sv, "listening on %s", sv->path);
	if (sv->have_group)
		verbose(sv, "root and group %s (%ld) may register",
		    sv->group_name, (long)sv->gid);
	else
		verbose(sv, "no group %s: only root may register",
		    sv->group_name);
	sv->bz_fd = -1;
	sv->bz = bluez_open(sv->verbose);
}

/* A share given with -c or -r: 1 to the size of the table. */
static unsigned
share(const char *arg, unsigned max)
{
	char *end;

	errno = 0;
	unsigned long n = strtoul(arg, &end, 10);

	if (errno != 0 || end == arg || *end != '\0' || arg[0] == '-' ||
	    n < 1 || n > max) {
		warnx("%s: not a number from 1 to %u", arg, max);
		usage(1);
	}
	return (unsigned)n;
}

int
main(int argc, char **argv)
{
	server_p sv = &server;
	int ch;

	open_standard_descriptors();
	sv->group_name = default_group;
	sv->user_clients = USER_CLIENTS;
	sv->user_records = USER_RECORDS;
	while ((ch = getopt(argc, argv, "c:g:hr:v")) != -1) {
		switch (ch) {
		case 'c':
			sv->user_clients = share(optarg, MAX_CLIENTS);
			break;
		case 'g':
			sv->group_name = optarg;
			break;
		case 'r':
			sv->user_records = share(optarg, MAX_RECORDS);
			break;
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
		int wait = wait_time(sv);
		int bz_wait = bluez_wait(sv);
		struct timespec bz_due;

		if (bz_wait >= 0) {
			now(&bz_due);
			bz_due.tv_sec += bz_wait / 1000;
			bz_due.tv_nsec += (long)(bz_wait % 1000) * 1000000;
			if (bz_due.tv_nsec >= 1000000000) {
				bz_due.tv_sec++;
				bz_due.tv_nsec -= 1000000000;
			}
			if (wait < 0 || bz_wait < wait)
				wait = bz_wait;
		}

		int n = epoll_wait(sv->ep, evs, 64, wait);
		int bz_ready = 0;

		if (n < 0) {
			if (errno != EINTR)
				die(sv, "epoll_wait");
			n = 0;
		}
		for (int i = 0; i < n; i++) {
			uint64_t tag = evs[i].data.u64;

			if (tag == TAG_BLUEZ) {
				bz_ready = 1;
			} else if (tag == TAG_SIGNAL) {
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
		if (bz_wait >= 0 && !bz_ready) {
			struct timespec t;

			now(&t);
			bz_ready = t.tv_sec > bz_due.tv_sec ||
			    (t.tv_sec == bz_due.tv_sec &&
			    t.tv_nsec >= bz_due.tv_nsec);
		}
		if (bz_ready)
			bluez_process(sv->bz);
	}
	remove_socket(sv);
	leave_bluez(sv);
	bluez_close(sv->bz);
	return 0;
}
