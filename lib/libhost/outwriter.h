// SPDX-License-Identifier: MIT
/*
 * Writing to an output without ever waiting on it, whatever kind of file it
 * is, and without changing an open file description that others share.
 *
 * A regular file never makes a writer wait and is written as it is; a
 * socket is sent to with MSG_DONTWAIT. Anything else (a pipe, FIFO,
 * terminal or other device) is written through a non-blocking description
 * of the caller's own: one the caller opened itself is made non-blocking;
 * an inherited one, whose O_NONBLOCK flag would change it for every process
 * sharing it (the caller's shell too), is opened again through /proc (a
 * terminal without becoming the controlling one). Where that cannot be (no
 * /proc, or a terminal of another user's that the caller may not open by
 * its path), a helper process, a child of the caller, does the waiting: it
 * writes to the output whatever the caller puts into a pipe to it, and it
 * dies with the caller. Nothing is allocated.
 */
#ifndef HOST_OUTWRITER_H
#define HOST_OUTWRITER_H

#include <stdbool.h>
#include <stddef.h>
#include <sys/types.h>

#include "deadline.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
	OUT_WRITER_WRITE = 0,	/* write(2) */
	OUT_WRITER_SEND,	/* send(2) with MSG_DONTWAIT */
	OUT_WRITER_HELPER,	/* write(2) to the helper's pipe */
};

typedef struct out_writer {
	int fd;			/* written, and watched for room; -1: none */
	int how;		/* OUT_WRITER_* */
	bool regular;		/* a regular file: it never makes one wait */
	bool atomic;		/* a pipe: PIPE_BUF bytes go whole or not at all */
	bool owned;		/* fd is the writer's, to be closed with it */
	dev_t dev;		/* the output, to tell two writers to one file */
	ino_t ino;
	pid_t helper;		/* the helper process; 0: none; -1: ended */
	int left_fd;		/* the helper's pipe's read end: what it left */
	void *page;		/* shared with the helper: what it is writing */
} out_writer_t, *out_writer_p;

/* A writer of nothing: fd -1. */
void out_writer_init(out_writer_p w);

/*
 * A writer for fd, a descriptor the caller opened and alone uses: made
 * non-blocking unless it is a regular file or a socket. The writer owns it
 * from then on. 0, or -1 with errno (fd is left to the caller then).
 */
int out_writer_own(out_writer_p w, int fd);

/*
 * A writer for fd, a descriptor the caller inherited (standard output or
 * error), which is left as it is; fd stays the caller's. The helper is
 * started when it is needed: the caller's children then include it (see
 * out_writer_reaped). 0, or -1 with errno.
 */
int out_writer_inherit(out_writer_p w, int fd);

/*
 * One write that never waits: the number of bytes written, or -1 with errno
 * (EAGAIN: no room now, wait for w->fd to be writable; EPIPE once a helper
 * has ended).
 */
ssize_t out_writer_write(out_writer_p w, const void *buf, size_t len);

/*
 * The caller reaped its child pid: true when it was w's helper, whose end
 * makes every later write fail.
 */
bool out_writer_reaped(out_writer_p w, pid_t pid);

/*
 * No more writes: a helper is given until the deadline to write what it
 * holds, and is then killed and reaped.
 */
void out_writer_stop(out_writer_p w, const deadline_t *d);

/*
 * After out_writer_stop: reads into buf (size bytes at most) what the helper
 * did not write, in order; 0 when nothing (more) is left.
 */
size_t out_writer_left(out_writer_p w, char *buf, size_t size);

/* Closes what the writer owns and makes it a writer of nothing. */
void out_writer_close(out_writer_p w);

#ifdef __cplusplus
}
#endif

#endif
