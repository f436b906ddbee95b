// SPDX-License-Identifier: MIT
// Soak of the local SDP server: many clients, each a process with one
// libsdp session, make register/change/unregister round trips as fast as
// they can, once alone and once next to two hostile clients: one that
// sends requests and never reads its answers (reconnecting whenever the
// server hangs up on it), and one that connects, shuts its side down and
// closes, in a loop. Every well-behaved client must complete every call.
// Prints round trips per second and latency percentiles of both runs and
// what the hostile clients cost in throughput.
//
// usage: sdp_soak [-c clients] [-n iterations] [-r rounds] [-k kinds]
//                 [-s server]
//
// An iteration is three round trips (register, change, unregister); the
// defaults are 64 clients, 10000 iterations and 4 rounds. Each round is a
// quiet and a hostile run, each with a fresh server, in turns quiet first
// and hostile first so that a drift of the machine's load cancels out; the
// median of the rounds' ratios is the headline, since other load moves
// single runs by more than the hostile clients do. The processor time of
// the server and of the hostile clients is reported too: unlike the
// rates, it hardly depends on what else the machine is doing.
// -k picks the hostile clients: n (never reads), s (shuts down), or both
// (ns, the default). Everything is bounded: each client has an
// alarm, and the whole run is killed after a deadline.
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "sdp.h"

namespace {

constexpr uint32_t DATALEN = 64;
constexpr int CLIENT_ALARM_S = 600;	// a stalled server kills the clients
constexpr int RUN_DEADLINE_S = 900;

struct client_result {
	int done;		// completed every call
	double start, end;	// CLOCK_MONOTONIC seconds
	char failure[96];
};

struct hostile_counts {
	long requests_sent;	// by the client that never reads (accepted by
				// its socket, not all read by the server)
	long hung_up;		// times the server disconnected it
	long cycles;		// connect/shutdown/close of the other
	long eof;		// ... that ended in end of file
	long unsolicited;	// ... that got data instead
	long silent;		// ... that got nothing within a second
};

struct shared {
	volatile int stop;	// hostile clients: time to go
	hostile_counts hostile;
	client_result clients[];
};

double
now()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<double>(ts.tv_sec) +
	    static_cast<double>(ts.tv_nsec) * 1e-9;
}

void
pause_ms(int ms)
{
	struct timespec ts = {ms / 1000,
	    static_cast<long>(ms % 1000) * 1000000L};
	nanosleep(&ts, nullptr);
}

int
connect_raw(const char *path, int flags)
{
	struct sockaddr_un sun;
	memset(&sun, 0, sizeof(sun));
	sun.sun_family = AF_UNIX;
	snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path);
	int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | flags, 0);
	if (s < 0)
		return -1;
	if (connect(s, reinterpret_cast<struct sockaddr *>(&sun),
	    sizeof(sun)) < 0) {
		close(s);
		return -1;
	}
	return s;
}

// A well-behaved client: every call must succeed. Latencies in
// microseconds go to lat[0 .. 3 * iterations).
void
run_client(const char *path, long iterations, int barrier, float *lat,
    client_result *res)
{
	alarm(CLIENT_ALARM_S);
	void *ss = sdp_open_local(path);
	if (ss == nullptr) {
		snprintf(res->failure, sizeof(res->failure),
		    "sdp_open_local: %s", strerror(errno));
		_exit(1);
	}
	char c;
	if (read(barrier, &c, 1) != 0)	// released when the writer closes
		_exit(1);

	// Record data of DATALEN bytes: a sequence holding one ServiceName.
	uint8_t data[DATALEN];
	bdaddr_t addr = {{0, 0, 0, 0, 0, 0}};
	memset(data, 'n', sizeof(data));
	data[0] = 0x35;
	data[1] = DATALEN - 2;
	data[2] = 0x09;
	data[3] = 0x01;
	data[4] = 0x00;
	data[5] = 0x25;
	data[6] = DATALEN - 7;
	res->start = now();
	double t = res->start;
	for (long i = 0; i < iterations; i++) {
		uint32_t h = 0;
		const char *step = "register";
		if (sdp_register_service(ss, 0x1101, &addr, data, DATALEN,
			&h) < 0)
			goto failed;
		{
			double u = now();
			lat[3 * i] = static_cast<float>((u - t) * 1e6);
			t = u;
		}
		step = "change";
		if (sdp_change_service(ss, h, data, DATALEN) < 0)
			goto failed;
		{
			double u = now();
			lat[3 * i + 1] = static_cast<float>((u - t) * 1e6);
			t = u;
		}
		step = "unregister";
		if (sdp_unregister_service(ss, h) < 0)
			goto failed;
		{
			double u = now();
			lat[3 * i + 2] = static_cast<float>((u - t) * 1e6);
			t = u;
		}
		continue;
failed:
		snprintf(res->failure, sizeof(res->failure),
		    "iteration %ld, %s: %s", i, step, strerror(sdp_error(ss)));
		_exit(1);
	}
	res->end = now();
	res->done = 1;
	sdp_close(ss);
	_exit(0);
}

// Sends unregister requests for a record that does not exist (they hold
// nothing in the server) and never reads the answers.
void
run_never_reader(const char *path, shared *sh)
{
	uint8_t req[] = {SDP_PDU_SERVICE_UNREGISTER_REQUEST, 0, 1, 0, 4,
	    0x7f, 0xff, 0xff, 0xff};
	while (!sh->stop) {
		int s = connect_raw(path, SOCK_NONBLOCK);
		if (s < 0) {
			pause_ms(10);
			continue;
		}
		while (!sh->stop) {
			if (send(s, req, sizeof(req), MSG_NOSIGNAL) > 0) {
				__atomic_add_fetch(&sh->hostile.requests_sent,
				    1, __ATOMIC_RELAXED);
				continue;
			}
			if (errno == EAGAIN) {
				struct pollfd pfd = {s, POLLOUT, 0};
				poll(&pfd, 1, 100);
				continue;
			}
			sh->hostile.hung_up++;
			break;
		}
		close(s);
	}
	_exit(0);
}

void
run_shutdown_looper(const char *path, shared *sh)
{
	while (!sh->stop) {
		int s = connect_raw(path, 0);
		if (s < 0) {
			pause_ms(10);
			continue;
		}
		shutdown(s, SHUT_WR);
		struct pollfd pfd = {s, POLLIN, 0};
		char buf[64];
		if (poll(&pfd, 1, 1000) != 1)
			sh->hostile.silent++;
		else if (recv(s, buf, sizeof(buf), MSG_DONTWAIT) == 0)
			sh->hostile.eof++;
		else
			sh->hostile.unsolicited++;
		sh->hostile.cycles++;
		close(s);
	}
	_exit(0);
}

pid_t
start_server(const char *server, const char *path)
{
	pid_t pid = fork();
	if (pid == 0) {
		// Shares wide enough for every client of one user.
		execl(server, server, "-c", "512", "-r", "256", path,
		    nullptr);
		_exit(127);
	}
	for (int i = 0; i < 500; i++) {
		void *ss = sdp_open_local(path);
		if (ss != nullptr) {
			sdp_close(ss);
			return pid;
		}
		pause_ms(10);
	}
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);
	return -1;
}

struct run_result {
	bool ok;
	int completed;
	double rate;		// round trips per second, all clients
	double p50, p99, p999, max;	// microseconds
	double server_cpu;	// seconds, user and system
	double hostile_cpu;
	hostile_counts hostile;
};

double
cpu_of(const struct rusage *ru)
{
	return static_cast<double>(ru->ru_utime.tv_sec + ru->ru_stime.tv_sec) +
	    static_cast<double>(ru->ru_utime.tv_usec + ru->ru_stime.tv_usec) *
	    1e-6;
}

void
kill_all(std::vector<pid_t> &pids)
{
	for (pid_t p : pids)
		if (p > 0)
			kill(p, SIGKILL);
	for (pid_t p : pids)
		if (p > 0)
			waitpid(p, nullptr, 0);
	pids.clear();
}

run_result
run(const char *server, const char *path, int clients, long iterations,
    const char *hostile)
{
	run_result rr = {};
	size_t nlat = static_cast<size_t>(clients) *
	    static_cast<size_t>(iterations) * 3;
	size_t shsize = sizeof(shared) + sizeof(client_result) *
	    static_cast<size_t>(clients);
	auto *sh = static_cast<shared *>(mmap(nullptr, shsize,
	    PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
	auto *lat = static_cast<float *>(mmap(nullptr, nlat * sizeof(float),
	    PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
	if (sh == MAP_FAILED || lat == MAP_FAILED) {
		perror("mmap");
		exit(1);
	}

	pid_t srv = start_server(server, path);
	if (srv < 0) {
		fprintf(stderr, "sdp_soak: server did not come up\n");
		exit(1);
	}
	std::vector<pid_t> others;
	if (strchr(hostile, 'n') != nullptr) {
		pid_t p = fork();
		if (p == 0)
			run_never_reader(path, sh);
		others.push_back(p);
	}
	if (strchr(hostile, 's') != nullptr) {
		pid_t p = fork();
		if (p == 0)
			run_shutdown_looper(path, sh);
		others.push_back(p);
	}

	int barrier[2];
	if (pipe(barrier) < 0) {
		perror("pipe");
		exit(1);
	}
	std::vector<pid_t> pids;
	for (int i = 0; i < clients; i++) {
		pid_t p = fork();
		if (p == 0) {
			close(barrier[1]);
			run_client(path, iterations, barrier[0],
			    lat + static_cast<size_t>(i) *
			    static_cast<size_t>(iterations) * 3,
			    &sh->clients[i]);
		}
		pids.push_back(p);
	}
	close(barrier[0]);
	pause_ms(others.empty() ? 100 : 500);	// hostile ones at work
	close(barrier[1]);

	double deadline = now() + RUN_DEADLINE_S;
	int left = clients;
	while (left > 0 && now() < deadline) {
		int status;
		pid_t p = waitpid(-1, &status, WNOHANG);
		if (p <= 0) {
			pause_ms(20);
			continue;
		}
		auto it = std::find(pids.begin(), pids.end(), p);
		if (it == pids.end())
			continue;	// a hostile client ended early
		*it = -1;
		left--;
		if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
			int i = static_cast<int>(it - pids.begin());
			fprintf(stderr, "sdp_soak: client %d failed: %s\n", i,
			    WIFSIGNALED(status) ? "killed (alarm: stalled?)" :
			    sh->clients[i].failure);
		}
	}
	if (left > 0)
		fprintf(stderr, "sdp_soak: %d clients did not finish in %d s\n",
		    left, RUN_DEADLINE_S);
	kill_all(pids);
	sh->stop = 1;
	struct rusage ru;
	for (pid_t &p : others) {
		double end = now() + 5;
		pid_t r;
		while ((r = wait4(p, nullptr, WNOHANG, &ru)) == 0 &&
		    now() < end)
			pause_ms(10);
		if (r == p) {
			rr.hostile_cpu += cpu_of(&ru);
			p = -1;
		}
	}
	kill_all(others);
	kill(srv, SIGTERM);
	if (wait4(srv, nullptr, 0, &ru) == srv)
		rr.server_cpu = cpu_of(&ru);

	double first = 0, last = 0;
	for (int i = 0; i < clients; i++) {
		client_result *c = &sh->clients[i];
		if (!c->done)
			continue;
		rr.completed++;
		if (first == 0 || c->start < first)
			first = c->start;
		if (c->end > last)
			last = c->end;
	}
	rr.ok = rr.completed == clients;
	rr.hostile = sh->hostile;
	if (rr.ok) {
		rr.rate = static_cast<double>(nlat) / (last - first);
		std::vector<float> v(lat, lat + nlat);
		auto pct = [&v](double q) {
			double at = q * static_cast<double>(v.size());
			size_t k = std::min(v.size() - 1,
			    static_cast<size_t>(at));
			std::nth_element(v.begin(),
			    v.begin() + static_cast<long>(k), v.end());
			return static_cast<double>(v[k]);
		};
		rr.p50 = pct(0.50);
		rr.p99 = pct(0.99);
		rr.p999 = pct(0.999);
		rr.max = *std::max_element(v.begin(), v.end());
	}
	munmap(sh, shsize);
	munmap(lat, nlat * sizeof(float));
	return rr;
}

void
print_run(const char *name, const run_result &r, long round_trips)
{
	printf("%-8s %9.0f/s  p50 %5.0f us  p99 %6.0f us  p99.9 %6.0f us  "
	    "max %7.0f us  server cpu %5.2f s (%.2f us/rt)", name, r.rate,
	    r.p50, r.p99, r.p999, r.max, r.server_cpu,
	    1e6 * r.server_cpu / static_cast<double>(round_trips));
	if (r.hostile_cpu > 0)
		printf("  hostile cpu %.2f s", r.hostile_cpu);
	printf("\n");
}

double
median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	size_t n = v.size();
	return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int
main(int argc, char **argv)
{
	int clients = 64, rounds = 4;
	long iterations = 10000;
	const char *server = SDP_LOCAL_SERVER;
	const char *kinds = "ns";
	int ch;

	while ((ch = getopt(argc, argv, "c:k:n:r:s:")) != -1) {
		switch (ch) {
		case 'c': clients = atoi(optarg); break;
		case 'k': kinds = optarg; break;
		case 'n': iterations = atol(optarg); break;
		case 'r': rounds = atoi(optarg); break;
		case 's': server = optarg; break;
		default: clients = 0;
		}
	}
	if (clients <= 0 || clients > 1000 || iterations <= 0 ||
	    iterations > 1000000 || rounds <= 0 || rounds > 50 ||
	    kinds[strspn(kinds, "ns")] != '\0' || optind != argc) {
		fprintf(stderr, "usage: sdp_soak [-c clients] [-n iterations] "
		    "[-r rounds] [-k kinds] [-s server]\n");
		return 1;
	}

	char dir[] = "/tmp/sdp-soak.XXXXXX";
	char path[64];
	if (mkdtemp(dir) == nullptr) {
		perror("mkdtemp");
		return 1;
	}
	snprintf(path, sizeof(path), "%s/sdp", dir);
	signal(SIGPIPE, SIG_IGN);

	long round_trips = 3 * iterations * clients;
	printf("%d clients x %ld iterations x 3 round trips (register, "
	    "change, unregister; %u data bytes), %d round(s), hostile: %s\n",
	    clients, iterations, DATALEN, rounds, kinds);
	std::vector<double> quiet_rate, hostile_rate, quiet_p99, hostile_p99,
	    ratio, quiet_cpu, hostile_cpu;
	bool ok = true;
	for (int r = 0; r < rounds && ok; r++) {
		run_result q, h;
		if (r % 2 == 0) {
			q = run(server, path, clients, iterations, "");
			h = run(server, path, clients, iterations, kinds);
		} else {
			h = run(server, path, clients, iterations, kinds);
			q = run(server, path, clients, iterations, "");
		}
		printf("round %d (%s first): %d/%d quiet and %d/%d hostile "
		    "clients completed\n", r + 1, r % 2 ? "hostile" : "quiet",
		    q.completed, clients, h.completed, clients);
		if (!q.ok || !h.ok) {
			ok = false;
			break;
		}
		print_run("quiet", q, round_trips);
		print_run("hostile", h, round_trips);
		printf("  hostile clients: %ld requests sent unread, hung up on "
		    "%ld times; %ld shutdown cycles: %ld ended in EOF, %ld "
		    "got unsolicited data, %ld got nothing in 1 s\n",
		    h.hostile.requests_sent, h.hostile.hung_up,
		    h.hostile.cycles, h.hostile.eof, h.hostile.unsolicited,
		    h.hostile.silent);
		fflush(stdout);
		quiet_rate.push_back(q.rate);
		hostile_rate.push_back(h.rate);
		quiet_p99.push_back(q.p99);
		hostile_p99.push_back(h.p99);
		quiet_cpu.push_back(q.server_cpu);
		hostile_cpu.push_back(h.server_cpu);
		ratio.push_back(h.rate / q.rate);
	}
	rmdir(dir);
	if (!ok) {
		printf("FAILED: not every well-behaved client completed\n");
		return 1;
	}
	double cost = 1 - median(ratio);
	printf("median quiet:   %.0f round trips/s, p99 %.0f us, server cpu "
	    "%.2f s\n", median(quiet_rate), median(quiet_p99),
	    median(quiet_cpu));
	printf("median hostile: %.0f round trips/s, p99 %.0f us, server cpu "
	    "%.2f s\n", median(hostile_rate), median(hostile_p99),
	    median(hostile_cpu));
	printf("throughput hostile/quiet: %.3f (median of the rounds' ratios; "
	    "cost %.1f%%, target < 10%%: %s)\n", median(ratio), 100 * cost,
	    cost < 0.10 ? "met" : "NOT met");
	return 0;
}
