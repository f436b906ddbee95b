// SPDX-License-Identifier: MIT
// Round trips per second against the local server, with 1 and with 64
// clients (each a process with its own connection), of:
//   library   register + unregister of a Serial Port record through libsdp;
//   by hand   the same two requests, the same bytes, written and read
//             without the library (the bare ping-pong the library is
//             measured against: their ratio is the library's cost);
//   query     ServiceSearchAttribute for class 0x1101, every attribute,
//             answered from 8 records (about 500 bytes an answer);
//   floor     an unregister of a handle that does not exist: the cheapest
//             request, the server's round trip with nothing to do.
//
// usage: sdp_bench [iterations-per-round] [rounds]
//
// Kinds run in short rounds, in turns, so that all of them see the same
// machine load; the headline is the median of the rounds' ratios, out of
// which drifts of the load cancel. With one client, client and server
// share one CPU: between two CPUs each round trip waits for an idle CPU to
// wake up, which varies several-fold from run to run and would drown the
// difference being measured.
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "sdp.h"
#include "wire.h"

namespace {

constexpr int MAX_ROUNDS = 1000;
constexpr int MANY = 64;
constexpr int RECORDS = 8;	// served to the queries
constexpr int CLIENT_ALARM_S = 600;

enum kind { LIBRARY, BY_HAND, QUERY, FLOOR, KINDS };
const char *const kind_name[KINDS] = {"library", "by hand", "query",
    "floor"};
// Round trips in one iteration of each kind.
const int trips[KINDS] = {2, 2, 1, 1};

// Serial Port record data: class 0x1101, L2CAP + RFCOMM channel 3, a name.
const uint8_t RECORD[] = {
    0x35, 0x29,
    0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x01,
    0x09, 0x00, 0x04, 0x35, 0x0c, 0x35, 0x03, 0x19, 0x01, 0x00,
    0x35, 0x05, 0x19, 0x00, 0x03, 0x08, 0x03,
    0x09, 0x01, 0x00, 0x25, 0x0b, 'S', 'e', 'r', 'i', 'a', 'l', ' ', 'p',
    'o', 'r', 't',
};
static_assert(sizeof(RECORD) == 0x29 + 2, "record length");

double
median(double *v, int n)
{
	qsort(v, static_cast<size_t>(n), sizeof(*v),
	    [](const void *a, const void *b) {
		double x = *static_cast<const double *>(a),
		    y = *static_cast<const double *>(b);
		return x < y ? -1 : x > y ? 1 : 0;
	});
	return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double
now()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<double>(ts.tv_sec) +
	    static_cast<double>(ts.tv_nsec) * 1e-9;
}

void
fail(const char *what)
{
	fprintf(stderr, "sdp_bench: %s failed\n", what);
	_exit(1);
}

// One client: a library session and a bare socket on the same server, and
// the requests of the kinds done by hand, built once.
struct client {
	void *ss;
	int s;
	uint16_t tid;
	uint8_t reg[13 + sizeof(RECORD)];
	uint8_t unreg[9];
	uint8_t query[5 + 5 + 2 + 7 + 1];
	uint8_t miss[9];
	uint8_t rsp[2048];
};

// Sends one prepared request and reads its answer: the system calls a
// client makes without the library's checks. Returns the answer's length.
ssize_t
ping(client *c, uint8_t *req, size_t len)
{
	put16(req + 1, ++c->tid);
	ssize_t n = -1;
	if (write(c->s, req, len) != static_cast<ssize_t>(len) ||
	    (n = read(c->s, c->rsp, sizeof(c->rsp))) < 7)
		fail("bare round trip");
	return n;
}

void
iterate(client *c, kind k, long iterations)
{
	bdaddr_t any = {{0, 0, 0, 0, 0, 0}};

	for (long i = 0; i < iterations; i++) {
		uint32_t h;
		switch (k) {
		case LIBRARY:
			if (sdp_register_service(c->ss, 0x1101, &any, RECORD,
			    sizeof(RECORD), &h) < 0 ||
			    sdp_unregister_service(c->ss, h) < 0)
				fail("library round trip");
			break;
		case BY_HAND:
			if (ping(c, c->reg, sizeof(c->reg)) != 11 ||
			    c->rsp[6] != 0)
				fail("register by hand");
			memcpy(c->unreg + 5, c->rsp + 7, 4);
			if (ping(c, c->unreg, sizeof(c->unreg)) != 7 ||
			    c->rsp[6] != 0)
				fail("unregister by hand");
			break;
		case QUERY:
			if (ping(c, c->query, sizeof(c->query)) < 400 ||
			    c->rsp[0] != 0x07)
				fail("query");
			break;
		case FLOOR:
			if (ping(c, c->miss, sizeof(c->miss)) != 7 ||
			    c->rsp[6] == 0)
				fail("floor");
			break;
		default:
			break;
		}
	}
}

int
connect_bare(const char *path)
{
	struct sockaddr_un sun;
	memset(&sun, 0, sizeof(sun));
	sun.sun_family = AF_UNIX;
	snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path);
	int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	if (s < 0 || connect(s, reinterpret_cast<struct sockaddr *>(&sun),
	    sizeof(sun)) < 0)
		fail("bare connect");
	return s;
}

void
client_open(client *c, const char *path)
{
	memset(c, 0, sizeof(*c));
	c->ss = sdp_open_local(path);
	if (c->ss == nullptr)
		fail("sdp_open_local");
	c->s = connect_bare(path);

	c->reg[0] = SDP_PDU_SERVICE_REGISTER_REQUEST;
	put16(c->reg + 3, 8 + sizeof(RECORD));
	put16(c->reg + 5, 0x1101);
	memcpy(c->reg + 13, RECORD, sizeof(RECORD));
	c->unreg[0] = SDP_PDU_SERVICE_UNREGISTER_REQUEST;
	put16(c->unreg + 3, 4);
	c->miss[0] = SDP_PDU_SERVICE_UNREGISTER_REQUEST;
	put16(c->miss + 3, 4);
	// Handle 1 is below every handle the server gives.
	c->miss[8] = 1;
	static const uint8_t q[] = {0x06, 0, 0, 0, 15,
	    0x35, 0x03, 0x19, 0x11, 0x01,	// class 0x1101
	    0xff, 0xff,				// any length
	    0x35, 0x05, 0x0a, 0x00, 0x00, 0xff, 0xff,	// every attribute
	    0x00};				// no continuation
	static_assert(sizeof(q) == sizeof(c->query), "query length");
	memcpy(c->query, q, sizeof(q));
}

// Many clients, each a process, started together for each kind.
struct team {
	int n;
	pid_t pid[MANY];
	int go[MANY];		// parent writes a kind, the child runs it
	int done[MANY];		// the child writes a byte when finished
};

void
team_start(team *t, int n, const char *path, long iterations)
{
	t->n = n;
	for (int i = 0; i < n; i++) {
		int go[2], done[2];
		if (pipe(go) < 0 || pipe(done) < 0)
			fail("pipe");
		pid_t pid = fork();
		if (pid < 0)
			fail("fork");
		if (pid == 0) {
			alarm(CLIENT_ALARM_S);
			close(go[1]);
			close(done[0]);
			static client c;
			client_open(&c, path);
			char k;
			while (read(go[0], &k, 1) == 1) {
				iterate(&c, static_cast<kind>(k), iterations);
				if (write(done[1], &k, 1) != 1)
					_exit(1);
			}
			_exit(0);
		}
		close(go[0]);
		close(done[1]);
		t->pid[i] = pid;
		t->go[i] = go[1];
		t->done[i] = done[0];
	}
}

// Round trips per second of the whole team doing kind k.
double
team_run(team *t, kind k, long iterations)
{
	char b = static_cast<char>(k);
	double t0 = now();
	for (int i = 0; i < t->n; i++)
		if (write(t->go[i], &b, 1) != 1)
			fail("start a client");
	for (int i = 0; i < t->n; i++)
		if (read(t->done[i], &b, 1) != 1)
			fail("a client");
	return static_cast<double>(trips[k]) * static_cast<double>(t->n) *
	    static_cast<double>(iterations) / (now() - t0);
}

void
team_end(team *t)
{
	for (int i = 0; i < t->n; i++) {
		close(t->go[i]);
		close(t->done[i]);
	}
	for (int i = 0; i < t->n; i++)
		waitpid(t->pid[i], nullptr, 0);
}

void
report(int clients, long iterations, int rounds, double rate[KINDS][MAX_ROUNDS])
{
	static double ratio[MAX_ROUNDS];

	printf("%d client%s, %d rounds of %ld iterations of each kind:\n",
	    clients, clients == 1 ? "" : "s", rounds, iterations);
	double med[KINDS];
	for (int k = 0; k < KINDS; k++) {
		static double copy[MAX_ROUNDS];
		memcpy(copy, rate[k],
		    sizeof(double) * static_cast<size_t>(rounds));
		med[k] = median(copy, rounds);
		printf("  %-8s %9.0f round trips/s (median)\n", kind_name[k],
		    med[k]);
	}
	for (int r = 0; r < rounds; r++)
		ratio[r] = rate[LIBRARY][r] / rate[BY_HAND][r];
	printf("  library / by hand: %.3f (median of the rounds' ratios), "
	    "%.3f (of the medians); target >= 0.95\n", median(ratio, rounds),
	    med[LIBRARY] / med[BY_HAND]);
	for (int r = 0; r < rounds; r++)
		ratio[r] = rate[QUERY][r] / rate[FLOOR][r];
	printf("  query / floor:     %.3f (median of the rounds' ratios)\n",
	    median(ratio, rounds));
}

} // namespace

int
main(int argc, char **argv)
{
	long iterations = argc > 1 ? atol(argv[1]) : 5000;
	int rounds = argc > 2 ? atoi(argv[2]) : 20;
	char dir[] = "/tmp/sdp-bench.XXXXXX";
	char path[64];

	if (iterations <= 0 || rounds <= 0 || rounds > MAX_ROUNDS ||
	    mkdtemp(dir) == nullptr) {
		fprintf(stderr, "usage: sdp_bench [iterations] [rounds]\n");
		return 1;
	}
	snprintf(path, sizeof(path), "%s/sdp", dir);

	cpu_set_t all, one;
	int pinned = sched_getaffinity(0, sizeof(all), &all) == 0;
	if (pinned) {
		int first = 0;
		while (first < CPU_SETSIZE && !CPU_ISSET(first, &all))
			first++;
		CPU_ZERO(&one);
		CPU_SET(first, &one);
		sched_setaffinity(0, sizeof(one), &one);	// the server inherits it
	}
	pid_t server = fork();
	if (server == 0) {
		// Shares wide enough for 64 clients of one user.
		execl(SDP_LOCAL_SERVER, SDP_LOCAL_SERVER, "-c", "512", "-r",
		    "256", path, nullptr);
		_exit(127);
	}
	void *keeper = nullptr;
	for (int i = 0; i < 500 && keeper == nullptr; i++) {
		keeper = sdp_open_local(path);
		if (keeper == nullptr)
			usleep(10000);
	}
	if (keeper == nullptr) {
		perror("sdp_open_local");
		kill(server, SIGTERM);
		waitpid(server, nullptr, 0);
		return 1;
	}
	// The records the queries find, kept by this session.
	bdaddr_t any = {{0, 0, 0, 0, 0, 0}};
	for (int i = 0; i < RECORDS; i++)
		if (sdp_register_service(keeper, 0x1101, &any, RECORD,
		    sizeof(RECORD), nullptr) < 0)
			fail("registering the queried records");

	static double rate[KINDS][MAX_ROUNDS];
	static client c;
	client_open(&c, path);
	for (int k = 0; k < KINDS; k++)	// warm up
		iterate(&c, static_cast<kind>(k), iterations / 10 + 1);
	for (int r = 0; r < rounds; r++) {
		for (int k = 0; k < KINDS; k++) {
			double t0 = now();
			iterate(&c, static_cast<kind>(k), iterations);
			rate[k][r] = trips[k] *
			    static_cast<double>(iterations) /
			    (now() - t0);
		}
	}
	report(1, iterations, rounds, rate);
	sdp_close(c.ss);
	close(c.s);

	// Many clients: on every CPU, each client a fifth of the iterations.
	if (pinned)
		sched_setaffinity(0, sizeof(all), &all);
	long each = iterations / 5 + 1;
	team t;
	team_start(&t, MANY, path, each);
	for (int k = 0; k < KINDS; k++)
		team_run(&t, static_cast<kind>(k), each / 10 + 1);
	for (int r = 0; r < rounds; r++)
		for (int k = 0; k < KINDS; k++)
			rate[k][r] = team_run(&t, static_cast<kind>(k), each);
	team_end(&t);
	report(MANY, each, rounds, rate);

	sdp_close(keeper);
	kill(server, SIGTERM);
	waitpid(server, nullptr, 0);
	rmdir(dir);
	return 0;
}
