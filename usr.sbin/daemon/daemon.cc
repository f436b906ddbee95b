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
#include <stdarg.h>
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

#include "closefds.h"
#include "deadline.h"
#include "event.h"
#include "outwriter.h"
#include "pidfile.h"
#include "proctitle.h"
#include "protect.h"
#include "readrecord.h"
#include "safeopen.h"
#include "stdfds.h"
#include "syslogsend.h"
#include "usercontext.h"
#include "waitproc.h"

/* Exit statuses, as daemon(8) lists them. */
enum : int {
	STATUS_OK = 0,		/* launched, or -h */
	STATUS_FAILED = 1,	/* the command line, the launch, supervision */
	STATUS_PIDFILE = 2,	/* a pidfile could not be opened, or was refused */
	STATUS_RUNNING = 3,	/* another process holds a pidfile */
	STATUS_PRIORITY = 4,	/* an unknown syslog priority */
	STATUS_FACILITY = 5,	/* an unknown syslog facility */
	STATUS_RANGE = 6,	/* the output mask or restart delay out of range */
	STATUS_OUTPUT = 7,	/* the output file could not be opened, or refused */
};

enum : int32_t {
	MODE_PLAIN = 0,		/* no supervision: become the command */
	MODE_SUPERVISE = 1,	/* supervision requested; a child runs */
	MODE_STOPPING = 2,	/* SIGTERM passed on; no restart follows */
	MODE_CHILD_GONE = 3,	/* the cycle's child is reaped or never was */
};

/* What an output can do now. */
enum : int32_t {
	OUT_WRITABLE = 0,	/* it takes data */
	OUT_WAITING = 1,	/* full for now: its writability is watched */
	OUT_FAILING = 2,	/* its writes fail: lines are lost and counted */
};

/* Where an output stands in the lines it is given. */
enum : int32_t {
	PLACE_START = 0,	/* at the start of a line */
	PLACE_INSIDE = 1,	/* a line is begun: what comes next goes on with it */
	PLACE_SKIP = 2,		/* a line is lost: its rest is dropped, to its newline */
	PLACE_RUN_END = 3,	/* a run ended inside a line: a newline ends it first */
};

/*
 * One output of the relay: the output file, standard output, syslog, or the
 * supervisor's own messages on standard error. A write that fails starts
 * an episode, warned about once; the first write that succeeds again ends
 * it. Lines are lost whole meanwhile, and counted: never shortened, never
 * glued to another.
 */
typedef struct relay_output {
	const char *name;	/* for messages */
	out_writer_t w;		/* how it is written; for syslog, w.fd alone */
	int32_t state;		/* OUT_* */
	int32_t place;		/* PLACE_* */
	uint32_t gen;		/* changes whenever w.fd does */
	int32_t watched_fd;	/* watched for writability in the queue; -1 */
	uint32_t watched_gen;	/* gen when it was watched */
	int32_t pending_fd;	/* the file reopened, in use once a line ends */
	size_t done;		/* bytes of the ready data taken */
	size_t lost;		/* lines lost in the current episode */
	size_t line_written;	/* bytes of the line begun, at a file's end */
	off_t size;		/* a regular file's size, as its writes made it */
	struct relay_output *shares;	/* another output to the same file */
} relay_output_t, *relay_output_p;

/*
 * Pipes of runs that ended while an output held their last lines: read,
 * oldest first, before the current cycle's pipe, each only for the bytes
 * its run left (a process the command left behind may write more).
 */
static constexpr int BACKLOG_MAX = 4;
typedef struct backlog {
	int32_t fd;
	size_t left;
} backlog_t;

/*
 * The relay: what was read from the command and not yet taken by every
 * output, where it comes from, and the outputs. The large buffers are
 * static and pointed at.
 */
typedef struct relay {
	char *buf;		/* output read: RELAY_BUF_SIZE bytes */
	size_t held;		/* bytes in buf */
	size_t ready;		/* of them, cut and handed to the outputs */
	bool ready_open;	/* what came before buf ends inside a line */
	bool run_ending;	/* the source ended: relay the held rest */
	bool run_ended;		/* the next byte read starts a new run */
	bool syslog_continues;	/* the waiting syslog record goes on a line */
	int32_t kq;		/* the cycle's queue; -1 between cycles */
	int32_t eof_fd;		/* the cycle's pipe once it reached its end */
	int32_t nbacklogs;
	backlog_t backlogs[BACKLOG_MAX];
	off_t fsize_limit;	/* the file size limit; -1: none */
	syslog_sender_p sender;
	char *msg;		/* the supervisor's messages: MSG_BUF_SIZE bytes */
	size_t msg_len;		/* bytes queued */
	size_t msg_dropped;	/* messages dropped, not yet said */
	bool msg_queue;		/* messages are queued (the supervisor's) */
	bool pumping;		/* outputs are being written: messages wait */
	relay_output_t file, out, syslog, messages;
} relay_t, *relay_p;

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
	relay_t relay;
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
 * Reads take up to two pipes' worth at a time, as cat(1) does: with reads
 * of one record the relay spent its time switching between the command and
 * the supervisor, and each halving of the calls per byte shows in the CPU
 * the relay takes. The buffer is touched only by output, never by an idle
 * supervisor.
 */
static constexpr size_t RELAY_BUF_SIZE = 128 * 1024;
static_assert(RELAY_BUF_SIZE > CHUNK_MAX);

/* The output pipe's capacity: the most an unprivileged process may ask. */
static constexpr size_t PIPE_SIZE = 1024 * 1024;

/*
 * The large buffers go after every small variable (the linker places this
 * section last): the small ones then share the page of initialised data,
 * instead of being spread over pages between the buffers, each of which
 * an idle supervisor would keep dirty.
 */
#define LARGE_BSS __attribute__((section(".lbss")))

/* Output read from the pipe but not yet relayed (relay.buf). */
static char line_buffer[RELAY_BUF_SIZE] LARGE_BSS;

/* The supervisor's messages waiting for standard error (relay.msg). */
static constexpr size_t MSG_BUF_SIZE = 8192;
static char message_buffer[MSG_BUF_SIZE] LARGE_BSS;

static syslog_sender_t syslog_out LARGE_BSS;

static constexpr int OUTPUT_FLAGS = O_WRONLY | O_APPEND | O_CREAT;
static constexpr mode_t OUTPUT_MODE = 0600;

/*
 * The invoker waits this long for the command to be executed. A launch
 * that has no outcome by then (the detached process or the child was
 * stopped, or the exec hangs on a file system) is ended and reported.
 */
static constexpr int LAUNCH_WAIT_SECS = 10;

/*
 * How a launch ended, as the process that executes the command (or the
 * supervisor, for its first cycle) tells the invoker. The record is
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
	*out = static_cast<int32_t>(value);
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
				errx(STATUS_RANGE, "unrecognized listening mask");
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
				errx(STATUS_RANGE, "invalid restart delay");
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
				errx(STATUS_PRIORITY, "unrecognized syslog priority");
			state->syslog_priority = value;
			state->syslog_enabled = true;
			state->mode = MODE_SUPERVISE;
			break;
		case 'l':
			value = lookup_name(syslog_facility_names, optarg);
			if (value == -1)
				errx(STATUS_FACILITY, "unrecognized syslog facility");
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
			usage(STATUS_OK);
		default:
			usage(STATUS_FAILED);
		}
	}
	if (optind == argc)
		usage(STATUS_FAILED);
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
	if (std_fds_reserve() == -1)
		err(STATUS_FAILED, "/dev/null");
}

/* ------------------------------------------------------------------ */
/* Output relay                                                         */

/*
 * The relay never waits on an output. What it reads from the pipe is cut
 * into the ready part of its buffer; every output takes that part at its
 * own pace, and the pipe is read again only once all of them have taken
 * all of it. An output that cannot take data now (a reader that paused, a
 * stalled syslog receiver) is watched for writability in the cycle's queue
 * meanwhile, and the command blocks on its full pipe, as it would on any
 * pipe: nothing is lost while a reader merely pauses. Signals and the
 * child's end are handled all the while. The supervisor's own messages
 * are an output too, with the same rules.
 */

/* How long the supervisor's end waits for outputs that take nothing. */
static constexpr int FINAL_WAIT_MS = 5000;

/* The stack below the event loop given back as a cycle begins to wait. */
static constexpr size_t STACK_RELEASE = 64 * 1024;

static void watch_output(supervisor_state_p state, relay_output_p out);
static bool pump_bytes(supervisor_state_p state, relay_output_p out);

/* Lines in buf, an unterminated last one included. */
static size_t
count_lines(const char *buf, size_t len)
{
	size_t lines = 0;

	for (const char *p = buf, *end = buf + len; p < end; p++) {
		p = static_cast<const char *>(memchr(p, '\n',
		    static_cast<size_t>(end - p)));
		if (p == nullptr)
			break;
		lines++;
	}
	if (len > 0 && buf[len - 1] != '\n')
		lines++;
	return lines;
}

/*
 * Lines that begin in buf, which goes on with a line when *open; *open then
 * says whether buf ends inside a line.
 */
static size_t
line_starts(const char *buf, size_t len, bool *open)
{
	if (len == 0)
		return 0;
	size_t lines = count_lines(buf, len) - (*open ? 1 : 0);
	*open = buf[len - 1] != '\n';
	return lines;
}

/* The ending of a noun counted n times. */
static const char *
plural(size_t n)
{
	return n == 1 ? "" : "s";
}

/* ---- the supervisor's messages */

/*
 * Queues one message, "daemon: TEXT[: ERROR]" and a newline as warn(3) and
 * warnx(3) print them, whole or not at all: one that finds no room is
 * dropped and counted.
 */
static void
queue_message(relay_p relay, int error, const char *fmt, va_list ap)
{
	char *p = relay->msg + relay->msg_len;
	size_t room = MSG_BUF_SIZE - relay->msg_len;
	int n = snprintf(p, room, "%s: ", program_invocation_short_name);

	if (n >= 0 && static_cast<size_t>(n) < room) {
		int m = vsnprintf(p + n, room - static_cast<size_t>(n), fmt, ap);
		n = m < 0 ? -1 : n + m;
	}
	if (n >= 0 && static_cast<size_t>(n) < room && error != 0) {
		int m = snprintf(p + n, room - static_cast<size_t>(n), ": %s",
		    strerror(error));
		n = m < 0 ? -1 : n + m;
	}
	if (n >= 0 && static_cast<size_t>(n) < room) {
		p[n] = '\n';
		relay->msg_len += static_cast<size_t>(n) + 1;
	} else {
		relay->msg_dropped++;
	}
}

[[gnu::format(printf, 3, 4)]] static void
queue_text(relay_p relay, int error, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	queue_message(relay, error, fmt, ap);
	va_end(ap);
}

/* Says how many messages were dropped, when there is room to say it. */
static void
queue_dropped(relay_p relay)
{
	size_t dropped = relay->msg_dropped;
	size_t before = relay->msg_len;

	if (dropped == 0)
		return;
	relay->msg_dropped = 0;
	queue_text(relay, 0, "%zu message%s not written", dropped,
	    plural(dropped));
	if (relay->msg_len == before)
		relay->msg_dropped = dropped;
}

/* Whether the run that wrote the line out stands in has ended, all taken. */
static bool
run_line_done(relay_p relay, relay_output_p out)
{
	return relay->run_ended && !relay->run_ending &&
	    out->done == relay->held;
}

/*
 * Whether the output that shares a file with another (other) is at a line's
 * start there, so that the other may begin a line. A run's unterminated
 * last line is ended first: the newline owed to the next run's output
 * goes now.
 */
static bool
line_free(supervisor_state_p state, relay_output_p other)
{
	relay_p relay = &state->relay;

	if (other == nullptr)
		return true;
	if (other == &relay->messages)
		return other->place == PLACE_START;
	if (other->place == PLACE_INSIDE && run_line_done(relay, other))
		other->place = PLACE_RUN_END;
	if (other->place == PLACE_RUN_END)
		(void)pump_bytes(state, other);
	return other->place == PLACE_START || other->place == PLACE_SKIP;
}

/*
 * Writes the queued messages as far as standard error takes them now. A
 * message is not begun while the output that shares its file is inside a
 * line: it would be glued to it. When standard error fails, what is
 * queued is dropped and counted.
 */
static void
pump_messages(supervisor_state_p state)
{
	relay_p relay = &state->relay;
	relay_output_p out = &relay->messages;
	bool pumping = relay->pumping;

	/* What the byte output says while it ends a line only queues. */
	relay->pumping = true;
	while (relay->msg_len > 0 && out->w.fd != -1) {
		if (out->place == PLACE_START && !line_free(state, out->shares))
			break;
		ssize_t n = out_writer_write(&out->w, relay->msg + out->done,
		    relay->msg_len - out->done);
		if (n > 0) {
			out->state = OUT_WRITABLE;
			out->done += static_cast<size_t>(n);
			out->place = relay->msg[out->done - 1] == '\n' ?
			    PLACE_START : PLACE_INSIDE;
			if (out->done == relay->msg_len) {
				out->done = relay->msg_len = 0;
				queue_dropped(relay);
			}
			continue;
		}
		if (n == -1 && errno == EINTR)
			continue;
		if (n == -1 && errno == EAGAIN) {
			out->state = OUT_WAITING;
			break;
		}
		out->state = OUT_FAILING;
		relay->msg_dropped += count_lines(relay->msg + out->done,
		    relay->msg_len - out->done);
		out->done = relay->msg_len = 0;
		out->place = PLACE_START;
	}
	relay->pumping = pumping;
}

/*
 * The supervisor's messages, as warn(3) and warnx(3) print them (with the
 * text of error after the message when error is not 0). The invoker
 * prints them on its standard error; the supervisor queues them and writes
 * them as its standard error takes them, never waiting for it.
 */
[[gnu::format(printf, 3, 4)]] static void
say(supervisor_state_p state, int error, const char *fmt, ...)
{
	relay_p relay = &state->relay;
	va_list ap;

	va_start(ap, fmt);
	if (!relay->msg_queue) {
		errno = error;
		if (error != 0)
			vwarn(fmt, ap);
		else
			vwarnx(fmt, ap);
	} else if (relay->messages.w.fd != -1) {
		if (relay->messages.state != OUT_FAILING)
			queue_dropped(relay);
		queue_message(relay, error, fmt, ap);
		/* Said while an output is written, it goes out after that. */
		if (!relay->pumping) {
			pump_messages(state);
			watch_output(state, &relay->messages);
		}
	}
	va_end(ap);
}

/*
 * Writes the queued messages until the deadline (once at least), then lets
 * standard error go: a helper writing it is given what is left of the
 * deadline.
 */
static void
flush_messages(supervisor_state_p state, const deadline_t *d)
{
	relay_output_p out = &state->relay.messages;

	for (;;) {
		pump_messages(state);
		if (state->relay.msg_len == 0 || out->state != OUT_WAITING ||
		    deadline_passed(d))
			break;
		struct pollfd p = {out->w.fd, POLLOUT, 0};
		if (poll(&p, 1, deadline_left_ms(d)) == -1 && errno != EINTR)
			break;
	}
	out_writer_stop(&out->w, d);
}

/*
 * A fatal error of the supervisor: the message is written, within the
 * bound of the supervisor's end, and the supervisor exits at once; its
 * pidfiles stay.
 */
[[noreturn, gnu::format(printf, 3, 4)]] static void
die(supervisor_state_p state, int error, const char *fmt, ...)
{
	relay_p relay = &state->relay;
	deadline_t end = deadline_in_ms(FINAL_WAIT_MS);
	va_list ap;

	/* The queue is not to be relied on any more: no watch is changed. */
	relay->kq = -1;
	va_start(ap, fmt);
	if (!relay->msg_queue) {
		errno = error;
		if (error != 0)
			verr(STATUS_FAILED, fmt, ap);
		verrx(STATUS_FAILED, fmt, ap);
	}
	if (relay->messages.w.fd != -1)
		queue_message(relay, error, fmt, ap);
	va_end(ap);
	flush_messages(state, &end);
	exit(STATUS_FAILED);
}

/* ---- watching outputs that wait */

/* Registers (EV_ADD) or removes (EV_DELETE) a writability watch. */
static bool
change_watch(relay_p relay, int fd, unsigned short flags)
{
	struct kevent change;

	EV_SET(&change, static_cast<uintptr_t>(fd), EVFILT_WRITE, flags, 0, 0,
	    nullptr);
	return kevent(relay->kq, &change, 1, nullptr, 0, nullptr) != -1;
}

/*
 * The one place where an output's writability is watched or no longer
 * watched: exactly while it waits, on the descriptor it has now. A watch
 * of a descriptor that was replaced or closed since is removed first.
 */
static void
watch_output(supervisor_state_p state, relay_output_p out)
{
	relay_p relay = &state->relay;
	int fd = relay->kq != -1 && out->state == OUT_WAITING ? out->w.fd : -1;

	if (out->watched_fd == fd && (fd == -1 || out->watched_gen == out->gen))
		return;
	if (out->watched_fd != -1)
		(void)change_watch(relay, out->watched_fd, EV_DELETE);
	out->watched_fd = -1;
	if (fd == -1)
		return;
	if (!change_watch(relay, fd, EV_ADD | EV_CLEAR))
		die(state, errno, "failed to register kevent");
	out->watched_fd = fd;
	out->watched_gen = out->gen;
}

static void
watch_outputs(supervisor_state_p state)
{
	relay_p relay = &state->relay;

	watch_output(state, &relay->file);
	watch_output(state, &relay->out);
	watch_output(state, &relay->syslog);
	watch_output(state, &relay->messages);
}

/*
 * The cycle's queue, or none (-1) once it is closed: watches belong to a
 * queue and go with it.
 */
static void
relay_set_queue(supervisor_state_p state, int kq)
{
	relay_p relay = &state->relay;

	relay->kq = kq;
	relay->file.watched_fd = relay->out.watched_fd = -1;
	relay->syslog.watched_fd = relay->messages.watched_fd = -1;
	if (kq != -1)
		watch_outputs(state);
}

/*
 * Replaces what writes an output (w, or nothing when null): its watch is
 * removed while the old descriptor is still open, then the old writer is
 * closed.
 */
static void
replace_writer(supervisor_state_p state, relay_output_p out,
    const out_writer_t *w)
{
	relay_p relay = &state->relay;

	if (out->watched_fd != -1 && relay->kq != -1)
		(void)change_watch(relay, out->watched_fd, EV_DELETE);
	out->watched_fd = -1;
	out_writer_close(&out->w);
	if (w != nullptr)
		out->w = *w;
	out->gen++;
	if (out->state == OUT_WAITING)
		out->state = OUT_WRITABLE;
}

/* ---- byte outputs: the file and standard output */

/* The byte output in use, or null. */
static relay_output_p
byte_output(relay_p relay)
{
	if (relay->file.w.fd != -1)
		return &relay->file;
	if (relay->out.w.fd != -1)
		return &relay->out;
	return nullptr;
}

/*
 * The supervisor's messages and the byte output may be one file (a terminal
 * for both, or -o naming where standard error goes): each then begins a
 * line there only at the other's line end.
 */
static void
link_shared(relay_p relay)
{
	relay_output_p byte = byte_output(relay);
	relay_output_p msg = &relay->messages;
	bool same = byte != nullptr && msg->w.fd != -1 &&
	    byte->w.dev == msg->w.dev && byte->w.ino == msg->w.ino;

	relay->file.shares = relay->out.shares = nullptr;
	msg->shares = same ? byte : nullptr;
	if (same)
		byte->shares = msg;
}

/* An output's write failed with error: an episode begins, warned once. */
static void
output_failed(supervisor_state_p state, relay_output_p out, int error)
{
	if (out->state != OUT_FAILING) {
		say(state, 0, "write: %s: %s; lines are lost until it can be "
		    "written again", out->name, strerror(error));
		out->lost = 0;
	}
	out->state = OUT_FAILING;
}

/* An output took data: an episode ends. */
static void
output_wrote(supervisor_state_p state, relay_output_p out)
{
	if (out->state == OUT_FAILING)
		say(state, 0, "write: %s: written again; %zu line%s lost",
		    out->name, out->lost, plural(out->lost));
	out->state = OUT_WRITABLE;
}

/*
 * A regular file holds the start of a line whose rest will not follow: the
 * file is cut back to where that line began, when it is as long as the
 * supervisor's writes made it (nobody else wrote to it, or truncated it).
 */
static void
take_back(relay_output_p out)
{
	struct stat st;
	off_t start = out->size - static_cast<off_t>(out->line_written);

	if (out->w.regular && out->line_written > 0 &&
	    fstat(out->w.fd, &st) == 0 && st.st_size == out->size &&
	    ftruncate(out->w.fd, start) == 0)
		out->size = start;
	out->line_written = 0;
}

/*
 * The reopened file takes the output's place: at a line's end in the old
 * one, or at once when the old one waits or fails (the rest of a line begun
 * there is dropped then), or when the line is a run's unterminated last.
 */
static void
switch_file(supervisor_state_p state)
{
	relay_output_p out = &state->relay.file;
	out_writer_t w;
	struct stat st;
	int fd = out->pending_fd;
	bool cut = out->place == PLACE_INSIDE &&
	    !run_line_done(&state->relay, out);

	out->pending_fd = -1;
	if (out_writer_own(&w, fd) == -1) {
		close(fd);
		return;
	}
	if (cut)
		take_back(out);
	replace_writer(state, out, &w);
	state->output_fd = fd;
	if (cut)
		out->place = PLACE_SKIP;
	else if (out->place != PLACE_SKIP)
		out->place = PLACE_START;
	out->line_written = 0;
	out->size = fstat(fd, &st) == 0 ? st.st_size : 0;
	link_shared(&state->relay);
}

/*
 * How much of len bytes at buf the output is given in one write: a line
 * begun before a reopen ends in the old file, and no further; under a file
 * size limit, only lines that fit whole; into a pipe, pieces of at most
 * PIPE_BUF bytes ending at a newline where there is one, which go whole or
 * not at all. 0: not even one line fits under the size limit.
 */
static size_t
write_span(relay_p relay, relay_output_p out, const char *buf, size_t len)
{
	const char *nl;

	if (out->pending_fd != -1 && out->place == PLACE_INSIDE &&
	    (nl = static_cast<const char *>(memchr(buf, '\n', len))) != nullptr)
		len = static_cast<size_t>(nl + 1 - buf);
	if (out->w.regular && relay->fsize_limit >= 0) {
		struct stat st;
		off_t size = out->size;

		/* Near the limit, the file's own size counts (a copy rotated). */
		if (static_cast<off_t>(len) > relay->fsize_limit - size &&
		    fstat(out->w.fd, &st) == 0)
			size = st.st_size;
		off_t room = relay->fsize_limit > size ?
		    relay->fsize_limit - size : 0;
		if (static_cast<off_t>(len) > room) {
			nl = static_cast<const char *>(memrchr(buf, '\n',
			    static_cast<size_t>(room)));
			len = nl != nullptr ? static_cast<size_t>(nl + 1 - buf) :
			    0;
		}
	}
	if (out->w.atomic && len > PIPE_BUF) {
		nl = static_cast<const char *>(memrchr(buf, '\n', PIPE_BUF));
		len = nl != nullptr ? static_cast<size_t>(nl + 1 - buf) :
		    PIPE_BUF;
	}
	return len;
}

/* The output took n bytes of buf. */
static void
bytes_written(supervisor_state_p state, relay_output_p out, const char *buf,
    size_t n)
{
	const char *nl = static_cast<const char *>(memrchr(buf, '\n', n));

	if (nl != nullptr)
		out->line_written = static_cast<size_t>(buf + n - nl - 1);
	else
		out->line_written += n;
	out->place = out->line_written > 0 ? PLACE_INSIDE : PLACE_START;
	/*
	 * A failing output is written again once a line went whole: the
	 * start of one, as a full disk takes it, may yet be taken back.
	 */
	if (out->state != OUT_FAILING || out->place == PLACE_START)
		output_wrote(state, out);
	if (out->w.regular)
		out->size += static_cast<off_t>(n);
	if (out->pending_fd != -1 && out->place != PLACE_INSIDE)
		switch_file(state);
}

/*
 * The output's write failed with error: the rest of the ready data is lost
 * to it, whole lines counted; a line begun is taken back from a regular
 * file, and its rest is dropped. A newline owed to the end of a run stays
 * owed.
 */
static void
bytes_lost(supervisor_state_p state, relay_output_p out, int error)
{
	relay_p relay = &state->relay;
	const char *buf = relay->buf + out->done;
	size_t len = relay->ready - out->done;

	output_failed(state, out, error);
	if (out->place == PLACE_INSIDE)
		take_back(out);
	out->lost += count_lines(buf, len);
	out->done = relay->ready;
	if (out->place != PLACE_RUN_END)
		out->place = len > 0 && buf[len - 1] != '\n' ? PLACE_SKIP :
		    PLACE_START;
	if (out->pending_fd != -1)
		switch_file(state);
}

/*
 * Gives a byte output the ready data it has not taken; false when it waits
 * (for room, or for the output that shares its file to end a line).
 * Failed writes never end the supervisor: the output is tried again with
 * the next data.
 */
static bool
pump_bytes(supervisor_state_p state, relay_output_p out)
{
	relay_p relay = &state->relay;

	while (out->done < relay->ready || out->place == PLACE_RUN_END) {
		const char *buf = relay->buf + out->done;
		size_t len = relay->ready - out->done;

		if (out->place == PLACE_SKIP) {
			/* The rest of a lost line is lost with it. */
			const char *nl = static_cast<const char *>(
			    memchr(buf, '\n', len));

			out->done += nl != nullptr ?
			    static_cast<size_t>(nl + 1 - buf) : len;
			if (nl != nullptr)
				out->place = PLACE_START;
			continue;
		}
		if (out->place == PLACE_START && !line_free(state, out->shares))
			return false;
		bool run_end = out->place == PLACE_RUN_END;
		if (run_end) {
			buf = "\n";
			len = 1;
		} else {
			len = write_span(relay, out, buf, len);
		}
		ssize_t n = -1;
		if (len == 0)
			errno = EFBIG;
		else
			n = out_writer_write(&out->w, buf, len);
		if (n > 0) {
			if (!run_end)
				out->done += static_cast<size_t>(n);
			bytes_written(state, out, buf, static_cast<size_t>(n));
			continue;
		}
		if (n == -1 && errno == EINTR)
			continue;
		if (n == -1 && errno == EAGAIN) {
			out->state = OUT_WAITING;
			return false;
		}
		/* A write of nothing: a full disk, as far as can be told. */
		bytes_lost(state, out, n == 0 ? ENOSPC : errno);
		if (run_end && out->done == relay->ready)
			return true;
	}
	return true;
}

/* ---- syslog */

/*
 * "none" is no level: sent as it is it would read as mail.emerg, which is
 * broadcast to every terminal. It means: log nothing.
 */
static bool
syslog_in_use(supervisor_state_p state)
{
	return state->syslog_enabled &&
	    state->syslog_priority != PRIORITY_NONE;
}

/*
 * Sends syslog the records of the ready data it has not taken: every line,
 * and every piece of CHUNK_MAX bytes of a longer one, is a record of its
 * own. False when the receiver cannot take more now. The sender connects
 * again to a receiver that went away or was replaced; what could not be
 * sent meanwhile is lost, a line at a time, and counted.
 */
static bool
pump_syslog(supervisor_state_p state)
{
	relay_p relay = &state->relay;
	relay_output_p out = &relay->syslog;
	syslog_sender_p s = relay->sender;

	for (;;) {
		if (s->len > 0) {
			int r = syslog_sender_flush(s);
			int error = errno;

			/* The descriptor to watch may be another now. */
			out->w.fd = s->fd;
			out->gen = s->generation;
			if (r == 0) {
				out->state = OUT_WAITING;
				return false;
			}
			if (r == 1) {
				output_wrote(state, out);
			} else {
				output_failed(state, out, error);
				if (!relay->syslog_continues)
					out->lost++;
				syslog_sender_drop(s);
			}
		}
		if (out->done >= relay->ready)
			return true;
		const char *line = relay->buf + out->done;
		size_t left = relay->ready - out->done;
		const char *nl = static_cast<const char *>(memchr(line, '\n',
		    left));
		size_t n = nl != nullptr ? static_cast<size_t>(nl + 1 - line) :
		    left;

		if (n > CHUNK_MAX)
			n = CHUNK_MAX;
		out->done += n;
		/*
		 * The newline alone after a full piece only ends that line: it
		 * is no record of its own. The command's bytes are never a
		 * format.
		 */
		bool open = out->place == PLACE_INSIDE;
		out->place = line[n - 1] != '\n' ? PLACE_INSIDE : PLACE_START;
		if (n == 1 && *line == '\n' && open)
			continue;
		syslog_sender_put(s, state->syslog_priority, line, n);
		relay->syslog_continues = open;
	}
}

/* ---- reading and handing on */

/*
 * Gives every output the ready data; true when all have taken it, which
 * is then dropped from the buffer.
 */
static bool
pump_outputs(supervisor_state_p state)
{
	relay_p relay = &state->relay;
	relay_output_p byte = byte_output(relay);
	bool all = true;

	relay->pumping = true;
	pump_messages(state);
	if (syslog_in_use(state) && !pump_syslog(state))
		all = false;
	if (byte != nullptr && !pump_bytes(state, byte))
		all = false;
	/*
	 * What was said meanwhile, or waited for the line that the byte
	 * output was inside.
	 */
	pump_messages(state);
	relay->pumping = false;
	if (!all)
		return false;
	if (relay->ready > 0)
		relay->ready_open = relay->buf[relay->ready - 1] != '\n';
	relay->held -= relay->ready;
	memmove(relay->buf, relay->buf + relay->ready, relay->held);
	relay->ready = 0;
	relay->file.done = relay->out.done = relay->syslog.done = 0;
	return true;
}

/*
 * Cuts what the buffer holds into ready data: up to its last newline, and
 * whole records of the line after it; keeps the rest for the next read.
 */
static void
cut_buffer(relay_p relay)
{
	const char *last = static_cast<const char *>(
	    memrchr(relay->buf, '\n', relay->held));
	size_t lines = last != nullptr ?
	    static_cast<size_t>(last - relay->buf) + 1 : 0;
	size_t tail = relay->held - lines;

	relay->ready = lines + tail / CHUNK_MAX * CHUNK_MAX;
	assert(relay->held - relay->ready < CHUNK_MAX);
}

/* A byte output at a new run's first byte. */
static void
start_run_line(relay_output_p out)
{
	if (out->place == PLACE_INSIDE)
		out->place = PLACE_RUN_END;
	else if (out->place == PLACE_SKIP)
		out->place = PLACE_START;
}

/* A new run's first byte: every output starts it on a line of its own. */
static void
start_run(relay_p relay)
{
	start_run_line(&relay->file);
	start_run_line(&relay->out);
	relay->syslog.place = PLACE_START;
	relay->run_ended = false;
}

/* The descriptor to read next: a backlog first, then the cycle's pipe. */
static int
relay_source(supervisor_state_p state, size_t *limit)
{
	relay_p relay = &state->relay;

	*limit = RELAY_BUF_SIZE - relay->held;
	if (relay->nbacklogs > 0) {
		if (*limit > relay->backlogs[0].left)
			*limit = relay->backlogs[0].left;
		return relay->backlogs[0].fd;
	}
	if (state->pipe_fds[0] == relay->eof_fd)
		return -1;
	return state->pipe_fds[0];
}

/* Drops the oldest backlog. */
static void
drop_backlog(relay_p relay)
{
	close(relay->backlogs[0].fd);
	memmove(&relay->backlogs[0], &relay->backlogs[1],
	    static_cast<size_t>(relay->nbacklogs - 1) *
	    sizeof(relay->backlogs[0]));
	relay->nbacklogs--;
}

/*
 * The source has ended (backlog read, end of file, read error): the held
 * start of a line goes out as it is, and the next byte starts a new run.
 */
static void
end_source(supervisor_state_p state)
{
	relay_p relay = &state->relay;

	if (relay->nbacklogs > 0)
		drop_backlog(relay);
	else
		relay->eof_fd = state->pipe_fds[0];
	relay->run_ending = true;
	relay->run_ended = true;
}

enum relay_result {
	RELAY_WAIT,	/* an output waits; its writability is watched */
	RELAY_EMPTY,	/* all relayed; the pipe is empty or ended */
	RELAY_MORE,	/* a turn's worth was read; more may be waiting */
};

/*
 * Relays: hands ready data to the outputs, and while they take all of it
 * reads on, up to want bytes. The pipe is non-blocking: a read takes only
 * what is there.
 */
static enum relay_result
relay_output(supervisor_state_p state, size_t want)
{
	relay_p relay = &state->relay;
	enum relay_result result = RELAY_EMPTY;

	assert(state != nullptr);
	/* A read shorter than asked emptied the pipe: the next write wakes us. */
	bool emptied = false;

	for (size_t taken = 0;;) {
		size_t limit;

		if (!pump_outputs(state)) {
			result = RELAY_WAIT;
			break;
		}
		if (emptied)
			break;
		if (relay->run_ending) {
			/* The held start of a line goes out as it is. */
			relay->run_ending = false;
			relay->ready = relay->held;
			continue;
		}
		int fd = relay_source(state, &limit);
		if (fd == -1)
			break;
		if (relay->nbacklogs > 0 && relay->backlogs[0].left == 0) {
			end_source(state);
			continue;
		}
		if (taken >= want) {
			result = RELAY_MORE;
			break;
		}
		assert(limit > 0);
		ssize_t n = read(fd, relay->buf + relay->held, limit);
		if (n > 0) {
			if (relay->run_ended)
				start_run(relay);
			/* A backlog is bounded: it has no turn to wait for. */
			if (relay->nbacklogs > 0) {
				relay->backlogs[0].left -= static_cast<size_t>(n);
			} else {
				taken += static_cast<size_t>(n);
				emptied = static_cast<size_t>(n) < limit;
			}
			relay->held += static_cast<size_t>(n);
			cut_buffer(relay);
			continue;
		}
		if (n == -1 && errno == EINTR)
			continue;
		if (n == -1 && errno == EAGAIN)
			break;
		if (n == -1)
			say(state, errno, "read");
		end_source(state);
	}
	watch_outputs(state);
	return result;
}

/* Bytes waiting in the pipe; 0 if that cannot be told. */
static size_t
pipe_pending(int fd)
{
	int n = 0;

	if (ioctl(fd, FIONREAD, &n) == -1 || n < 0)
		return 0;
	return static_cast<size_t>(n);
}

/*
 * Lines that begin in backlog i, read and dropped now: the oldest backlog,
 * when a run ends while all are taken; every one, at the supervisor's end.
 * *open says whether what came before ends inside a line.
 */
static size_t
count_backlog(relay_p relay, int i, bool *open)
{
	char buf[4096];
	size_t lines = 0;
	backlog_t *b = &relay->backlogs[i];

	while (b->left > 0) {
		size_t want = b->left < sizeof(buf) ? b->left : sizeof(buf);
		ssize_t n = read(b->fd, buf, want);

		if (n == -1 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		lines += line_starts(buf, static_cast<size_t>(n), open);
		b->left -= static_cast<size_t>(n);
	}
	/* The next run starts on a line of its own. */
	*open = false;
	return lines;
}

/*
 * After the child is reaped, everything it wrote is in the pipe. That much
 * belongs to its run and is relayed before anything of the next; the rest
 * of a line it left unterminated is relayed as it is, and ended only when
 * the next run writes. End of file is not waited for: a process the
 * command left behind may hold the pipe open for ever. What an output
 * cannot take yet stays in the pipe, which is kept for the next cycle.
 */
static void
drain_child(supervisor_state_p state)
{
	relay_p relay = &state->relay;
	int fd = state->pipe_fds[0];

	if (fd != relay->eof_fd) {
		if (relay->nbacklogs == BACKLOG_MAX) {
			bool open = true;
			size_t lost = count_backlog(relay, 0, &open);

			say(state, 0, "output of an earlier run dropped: "
			    "%zu line%s", lost, plural(lost));
			drop_backlog(relay);
		}
		relay->backlogs[relay->nbacklogs].fd = fd;
		relay->backlogs[relay->nbacklogs].left = pipe_pending(fd);
		relay->nbacklogs++;
		state->pipe_fds[0] = -1;
	}
	relay->eof_fd = -1;
	relay_output(state, SIZE_MAX);
}

/* ---- the end */

/*
 * Lines of the ready data that a byte output did not write, with what its
 * helper did not write before them; a line it began counts as not written.
 */
static size_t
bytes_left(relay_p relay, relay_output_p out, bool more)
{
	char buf[4096];
	size_t lines = 0, n;
	bool open = false, helper = false;

	/* The first line left there was begun by the helper, or not at all. */
	while ((n = out_writer_left(&out->w, buf, sizeof(buf))) > 0) {
		lines += line_starts(buf, n, &open);
		helper = true;
	}
	if (!helper) {
		open = out->place == PLACE_INSIDE || out->place == PLACE_SKIP;
		if (out->place == PLACE_INSIDE &&
		    (out->done < relay->ready || more))
			lines++;
	}
	return lines + line_starts(relay->buf + out->done,
	    relay->ready - out->done, &open);
}

/* Records of the ready data that syslog did not take. */
static size_t
records_left(relay_p relay)
{
	relay_output_p out = &relay->syslog;
	bool open = out->place == PLACE_INSIDE;
	size_t lines = line_starts(relay->buf + out->done,
	    relay->ready - out->done, &open);

	if (relay->sender->len > 0 && !relay->syslog_continues)
		lines++;
	return lines;
}

/* What an output lost in an episode still going on, and left unwritten. */
static void
report_end(supervisor_state_p state, relay_output_p out, size_t left)
{
	if (out->state == OUT_FAILING && out->lost > 0)
		say(state, 0, "write: %s: %zu line%s lost", out->name,
		    out->lost, plural(out->lost));
	if (left > 0)
		say(state, 0, "write: %s: %zu line%s not written at the end",
		    out->name, left, plural(left));
}

/*
 * At the supervisor's end: outputs that wait get FINAL_WAIT_MS altogether
 * to take what is left, then the lines they did not take are counted and
 * reported, and the supervisor's messages are written within what is left
 * of that time.
 */
static void
relay_final(supervisor_state_p state)
{
	relay_p relay = &state->relay;
	deadline_t end = deadline_in_ms(FINAL_WAIT_MS);
	relay_output_p byte = byte_output(relay);

	relay_set_queue(state, -1);
	if (state->pipe_fds[0] >= 0 && state->pipe_fds[0] != relay->eof_fd) {
		/* Supervision ended with a cycle's pipe still open. */
		drain_child(state);
	}
	for (;;) {
		struct pollfd p[3];
		nfds_t n = 0;

		if (relay_output(state, SIZE_MAX) != RELAY_WAIT ||
		    deadline_passed(&end))
			break;
		if (syslog_in_use(state) && relay->syslog.state == OUT_WAITING)
			p[n++] = {relay->syslog.w.fd, POLLOUT, 0};
		if (byte != nullptr && byte->state == OUT_WAITING)
			p[n++] = {byte->w.fd, POLLOUT, 0};
		if (relay->messages.state == OUT_WAITING)
			p[n++] = {relay->messages.w.fd, POLLOUT, 0};
		if (n == 0 || (poll(p, n, deadline_left_ms(&end)) == -1 &&
		    errno != EINTR))
			break;
	}
	/* What a helper holds is written by then, or counted. */
	if (byte != nullptr)
		out_writer_stop(&byte->w, &end);
	/* The held output and the unread: the same for every output. */
	bool open = relay->ready > 0 ? relay->buf[relay->ready - 1] != '\n' :
	    relay->ready_open;
	size_t tail = line_starts(relay->buf + relay->ready,
	    relay->held - relay->ready, &open);
	bool more = !relay->run_ended && relay->held > relay->ready;
	for (int i = 0; i < relay->nbacklogs; i++)
		tail += count_backlog(relay, i, &open);
	if (syslog_in_use(state))
		report_end(state, &relay->syslog, records_left(relay) + tail);
	if (byte != nullptr)
		report_end(state, byte, bytes_left(relay, byte, more) + tail);
	flush_messages(state, &end);
}

/* ---- setting up */

/* An output that writes nothing yet. */
static void
output_init(relay_output_p out, const char *name)
{
	out->name = name;
	out_writer_init(&out->w);
	out->state = OUT_WRITABLE;
	out->place = PLACE_START;
	out->gen = 0;
	out->watched_fd = -1;
	out->watched_gen = 0;
	out->pending_fd = -1;
	out->done = out->lost = out->line_written = 0;
	out->size = 0;
	out->shares = nullptr;
}

static void
relay_init(supervisor_state_p state)
{
	relay_p relay = &state->relay;

	relay->buf = line_buffer;
	relay->held = relay->ready = 0;
	relay->ready_open = relay->run_ending = relay->run_ended = false;
	relay->syslog_continues = false;
	relay->kq = relay->eof_fd = -1;
	relay->nbacklogs = 0;
	relay->fsize_limit = -1;
	relay->sender = &syslog_out;
	relay->msg = message_buffer;
	relay->msg_len = relay->msg_dropped = 0;
	relay->msg_queue = relay->pumping = false;
	output_init(&relay->file, state->output_path);
	output_init(&relay->out, "standard output");
	output_init(&relay->syslog, "syslog");
	output_init(&relay->messages, "standard error");
}

/*
 * The outputs as supervision begins: the output file, or the supervisor's
 * standard output when neither syslog nor a file is in use and the standard
 * descriptors were kept, and its standard error for its own messages,
 * which are queued from now on.
 */
[[gnu::noinline]] static void
relay_start(supervisor_state_p state)
{
	relay_p relay = &state->relay;
	struct rlimit rl;
	struct stat st;

	if (getrlimit(RLIMIT_FSIZE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
		relay->fsize_limit = static_cast<off_t>(rl.rlim_cur);
	if (state->keep_std_fds != 0)
		(void)out_writer_inherit(&relay->messages.w, STDERR_FILENO);
	relay->msg_queue = true;
	if (state->output_fd != -1) {
		if (out_writer_own(&relay->file.w, state->output_fd) == -1)
			output_failed(state, &relay->file, errno);
		else if (fstat(state->output_fd, &st) == 0)
			relay->file.size = st.st_size;
	} else if (state->keep_std_fds != 0 && !state->syslog_enabled &&
	    out_writer_inherit(&relay->out.w, STDOUT_FILENO) == -1) {
		output_failed(state, &relay->out, errno);
	}
	link_shared(relay);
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

/* Blocks them, to be taken as events; out of line for main's frame's sake. */
[[gnu::noinline]] static void
hold_requests(void)
{
	sigset_t requests;

	request_signals(&requests);
	sigprocmask(SIG_BLOCK, &requests, nullptr);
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
 * The launch failed in this process at stage, with errno. Whoever waits
 * for the outcome is told and reports it; otherwise (a restart, with
 * nobody waiting) the message goes to standard error.
 */
[[noreturn]] static void
launch_failed(supervisor_state_p state, int32_t stage)
{
	launch_report_t rep = {stage, errno};

	if (state->launch_fd >= 0) {
		send_report(state->launch_fd, stage, rep.error);
		_exit(STATUS_FAILED);
	}
	print_launch_failure(state, &rep);
	exit(STATUS_FAILED);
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
	 * start is refused then. The descriptor is read-only.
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
	 * supervisor was killed would run a second copy of it. Set after the
	 * user switch, which clears it; a supervisor already gone by then was
	 * not seen by it, and nobody waits for this process's report.
	 */
	if (state->supervisor_pid > 0) {
		if (prctl(PR_SET_PDEATHSIG, SIGKILL) == -1)
			launch_failed(state, LAUNCH_PDEATHSIG);
		if (getppid() != state->supervisor_pid)
			_exit(STATUS_FAILED);
	}
	signal(SIGHUP, SIG_DFL);
	signal(SIGTERM, SIG_DFL);
	signal(SIGPIPE, SIG_DFL);
	signal(SIGXFSZ, SIG_DFL);
	/*
	 * Unblocked only now: a SIGTERM forwarded while the child was still
	 * setting up stayed pending and now takes its default action. The
	 * mask daemon was started with comes back, except that SIGHUP and
	 * SIGTERM are unblocked also when the invoker had blocked them: the
	 * SIGTERM that the supervisor forwards must arrive.
	 */
	kqueue_sigmask_restore();
	request_signals(&requests);
	sigprocmask(SIG_UNBLOCK, &requests, nullptr);
	/*
	 * The exec alone decides whether the command may run as this user:
	 * its error, if any, is what the invoker reports. The report pipe is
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
	/* The output file, and one reopened but not yet in use. */
	if (state->relay.file.w.fd != -1)
		replace_writer(state, &state->relay.file, nullptr);
	else if (state->output_fd >= 0)
		close(state->output_fd);
	if (state->relay.file.pending_fd >= 0)
		close(state->relay.file.pending_fd);
	replace_writer(state, &state->relay.out, nullptr);
	replace_writer(state, &state->relay.messages, nullptr);
	if (state->start_dir_fd >= 0)
		close(state->start_dir_fd);
	if (state->pipe_fds[0] >= 0)
		close(state->pipe_fds[0]);
	if (state->pipe_fds[1] >= 0)
		close(state->pipe_fds[1]);
	if (state->syslog_enabled)
		syslog_sender_close(state->relay.sender);
	pidfile_remove(state->child_pidfh);
	pidfile_remove(state->supervisor_pidfh);
	exit(STATUS_FAILED);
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
		say(state, 0, "open: %s: %s", state->output_path, why);
	else if (name_file)
		say(state, errno, "open: %s", state->output_path);
	else
		say(state, errno, "open");
}

/*
 * Opens the output file at its path; a relative one from the directory
 * that was current at start-up. -1 with errno.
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
		errx(STATUS_FAILED, "unknown user: %s", state->user_name);
}

/*
 * Descriptors the invoker left open must not reach the supervisor or the
 * command: they keep files readable by a user the command runs as, and
 * keep the invoker's pipes open. All but 0 to 2 and what start-up opened
 * are closed.
 */
static void
close_invokers_fds(supervisor_state_p state)
{
	int keep[8] = {state->output_fd, state->start_dir_fd, -1, -1, -1, -1,
	    -1, -1};

	pidfile_descriptors(state->child_pidfh, &keep[2], &keep[3], &keep[4]);
	pidfile_descriptors(state->supervisor_pidfh, &keep[5], &keep[6],
	    &keep[7]);
	close_fds_except(keep, 8);
}

/* A pidfile could not be opened, or what was found at its path refused. */
[[noreturn]] static void
pidfile_failed(const char *what, const char *path, const char *why)
{
	if (why != nullptr)
		errx(STATUS_PIDFILE, "%s ``%s'': %s", what, path, why);
	err(STATUS_PIDFILE, "%s ``%s''", what, path);
}

/*
 * Another instance holds the pidfile at path. Its lock says so, whether or
 * not it could write its pid (holder 0).
 */
[[noreturn]] static void
already_running(const char *path, pid_t holder)
{
	if (holder > 0)
		errx(STATUS_RUNNING, "process already running, pid: %d",
		    holder);
	errx(STATUS_RUNNING, "process already running, pid not written in "
	    "``%s''", path);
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

/*
 * Reads one launch record from fd within secs seconds. 1: a record;
 * 0: end of file first (every writer closed it, by exec or by ending);
 * -1: no outcome in time.
 */
static int
await_report(int fd, int secs, launch_report_p rep)
{
	deadline_t d = deadline_in_ms(static_cast<int64_t>(secs) * 1000);

	return read_record(fd, rep, sizeof(*rep), &d);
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
		_exit(STATUS_OK);
	if (got == -1) {
		/*
		 * Stopped or stuck before the exec: the invoker cannot say
		 * that the command runs, so nothing of this start may run on.
		 */
		kill(-pid, SIGKILL);
		kill(pid, SIGKILL);
		rep.stage = LAUNCH_WAITED;
	}
	/* The detached side's clean-up, bounded all the same. */
	deadline_t d = deadline_in_ms(LAUNCH_WAIT_SECS * 1000);
	(void)wait_process(pid, nullptr, &d);
	if (got == -1) {
		pidfile_remove(state->child_pidfh);
		pidfile_remove(state->supervisor_pidfh);
	}
	if (got != 0)
		remove_created_output(state);
	print_launch_failure(state, &rep);
	exit(STATUS_FAILED);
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
 * close-on-exec in the process that executes the command. Returns in the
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
 * Connects to the syslog socket before detaching. Without a receiver
 * there the invoker is told, and the supervisor goes on: records are sent
 * as soon as one appears, and what comes before is dropped and counted.
 */
static void
open_syslog(supervisor_state_p state)
{
	syslog_sender_p s = state->relay.sender;

	syslog_sender_init(s, nullptr, state->syslog_tag,
	    state->syslog_facility);
	if (syslog_sender_connect(s) == -1) {
		warnx("syslog: %s: %s; lines are lost until a receiver appears",
		    s->path, strerror(errno));
		/* An episode, said already: its end is reported as any other. */
		state->relay.syslog.state = OUT_FAILING;
	}
}

/*
 * Everything that can fail before detaching, then the detaching; returns
 * in the supervisor, after plain mode has become the command.
 */
[[gnu::noinline]] static void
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
				exit(STATUS_OUTPUT);
			}
		}
		state->output_fd = open_first_output(state);
		if (state->output_fd == -1) {
			warn_output_open(state, false);
			exit(STATUS_OUTPUT);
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
			errx(STATUS_FAILED, "the child and supervisor pidfiles "
			    "are one file: ``%s'' and ``%s''",
			    state->child_pidfile_path,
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
	/* Returns to main, which supervises: this frame is not kept. */
}

/* ------------------------------------------------------------------ */
/* Supervision                                                          */

[[gnu::noinline]] static void
reopen_output(supervisor_state_p state)
{
	relay_output_p out = &state->relay.file;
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
	/* One reopened before and still waiting for a line's end gives way. */
	if (out->pending_fd != -1)
		close(out->pending_fd);
	out->pending_fd = fd;
	/*
	 * A line being written is ended in the old file, so that each file
	 * holds only whole lines; unless the old file cannot take it now.
	 */
	if (out->place != PLACE_INSIDE || out->state != OUT_WRITABLE ||
	    run_line_done(&state->relay, out))
		switch_file(state);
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

[[gnu::noinline]] static void
reap_child(supervisor_state_p state)
{
	for (;;) {
		pid_t pid = waitpid(-1, nullptr, WNOHANG);
		if (pid == -1) {
			if (errno == EINTR)
				continue;
			say(state, errno, "waitpid");
			return;
		}
		/* Stopped or continued: it still runs; its end comes later. */
		if (pid == 0)
			return;
		/* A helper of an output that ended: that output fails now. */
		if (out_writer_reaped(&state->relay.out.w, pid) ||
		    out_writer_reaped(&state->relay.messages.w, pid)) {
			(void)relay_output(state, PIPE_SIZE);
			continue;
		}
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
	    !register_event(kq, static_cast<uintptr_t>(state->pipe_fds[0]),
	    EVFILT_READ, EV_ADD | EV_CLEAR))
		die(state, errno, "failed to register kevent");
}

/*
 * Handles events until the cycle's child is gone. Output that earlier
 * runs left waiting goes first; an output that waits is watched for
 * writability, and the pipe is read again once it can take data.
 */
static void
event_loop(int kq, supervisor_state_p state)
{
	struct kevent event;

	relay_set_queue(state, kq);
	if (relay_output(state, PIPE_SIZE) == RELAY_MORE)
		rearm_pipe(kq, state);
	/*
	 * What start-up and the cycle's set-up reached deep down the stack
	 * (path walks with PATH_MAX buffers, option parsing, the fork, the
	 * title's formatting) a supervisor that waits never touches again.
	 */
	protect_release_stack(STACK_RELEASE);
	while (state->mode != MODE_CHILD_GONE) {
		int n = kevent(kq, nullptr, 0, &event, 1, nullptr);
		if (n == 0)
			continue;
		if (n == -1) {
			if (errno == EINTR)
				continue;
			die(state, errno, "kevent wait");
		}
		if ((event.flags & EV_ERROR) != 0)
			die(state, 0, "Event error: %s",
			    strerror(static_cast<int>(event.data)));
		if (event.filter == EVFILT_READ || event.filter == EVFILT_WRITE) {
			size_t want = event.filter == EVFILT_READ ?
			    static_cast<size_t>(event.data) : PIPE_SIZE;
			if ((event.filter == EVFILT_WRITE || event.data > 0) &&
			    relay_output(state, want) == RELAY_MORE)
				rearm_pipe(kq, state);
		} else if (event.filter == EVFILT_SIGNAL) {
			switch (event.ident) {
			case SIGHUP:
				reopen_output(state);
				/* The new file may take what the old one did not. */
				if (relay_output(state, PIPE_SIZE) == RELAY_MORE)
					rearm_pipe(kq, state);
				break;
			case SIGTERM:
				stop_child(state);
				break;
			case SIGCHLD:
				reap_child(state);
				/* An output that ended may have let more be read. */
				rearm_pipe(kq, state);
				break;
			}
		}
	}
}

/*
 * Sleeps the restart delay. SIGHUP and SIGTERM are still honoured here:
 * they stay blocked from the start of supervision, so whatever arrived since
 * the last queue was closed is pending and is taken now rather than lost.
 */
[[gnu::noinline]] static void
restart_delay_wait(supervisor_state_p state)
{
	deadline_t end = deadline_in_ms(
	    static_cast<int64_t>(state->restart_delay) * 1000);
	struct timespec left;
	sigset_t requests;

	request_signals(&requests);
	for (;;) {
		(void)deadline_left_timespec(&end, &left);
		int sig = sigtimedwait(&requests, nullptr, &left);
		if (sig == SIGTERM)
			daemon_terminate(state);
		if (sig == SIGHUP)
			reopen_output(state);
		else if (sig == -1 && errno == EAGAIN)
			return;
		else if (sig == -1 && errno != EINTR)
			die(state, errno, "nanosleep");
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
 * A cycle could not be set up, with errno. The first one's failure goes
 * to the invoker, which waits for it, and ends this start; a later one's
 * is a warning, and the restart delay may see it pass.
 */
static void
cycle_failed(supervisor_state_p state, int32_t stage)
{
	if (state->report_fd >= 0)
		first_launch_failed(state, stage, errno);
	say(state, errno, "%s", launch_call_names[stage]);
}

/*
 * The first cycle's child has been forked; it reports on fd: end of file
 * once the command has been executed, or why it could not be. The
 * invoker hears the outcome. After a failure the child is reaped and this
 * start ends, so that nothing of it is left when the invoker exits.
 */
[[gnu::noinline]] static void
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
	deadline_t d = deadline_in_ms(LAUNCH_WAIT_SECS * 1000);
	(void)wait_process(state->child_pid, nullptr, &d);
	state->child_pid = -1;
	first_launch_failed(state, rep.stage, rep.error);
}

/*
 * Makes the cycle's pipe and event queue. Running short of descriptors or
 * memory may pass, so a failure here is reported with its cause and ends
 * the cycle as a failed fork does; false then.
 */
[[gnu::noinline]] static bool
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
	fcntl(state->pipe_fds[0], F_SETPIPE_SZ, static_cast<int>(PIPE_SIZE));
	kq = kqueuex(KQUEUE_CLOEXEC);
	if (kq == -1) {
		close_pipe(state);
		cycle_failed(state, LAUNCH_KQUEUE);
		return false;
	}
	if (!register_event(kq, static_cast<uintptr_t>(state->pipe_fds[0]),
	    EVFILT_READ, EV_ADD | EV_CLEAR) ||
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

static void
supervise(supervisor_state_p state)
{
	/*
	 * Whoever reads the pid may signal at once: from here on SIGHUP and
	 * SIGTERM stay pending until the cycle's queue or the restart delay
	 * takes them, instead of being discarded as ignored.
	 */
	hold_requests();
	state->supervisor_pid = getpid();
	relay_start(state);
	if (pidfile_write(state->supervisor_pidfh) != 0)
		say(state, errno, "ppidfile ``%s''",
		    state->supervisor_pidfile_path);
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
			    static_cast<int>(state->child_pid));
			event_loop(kq, state);
		}
		relay_set_queue(state, -1);
		kqueue_close(kq);
		close(state->pipe_fds[0]);
		state->pipe_fds[0] = -1;
		end_cycle(state);
	}
}

/*
 * SIGCHLD at its default disposition whatever the parent left. Out of
 * line, as everything main calls once: its locals would otherwise stay in
 * main's frame, on stack pages that an idle supervisor keeps.
 */
[[gnu::noinline]] static void
default_child_signal(void)
{
	struct sigaction child_default = {};

	child_default.sa_handler = SIG_DFL;
	sigemptyset(&child_default.sa_mask);
	sigaction(SIGCHLD, &child_default, nullptr);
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
		.relay = {},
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
	default_child_signal();
	parse_options(argc, argv, &state);
	relay_init(&state);
	reserve_std_fds();
	start_up(&state);
	supervise(&state);
}
