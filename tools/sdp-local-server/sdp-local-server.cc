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
 * usage: sdp-local-server [-hv] [-c clients] [-g group] [-r records]
 *     [-u user] [path]
 *
 * One thread, one sd-event loop, non-blocking sockets: no client can make
 * the server wait. Answers a client does not read at once wait in a small
 * queue of its own; a client that lets the queue fill is disconnected.
 * The listener is watched one-shot and taken up again at most every four
 * milliseconds, so that clients which connect and leave in a loop cannot
 * take more than a small share of the server from those it serves. When
 * descriptors or client slots run out it is left alone until a client
 * leaves (or, for descriptors, a second has passed), so the pending
 * connection cannot make the server spin.
 *
 * On SIGTERM or SIGINT it removes its socket, if the path still names it,
 * withdraws its records from the Bluetooth stack and exits with status 0.
 *
 * Root is needed only to make the socket in a directory such as /run and
 * give it its group: with -u the server then becomes that user for good,
 * before it serves anyone or opens the system bus, so that every client
 * and the bus meet the unprivileged user. A socket passed by the service
 * manager needs no root at all.
 */
#include <sys/types.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "deadline.h"
#include "privileges.h"
#include "server.h"
#include "stdfds.h"

/*
 * Send buffer of a client's socket: room for a few answers the client has
 * not read yet (a library client has one at most). The default would let
 * a client that never reads have hundreds answered before its queue fills
 * and it is disconnected.
 */
constexpr int CLIENT_SNDBUF = 4096;
constexpr int ACCEPT_BURST = 16; /* accepts per wake-up, so clients get turns */
constexpr int RETRY_MS = 1000; /* listener paused for lack of descriptors */
/*
 * Between two rounds of accepts. Every connection a looping client gets
 * costs an accept, a close and two wake-ups, and one that never reads
 * leaves a few hundred unread requests for the close to free: fewer rounds
 * give such clients fewer connections. A client that connects just after
 * a round waits this long to be taken up.
 */
constexpr int ACCEPT_PACE_US = 4000;

/* Why the server stopped accepting: a leaving client ends both. */
constexpr int SHORT_NONE = 0;
constexpr int SHORT_DESCRIPTORS = 1;	/* also retried after RETRY_MS */
constexpr int SHORT_SLOTS = 2;

static server_t server;

static void
usage(int status)
{
	fprintf(stderr,
	    "usage: sdp-local-server [-hv] [-c clients] [-g group] "
	    "[-r records] [-u user] [path]\n"
	    "  -c clients  Connections one user may hold (default %u)\n"
	    "  -g group    Group whose members may register (default %s)\n"
	    "  -h          Show this help\n"
	    "  -r records  Records one user may register (default %u)\n"
	    "  -u user     Run as this user once the socket is there\n"
	    "  -v          Print each request, answer and connection on "
	    "standard output\n"
	    "  path        Socket to listen on (default %s)\n",
	    USER_CLIENTS, DEFAULT_GROUP, USER_RECORDS, SDP_LOCAL_PATH);
	exit(status);
}

static void
die(server_p sv, const char *what)
{
	int saved_errno = errno;

	remove_socket(sv);
	errno = saved_errno;
	err(1, "%s", what);
}

/* Dies of a failure of the loop library (a negative errno). */
static void
check_loop(server_p sv, int r, const char *what)
{
	if (r < 0) {
		errno = -r;
		die(sv, what);
	}
}

/* Arms the listener again after delay_us microseconds (0: now). */
static void
accept_later(server_p sv, long delay_us)
{
	if (delay_us == 0) {
		check_loop(sv, sd_event_source_set_enabled(sv->listen_src,
		    SD_EVENT_ONESHOT), "sd_event_source_set_enabled");
		sv->accepting = 1;
		return;
	}
	check_loop(sv, sd_event_source_set_time(sv->pace,
	    monotonic_us() + static_cast<uint64_t>(delay_us)),
	    "sd_event_source_set_time");
	check_loop(sv, sd_event_source_set_enabled(sv->pace, SD_EVENT_ONESHOT),
	    "sd_event_source_set_enabled");
}

/* The pause is over: the listener is armed again. */
static int
on_pace(sd_event_source *src, uint64_t usec, void *userdata)
{
	server_p sv = static_cast<server_p>(userdata);

	(void)src;
	(void)usec;
	if (sv->accepting || sv->short_of == SHORT_SLOTS)
		return 0;
	sv->short_of = SHORT_NONE;
	accept_later(sv, 0);
	return 0;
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
	/* Short of slots, only a leaving client arms it again. */
	if (why == SHORT_DESCRIPTORS)
		accept_later(sv, static_cast<long>(RETRY_MS) * 1000);
	else
		(void)sd_event_source_set_enabled(sv->pace, SD_EVENT_OFF);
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
	c->src = sd_event_source_disable_unref(c->src);
	close(c->fd);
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
	check_loop(sv, sd_event_source_set_io_events(c->src, events),
	    "sd_event_source_set_io_events");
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

static int
on_client(sd_event_source *src, int fd, uint32_t revents, void *userdata)
{
	client_p c = static_cast<client_p>(userdata);

	(void)src;
	(void)fd;
	serve_client(c->sv, c, revents);
	return 0;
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

		int fd = accept4(sv->listener, nullptr, nullptr, SOCK_NONBLOCK |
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

		client_p c = nullptr;

		for (int j = 0; j < MAX_CLIENTS && c == nullptr; j++)
			if (sv->clients[j].fd < 0)
				c = &sv->clients[j];

		int r = sd_event_add_io(sv->event, &c->src, fd, EPOLLIN,
		    on_client, c);

		if (r < 0) {
			close(fd);
			stop_accepting(sv, SHORT_DESCRIPTORS, -r);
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
			    "connections it may have", c->id,
			    static_cast<long>(c->uid));
			c->src = sd_event_source_disable_unref(c->src);
			close(c->fd);
			c->fd = -1;
			sv->nclients--;
			continue;
		}
		verbose(sv, "client %lu: connected (user %ld%s)", c->id,
		    static_cast<long>(c->uid),
		    c->privileged ? ", may register" : "");
		accepted[naccepted++] = c;
	}
	if (sv->short_of == SHORT_NONE)
		accept_later(sv, ACCEPT_PACE_US);
	for (int i = 0; i < naccepted; i++)
		serve_client(sv, accepted[i], EPOLLIN);
}

static int
on_listener(sd_event_source *src, int fd, uint32_t revents, void *userdata)
{
	(void)src;
	(void)fd;
	(void)revents;
	accept_clients(static_cast<server_p>(userdata));
	return 0;
}

static int
on_signal(sd_event_source *src, const struct signalfd_siginfo *si,
    void *userdata)
{
	server_p sv = static_cast<server_p>(userdata);

	(void)src;
	verbose(sv, "signal %u: stopping", si->ssi_signo);
	sv->stop = 1;
	return 0;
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
	uint64_t end = monotonic_us() +
	    static_cast<uint64_t>(BLUEZ_STOP_MS) * 1000;

	(void)sd_event_source_set_enabled(sv->listen_src, SD_EVENT_OFF);
	(void)sd_event_source_set_enabled(sv->pace, SD_EVENT_OFF);
	for (int i = 0; i < MAX_CLIENTS; i++)
		if (sv->clients[i].fd >= 0)
			(void)sd_event_source_set_enabled(sv->clients[i].src,
			    SD_EVENT_OFF);
	if (sv->bz == nullptr)
		return;
	bluez_leave(sv->bz);
	while (!bluez_left(sv->bz)) {
		uint64_t t = monotonic_us();

		if (t >= end) {
			warnx("the Bluetooth stack did not answer in %d s; "
			    "exiting", BLUEZ_STOP_MS / 1000);
			break;
		}

		int r = sd_event_run(sv->event, end - t);

		if (r < 0) {
			warnx("sd_event_run: %s", strerror(-r));
			break;
		}
	}
}

/*
 * The user of -u, looked up before anything is made, so that a wrong name
 * leaves no socket behind. Root is refused: -u is there to leave it.
 */
static void
find_user(const char *name, struct passwd *pw, char *buf, size_t size)
{
	struct passwd *found = nullptr;
	int r = getpwnam_r(name, pw, buf, size, &found);

	if (r != 0) {
		errno = r;
		err(1, "user %s", name);
	}
	if (found == nullptr)
		errx(1, "%s: no such user", name);
	if (pw->pw_uid == 0)
		errx(1, "%s: has user id 0; -u names the user to run as "
		    "instead of root", name);
}

/*
 * Leaves root for the user of -u, for good, or ends the server: it never
 * serves as root once it was told not to.
 */
static void
become_user(server_p sv, const struct passwd *pw)
{
	if (privileges_drop(pw) < 0) {
		int saved_errno = errno;

		remove_socket(sv);
		errno = saved_errno;
		err(1, "cannot run as user %s", pw->pw_name);
	}
	verbose(sv, "running as user %s (%ld), group %ld, without "
	    "capabilities", pw->pw_name, static_cast<long>(pw->pw_uid),
	    static_cast<long>(pw->pw_gid));
}

static void
start(server_p sv)
{
	/* For the user's entry: its strings live here. */
	static char pw_buf[16384];
	struct passwd pw = {};

	/*
	 * The stop signals are taken from a signalfd in the loop. An inherited
	 * "ignore" would discard them before they reach it, so their
	 * disposition is reset (they are blocked first).
	 */
	sigset_t stop;

	sigemptyset(&stop);
	sigaddset(&stop, SIGTERM);
	sigaddset(&stop, SIGINT);
	if (sigprocmask(SIG_BLOCK, &stop, nullptr) < 0)
		err(1, "sigprocmask");
	signal(SIGTERM, SIG_DFL);
	signal(SIGINT, SIG_DFL);
	signal(SIGPIPE, SIG_IGN);

	/*
	 * Without its group only root and the server's user may register: a
	 * group named with -g must exist, the default one need not.
	 */
	errno = 0;

	struct group *gr = getgrnam(sv->group_name);

	if (gr != nullptr) {
		sv->have_group = 1;
		sv->gid = gr->gr_gid;
	} else if (sv->group_name != DEFAULT_GROUP) {
		if (errno != 0)
			err(1, "group %s", sv->group_name);
		errx(1, "%s: no such group", sv->group_name);
	}
	if (sv->user_name != nullptr)
		find_user(sv->user_name, &pw, pw_buf, sizeof(pw_buf));

	int r = sd_event_new(&sv->event);

	if (r < 0) {
		errno = -r;
		err(1, "sd_event_new");
	}
	if ((r = sd_event_add_signal(sv->event, nullptr, SIGTERM, on_signal,
	    sv)) < 0 ||
	    (r = sd_event_add_signal(sv->event, nullptr, SIGINT, on_signal,
	    sv)) < 0) {
		errno = -r;
		err(1, "sd_event_add_signal");
	}
	if (!listen_on_passed(sv))
		listen_on_path(sv);
	/* Before any client is served and before the bus sees the server. */
	if (sv->user_name != nullptr)
		become_user(sv, &pw);

	for (int i = 0; i < MAX_CLIENTS; i++) {
		sv->clients[i].fd = -1;
		sv->clients[i].sv = sv;
	}
	records_init(sv);
	check_loop(sv, sd_event_add_io(sv->event, &sv->listen_src,
	    sv->listener, EPOLLIN, on_listener, sv), "sd_event_add_io");
	/* 1 us accuracy: the default would let the pause grow to 250 ms */
	check_loop(sv, sd_event_add_time(sv->event, &sv->pace,
	    CLOCK_MONOTONIC, UINT64_MAX, 1, on_pace, sv), "sd_event_add_time");
	check_loop(sv, sd_event_source_set_enabled(sv->pace, SD_EVENT_OFF),
	    "sd_event_source_set_enabled");
	accept_later(sv, 0);
	verbose(sv, "listening on %s%s", sv->path, sv->own_socket ? "" :
	    " (passed by the service manager)");
	if (sv->have_group)
		verbose(sv, "root, user %ld and group %s (%ld) may register",
		    static_cast<long>(geteuid()), sv->group_name,
		    static_cast<long>(sv->gid));
	else
		verbose(sv, "no group %s: only root and user %ld may register",
		    sv->group_name, static_cast<long>(geteuid()));
	sv->bz = bluez_open(&sv->bz_store, sv->event, sv->verbose);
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
	return static_cast<unsigned>(n);
}

int
main(int argc, char **argv)
{
	server_p sv = &server;
	int ch;

	/*
	 * Descriptors 0 to 2 must be open, or a socket opened later would take
	 * one of them and messages meant for standard error would reach a
	 * client.
	 */
	if (std_fds_reserve() == -1)
		exit(1);
	sv->group_name = DEFAULT_GROUP;
	sv->user_clients = USER_CLIENTS;
	sv->user_records = USER_RECORDS;
	while ((ch = getopt(argc, argv, "c:g:hr:u:v")) != -1) {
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
		case 'u':
			sv->user_name = optarg;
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
	sv->path_given = optind < argc;
	sv->path = sv->path_given ? argv[optind] : SDP_LOCAL_PATH;
	start(sv);

	while (!sv->stop) {
		int r = sd_event_run(sv->event, UINT64_MAX);

		check_loop(sv, r, "sd_event_run");
	}
	remove_socket(sv);
	leave_bluez(sv);
	bluez_close(sv->bz);
	return 0;
}
