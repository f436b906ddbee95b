// SPDX-License-Identifier: MIT
/*
 * Sends records to the local syslog socket (/dev/log) without ever waiting.
 *
 * syslog(3) writes on a blocking socket: a receiver that stops reading holds
 * the caller in send() for as long as it likes. This sender uses a socket of
 * its own and sends each record with MSG_DONTWAIT, in the form the host's
 * receivers parse and the C library uses: "<PRI>Mmm dd hh:mm:ss TAG[PID]: MSG"
 * as one datagram, or, when only a stream socket is offered, the same text
 * followed by a NUL byte that ends it. A record that cannot be sent yet stays
 * in the sender and goes first on the next call. A receiver that went away
 * (restarted, or replaced by a new socket at the path) is connected to again
 * when the next record is sent; so is one that was not there before.
 * Nothing is allocated.
 */
#ifndef HOST_SYSLOGSEND_H
#define HOST_SYSLOGSEND_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
	SYSLOG_SEND_MSG_MAX = 4096,	/* longest message text taken */
	SYSLOG_SEND_REC_MAX = SYSLOG_SEND_MSG_MAX + 512,
};

typedef struct syslog_sender {
	int fd;			/* -1 while not connected */
	unsigned int generation;	/* changes with every new connection */
	int type;		/* SOCK_DGRAM or SOCK_STREAM */
	int facility;
	const char *tag;
	pid_t pid;
	const char *path;	/* the socket's path */
	size_t len;		/* a record is waiting when len > 0 */
	size_t sent;		/* bytes of it already sent (stream) */
	char rec[SYSLOG_SEND_REC_MAX];
} syslog_sender_t, *syslog_sender_p;

/* Sets up s, not connected; path null means /dev/log. */
void syslog_sender_init(syslog_sender_p s, const char *path, const char *tag,
    int facility);

/*
 * Connects s (closing an earlier connection; a waiting record is kept) with
 * a non-blocking socket that is closed on exec. 0, or -1 with errno.
 */
int syslog_sender_connect(syslog_sender_p s);

/* Closes the connection; a waiting record is dropped. */
void syslog_sender_close(syslog_sender_p s);

/*
 * Formats a record of priority pri (a level, or'ed with a facility or not)
 * for the msg's first len bytes, cut at the first NUL as "%.*s" would do,
 * stamped with the local time now and the pid given at init (0: our own).
 * Only when no record is waiting.
 */
void syslog_sender_put(syslog_sender_p s, int pri, const char *msg, size_t len);

/*
 * Sends the waiting record, connecting first when not connected, and once
 * again when the receiver turns out to have gone. 1 when it went (or none
 * was waiting), 0 when the socket cannot take it now (wait for s->fd to be
 * writable), -1 with errno when it failed: no receiver (the connect's
 * error), or the record is too large for it (EMSGSIZE). The record stays
 * waiting on 0 and -1. s->fd may be another descriptor afterwards, or the
 * same number for another socket: s->generation tells.
 */
int syslog_sender_flush(syslog_sender_p s);

/* Drops the waiting record. */
void syslog_sender_drop(syslog_sender_p s);

#ifdef __cplusplus
}
#endif

#endif
