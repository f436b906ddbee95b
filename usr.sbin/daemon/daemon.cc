// SPDX-License-Identifier: MIT
/*
 * daemon: run a command detached from the terminal, optionally supervised.
 *
 * Without supervision options the detached process becomes the command.
 * With them it stays behind as a supervisor: it forks the command, relays
 * its output line by line to syslog, a file or its own standard output,
 * keeps pidfiles, forwards SIGTERM and restarts the command after a delay.
 *
 * No signal handler exists: the supervisor learns of SIGHUP, SIGTERM and
 * SIGCHLD as events of its queue, in its main flow.
 */
#include <assert.h>
#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "event.h"
#include "pidfile.h"
#include "proctitle.h"
#include "protect.h"
#include "safeopen.h"
#include "syslogsend.h"
#include "usercontext.h"

enum : int32_t {
	MODE_PLAIN = 0,		/* no supervision: become the command */
	MODE_SUPERVISE = 1,	/* supervision requested; a child runs */
	MODE_STOPPING = 2,	/* SIGTERM passed on; no restart follows */
	MODE_CHILD_GONE = 3,	/* the cycle's child is reaped or never was */
};

/* How a byte output is written without waiting (see sink_write). */
enum : int32_t {
	WRITE_PLAIN = 0,	/* write(2): a non-blocking or regular file */
	WRITE_SEND = 1,		/* send(2) with MSG_DONTWAIT: a socket */
	WRITE_POLLED = 2,	/* poll(2) first, then no more than PIPE_BUF */
};

/*
 * What became of the writes to one output (the file, standard output or
 * syslog).  A write that fails starts an episode, warned about once; the
 * first write that succeeds again ends it.  Lines are lost whole while it
 * lasts: the line that a failure cut is owed to the output and completed
 * first when it takes data again, the lines after it are dropped and
 * counted, so that no line is ever shortened or glued to another.
 */
typedef struct output_sink {
	const char *name;	/* for messages */
	size_t lost;		/* lines lost in the current episode */
	size_t done;		/* bytes of the ready data taken */
	size_t rest_len;	/* bytes owed of a cut line */
	char *rest;		/* ... kept here */
	int32_t how;		/* WRITE_* */
	bool failing;		/* in an episode */
	bool blocked;		/* it cannot take data now */
	bool armed;		/* its writability is watched */
	bool mid_line;		/* the data taken ends inside a line */
	bool rest_open;		/* the owed line goes on in later data */
	bool skipping;		/* the rest of a lost line is being dropped */
} output_sink_t, *output_sink_p;

typedef struct supervisor_state {
	int32_t pipe_fds[2];
	char **command_argv;
	const char *child_pidfile_path;
	const char *supervisor_pidfile_path;
	const char *output_path;
	const char *syslog_tag;
	const char *title;
	const char *user_name;
	struct pidfh *supervisor_pidfh;
	struct pidfh *child_pidfh;
	int32_t mode;
	pid_t child_pid;
	int32_t keep_workdir;
	int32_t restart_delay;
	int32_t output_mask;
	int32_t syslog_priority;
	int32_t syslog_facility;
	int32_t keep_std_fds;
	int32_t output_fd;
	int32_t start_dir_fd;	/* where a relative output_path is reopened */
	pid_t supervisor_pid;	/* 0 in plain mode */
	int32_t report_fd;	/* to the invoker, until the launch's outcome */
	int32_t launch_fd;	/* where this process reports a failed launch */
	dev_t output_dev;	/* the output file that this start created */
	ino_t output_ino;
	bool output_created;
	output_sink_t file_sink;
	output_sink_t stdout_sink;
	bool restart_enabled;
	bool syslog_enabled;
	bool reopen_on_hup;
} supervisor_state_t, *supervisor_state_p;

/*
 * Output is relayed in records of at most LBUF_SIZE - 1 bytes: a longer
 * line is cut into pieces of that size, counted from the line's start.
 */
static constexpr size_t LBUF_SIZE = 4096;
static constexpr size_t CHUNK_MAX = LBUF_SIZE - 1;

/*
 * Reads take up to a pipe's worth at a time: with reads of one record the
 * relay spent its time switching between the command and the supervisor.
 */
static constexpr size_t RELAY_BUF_SIZE = 64 * 1024;
static_assert(RELAY_BUF_SIZE > CHUNK_MAX);

/* The output pipe's capacity: the most an unprivileged process may ask. */
static constexpr int PIPE_SIZE = 1024 * 1024;

/*
 * The large buffers go after every small variable (the linker places this
 * section last): the small ones then share the page of initialised data,
 * instead of being spread over pages between the buffers, each of which
 * an idle supervisor would keep dirty.
 */
#define LARGE_BSS __attribute__((section(".lbss")))

/*
 * Output read from the pipe but not yet relayed: the start of a line,
 * shorter than CHUNK_MAX and without a newline, between calls.
 */
static char line_buffer[RELAY_BUF_SIZE] LARGE_BSS;
static size_t bytes_read;

static constexpr int OUTPUT_FLAGS = O_WRONLY | O_APPEND | O_CREAT;
static constexpr mode_t OUTPUT_MODE = 0600;

/*
 * The invoker waits this long for the command to be executed.  A launch
 * that has no outcome by then (the detached process or the child was
 * stopped, or the exec hangs on a file system) is ended and reported.
 */
static constexpr int LAUNCH_WAIT_SECS = 10;

/*
 * How a launch ended, as the process that executes the command (or the
 * supervisor, for its first cycle) tells the invoker.  The record is
 * written in one piece to a pipe, so it arrives whole or not at all.
 */
enum : int32_t {
	LAUNCH_DONE = 0,	/* the command was executed */
	LAUNCH_EXEC,		/* the exec failed: "CMD: error" */
	LAUNCH_USER,		/* the switch to the user failed */
	LAUNCH_UNKNOWN_USER,	/* the user vanished after start-up */
	LAUNCH_WAITED,		/* no outcome within LAUNCH_WAIT_SECS */
	LAUNCH_GONE,		/* the supervisor ended without a word */
	LAUNCH_DETACH,		/* the rest name the call that failed */
	LAUNCH_PIPE,
	LAUNCH_KQUEUE,
	LAUNCH_REGISTER,
	LAUNCH_FORK,
	LAUNCH_DUP2,
	LAUNCH_PDEATHSIG,
	LAUNCH_LOCK,
	LAUNCH_STAGES,
};

static const char *const launch_call_names[LAUNCH_STAGES] = {
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	"daemon", "pipe", "kqueue", "failed to register kevent", "fork",
	"dup2", "prctl", "fcntl",
};

typedef struct launch_report {
	int32_t stage;
	int32_t error;		/* errno of the failed call */
} launch_report_t, *launch_report_p;

static constexpr char USAGE_SYNOPSIS[] =
	"usage: daemon [-cfHrS] [-p child_pidfile] [-P supervisor_pidfile]\n"
	"              [-u user] [-o output_file] [-t title]\n"
	"              [-l syslog_facility] [-s syslog_priority]\n"
	"              [-T syslog_tag] [-m output_mask] [-R restart_delay_secs]\n"
	"command arguments ...\n";

static constexpr char USAGE_OPTIONS[] =
	"  --change-dir         -c         Change the current working directory to root\n"
	"  --close-fds          -f         Set stdin, stdout, stderr to /dev/null\n"
	"  --sighup             -H         Close and re-open output file on SIGHUP\n"
	"  --syslog             -S         Send output to syslog\n"
	"  --output-file        -o <file>  Append output of the child process to file\n"
	"  --output-mask        -m <mask>  What to send to syslog/file\n"
	"                                  1=stdout, 2=stderr, 3=both\n"
	"  --child-pidfile      -p <file>  Write PID of the child process to file\n"
	"  --supervisor-pidfile -P <file>  Write PID of the supervisor process to file\n"
	"  --restart            -r         Restart child if it terminates (1 sec delay)\n"
	"  --restart-delay      -R <N>     Restart child if it terminates after N sec\n"
	"  --title              -t <title> Set the title of the supervisor process\n"
	"  --user               -u <user>  Drop privileges, run as given user\n"
	"  --syslog-priority    -s <prio>  Set syslog priority\n"
	"  --syslog-facility    -l <flty>  Set syslog facility\n"
	"  --syslog-tag         -T <tag>   Set syslog tag\n"
	"  --help               -h         Show this help\n";

static_assert(sizeof(USAGE_SYNOPSIS) - 1 == 267);
static_assert(sizeof(USAGE_OPTIONS) - 1 == 1138);

static const struct option long_options[] = {
	{"change-dir", no_argument, nullptr, 'c'},
	{"close-fds", no_argument, nullptr, 'f'},
	{"sighup", no_argument, nullptr, 'H'},
	{"syslog", no_argument, nullptr, 'S'},
	{"output-file", required_argument, nullptr, 'o'},
	{"output-mask", required_argument, nullptr, 'm'},
	{"child-pidfile", required_argument, nullptr, 'p'},
	{"supervisor-pidfile", required_argument, nullptr, 'P'},
	{"restart", no_argument, nullptr, 'r'},
	{"restart-delay", required_argument, nullptr, 'R'},
	{"title", required_argument, nullptr, 't'},
	{"user", required_argument, nullptr, 'u'},
	{"syslog-priority", required_argument, nullptr, 's'},
	{"syslog-facility", required_argument, nullptr, 'l'},
	{"syslog-tag", required_argument, nullptr, 'T'},
	{"help", no_argument, nullptr, 'h'},
	{nullptr, 0, nullptr, 0},
};

struct name_value {
	const char *name;
	int value;
};

static const struct name_value syslog_facility_names[] = {
	{"auth", LOG_AUTH}, {"authpriv", LOG_AUTHPRIV},
	{"console", 14 << 3}, {"cron", LOG_CRON}, {"daemon", LOG_DAEMON},
	{"ftp", LOG_FTP}, {"kern", LOG_KERN}, {"lpr", LOG_LPR},
	{"mail", LOG_MAIL}, {"mark", 24 << 3}, {"news", LOG_NEWS},
	{"ntp", 12 << 3}, {"security", 13 << 3}, {"syslog", LOG_SYSLOG},
	{"user", LOG_USER}, {"uucp", LOG_UUCP},
	{"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1},
	{"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3},
	{"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5},
	{"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7},
	{nullptr, -1},
};

/* "none" is outside the levels on purpose: such records are not logged. */
static constexpr int PRIORITY_NONE = 0x10;
static const struct name_value syslog_priority_names[] = {
	{"alert", LOG_ALERT}, {"crit", LOG_CRIT}, {"debug", LOG_DEBUG},
	{"emerg", LOG_EMERG}, {"err", LOG_ERR}, {"error", LOG_ERR},
	{"info", LOG_INFO}, {"none", PRIORITY_NONE}, {"notice", LOG_NOTICE},
	{"panic", LOG_EMERG}, {"warn", LOG_WARNING}, {"warning", LOG_WARNING},
	{nullptr, -1},
};

static_assert(sizeof(syslog_facility_names) / sizeof(syslog_facility_names[0]) == 25);
static_assert(sizeof(syslog_priority_names) / sizeof(syslog_priority_names[0]) == 13);

[[noreturn]] static void exec_command(supervisor_state_p state);
[[noreturn]] static void daemon_terminate(supervisor_state_p state);
[[noreturn]] static void supervise(supervisor_state_p state);

[[noreturn]] static void
usage(int status)
{
	fputs(USAGE_SYNOPSIS, stderr);
	fputs(USAGE_OPTIONS, stderr);
	exit(status);
}

/* The value of name in table, or -1. */
static int
lookup_name(const struct name_value *table, const char *name)
{
	for (; table->name != nullptr; table++)
		if (strcmp(table->name, name) == 0)
			return table->value;
	return -1;
}

/*
 * strtol's reading of arg, accepted only when it consumed a digit and the
 * value lies in [min, max]; the ints it is stored in must not wrap.
 */
static bool
parse_number(const char *arg, int base, long min, long max, int32_t *out)
{
	char *end;
	long value = strtol(arg, &end, base);

	if (end == arg || value < min || value > max)
		return false;
	*out = (int32_t)value;
	return true;
}

static void
parse_options(int argc, char **argv, supervisor_state_p state)
{
	int ch, value;

	while ((ch = getopt_long(argc, argv, "+cfHSp:P:ru:o:s:l:t:m:R:T:h",
	    long_options, nullptr)) != -1) {
		switch (ch) {
		case 'c':
			state->keep_workdir = 0;
			break;
		case 'f':
			state->keep_std_fds = 0;
			break;
		case 'H':
			state->reopen_on_hup = true;
			break;
		case 'S':
			state->syslog_enabled = true;
			state->mode = MODE_SUPERVISE;
			break;
		case 'o':
			state->output_path = optarg;
			state->mode = MODE_SUPERVISE;
			break;
		case 'm':
			if (!parse_number(optarg, 10, 0, 3, &state->output_mask))
				errx(6, "unrecognized listening mask");
			break;
		case 'p':
			state->child_pidfile_path = optarg;
			state->mode = MODE_SUPERVISE;
			break;
		case 'P':
			state->supervisor_pidfile_path = optarg;
			state->mode = MODE_SUPERVISE;
			break;
		case 'r':
			state->restart_enabled = true;
			state->mode = MODE_SUPERVISE;
			break;
		case 'R':
			state->restart_enabled = true;
			if (!parse_number(optarg, 0, 1, INT32_MAX,
			    &state->restart_delay))
				errx(6, "invalid restart delay");
			break;
		case 't':
			state->title = optarg;
			break;
		case 'u':
			state->user_name = optarg;
			break;
		case 's':
			value = lookup_name(syslog_priority_names, optarg);
			if (value == -1)
				errx(4, "unrecognized syslog priority");
			state->syslog_priority = value;
			state->syslog_enabled = true;
			state->mode = MODE_SUPERVISE;
			break;
		case 'l':
			value = lookup_name(syslog_facility_names, optarg);
			if (value == -1)
				errx(5, "unrecognized syslog facility");
			state->syslog_facility = value;
			state->syslog_enabled = true;
			state->mode = MODE_SUPERVISE;
			break;
		case 'T':
			state->syslog_tag = optarg;
			state->syslog_enabled = true;
			state->mode = MODE_SUPERVISE;
			break;
		case 'h':
			usage(0);
		default:
			usage(1);
		}
	}
	if (optind == argc)
		usage(1);
	state->command_argv = argv + optind;
}

/*
 * Descriptors 0 to 2 must be taken before anything is opened: a file that
 * landed on one of them would be replaced by /dev/null when detaching, or
 * handed to the command as its standard output.
 */
static void
reserve_std_fds(void)
{
	for (int fd = 0; fd <= 2; fd++)
		if (fcntl(fd, F_GETFD) == -1 &&
		    open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) == -1)
			err(1, "/dev/null");
}

/* ------------------------------------------------------------------ */
/* Output relay                                                         */

/*
 * The relay never waits on an output.  What it reads from the pipe is cut
 * into the ready part of line_buffer; every output takes that part at its
 * own pace, and the pipe is read again only once all of them have taken
 * all of it.  An output that cannot take data now (a reader that paused, a
 * stalled syslog receiver) is watched for writability in the cycle's queue
 * meanwhile, and the command blocks on its full pipe, as it would on any
 * pipe: nothing is lost while a reader merely pauses.  Signals and the
 * child's end are handled all the while.
 */

/* Bytes of line_buffer's start that are cut and handed to the outputs. */
static size_t bytes_ready;

/* How long the supervisor's end waits for outputs that take nothing. */
static constexpr int FINAL_WAIT_MS = 5000;

/*
 * Pipes of runs that ended while an output held their last lines: read,
 * oldest first, before the current cycle's pipe, each only for the bytes
 * its run left (a process the command left behind may write more).
 */
static constexpr int BACKLOG_MAX = 4;
typedef struct backlog {
	int fd;
	size_t left;
} backlog_t;
static backlog_t backlogs[BACKLOG_MAX];
static int nbacklogs;

static bool run_ending;		/* the source ended: relay the held rest */
static bool run_ended;		/* the next byte read starts a new run */
static int pipe_eof_fd = -1;	/* the cycle's pipe once it reached its end */
static int relay_kq = -1;	/* the cycle's queue: writability is watched there */

static syslog_sender_t syslog_out LARGE_BSS;
static output_sink_t syslog_sink = {
	.name = "syslog", .lost = 0, .done = 0, .rest_len = 0, .rest = nullptr,
	.how = WRITE_SEND, .failing = false, .blocked = false, .armed = false,
	.mid_line = false, .rest_open = false, .skipping = false,
};
static bool syslog_line_open;	/* the last record was a cut line's piece */
static bool syslog_rec_continues;	/* the waiting record does so too */

/* The rest of a line cut by a failed write, owed to the output. */
static char file_rest[RELAY_BUF_SIZE + 1] LARGE_BSS;
static char stdout_rest[RELAY_BUF_SIZE + 1] LARGE_BSS;

static int64_t
now_ms(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Lines in buf, an unterminated last one included. */
static size_t
count_lines(const char *buf, size_t len)
{
	size_t lines = 0;

	for (const char *p = buf, *end = buf + len; p < end; p++) {
		p = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)));
		if (p == nullptr)
			break;
		lines++;
	}
	if (len > 0 && buf[len - 1] != '\n')
		lines++;
	return lines;
}

/* Lines that begin in buf, which continues a line when open. */
static size_t
count_starts(const char *buf, size_t len, bool open)
{
	if (len == 0)
		return 0;
	return count_lines(buf, len) - (open ? 1 : 0);
}

/* A write failed: an episode begins, warned about once. */
static void
sink_failed(output_sink_p sink)
{
	if (!sink->failing) {
		warnx("write: %s: %s; lines are lost until it can be written "
		    "again", sink->name, strerror(errno));
		sink->failing = true;
		sink->lost = 0;
	}
}

/* A write went through: an episode ends. */
static void
sink_recovered(output_sink_p sink)
{
	if (sink->failing) {
		warnx("write: %s: written again; %zu line%s lost", sink->name,
		    sink->lost, sink->lost == 1 ? "" : "s");
		sink->failing = false;
	}
}

/*
 * One write to a byte output, never waiting: the output file and a standard
 * output of our own are non-blocking, a socket is sent to with
 * MSG_DONTWAIT, and a standard output that could not be made our own is
 * written only after poll says it has room, and then no more than PIPE_BUF,
 * which a pipe with room takes at once.
 */
static ssize_t
sink_write(output_sink_p sink, int fd, const char *buf, size_t len)
{
	if (sink->how == WRITE_SEND)
		return send(fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
	if (sink->how == WRITE_POLLED) {
		struct pollfd p = {.fd = fd, .events = POLLOUT, .revents = 0};
		int r = poll(&p, 1, 0);

		if (r == -1)
			return -1;
		if (r == 0) {
			errno = EAGAIN;
			return -1;
		}
		if (len > PIPE_BUF)
			len = PIPE_BUF;
	}
	return write(fd, buf, len);
}

/* What became of one sink_write. */
enum { SINK_WROTE, SINK_RETRY, SINK_BLOCKED, SINK_FAILED };

/*
 * Classifies sink_write's result n and keeps the sink's episode state: a
 * write ends a failure episode, a full output marks the sink blocked (its
 * writability is then watched), and a failure (a write of nothing counts
 * as a full disk) starts or continues an episode.
 */
static int
write_outcome(output_sink_p sink, ssize_t n)
{
	if (n > 0) {
		sink_recovered(sink);
		return SINK_WROTE;
	}
	if (n == -1 && errno == EINTR)
		return SINK_RETRY;
	if (n == -1 && errno == EAGAIN) {
		sink->blocked = true;
		return SINK_BLOCKED;
	}
	if (n == 0)
		errno = ENOSPC;
	sink_failed(sink);
	return SINK_FAILED;
}

/*
 * Data at buf could not be written for a failure.  The line that the output
 * was inside is owed to it, to be completed when it takes data again, so
 * that it never holds a shortened line; the lines after it are lost whole
 * and counted.
 */
static void
sink_drop(output_sink_p sink, const char *buf, size_t len)
{
	if (len > 0 && sink->mid_line) {
		const char *nl = static_cast<const char *>(memchr(buf, '\n', len));
		size_t part = nl != nullptr ? (size_t)(nl + 1 - buf) : len;

		if (sink->skipping) {
			sink->skipping = nl == nullptr;
		} else if (sink->rest_len + part < RELAY_BUF_SIZE) {
			memcpy(sink->rest + sink->rest_len, buf, part);
			sink->rest_len += part;
			sink->rest_open = nl == nullptr;
		} else {
			/*
			 * A line longer than the buffer: the output gets its
			 * start ended, and the rest of it counts as lost.
			 */
			sink->rest[sink->rest_len++] = '\n';
			sink->rest_open = false;
			sink->skipping = nl == nullptr;
			sink->lost++;
		}
		sink->mid_line = nl == nullptr;
		buf += part;
		len -= part;
	}
	if (len == 0)
		return;
	sink->lost += count_lines(buf, len);
	sink->skipping = sink->mid_line = buf[len - 1] != '\n';
}

/* Writes what is owed of a cut line; true when nothing is left owed. */
static bool
write_rest(output_sink_p sink, int fd)
{
	while (sink->rest_len > 0) {
		ssize_t n = sink_write(sink, fd, sink->rest, sink->rest_len);
		int how = write_outcome(sink, n);

		if (how == SINK_RETRY)
			continue;
		if (how != SINK_WROTE)
			return false;
		sink->rest_len -= (size_t)n;
		memmove(sink->rest, sink->rest + n, sink->rest_len);
	}
	/* What follows continues the line as it was written. */
	sink->rest_open = false;
	return true;
}

/*
 * Gives a byte output the ready data it has not taken; false when it cannot
 * take more now.  Failed writes never end the supervisor: the output is
 * tried again with the next data.
 */
static bool
pump_bytes(output_sink_p sink, int fd)
{
	sink->blocked = false;
	while (sink->done < bytes_ready) {
		const char *buf = line_buffer + sink->done;
		size_t len = bytes_ready - sink->done;

		if (sink->skipping) {
			/* The rest of a lost line is lost with it. */
			const char *nl = static_cast<const char *>(
			    memchr(buf, '\n', len));
			size_t part = nl != nullptr ? (size_t)(nl + 1 - buf) : len;

			sink->skipping = sink->mid_line = nl == nullptr;
			sink->done += part;
			continue;
		}
		if (sink->rest_len > 0 && !write_rest(sink, fd)) {
			if (sink->blocked)
				return false;
			sink_drop(sink, buf, len);
			sink->done = bytes_ready;
			continue;
		}
		ssize_t n = sink_write(sink, fd, buf, len);
		int how = write_outcome(sink, n);

		if (how == SINK_RETRY)
			continue;
		if (how == SINK_BLOCKED)
			return false;
		if (how == SINK_FAILED) {
			sink_drop(sink, buf, len);
			sink->done = bytes_ready;
			continue;
		}
		sink->mid_line = buf[n - 1] != '\n';
		sink->done += (size_t)n;
	}
	return true;
}

/* The next line's first byte follows a run's end: end the line first. */
static void
end_run_line(output_sink_p sink)
{
	if (sink->skipping)
		sink->skipping = false;
	else if (sink->rest_open || sink->mid_line)
		sink->rest[sink->rest_len++] = '\n';
	sink->rest_open = false;
	sink->mid_line = false;
}

/*
 * Connects to the syslog socket when not connected; whether connected.
 * Tried for every record while no receiver is there, so that the first
 * record after one appears reaches it: a failed connect costs little.
 */
static bool
syslog_connected(void)
{
	if (syslog_out.fd != -1)
		return true;
	if (syslog_sender_connect(&syslog_out) == -1) {
		sink_failed(&syslog_sink);
		return false;
	}
	return true;
}

/*
 * Sends the waiting record; a receiver that went away (restarted) is
 * connected to again at once.  1 sent, 0 wait, -1 lost.
 */
static int
syslog_flush_record(void)
{
	int r;

	if (!syslog_connected())
		return -1;
	r = syslog_sender_flush(&syslog_out);
	if (r != -1)
		return r;
	if (errno != EMSGSIZE) {
		sink_failed(&syslog_sink);
		syslog_sender_close(&syslog_out);
		if (!syslog_connected())
			return -1;
		r = syslog_sender_flush(&syslog_out);
		if (r == -1)
			syslog_sender_close(&syslog_out);
	}
	if (r == -1)
		sink_failed(&syslog_sink);
	return r;
}

/*
 * Sends syslog the records of the ready data it has not taken: every line,
 * and every piece of CHUNK_MAX bytes of a longer one, is a record of its
 * own.  False when the receiver cannot take more now.
 */
static bool
pump_syslog(supervisor_state_p state)
{
	output_sink_p sink = &syslog_sink;

	sink->blocked = false;
	for (;;) {
		if (syslog_out.len > 0) {
			int r = syslog_flush_record();

			if (r == 0) {
				sink->blocked = true;
				return false;
			}
			if (r == 1) {
				sink_recovered(sink);
			} else {
				if (!syslog_rec_continues)
					sink->lost++;
				syslog_sender_drop(&syslog_out);
			}
		}
		if (sink->done >= bytes_ready)
			return true;
		const char *line = line_buffer + sink->done;
		size_t left = bytes_ready - sink->done;
		const char *nl = static_cast<const char *>(memchr(line, '\n', left));
		size_t n = nl != nullptr ? (size_t)(nl + 1 - line) : left;

		if (n > CHUNK_MAX)
			n = CHUNK_MAX;
		sink->done += n;
		/*
		 * The newline alone after a full piece only ends that line: it
		 * is no record of its own.  The command's bytes are never a
		 * format.
		 */
		bool open = syslog_line_open;
		syslog_line_open = line[n - 1] != '\n';
		if (n == 1 && *line == '\n' && open)
			continue;
		syslog_sender_put(&syslog_out, state->syslog_priority, line, n);
		syslog_rec_continues = open;
	}
}

/*
 * Standard output is written through a descriptor of our own where it can
 * be had: O_NONBLOCK set on the inherited one would change the open file
 * description that the caller's shell shares.  A pipe, FIFO or terminal is
 * opened again through /proc for a description of our own (terminals
 * without becoming our controlling one); a socket is sent to with
 * MSG_DONTWAIT; a regular file never makes a writer wait and is written as
 * it is.  What cannot be opened again is written only after poll.
 */
static int
stdout_fd(supervisor_state_p state)
{
	static int fd = -2;
	struct stat st, own;

	if (fd != -2)
		return fd;
	fd = STDOUT_FILENO;
	state->stdout_sink.how = WRITE_PLAIN;
	if (fstat(STDOUT_FILENO, &st) == -1 || S_ISREG(st.st_mode))
		return fd;
	if (S_ISSOCK(st.st_mode)) {
		state->stdout_sink.how = WRITE_SEND;
		return fd;
	}
	int own_fd = open("/proc/self/fd/1",
	    O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (own_fd != -1 && fstat(own_fd, &own) == 0 &&
	    own.st_dev == st.st_dev && own.st_ino == st.st_ino) {
		fd = own_fd;
		return fd;
	}
	if (own_fd != -1)
		close(own_fd);
	state->stdout_sink.how = WRITE_POLLED;
	return fd;
}

static bool
echo_enabled(supervisor_state_p state)
{
	return state->keep_std_fds != 0 && !state->syslog_enabled &&
	    state->output_fd == -1;
}

/*
 * "none" is no level: sent as it is it would read as mail.emerg, which is
 * broadcast to every terminal.  It means: log nothing.
 */
static bool
syslog_in_use(supervisor_state_p state)
{
	return state->syslog_enabled &&
	    state->syslog_priority != PRIORITY_NONE;
}

/* The byte output in use, or null; its descriptor through fdp. */
static output_sink_p
byte_sink(supervisor_state_p state, int *fdp)
{
	if (state->output_fd != -1) {
		*fdp = state->output_fd;
		return &state->file_sink;
	}
	if (echo_enabled(state)) {
		*fdp = stdout_fd(state);
		return &state->stdout_sink;
	}
	return nullptr;
}

/*
 * Gives every output the ready data; true when all have taken it, which
 * is then dropped from the buffer.
 */
static bool
pump_outputs(supervisor_state_p state)
{
	bool all = true;
	int fd = -1;
	output_sink_p sink = byte_sink(state, &fd);

	if (syslog_in_use(state) && !pump_syslog(state))
		all = false;
	if (sink != nullptr && !pump_bytes(sink, fd))
		all = false;
	if (!all)
		return false;
	bytes_read -= bytes_ready;
	memmove(line_buffer, line_buffer + bytes_ready, bytes_read);
	bytes_ready = 0;
	syslog_sink.done = state->file_sink.done = state->stdout_sink.done = 0;
	return true;
}

/* Watches the writability of an output that waits, and only of those. */
static void
arm_sink(output_sink_p sink, int fd)
{
	struct kevent change;

	if (relay_kq == -1 || sink->blocked == sink->armed || fd < 0)
		return;
	EV_SET(&change, (uintptr_t)fd, EVFILT_WRITE,
	    sink->blocked ? EV_ADD | EV_CLEAR : EV_DELETE, 0, 0, nullptr);
	if (kevent(relay_kq, &change, 1, nullptr, 0, nullptr) == -1 &&
	    sink->blocked)
		err(1, "failed to register kevent");
	sink->armed = sink->blocked;
}

static void
arm_outputs(supervisor_state_p state)
{
	int fd = -1;
	output_sink_p sink = byte_sink(state, &fd);

	arm_sink(&syslog_sink, syslog_out.fd);
	if (sink != nullptr)
		arm_sink(sink, fd);
}

/*
 * Cuts what the buffer holds into ready data: up to its last newline, and
 * whole records of the line after it; keeps the rest for the next read.
 */
static void
cut_buffer(void)
{
	const char *last = static_cast<const char *>(
	    memrchr(line_buffer, '\n', bytes_read));
	size_t lines = last != nullptr ? (size_t)(last - line_buffer) + 1 : 0;
	size_t tail = bytes_read - lines;

	bytes_ready = lines + tail / CHUNK_MAX * CHUNK_MAX;
	assert(bytes_read - bytes_ready < CHUNK_MAX);
}

/* A new run's first byte: every output starts it on a line of its own. */
static void
start_run(supervisor_state_p state)
{
	end_run_line(&state->file_sink);
	end_run_line(&state->stdout_sink);
	syslog_line_open = false;
	run_ended = false;
}

/* The descriptor to read next: a backlog first, then the cycle's pipe. */
static int
relay_source(supervisor_state_p state, size_t *limit)
{
	*limit = RELAY_BUF_SIZE - bytes_read;
	if (nbacklogs > 0) {
		if (*limit > backlogs[0].left)
			*limit = backlogs[0].left;
		return backlogs[0].fd;
	}
	if (state->pipe_fds[0] == pipe_eof_fd)
		return -1;
	return state->pipe_fds[0];
}

/*
 * The source has ended (backlog read, end of file, read error): the held
 * start of a line goes out as it is, and the next byte starts a new run.
 */
static void
end_source(supervisor_state_p state)
{
	if (nbacklogs > 0) {
		close(backlogs[0].fd);
		memmove(&backlogs[0], &backlogs[1],
		    (size_t)(nbacklogs - 1) * sizeof(backlogs[0]));
		nbacklogs--;
	} else {
		pipe_eof_fd = state->pipe_fds[0];
	}
	run_ending = true;
	run_ended = true;
}

enum relay_result {
	RELAY_WAIT,	/* an output waits; its writability is watched */
	RELAY_EMPTY,	/* all relayed; the pipe is empty or ended */
	RELAY_MORE,	/* a turn's worth was read; more may be waiting */
};

/*
 * Relays: hands ready data to the outputs, and while they take all of it
 * reads on, up to want bytes.  The pipe is non-blocking: a read takes only
 * what is there.
 */
static enum relay_result
relay_output(supervisor_state_p state, size_t want)
{
	enum relay_result result = RELAY_EMPTY;

	assert(state != nullptr);
	for (size_t taken = 0;;) {
		size_t limit;

		if (!pump_outputs(state)) {
			result = RELAY_WAIT;
			break;
		}
		if (run_ending) {
			/* The held start of a line goes out as it is. */
			run_ending = false;
			bytes_ready = bytes_read;
			continue;
		}
		int fd = relay_source(state, &limit);
		if (fd == -1)
			break;
		if (nbacklogs > 0 && backlogs[0].left == 0) {
			end_source(state);
			continue;
		}
		if (taken >= want) {
			result = RELAY_MORE;
			break;
		}
		assert(limit > 0);
		ssize_t n = read(fd, line_buffer + bytes_read, limit);
		if (n > 0) {
			if (run_ended)
				start_run(state);
			/* A backlog is bounded: it has no turn to wait for. */
			if (nbacklogs > 0)
				backlogs[0].left -= (size_t)n;
			else
				taken += (size_t)n;
			bytes_read += (size_t)n;
			cut_buffer();
			continue;
		}
		if (n == -1 && errno == EINTR)
			continue;
		if (n == -1 && errno == EAGAIN)
			break;
		if (n == -1)
			warn("read");
		end_source(state);
	}
	arm_outputs(state);
	return result;
}

/* Bytes waiting in the pipe; 0 if that cannot be told. */
static size_t
pipe_pending(int fd)
{
	int n = 0;

	if (ioctl(fd, FIONREAD, &n) == -1 || n < 0)
		return 0;
	return (size_t)n;
}

/*
 * Lines that no output took and that are dropped now: the oldest backlog,
 * when a run ends while all are taken; everything, at the supervisor's end.
 */
static size_t
count_backlog(int i, bool *open)
{
	char buf[4096];
	size_t lines = 0;

	while (backlogs[i].left > 0) {
		size_t want = backlogs[i].left < sizeof(buf) ?
		    backlogs[i].left : sizeof(buf);
		ssize_t n = read(backlogs[i].fd, buf, want);

		if (n == -1 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		lines += count_starts(buf, (size_t)n, *open);
		*open = buf[n - 1] != '\n';
		backlogs[i].left -= (size_t)n;
	}
	*open = false;
	return lines;
}

/*
 * After the child is reaped, everything it wrote is in the pipe.  That much
 * belongs to its run and is relayed before anything of the next; the rest
 * of a line it left unterminated is relayed as it is, and ended only when
 * the next run writes.  End of file is not waited for: a process the
 * command left behind may hold the pipe open for ever.  What an output
 * cannot take yet stays in the pipe, which is kept for the next cycle.
 */
static void
drain_child(supervisor_state_p state)
{
	int fd = state->pipe_fds[0];

	if (fd != pipe_eof_fd) {
		if (nbacklogs == BACKLOG_MAX) {
			bool open = true;
			size_t lost = count_backlog(0, &open);

			warnx("output of an earlier run dropped: %zu line%s",
			    lost, lost == 1 ? "" : "s");
			close(backlogs[0].fd);
			memmove(&backlogs[0], &backlogs[1],
			    (size_t)(nbacklogs - 1) * sizeof(backlogs[0]));
			nbacklogs--;
		}
		backlogs[nbacklogs].fd = fd;
		backlogs[nbacklogs].left = pipe_pending(fd);
		nbacklogs++;
		state->pipe_fds[0] = -1;
	}
	pipe_eof_fd = -1;
	relay_output(state, SIZE_MAX);
}

/* Lines an output did not take: the ready data and what is held. */
static size_t
sink_left(output_sink_p sink, bool syslog)
{
	size_t lines = 0;
	/*
	 * A line whose start was written but not its end counts as not
	 * written; one counted as lost or as owed already does not.
	 */
	bool open = syslog ? syslog_line_open :
	    sink->skipping || sink->rest_open;

	if (sink->done < bytes_ready)
		lines += count_starts(line_buffer + sink->done,
		    bytes_ready - sink->done, open);
	if (syslog && syslog_out.len > 0 && !syslog_rec_continues)
		lines++;
	/* A line whose start was written, or only the end of a run's line. */
	if (!syslog && (sink->rest_len > 1 ||
	    (sink->rest_len == 1 && sink->rest[0] != '\n')))
		lines++;
	return lines;
}

/* An episode still going on at the end: how many lines it lost. */
static void
report_lost(output_sink_p sink)
{
	if (sink->failing && sink->lost > 0)
		warnx("write: %s: %zu line%s lost", sink->name, sink->lost,
		    sink->lost == 1 ? "" : "s");
}

/*
 * At the supervisor's end: outputs that wait get FINAL_WAIT_MS altogether
 * to take what is left, then the lines they did not take are counted and
 * reported.
 */
static void
relay_final(supervisor_state_p state)
{
	int64_t deadline = now_ms() + FINAL_WAIT_MS;
	int fd = -1;
	output_sink_p sink = byte_sink(state, &fd);

	relay_kq = -1;
	if (state->pipe_fds[0] >= 0 && state->pipe_fds[0] != pipe_eof_fd) {
		/* Supervision ended with a cycle's pipe still open. */
		drain_child(state);
	}
	for (;;) {
		struct pollfd p[2];
		nfds_t n = 0;

		if (relay_output(state, SIZE_MAX) != RELAY_WAIT)
			break;
		int64_t left = deadline - now_ms();
		if (left <= 0)
			break;
		if (syslog_in_use(state) && syslog_sink.blocked)
			p[n++] = {.fd = syslog_out.fd, .events = POLLOUT, .revents = 0};
		if (sink != nullptr && sink->blocked)
			p[n++] = {.fd = fd, .events = POLLOUT, .revents = 0};
		if (poll(p, n, (int)left) == -1 && errno != EINTR)
			break;
	}
	size_t pipe_lines = 0;
	bool open = bytes_read > bytes_ready;
	if (open && (bytes_ready == 0 || line_buffer[bytes_ready - 1] == '\n'))
		pipe_lines++;
	for (int i = 0; i < nbacklogs; i++)
		pipe_lines += count_backlog(i, &open);
	if (syslog_in_use(state)) {
		size_t lines = sink_left(&syslog_sink, true) + pipe_lines;
		report_lost(&syslog_sink);
		if (lines > 0)
			warnx("write: syslog: %zu line%s not written at the end",
			    lines, lines == 1 ? "" : "s");
	}
	if (sink != nullptr) {
		size_t lines = sink_left(sink, false) + pipe_lines;
		report_lost(sink);
		if (lines > 0)
			warnx("write: %s: %zu line%s not written at the end",
			    sink->name, lines, lines == 1 ? "" : "s");
	}
}

/* ------------------------------------------------------------------ */
/* Start-up, launch and termination                                     */

/* The signals by which the supervisor is asked to reopen or to stop. */
static void
request_signals(sigset_t *set)
{
	sigemptyset(set);
	sigaddset(set, SIGHUP);
	sigaddset(set, SIGTERM);
}

/* Prints why the launch failed, as the process that failed would have. */
static void
print_launch_failure(supervisor_state_p state, const launch_report_t *rep)
{
	const char *cmd = state->command_argv[0];
	int32_t stage = rep->stage;

	if (stage <= LAUNCH_DONE || stage >= LAUNCH_STAGES)
		stage = LAUNCH_GONE;
	switch (stage) {
	case LAUNCH_EXEC:
		warnx("%s: %s", cmd, strerror(rep->error));
		break;
	case LAUNCH_USER:
		warnx("failed to set user environment");
		break;
	case LAUNCH_UNKNOWN_USER:
		warnx("unknown user: %s", state->user_name);
		break;
	case LAUNCH_WAITED:
		warnx("%s: not executed within %d seconds; stopped", cmd,
		    LAUNCH_WAIT_SECS);
		break;
	case LAUNCH_GONE:
		warnx("%s: the supervisor ended before executing it", cmd);
		break;
	default:
		warnx("%s: %s", launch_call_names[stage], strerror(rep->error));
		break;
	}
}

/* Writes the record in one piece; a reader that has gone is no matter. */
static void
send_report(int fd, int32_t stage, int error)
{
	launch_report_t rep = {stage, error};
	ssize_t n;

	do
		n = write(fd, &rep, sizeof(rep));
	while (n == -1 && errno == EINTR);
}

/*
 * The launch failed in this process at stage, with errno.  Whoever waits
 * for the outcome is told and reports it; otherwise (a restart, with
 * nobody waiting) the message goes to standard error.
 */
[[noreturn]] static void
launch_failed(supervisor_state_p state, int32_t stage)
{
	launch_report_t rep = {stage, errno};

	if (state->launch_fd >= 0) {
		send_report(state->launch_fd, stage, rep.error);
		_exit(1);
	}
	print_launch_failure(state, &rep);
	exit(1);
}

static void
exec_command(supervisor_state_p state)
{
	sigset_t requests;

	if (pidfile_write(state->child_pidfh) != 0)
		warn("pidfile ``%s''", state->child_pidfile_path);
	/*
	 * The command keeps the child pidfile locked for as long as any of its
	 * processes lives, also one that changed its credentials or was left
	 * by a wrapper, and also after its supervisor was killed: the next
	 * start is refused then.  The descriptor is read-only.
	 */
	int lock = pidfile_lock_descriptor(state->child_pidfh);
	if (lock >= 0 && fcntl(lock, F_SETFD, 0) == -1)
		launch_failed(state, LAUNCH_LOCK);
	/* While still privileged: the protection is the supervisor's own. */
	protect_restore();
	if (state->user_name != nullptr) {
		struct passwd *pw = getpwnam(state->user_name);
		if (pw == nullptr) {
			errno = ENOENT;
			launch_failed(state, LAUNCH_UNKNOWN_USER);
		}
		if (usercontext_set(pw) != 0)
			launch_failed(state, LAUNCH_USER);
		setenv("USER", pw->pw_name, 1);
		setenv("LOGNAME", pw->pw_name, 1);
		setenv("HOME", *pw->pw_dir != '\0' ? pw->pw_dir : "/", 1);
		setenv("SHELL", *pw->pw_shell != '\0' ? pw->pw_shell : "/bin/sh",
		    1);
	}
	/*
	 * The command does not outlive its supervisor: a start after the
	 * supervisor was killed would run a second copy of it.  Set after the
	 * user switch, which clears it; a supervisor already gone by then was
	 * not seen by it, and nobody waits for this process's report.
	 */
	if (state->supervisor_pid > 0) {
		if (prctl(PR_SET_PDEATHSIG, SIGKILL) == -1)
			launch_failed(state, LAUNCH_PDEATHSIG);
		if (getppid() != state->supervisor_pid)
			_exit(1);
	}
	signal(SIGHUP, SIG_DFL);
	signal(SIGTERM, SIG_DFL);
	signal(SIGPIPE, SIG_DFL);
	signal(SIGXFSZ, SIG_DFL);
	/*
	 * Unblocked only now: a SIGTERM forwarded while the child was still
	 * setting up stayed pending and now takes its default action.  The
	 * mask daemon was started with comes back, except that SIGHUP and
	 * SIGTERM are unblocked also when the invoker had blocked them: the
	 * SIGTERM that the supervisor forwards must arrive.
	 */
	kqueue_sigmask_restore();
	request_signals(&requests);
	sigprocmask(SIG_UNBLOCK, &requests, nullptr);
	/*
	 * The exec alone decides whether the command may run as this user:
	 * its error, if any, is what the invoker reports.  The report pipe is
	 * close-on-exec, so a successful exec ends it without a word.
	 */
	execvp(state->command_argv[0], state->command_argv);
	launch_failed(state, LAUNCH_EXEC);
}

static void
daemon_terminate(supervisor_state_p state)
{
	assert(state != nullptr);
	relay_final(state);
	if (state->output_fd >= 0)
		close(state->output_fd);
	if (state->start_dir_fd >= 0)
		close(state->start_dir_fd);
	if (state->pipe_fds[0] >= 0)
		close(state->pipe_fds[0]);
	if (state->pipe_fds[1] >= 0)
		close(state->pipe_fds[1]);
	if (state->syslog_enabled)
		syslog_sender_close(&syslog_out);
	pidfile_remove(state->child_pidfh);
	pidfile_remove(state->supervisor_pidfh);
	exit(1);
}

/*
 * Says why the output file could not be opened: the system error, or why
 * the file found there was refused.
 */
static void
warn_output_open(supervisor_state_p state, bool name_file)
{
	const char *why = safe_open_refusal();

	if (why != nullptr)
		warnx("open: %s: %s", state->output_path, why);
	else if (name_file)
		warn("open: %s", state->output_path);
	else
		warn("open");
}

/*
 * Opens the output file at its path; a relative one from the directory
 * that was current at start-up.  -1 with errno.
 */
static int
open_output(supervisor_state_p state)
{
	const char *name;
	int base = state->start_dir_fd != -1 ? state->start_dir_fd : AT_FDCWD;
	int dirfd = safe_open_parent_at(base, state->output_path, &name);
	int fd;

	if (dirfd == -1)
		return -1;
	fd = safe_openat(dirfd, name, OUTPUT_FLAGS, OUTPUT_MODE, 0);
	int saved = errno;
	/*
	 * Our own open file description: non-blocking, so that a FIFO found
	 * at the path (a reader that stops) never holds the supervisor.
	 */
	if (fd != -1)
		fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
	close(dirfd);
	errno = saved;
	return fd;
}

/*
 * The user is looked up before anything is created; whether the command
 * can be executed is told by the exec itself (see detach).
 */
static void
check_launch(supervisor_state_p state)
{
	if (state->user_name != nullptr && getpwnam(state->user_name) == nullptr)
		errx(1, "unknown user: %s", state->user_name);
}

/*
 * Descriptors the invoker left open must not reach the supervisor or the
 * command: they keep files readable by a user the command runs as, and
 * keep the invoker's pipes open.  All but 0 to 2 and keep[] are closed.
 */
static void
close_inherited(int *keep, int nkeep)
{
	struct rlimit rl;
	unsigned int from = 3;

	for (int i = 1; i < nkeep; i++)
		for (int j = i; j > 0 && keep[j - 1] > keep[j]; j--) {
			int t = keep[j];
			keep[j] = keep[j - 1];
			keep[j - 1] = t;
		}
	for (int i = 0; i <= nkeep; i++) {
		unsigned int to = i < nkeep ? (unsigned int)keep[i] : ~0U;

		if (i < nkeep && (keep[i] < 3 || (unsigned int)keep[i] < from))
			continue;
		if (to > from && close_range(from, to - 1, 0) == -1) {
			/* Without close_range: one by one up to the limit. */
			if (getrlimit(RLIMIT_NOFILE, &rl) == -1 ||
			    rl.rlim_cur > (1U << 20))
				rl.rlim_cur = 1U << 20;
			for (unsigned int fd = from; fd < to &&
			    fd < rl.rlim_cur; fd++)
				close((int)fd);
		}
		from = to + 1;
	}
}

/* Closes what the invoker left open, keeping what start-up opened. */
static void
close_invokers_fds(supervisor_state_p state)
{
	int keep[8] = {state->output_fd, state->start_dir_fd, -1, -1, -1, -1,
	    -1, -1};

	pidfile_descriptors(state->child_pidfh, &keep[2], &keep[3], &keep[4]);
	pidfile_descriptors(state->supervisor_pidfh, &keep[5], &keep[6],
	    &keep[7]);
	close_inherited(keep, 8);
}

/* A pidfile could not be opened, or what was found at its path refused. */
[[noreturn]] static void
pidfile_failed(const char *what, const char *path, const char *why)
{
	if (why != nullptr)
		errx(2, "%s ``%s'': %s", what, path, why);
	err(2, "%s ``%s''", what, path);
}

/*
 * Another instance holds the pidfile at path.  Its lock says so, whether or
 * not it could write its pid (holder 0).
 */
[[noreturn]] static void
already_running(const char *path, pid_t holder)
{
	if (holder > 0)
		errx(3, "process already running, pid: %d", holder);
	errx(3, "process already running, pid not written in ``%s''", path);
}

/*
 * Opens the output file at start-up, noting whether this start created it:
 * a launch that fails then leaves no empty file behind.
 */
static int
open_first_output(supervisor_state_p state)
{
	struct stat st;
	const char *name;
	int dirfd = safe_open_parent_at(AT_FDCWD, state->output_path, &name);
	bool missing = dirfd != -1 && safe_statat(dirfd, name, &st) == -1 &&
	    errno == ENOENT;
	int fd;

	if (dirfd != -1)
		close(dirfd);
	fd = open_output(state);
	if (fd != -1 && missing && fstat(fd, &st) == 0 && st.st_size == 0) {
		state->output_created = true;
		state->output_dev = st.st_dev;
		state->output_ino = st.st_ino;
	}
	return fd;
}

/* Removes the output file this start created, if nothing was written. */
static void
remove_created_output(supervisor_state_p state)
{
	struct stat st;
	const char *name;
	int dirfd;

	if (!state->output_created || fstat(state->output_fd, &st) == -1 ||
	    st.st_size != 0)
		return;
	dirfd = safe_open_parent_at(state->start_dir_fd != -1 ?
	    state->start_dir_fd : AT_FDCWD, state->output_path, &name);
	if (dirfd == -1)
		return;
	safe_unlinkat(dirfd, name, state->output_dev, state->output_ino);
	close(dirfd);
}

/* Milliseconds until deadline, 0 once it has passed. */
static int
ms_left(const struct timespec *deadline)
{
	struct timespec now;
	long long ms;

	clock_gettime(CLOCK_MONOTONIC, &now);
	ms = (long long)(deadline->tv_sec - now.tv_sec) * 1000 +
	    (deadline->tv_nsec - now.tv_nsec) / 1000000;
	return ms > 0 ? (int)ms : 0;
}

/*
 * Reads one launch record from fd within secs seconds.  1: a record;
 * 0: end of file first (every writer closed it, by exec or by ending);
 * -1: no outcome in time.
 */
static int
await_report(int fd, int secs, launch_report_p rep)
{
	struct timespec deadline;
	char *buf = reinterpret_cast<char *>(rep);
	size_t got = 0;

	clock_gettime(CLOCK_MONOTONIC, &deadline);
	deadline.tv_sec += secs;
	while (got < sizeof(*rep)) {
		struct pollfd p = {fd, POLLIN, 0};
		int n = poll(&p, 1, ms_left(&deadline));
		if (n == -1 && errno == EINTR)
			continue;
		if (n == 0)
			return -1;
		if (n == -1)
			return 0;
		ssize_t r = read(fd, buf + got, sizeof(*rep) - got);
		if (r == -1 && (errno == EINTR || errno == EAGAIN))
			continue;
		if (r <= 0)
			return 0;
		got += (size_t)r;
	}
	return 1;
}

/*
 * Reaps pid, waiting at most LAUNCH_WAIT_SECS for its end.  A process
 * descriptor wakes the wait at the end itself; without one (an old kernel)
 * the end is looked for every 5 ms.
 */
static void
reap_launcher(pid_t pid)
{
	struct timespec deadline, step = {0, 5 * 1000 * 1000};
	int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);

	clock_gettime(CLOCK_MONOTONIC, &deadline);
	deadline.tv_sec += LAUNCH_WAIT_SECS;
	for (;;) {
		pid_t r = waitpid(pid, nullptr, WNOHANG);
		if (r == pid || (r == -1 && errno != EINTR) ||
		    ms_left(&deadline) == 0)
			break;
		if (pidfd >= 0) {
			struct pollfd p = {pidfd, POLLIN, 0};
			(void)poll(&p, 1, ms_left(&deadline));
		} else {
			nanosleep(&step, nullptr);
		}
	}
	if (pidfd >= 0)
		close(pidfd);
}

/*
 * The invoker's end: it waits for the launch's outcome and exits with it.
 * 0 once the command has been executed; 1 with the reason when it could
 * not be, after the detached side has cleaned up (no pidfile, no process).
 */
[[noreturn]] static void
await_launch(supervisor_state_p state, pid_t pid, int fd)
{
	launch_report_t rep = {LAUNCH_GONE, 0};
	bool plain = state->mode == MODE_PLAIN;
	/* A supervisor's own bound is LAUNCH_WAIT_SECS: its report comes first. */
	int got = await_report(fd, LAUNCH_WAIT_SECS + (plain ? 0 : 2), &rep);

	/* As daemon(3) leaves: nothing of the invoker's is to be run or flushed. */
	if ((got == 1 && rep.stage == LAUNCH_DONE) || (got == 0 && plain))
		_exit(0);
	if (got == -1) {
		/*
		 * Stopped or stuck before the exec: the invoker cannot say
		 * that the command runs, so nothing of this start may run on.
		 */
		kill(-pid, SIGKILL);
		kill(pid, SIGKILL);
		rep.stage = LAUNCH_WAITED;
	}
	reap_launcher(pid);
	if (got == -1) {
		pidfile_remove(state->child_pidfh);
		pidfile_remove(state->supervisor_pidfh);
	}
	if (got != 0)
		remove_created_output(state);
	print_launch_failure(state, &rep);
	exit(1);
}

/*
 * The supervisor could not launch the first cycle's command: the invoker
 * hears why, and nothing of this start is left.
 */
[[noreturn]] static void
first_launch_failed(supervisor_state_p state, int32_t stage, int error)
{
	send_report(state->report_fd, stage, error);
	close(state->report_fd);
	state->report_fd = -1;
	daemon_terminate(state);
}

/*
 * Detaches as daemon(3) does (a new session, without a controlling
 * terminal; the invoking process goes), except that the invoker waits for
 * the launch's outcome and exits with it: it reads a pipe that is
 * close-on-exec in the process that executes the command.  Returns in the
 * detached process.
 */
static void
detach(supervisor_state_p state)
{
	int fds[2];
	pid_t pid;

	if (pipe2(fds, O_CLOEXEC) == -1) {
		warn("pipe");
		remove_created_output(state);
		daemon_terminate(state);
	}
	pid = fork();
	if (pid == -1) {
		warn("daemon");
		remove_created_output(state);
		daemon_terminate(state);
	}
	if (pid > 0) {
		close(fds[1]);
		await_launch(state, pid, fds[0]);
	}
	close(fds[0]);
	state->report_fd = fds[1];
	if (state->mode == MODE_PLAIN)
		state->launch_fd = fds[1];
	if (setsid() == -1)
		first_launch_failed(state, LAUNCH_DETACH, errno);
	if (state->keep_workdir == 0)
		(void)chdir("/");
	if (state->keep_std_fds == 0) {
		int fd = open("/dev/null", O_RDWR);
		if (fd == -1)
			first_launch_failed(state, LAUNCH_DETACH, errno);
		for (int i = 0; i <= 2; i++)
			if (fd != i && dup2(fd, i) == -1)
				first_launch_failed(state, LAUNCH_DETACH,
				    errno);
		if (fd > 2)
			close(fd);
	}
}

/*
 * Connects to the syslog socket before detaching.  Without a receiver
 * there the invoker is told, and the supervisor goes on: records are sent
 * as soon as one appears, and what comes before is dropped and counted.
 */
static void
open_syslog(supervisor_state_p state)
{
	syslog_sender_init(&syslog_out, nullptr, state->syslog_tag,
	    state->syslog_facility);
	if (syslog_sender_connect(&syslog_out) == -1) {
		warnx("syslog: %s: %s; lines are lost until a receiver appears",
		    syslog_out.path, strerror(errno));
		/* An episode, said already: its end is reported as any other. */
		syslog_sink.failing = true;
	}
}

static void
start_up(supervisor_state_p state)
{
	pid_t holder = 0;

	if (state->title == nullptr)
		state->title = state->command_argv[0];
	check_launch(state);
	if (state->output_path != nullptr) {
		/*
		 * Reopens go to the path again, as rotation tools expect; a
		 * relative one from here, also after -c.
		 */
		if (state->reopen_on_hup && state->output_path[0] != '/') {
			state->start_dir_fd = open(".",
			    O_PATH | O_DIRECTORY | O_CLOEXEC);
			if (state->start_dir_fd == -1) {
				warn_output_open(state, false);
				exit(7);
			}
		}
		state->output_fd = open_first_output(state);
		if (state->output_fd == -1) {
			warn_output_open(state, false);
			exit(7);
		}
	}
	if (state->child_pidfile_path != nullptr) {
		state->child_pidfh = pidfile_open(state->child_pidfile_path,
		    0600, &holder);
		if (state->child_pidfh == nullptr) {
			if (errno == EEXIST)
				already_running(state->child_pidfile_path,
				    holder);
			pidfile_failed("pidfile", state->child_pidfile_path,
			    safe_open_refusal());
		}
	}
	if (state->supervisor_pidfile_path != nullptr) {
		struct stat st;
		dev_t dev;
		ino_t ino;

		/*
		 * One file by two names: its lock would be taken for another
		 * instance's, and either pid would overwrite the other.
		 */
		if (pidfile_identity(state->child_pidfh, &dev, &ino) == 0 &&
		    stat(state->supervisor_pidfile_path, &st) == 0 &&
		    st.st_dev == dev && st.st_ino == ino) {
			pidfile_remove(state->child_pidfh);
			errx(1, "the child and supervisor pidfiles are one "
			    "file: ``%s'' and ``%s''", state->child_pidfile_path,
			    state->supervisor_pidfile_path);
		}
		state->supervisor_pidfh = pidfile_open(
		    state->supervisor_pidfile_path, 0600, &holder);
		if (state->supervisor_pidfh == nullptr) {
			int saved = errno;
			const char *why = safe_open_refusal();

			pidfile_remove(state->child_pidfh);
			errno = saved;
			if (errno == EEXIST)
				already_running(state->supervisor_pidfile_path,
				    holder);
			pidfile_failed("ppidfile",
			    state->supervisor_pidfile_path, why);
		}
	}
	close_invokers_fds(state);
	/* After the closing: its descriptor is not known here. */
	if (state->syslog_enabled)
		open_syslog(state);
	detach(state);
	if (state->mode == MODE_PLAIN)
		exec_command(state);
	supervise(state);
}

/* ------------------------------------------------------------------ */
/* Supervision                                                          */

static void
reopen_output(supervisor_state_p state)
{
	int fd;

	if (!state->reopen_on_hup || state->output_fd < 0)
		return;
	/*
	 * Keep writing to the old file when the new one cannot be opened:
	 * losing all later output silently is worse, and the next SIGHUP
	 * tries again.
	 */
	fd = open_output(state);
	if (fd == -1) {
		warn_output_open(state, true);
		return;
	}
	if (state->file_sink.armed) {
		state->file_sink.blocked = false;
		arm_sink(&state->file_sink, state->output_fd);
	}
	close(state->output_fd);
	state->output_fd = fd;
	/* A line cut in the old file does not concern the new one. */
	state->file_sink.rest_len = 0;
	state->file_sink.rest_open = false;
}

static void
stop_child(supervisor_state_p state)
{
	if (state->mode != MODE_SUPERVISE)
		return;
	state->restart_enabled = false;
	state->mode = MODE_STOPPING;
	/* A stopped command acts on it only once continued. */
	if (state->child_pid > 0) {
		kill(state->child_pid, SIGTERM);
		kill(state->child_pid, SIGCONT);
	}
}

static void
reap_child(supervisor_state_p state)
{
	for (;;) {
		pid_t pid = waitpid(-1, nullptr, WNOHANG);
		if (pid == -1) {
			if (errno == EINTR)
				continue;
			warn("waitpid");
			return;
		}
		/* Stopped or continued: it still runs; its end comes later. */
		if (pid == 0)
			return;
		if (pid == state->child_pid) {
			state->child_pid = -1;
			state->mode = MODE_CHILD_GONE;
			drain_child(state);
			return;
		}
	}
}

static bool
register_event(int kq, uintptr_t ident, short filter, unsigned short flags)
{
	struct kevent change;

	EV_SET(&change, ident, filter, flags, 0, 0, nullptr);
	return kevent(kq, &change, 1, nullptr, 0, nullptr) != -1;
}

[[noreturn]] static void
run_child(int kq, supervisor_state_p state)
{
	kqueue_close(kq);
	if ((state->output_mask & 2) != 0 &&
	    dup2(state->pipe_fds[1], STDERR_FILENO) == -1)
		launch_failed(state, LAUNCH_DUP2);
	if ((state->output_mask & 1) != 0 &&
	    dup2(state->pipe_fds[1], STDOUT_FILENO) == -1)
		launch_failed(state, LAUNCH_DUP2);
	if (state->pipe_fds[1] != STDOUT_FILENO &&
	    state->pipe_fds[1] != STDERR_FILENO)
		close(state->pipe_fds[1]);
	close(state->pipe_fds[0]);
	exec_command(state);
}

/* Asks the queue for the pipe's read event again (edge-triggered). */
static void
rearm_pipe(int kq, supervisor_state_p state)
{
	if (state->pipe_fds[0] >= 0 &&
	    !register_event(kq, (uintptr_t)state->pipe_fds[0], EVFILT_READ,
	    EV_ADD | EV_CLEAR))
		err(1, "failed to register kevent");
}

/*
 * Handles events until the cycle's child is gone.  Output that earlier
 * runs left waiting goes first; an output that waits is watched for
 * writability, and the pipe is read again once it can take data.
 */
static void
event_loop(int kq, supervisor_state_p state)
{
	struct kevent event;

	relay_kq = kq;
	syslog_sink.armed = state->file_sink.armed =
	    state->stdout_sink.armed = false;
	if (relay_output(state, (size_t)PIPE_SIZE) == RELAY_MORE)
		rearm_pipe(kq, state);
	while (state->mode != MODE_CHILD_GONE) {
		int n = kevent(kq, nullptr, 0, &event, 1, nullptr);
		if (n == 0)
			continue;
		if (n == -1) {
			if (errno == EINTR)
				continue;
			err(1, "kevent wait");
		}
		if ((event.flags & EV_ERROR) != 0)
			errx(1, "Event error: %s", strerror((int)event.data));
		if (event.filter == EVFILT_READ || event.filter == EVFILT_WRITE) {
			size_t want = event.filter == EVFILT_READ ?
			    (size_t)event.data : (size_t)PIPE_SIZE;
			if ((event.filter == EVFILT_WRITE || event.data > 0) &&
			    relay_output(state, want) == RELAY_MORE)
				rearm_pipe(kq, state);
		} else if (event.filter == EVFILT_SIGNAL) {
			switch (event.ident) {
			case SIGHUP:
				reopen_output(state);
				/* The new file may take what the old one did not. */
				if (relay_output(state, (size_t)PIPE_SIZE) ==
				    RELAY_MORE)
					rearm_pipe(kq, state);
				break;
			case SIGTERM:
				stop_child(state);
				break;
			case SIGCHLD:
				reap_child(state);
				break;
			}
		}
	}
	relay_kq = -1;
}

/*
 * Sleeps the restart delay.  SIGHUP and SIGTERM are still honoured here:
 * they stay blocked from the start of supervision, so whatever arrived since
 * the last queue was closed is pending and is taken now rather than lost.
 */
static void
restart_delay_wait(supervisor_state_p state)
{
	struct timespec now, end, left;
	sigset_t requests;

	request_signals(&requests);
	clock_gettime(CLOCK_MONOTONIC, &end);
	end.tv_sec += state->restart_delay;
	for (;;) {
		clock_gettime(CLOCK_MONOTONIC, &now);
		left.tv_sec = end.tv_sec - now.tv_sec;
		left.tv_nsec = end.tv_nsec - now.tv_nsec;
		if (left.tv_nsec < 0) {
			left.tv_nsec += 1000000000L;
			left.tv_sec--;
		}
		if (left.tv_sec < 0)
			return;
		int sig = sigtimedwait(&requests, nullptr, &left);
		if (sig == SIGTERM)
			daemon_terminate(state);
		if (sig == SIGHUP)
			reopen_output(state);
		else if (sig == -1 && errno == EAGAIN)
			return;
		else if (sig == -1 && errno != EINTR)
			err(1, "nanosleep");
	}
}

static void
close_pipe(supervisor_state_p state)
{
	for (int i = 0; i < 2; i++)
		if (state->pipe_fds[i] >= 0) {
			close(state->pipe_fds[i]);
			state->pipe_fds[i] = -1;
		}
}

/*
 * A cycle could not be set up, with errno.  The first one's failure goes
 * to the invoker, which waits for it, and ends this start; a later one's
 * is a warning, and the restart delay may see it pass.
 */
static void
cycle_failed(supervisor_state_p state, int32_t stage)
{
	if (state->report_fd >= 0)
		first_launch_failed(state, stage, errno);
	warn("%s", launch_call_names[stage]);
}

/*
 * The first cycle's child has been forked; it reports on fd: end of file
 * once the command has been executed, or why it could not be.  The
 * invoker hears the outcome.  After a failure the child is reaped and this
 * start ends, so that nothing of it is left when the invoker exits.
 */
static void
await_first_launch(supervisor_state_p state, int fd)
{
	launch_report_t rep;
	int got = await_report(fd, LAUNCH_WAIT_SECS, &rep);

	close(fd);
	if (got == 0) {
		send_report(state->report_fd, LAUNCH_DONE, 0);
		close(state->report_fd);
		state->report_fd = -1;
		return;
	}
	if (got == -1)
		rep = {LAUNCH_WAITED, 0};
	/* It has not become the command; a stopped one would never end. */
	kill(state->child_pid, SIGKILL);
	while (waitpid(state->child_pid, nullptr, 0) == -1 && errno == EINTR)
		;
	state->child_pid = -1;
	first_launch_failed(state, rep.stage, rep.error);
}

/*
 * Makes the cycle's pipe and event queue.  Running short of descriptors or
 * memory may pass, so a failure here is reported with its cause and ends
 * the cycle as a failed fork does; false then.
 */
static bool
open_cycle(supervisor_state_p state, int *kqp)
{
	int kq;

	if (pipe(state->pipe_fds) != 0) {
		state->pipe_fds[0] = state->pipe_fds[1] = -1;
		cycle_failed(state, LAUNCH_PIPE);
		return false;
	}
	/*
	 * Room for bursts, so that the command and the relay run side by side
	 * instead of in turns; without the privilege for it the default size
	 * does.
	 */
	fcntl(state->pipe_fds[0], F_SETPIPE_SZ, PIPE_SIZE);
	kq = kqueuex(KQUEUE_CLOEXEC);
	if (kq == -1) {
		close_pipe(state);
		cycle_failed(state, LAUNCH_KQUEUE);
		return false;
	}
	if (!register_event(kq, (uintptr_t)state->pipe_fds[0], EVFILT_READ,
	    EV_ADD | EV_CLEAR) ||
	    !register_event(kq, SIGHUP, EVFILT_SIGNAL, EV_ADD) ||
	    !register_event(kq, SIGTERM, EVFILT_SIGNAL, EV_ADD) ||
	    !register_event(kq, SIGCHLD, EVFILT_SIGNAL, EV_ADD)) {
		int saved = errno;

		kqueue_close(kq);
		close_pipe(state);
		errno = saved;
		cycle_failed(state, LAUNCH_REGISTER);
		return false;
	}
	*kqp = kq;
	return true;
}

/* After a cycle: the next one after the restart delay, or the orderly end. */
static void
end_cycle(supervisor_state_p state)
{
	if (!state->restart_enabled)
		daemon_terminate(state);
	restart_delay_wait(state);
}

/*
 * The start-up's deepest calls (path walks with PATH_MAX buffers, option
 * parsing) left stack pages below this frame dirty that supervision never
 * reaches again; given back once, before the loop.  Only what lies below
 * the caller's frame and a page of margin (this call's own frame and the
 * system call's) goes: by the ABI nothing there is live.  Whatever of the
 * range is not mapped is no matter.
 */
static constexpr size_t STACK_RELEASE = 64 * 1024;

[[gnu::noinline]] static void
release_start_stack(void)
{
	/* The frame itself, never a sanitizer's stand-in for a local. */
	uintptr_t frame = (uintptr_t)__builtin_frame_address(0);
	uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
	uintptr_t top = (frame - page) & ~(page - 1);

	(void)madvise(reinterpret_cast<void *>(top - STACK_RELEASE),
	    STACK_RELEASE, MADV_DONTNEED);
}

static void
supervise(supervisor_state_p state)
{
	sigset_t requests;

	/*
	 * Whoever reads the pid may signal at once: from here on SIGHUP and
	 * SIGTERM stay pending until the cycle's queue or the restart delay
	 * takes them, instead of being discarded as ignored.
	 */
	request_signals(&requests);
	sigprocmask(SIG_BLOCK, &requests, nullptr);
	state->supervisor_pid = getpid();
	if (pidfile_write(state->supervisor_pidfh) != 0)
		warn("ppidfile ``%s''", state->supervisor_pidfile_path);
	release_start_stack();
	for (;;) {
		int kq = -1;

		state->mode = MODE_SUPERVISE;
		protect_self();
		if (!open_cycle(state, &kq)) {
			state->mode = MODE_CHILD_GONE;
			end_cycle(state);
			continue;
		}

		/* The first command's exec reports on a pipe of its own. */
		int launch[2] = {-1, -1};
		if (state->report_fd >= 0 && pipe2(launch, O_CLOEXEC) == -1)
			first_launch_failed(state, LAUNCH_PIPE, errno);
		state->launch_fd = launch[1];
		state->child_pid = fork();
		if (state->child_pid == 0)
			run_child(kq, state);
		state->launch_fd = -1;
		if (launch[1] != -1)
			close(launch[1]);
		if (state->child_pid == -1) {
			int saved = errno;

			close(state->pipe_fds[1]);
			state->pipe_fds[1] = -1;
			state->mode = MODE_CHILD_GONE;
			errno = saved;
			cycle_failed(state, LAUNCH_FORK);
		} else {
			close(state->pipe_fds[1]);
			state->pipe_fds[1] = -1;
			if (launch[0] != -1)
				await_first_launch(state, launch[0]);
			/* The supervisor reads only what is there. */
			fcntl(state->pipe_fds[0], F_SETFL, O_NONBLOCK);
			setproctitle("%s[%d]", state->title,
			    (int)state->child_pid);
			event_loop(kq, state);
		}
		kqueue_close(kq);
		close(state->pipe_fds[0]);
		state->pipe_fds[0] = -1;
		end_cycle(state);
	}
}

int
main(int argc, char **argv)
{
	supervisor_state_t state = {
		.pipe_fds = {-1, -1},
		.command_argv = nullptr,
		.child_pidfile_path = nullptr,
		.supervisor_pidfile_path = nullptr,
		.output_path = nullptr,
		.syslog_tag = "daemon",
		.title = nullptr,
		.user_name = nullptr,
		.supervisor_pidfh = nullptr,
		.child_pidfh = nullptr,
		.mode = MODE_PLAIN,
		.child_pid = 0,
		.keep_workdir = 1,
		.restart_delay = 1,
		.output_mask = 3,
		.syslog_priority = LOG_NOTICE,
		.syslog_facility = LOG_DAEMON,
		.keep_std_fds = 1,
		.output_fd = -1,
		.start_dir_fd = -1,
		.supervisor_pid = 0,
		.report_fd = -1,
		.launch_fd = -1,
		.output_dev = 0,
		.output_ino = 0,
		.output_created = false,
		.file_sink = {},
		.stdout_sink = {},
		.restart_enabled = false,
		.syslog_enabled = false,
		.reopen_on_hup = false,
	};

	/*
	 * Titles are written over the argument strings: move them aside first
	 * so that options, the command and the names err(3) and syslog keep
	 * pointing at are never overwritten.
	 */
	proctitle_init(argc, argv);
	signal(SIGHUP, SIG_IGN);
	signal(SIGTERM, SIG_IGN);
	/*
	 * A reader that goes away or a file size limit is a failed write of
	 * that output, not the end of the supervisor (and of the service).
	 */
	signal(SIGPIPE, SIG_IGN);
	signal(SIGXFSZ, SIG_IGN);
	/*
	 * A parent that ignored SIGCHLD (or asked for no zombies) would have
	 * the kernel reap our children unseen: the supervisor would wait for
	 * their end for ever.
	 */
	struct sigaction child_default = {};
	child_default.sa_handler = SIG_DFL;
	sigemptyset(&child_default.sa_mask);
	sigaction(SIGCHLD, &child_default, nullptr);
	parse_options(argc, argv, &state);
	state.file_sink.name = state.output_path;
	state.stdout_sink.name = "standard output";
	state.file_sink.rest = file_rest;
	state.stdout_sink.rest = stdout_rest;
	reserve_std_fds();
	start_up(&state);
}
