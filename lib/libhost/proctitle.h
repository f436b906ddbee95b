// SPDX-License-Identifier: MIT
/*
 * setproctitle for Linux: the title is written over the process's argument
 * and environment strings, which is where /proc/PID/cmdline reads from.
 */
#ifndef HOST_PROCTITLE_H
#define HOST_PROCTITLE_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Moves the argument strings aside (into a small static buffer, or an
 * anonymous mapping when they are long; not the heap) and points argv[]
 * and the C library's program name at the moved copies, so nothing that
 * points at them is changed by a title. The environment strings are moved
 * the same way, and environ[] pointed at the copies, only once a title
 * needs their room: a pointer that getenv(3) returned before that must be
 * had again. Call once, first thing in main. Returns 0, or -1 with errno;
 * on failure titles are silently not shown.
 */
int proctitle_init(int argc, char **argv);

/*
 * Sets the title to "NAME: " followed by the formatted text, NAME being the
 * program's short name; cut to the space there is. Does nothing before a
 * successful proctitle_init(). Allocates nothing.
 */
void setproctitle(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
