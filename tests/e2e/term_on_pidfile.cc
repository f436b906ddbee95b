// SPDX-License-Identifier: MIT
// term_on_pidfile FILE: waits until FILE holds a pid, sends that process
// SIGTERM at once and prints the pid, as a service manager that watches a
// pidfile would. Exits 1 if no pid shows up within ten seconds.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static long
read_pid(const char *path)
{
	char buf[32];
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return 0;
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0)
		return 0;
	buf[n] = '\0';
	char *end;
	long pid = strtol(buf, &end, 10);
	// Only a whole line: the writer may not have finished.
	return end != buf && *end == '\n' ? pid : 0;
}

int
main(int argc, char **argv)
{
	struct timespec start, now;

	if (argc != 2) {
		fprintf(stderr, "usage: term_on_pidfile FILE\n");
		return 2;
	}
	clock_gettime(CLOCK_MONOTONIC, &start);
	do {
		long pid = read_pid(argv[1]);
		if (pid > 0) {
			if (kill(static_cast<pid_t>(pid), SIGTERM) == -1) {
				perror("kill");
				return 1;
			}
			printf("%ld\n", pid);
			return 0;
		}
		clock_gettime(CLOCK_MONOTONIC, &now);
	} while (now.tv_sec - start.tv_sec < 10);
	fprintf(stderr, "term_on_pidfile: no pid in %s\n", argv[1]);
	return 1;
}
