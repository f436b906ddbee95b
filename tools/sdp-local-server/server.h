// SPDX-License-Identifier: MIT
/*
 * The local SDP server's state, shared by its parts: the event loop and
 * clients (sdp-local-server.cc), the records with their owners, rights and
 * limits (records.cc) and the socket on its path (listen.cc). One record,
 * owned by main, fixed tables: the server's memory is known when it
 * starts and does not grow.
 */
#ifndef SDP_LOCAL_SERVER_SERVER_H
#define SDP_LOCAL_SERVER_SERVER_H

#include <sys/types.h>
#include <sys/un.h>

#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "bluez.h"
#include "record.h"
#include "sdp.h"

constexpr int MAX_CLIENTS = 512;	/* connected at the same time */
constexpr int MAX_RECORDS = 256;
/*
 * Table entries only root may take: however many users fill the rest,
 * root still connects and registers.
 */
constexpr int ROOT_RESERVE_CLIENTS = 16;
constexpr int ROOT_RESERVE_RECORDS = 16;
/* Default shares of one user (root has none); -c and -r change them. */
constexpr int USER_CLIENTS = 32;
constexpr int USER_RECORDS = 32;
constexpr int QUEUE_LEN = 4;	/* answers waiting for one client */
/*
 * Longest answer: query answers longer than this are cut and continued,
 * as SDP lets a server do, so every answer fits one queue slot.
 */
constexpr int ANSWER_MAX = 1024;
/* Group whose members may register, as the host's Bluetooth stack has it. */
constexpr char DEFAULT_GROUP[] = "bluetooth";

/* Error codes of the local requests beyond SDP's own (wire.h). */
constexpr uint16_t ERR_NONE = 0x0000;
constexpr uint16_t ERR_NOT_PERMITTED = 0x0100; /* not root nor in the group */
constexpr uint16_t ERR_NOT_OWNER = 0x0101; /* another connection's record */
constexpr uint16_t ERR_ADDRESS = 0x0102; /* not every adapter (BDADDR_ANY) */
constexpr uint16_t ERR_USER_LIMIT = 0x0103; /* the user's share is used up */

/*
 * A record's bookkeeping, apart from its bytes: the scans of the table that
 * every request makes then read a few pages, not one page per record.
 */
struct record {
	int used;
	int owner;		/* client slot of the connection that made it */
	uid_t uid;		/* its user, for the share */
	uint16_t uuid;		/* registered with: the default class */
	uint32_t handle;
	uint64_t version;	/* server's version counter at its last change */
	uint32_t len;
	uint8_t *rec;		/* its bytes, as served; also what bluez has:
				   the body of the same index, for good */
};
typedef struct record record_t;
typedef struct record *record_p;

struct answer {
	uint16_t len;
	uint8_t bytes[ANSWER_MAX];
};
typedef struct answer answer_t;
typedef struct answer *answer_p;

struct server;

struct client {
	int fd;			/* -1: the slot is free */
	uint32_t events;	/* what the loop watches for it */
	sd_event_source *src;	/* its descriptor in the loop */
	struct server *sv;	/* for the loop's callbacks */
	unsigned long id;	/* for the -v lines */
	uid_t uid;		/* of the peer, when it connected */
	int privileged;		/* may register, change and unregister */
	unsigned head;		/* oldest queued answer */
	unsigned count;		/* answers queued */
	answer_t queue[QUEUE_LEN];
};
typedef struct client client_t;
typedef struct client *client_p;

struct server {
	int verbose;
	const char *path;
	int path_given;		/* on the command line */
	const char *user_name;	/* -u: who to run as once listening */
	const char *group_name;	/* -g, or DEFAULT_GROUP */
	int have_group;		/* the group exists */
	gid_t gid;		/* its id */
	unsigned user_clients;	/* share of one user */
	unsigned user_records;
	sd_event *event;	/* the one loop */
	int stop;		/* a stop signal came */
	int listener;
	sd_event_source *listen_src;	/* one-shot while accepting */
	sd_event_source *pace;	/* arms the listener again */
	int own_socket;		/* made here, not passed by the service manager */
	dev_t dev;		/* the socket we bound, to know it at exit */
	ino_t ino;
	char passed_path[sizeof(sockaddr_un::sun_path) + 1];	/* its name */
	int accepting;		/* listener armed in the epoll set */
	int short_of;		/* SHORT_*: why accepting had to stop */
	int short_told;		/* the shortage has been reported */
	unsigned long next_id;
	int nclients;
	int nrecords;
	uint32_t next_handle;
	uint64_t version;	/* counts registers and changes: records'
				   versions, so continuations know them */
	bluez_p bz;		/* hand-off; nullptr: none */
	bluez_t bz_store;
	client_t clients[MAX_CLIENTS];
	uint8_t req[SDP_LOCAL_MAX_REQUEST];
	uint8_t build[RECORD_MAX];	/* a record being checked */
	record_t records[MAX_RECORDS];
	record_ref_t refs[MAX_RECORDS];	/* the used ones, for queries */
	uint8_t bodies[MAX_RECORDS][RECORD_MAX];	/* records' bytes */
	gid_t peer_groups[NGROUPS_MAX];	/* a peer's supplementary groups */
};
typedef struct server server_t;
typedef struct server *server_p;

/* With -v: one line on standard output. */
static inline void verbose(server_p sv, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

static inline void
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

/* records.cc */
void records_init(server_p sv);
void client_credentials(server_p sv, client_p c);
int client_allowed(server_p sv, client_p c);
void answer_request(server_p sv, client_p c, ssize_t n, answer_p a);
void drop_records_of(server_p sv, client_p c);

/* listen.cc */
int listen_on_passed(server_p sv);
void listen_on_path(server_p sv);
void remove_socket(server_p sv);

#endif
