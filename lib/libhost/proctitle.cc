// SPDX-License-Identifier: MIT
/*
 * Process titles on Linux.
 *
 * /proc/PID/cmdline reads the memory where exec(2) put the argument
 * strings, followed there by the environment strings. The argument strings
 * are moved aside and their area becomes space for the title; the
 * environment strings are moved too, and their area added to that space,
 * once a title is longer than the argument strings. Most titles fit: the
 * environment, often the larger part, is then never copied, and no page is
 * written for it.
 *
 * How the kernel reads the area: if the last byte of the argument strings
 * (the kernel's arg_end - 1) is zero, it returns all the argument bytes, NULs
 * included; if that byte is not zero, it takes the area to hold a title and
 * returns it up to and including the first NUL, from one page at most.
 */
#include "proctitle.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

extern char **environ;

/* The kernel shows no more than a page. */
static constexpr size_t TITLE_MAX = 4096;

/* Argument strings up to this size are kept in static memory. */
static constexpr size_t ARGS_KEPT = 512;
static char args_kept[ARGS_KEPT];

static char *title_area;	/* the original strings, now title space */
static size_t title_area_len;	/* of it, in use for titles now */
static size_t title_args_len;	/* argument strings alone */
static size_t title_full_len;	/* argument and environment strings */
static char *args_saved;	/* copy of the argument strings */

/*
 * A copy of the len bytes at from, not on the heap: in kept when they fit
 * (kept may be null), mapped otherwise; null with errno.
 */
static char *
copy_aside(const char *from, size_t len, char *kept, size_t kept_len)
{
	char *to = kept;

	if (kept == nullptr || len > kept_len) {
		void *m = mmap(nullptr, len, PROT_READ | PROT_WRITE,
		    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (m == MAP_FAILED)
			return nullptr;
		to = static_cast<char *>(m);
	}
	memcpy(to, from, len);
	return to;
}

/* Points p at its copy at saved if it points into [from, from + len). */
static void
repoint(char **p, const char *from, size_t len, char *saved)
{
	if (*p >= from && *p < from + len)
		*p = saved + (*p - from);
}

int
proctitle_init(int argc, char **argv)
{
	char *start, *end;

	if (title_area != nullptr)
		return 0;
	if (argc < 1 || argv == nullptr || argv[0] == nullptr) {
		errno = EINVAL;
		return -1;
	}
	/* The strings exec(2) laid out back to back, argv then environ. */
	start = argv[0];
	end = start + strlen(start) + 1;
	for (int i = 1; i < argc && argv[i] == end; i++)
		end += strlen(end) + 1;
	size_t args_len = static_cast<size_t>(end - start);
	for (int i = 0; environ != nullptr && environ[i] != nullptr &&
	    environ[i] == end; i++)
		end += strlen(end) + 1;

	char *copy = copy_aside(start, args_len, args_kept, sizeof(args_kept));
	if (copy == nullptr)
		return -1;
	title_area = start;
	title_area_len = title_args_len = args_len;
	title_full_len = static_cast<size_t>(end - start);
	args_saved = copy;
	for (int i = 0; i < argc; i++)
		if (argv[i] != nullptr)
			repoint(&argv[i], start, args_len, copy);
	repoint(&program_invocation_name, start, args_len, copy);
	repoint(&program_invocation_short_name, start, args_len, copy);
	return 0;
}

/*
 * Adds the environment strings' area to the title space, moving them
 * aside first; false when they cannot be moved.
 */
static bool
take_environment(void)
{
	const char *from = title_area + title_args_len;
	size_t len = title_full_len - title_args_len;

	if (title_area_len == title_full_len)
		return false;
	char *copy = copy_aside(from, len, nullptr, 0);
	if (copy == nullptr)
		return false;
	for (int i = 0; environ != nullptr && environ[i] != nullptr; i++)
		repoint(&environ[i], from, len, copy);
	title_area_len = title_full_len;
	return true;
}

/* Writes the title into the space there is now; its length, untruncated. */
static size_t
write_title(const char *fmt, va_list ap)
{
	size_t room = title_area_len < TITLE_MAX ? title_area_len : TITLE_MAX;
	int n = snprintf(title_area, room, "%s: ",
	    program_invocation_short_name);

	if (n < 0)
		return 0;
	size_t len = static_cast<size_t>(n);
	if (len < room) {
		n = vsnprintf(title_area + len, room - len, fmt, ap);
		if (n < 0)
			return 0;
		len += static_cast<size_t>(n);
	}
	return len;
}

void
setproctitle(const char *fmt, ...)
{
	va_list ap;

	if (title_area == nullptr)
		return;
	if (fmt == nullptr) {
		/* Back to the original arguments. */
		memcpy(title_area, args_saved, title_args_len);
		memset(title_area + title_args_len, 0,
		    title_area_len - title_args_len);
		return;
	}
	va_start(ap, fmt);
	size_t len = write_title(fmt, ap);
	va_end(ap);
	if (len >= title_area_len && take_environment()) {
		va_start(ap, fmt);
		len = write_title(fmt, ap);
		va_end(ap);
	}
	size_t room = title_area_len < TITLE_MAX ? title_area_len : TITLE_MAX;
	if (len > room - 1)
		len = room - 1;
	memset(title_area + len, 0, title_area_len - len);
	/*
	 * A title that ends before the last argument byte would be shown
	 * with the rest of the argument area as trailing NULs; a non-NUL
	 * there makes the kernel stop at the title's NUL instead.
	 */
	if (len + 1 < title_args_len)
		title_area[title_args_len - 1] = ' ';
}
