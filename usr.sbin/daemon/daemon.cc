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
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
#include "usercontext.h"

enum : int32_t {
	MODE_PLAIN = 0,		/* no supervision: become the command */
	MODE_SUPERVISE = 1,	/* supervision requested; a child runs */
	MODE_STOPPING = 2,	/* SIGTERM passed on; no restart follows */
	MODE_CHILD_GONE = 3,	/* the cycle's child is reaped or never was */
};

/*
 * What became of the writes to one output (the file, or standard output).
 * A write that fails starts an episode, warned about once; the first write
 * that succeeds again ends it.  Lines are lost whole while it lasts: a line
 * cut by the failure is ended before anything else is written, and the rest
 * of it is not written at all, so that no line is ever glued to another.
 */
typedef struct output_sink {
	const char *name;	/* for messages */
	size_t lost;		/* lines lost in the current episode */
	bool failing;		/* in an episode */
	bool line_open;		/* the output ends inside a line */
	bool cut;		/* ... because of a failure: end it first */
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
	bool syslog_line_open;	/* the last record sent was a cut line's piece */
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
 * Output read from the pipe but not yet relayed: the start of a line,
 * shorter than CHUNK_MAX and without a newline, between calls.
 */
static char line_buffer[RELAY_BUF_SIZE];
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

/*
 * The write of buf failed: the lines it holds are lost, and so is the rest
 * of the last one when buf does not end it.
 */
static void
sink_failed(output_sink_p sink, const char *buf, size_t len)
{
	if (!sink->failing) {
		warnx("write: %s: %s; lines are lost until it can be written "
		    "again", sink->name, strerror(errno));
		sink->failing = true;
		sink->lost = 0;
	}
	if (sink->line_open)
		sink->cut = true;
	sink->line_open = false;
	sink->lost += count_lines(buf, len);
	sink->skipping = buf[len - 1] != '\n';
}

/* False when the write failed; short writes are continued. */
static bool
write_all(int fd, const char *buf, size_t len, output_sink_p sink)
{
	while (len > 0) {
		ssize_t n = write(fd, buf, len);
		if (n > 0) {
			if (sink->failing) {
				warnx("write: %s: written again; %zu line%s lost",
				    sink->name, sink->lost,
				    sink->lost == 1 ? "" : "s");
				sink->failing = false;
			}
			sink->line_open = buf[n - 1] != '\n';
			buf += n;
			len -= (size_t)n;
			continue;
		}
		if (n == -1 && errno == EINTR)
			continue;
		if (n == 0)
			errno = ENOSPC;
		sink_failed(sink, buf, len);
		return false;
	}
	return true;
}

/*
 * Writes buf, which continues what was relayed before, to fd.  A failed
 * write never ends the supervisor, whatever the reader or the file system
 * does: the output is written to again with the next data.
 */
static void
write_output(int fd, output_sink_p sink, const char *buf, size_t len)
{
	if (len == 0)
		return;
	if (sink->skipping) {
		const char *nl = static_cast<const char *>(
		    memchr(buf, '\n', len));
		if (nl == nullptr)
			return;
		sink->skipping = false;
		len -= (size_t)(nl + 1 - buf);
		buf = nl + 1;
		if (len == 0)
			return;
	}
	if (sink->cut) {
		ssize_t n;

		do
			n = write(fd, "\n", 1);
		while (n == -1 && errno == EINTR);
		if (n != 1) {
			if (n == 0)
				errno = ENOSPC;
			sink_failed(sink, buf, len);
			return;
		}
		sink->cut = false;
	}
	write_all(fd, buf, len, sink);
}

/*
 * Relays len bytes at buf, which begin at the start of a line: every line
 * and every piece of CHUNK_MAX bytes of a longer one is a record of its own
 * for syslog and standard output; the output file gets all in one write.
 */
static void
do_output(const char *buf, size_t len, supervisor_state_p state)
{
	bool echo = state->keep_std_fds != 0 && !state->syslog_enabled &&
	    state->output_fd == -1;
	/*
	 * "none" is no level: handed to syslog(3) it would read as mail.emerg,
	 * which is broadcast to every terminal.  It means: log nothing.
	 */
	bool to_syslog = state->syslog_enabled &&
	    state->syslog_priority != PRIORITY_NONE;

	assert(len <= RELAY_BUF_SIZE);
	if (len == 0)
		return;
	if (to_syslog) {
		const char *line = buf, *end = buf + len;
		while (line < end) {
			const char *nl = static_cast<const char *>(
			    memchr(line, '\n', (size_t)(end - line)));
			size_t left = (size_t)((nl != nullptr ? nl + 1 : end) - line);
			do {
				int n = (int)(left > CHUNK_MAX ? CHUNK_MAX : left);
				/*
				 * The newline alone after a full piece only
				 * ends that line: it is no record of its own.
				 * The command's bytes are never a format.
				 */
				if (n != 1 || *line != '\n' ||
				    !state->syslog_line_open)
					syslog(state->syslog_priority, "%.*s", n,
					    line);
				state->syslog_line_open = line[n - 1] != '\n';
				line += n;
				left -= (size_t)n;
			} while (left > 0);
		}
	}
	/* Standard output gets the bytes as they came, NULs included. */
	if (state->output_fd != -1)
		write_output(state->output_fd, &state->file_sink, buf, len);
	else if (echo)
		write_output(STDOUT_FILENO, &state->stdout_sink, buf, len);
}

/* Relays the held start of a line, if any. */
static void
flush_partial(supervisor_state_p state)
{
	do_output(line_buffer, bytes_read, state);
	bytes_read = 0;
}

/*
 * Relays what the buffer holds up to its last newline, and whole records of
 * the line after it; keeps the rest for the next read.
 */
static void
relay_buffer(supervisor_state_p state)
{
	const char *last = static_cast<const char *>(
	    memrchr(line_buffer, '\n', bytes_read));
	size_t lines = last != nullptr ? (size_t)(last - line_buffer) + 1 : 0;
	size_t tail = bytes_read - lines;
	size_t out = lines + tail / CHUNK_MAX * CHUNK_MAX;

	do_output(line_buffer, out, state);
	bytes_read -= out;
	memmove(line_buffer, line_buffer + out, bytes_read);
	assert(bytes_read < CHUNK_MAX);
}

enum listen_result {
	LISTEN_END,	/* end of file, or a read error */
	LISTEN_EMPTY,	/* the pipe is empty for now */
	LISTEN_MORE,	/* want was taken; more may be waiting */
};

/*
 * Reads from the (non-blocking) pipe until want bytes have been taken, the
 * pipe is empty, or it ends, relaying what it can.  Stopping at want keeps
 * a command that never stops writing from starving the other events; the
 * caller then asks for the read event again, since no new edge may come
 * while data is left.
 */
static enum listen_result
listen_child(int fd, size_t want, supervisor_state_p state)
{
	assert(state != nullptr);
	for (size_t taken = 0; taken < want;) {
		assert(bytes_read < CHUNK_MAX);
		size_t room = RELAY_BUF_SIZE - bytes_read;
		ssize_t n = read(fd, line_buffer + bytes_read, room);
		if (n == 0) {
			flush_partial(state);
			return LISTEN_END;
		}
		if (n == -1) {
			if (errno == EINTR)
				continue;
			if (errno == EAGAIN)
				return LISTEN_EMPTY;
			warn("read");
			return LISTEN_END;
		}
		taken += (size_t)n;
		bytes_read += (size_t)n;
		relay_buffer(state);
		if ((size_t)n < room)
			return LISTEN_EMPTY;
	}
	return LISTEN_MORE;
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
 * After the child is reaped, everything it wrote is in the pipe.  Relay
 * that and the held start of a line, but do not wait for end of file: a
 * process the command left behind may hold the pipe open for ever.
 */
static void
drain_child(supervisor_state_p state)
{
	int fd = state->pipe_fds[0];

	if (listen_child(fd, pipe_pending(fd), state) != LISTEN_END)
		flush_partial(state);
	/* The next command's first line is a line of its own in syslog. */
	state->syslog_line_open = false;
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
	if (state->output_fd >= 0)
		close(state->output_fd);
	if (state->start_dir_fd >= 0)
		close(state->start_dir_fd);
	if (state->pipe_fds[0] >= 0)
		close(state->pipe_fds[0]);
	if (state->pipe_fds[1] >= 0)
		close(state->pipe_fds[1]);
	if (state->syslog_enabled)
		closelog();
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

/* Reaps pid, waiting at most LAUNCH_WAIT_SECS for its end. */
static void
reap_launcher(pid_t pid)
{
	struct timespec deadline, step = {0, 5 * 1000 * 1000};

	clock_gettime(CLOCK_MONOTONIC, &deadline);
	deadline.tv_sec += LAUNCH_WAIT_SECS;
	for (;;) {
		pid_t r = waitpid(pid, nullptr, WNOHANG);
		if (r == pid || (r == -1 && errno != EINTR) ||
		    ms_left(&deadline) == 0)
			return;
		nanosleep(&step, nullptr);
	}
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
		openlog(state->syslog_tag, LOG_PID | LOG_NDELAY,
		    state->syslog_facility);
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
	close(state->output_fd);
	state->output_fd = fd;
	/* A line cut in the old file does not concern the new one. */
	state->file_sink.line_open = false;
	state->file_sink.cut = false;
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

/* Handles events until the cycle's child is gone. */
static void
event_loop(int kq, supervisor_state_p state)
{
	struct kevent event;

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
		if (event.filter == EVFILT_READ) {
			if (event.data > 0 &&
			    listen_child(state->pipe_fds[0], (size_t)event.data,
			    state) == LISTEN_MORE &&
			    !register_event(kq, (uintptr_t)state->pipe_fds[0],
			    EVFILT_READ, EV_ADD | EV_CLEAR))
				err(1, "failed to register kevent");
		} else if (event.filter == EVFILT_SIGNAL) {
			switch (event.ident) {
			case SIGHUP:
				reopen_output(state);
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
		.syslog_line_open = false,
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
	reserve_std_fds();
	start_up(&state);
}
