#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Supervision of a fleet of idle services: daemon against its peers.

usage:
  fleet.py host DAEMON [-n N] [-i IDLE] [-s STORM] [-k KINDS]
      daemon, runit and s6, one after the other, each in a private PID and
      mount namespace (everything in it is killed when it ends), then the
      table of figures and daemon's ratios against each peer.
  fleet.py one KIND DAEMON N IDLE STORM
      one supervisor kind (daemon, runit, s6, systemd): prints one line
      "fleet-kind: {json}". systemd needs to be process 1 (the guest).
  fleet.py table FILE...
      the table of the "fleet-kind:" lines found in FILEs.

Every service runs the same command, /bin/sh on a script that appends a
line to its service's "starts" file and execs sleep: a long one while
idle, a one-second one during the restart storm. Figures cover the
supervision processes only, never the commands:
  memory   PSS (/proc/PID/smaps_rollup) summed, per service
  start    from the first start request until all N commands run (wall);
           daemon's invokers one after the other, as a loop of starts
           does, and (a second start) four per CPU at a time, as an init
           system starts services in parallel
  stop     from the stop request until no supervision process of the
           services (systemd: no unit) and no command is left (wall)
  idle     CPU time (/proc/PID/schedstat, ns) while idle for IDLE s
  storm    for STORM s every command exits after one second: CPU per
           restart, restarts per service, supervisors still alive
"""
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

IDLE_ARG = "100000.5"   # the sleep of an idle command: ours alone use it
STORM_ARG = "1.001"
KINDS = ("daemon", "runit", "s6", "systemd")
RUNSVDIR_MAX = 1000     # runsvdir serves at most this many directories


def read(path, mode="r"):
    try:
        with open(path, mode) as f:
            return f.read()
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        return None


def pids():
    return [int(p) for p in os.listdir("/proc") if p.isdigit()]


def reap():
    """As process 1 of the namespace, orphans end up here."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def alive(pid):
    st = read("/proc/%d/stat" % pid)
    if st is None:
        return False
    return st[st.rindex(")") + 2] != "Z"


def commands(arg=None):
    """Pids of the fleet's commands (the sleep they exec)."""
    found = []
    for pid in pids():
        cl = read("/proc/%d/cmdline" % pid, "rb")
        if not cl:
            continue
        argv = cl.split(b"\0")
        if len(argv) >= 2 and argv[0].endswith(b"sleep") and \
                argv[1].decode(errors="replace") in ((arg,) if arg else
                                                     (IDLE_ARG, STORM_ARG)):
            found.append(pid)
    return found


def by_comm(names):
    out = []
    for pid in pids():
        c = read("/proc/%d/comm" % pid)
        if c and c.strip() in names:
            out.append(pid)
    return out


def cpu_ns(sup):
    """CPU time of the supervision processes, in ns (scheduler's count)."""
    total = 0
    for pid in sup:
        s = read("/proc/%d/schedstat" % pid)
        if s:
            total += int(s.split()[0])
    return total


def pss_kib(sup):
    total = 0
    for pid in sup:
        s = read("/proc/%d/smaps_rollup" % pid)
        for line in (s or "").splitlines():
            if line.startswith("Pss:"):
                total += int(line.split()[1])
    return total


def wait_for(cond, limit, what):
    end = time.monotonic() + limit
    while True:
        reap()
        if cond():
            return
        if time.monotonic() > end:
            raise SystemExit("fleet: timeout after %d s waiting for %s"
                             % (limit, what))
        time.sleep(0.1)


def starts(svc):
    counts = []
    for d in svc:
        s = read(d + "/starts")
        counts.append(s.count("\n") if s else 0)
    return counts


def setup(kind, n, work):
    """Service directories and the command; returns their paths."""
    cmd = work + "/cmd"
    with open(cmd, "w") as f:
        f.write("#!/bin/sh\necho >>starts\n"
                "[ -e %s/storm ] && exec sleep %s\nexec sleep %s\n"
                % (work, STORM_ARG, IDLE_ARG))
    os.chmod(cmd, 0o755)
    svc = []
    for i in range(n):
        if kind == "runit":
            d = "%s/scan%d/svc%d" % (work, i // RUNSVDIR_MAX, i)
        elif kind == "s6":
            d = "%s/scan/svc%d" % (work, i)
        else:
            d = "%s/svc/svc%d" % (work, i)
        os.makedirs(d)
        if kind in ("runit", "s6"):
            with open(d + "/run", "w") as f:
                f.write("#!/bin/sh\nexec /bin/sh %s\n" % cmd)
            os.chmod(d + "/run", 0o755)
        svc.append(d)
    if kind == "systemd":
        for i, d in enumerate(svc):
            with open("/run/systemd/system/fleet-%d.service" % i, "w") as f:
                f.write("[Unit]\nStartLimitIntervalSec=0\n[Service]\n"
                        "WorkingDirectory=%s\nExecStart=/bin/sh %s\n"
                        "Restart=always\nRestartSec=1\n" % (d, cmd))
        subprocess.run(["systemctl", "daemon-reload"], check=True)
    return cmd, svc


def start(kind, daemon, cmd, svc, work):
    """Starts the fleet; returns what stop() needs."""
    devnull = subprocess.DEVNULL
    if kind == "daemon":
        for d in svc:
            subprocess.run([daemon, "-f", "-P", d + "/daemon.pid",
                            "-p", d + "/child.pid", "-o", d + "/log",
                            "-r", "-R", "1", "/bin/sh", cmd],
                           cwd=d, check=True, stdin=devnull)
        return None
    if kind == "runit":
        procs = []
        for g in sorted(x for x in os.listdir(work) if x.startswith("scan")):
            procs.append(subprocess.Popen(
                ["runsvdir", work + "/" + g], stdin=devnull, stdout=devnull,
                stderr=devnull, env=dict(os.environ, PATH="/usr/bin:/bin:/usr/sbin:/sbin")))
        return procs
    if kind == "s6":
        return [subprocess.Popen(
            ["s6-svscan", "-c", str(len(svc) + 16), work + "/scan"],
            stdin=devnull, stdout=devnull, stderr=devnull)]
    subprocess.run(["systemctl", "start", "--no-block"] +
                   ["fleet-%d.service" % i for i in range(len(svc))],
                   check=True)
    return None


def start_parallel(daemon, cmd, svc, n):
    """The fleet started again, as an init system starts services: a few
    invokers at a time (four per CPU) instead of one after the other.
    Returns the wall time until all N commands run; the fleet is stopped
    again before it returns."""
    devnull = subprocess.DEVNULL
    width = 4 * (os.cpu_count() or 1)
    running = []
    t0 = time.monotonic()
    for d in svc:
        while len(running) >= width:
            running = [p for p in running if p.poll() is None]
            if len(running) >= width:
                running[0].wait(timeout=30)
        running.append(subprocess.Popen(
            [daemon, "-f", "-P", d + "/daemon.pid", "-p", d + "/child.pid",
             "-o", d + "/log", "-r", "-R", "1", "/bin/sh", cmd],
            cwd=d, stdin=devnull))
    for p in running:
        if p.wait(timeout=30) != 0:
            raise SystemExit("fleet: a parallel start failed")
    wait_for(lambda: len(commands(IDLE_ARG)) >= n, 120 + n, "all commands")
    took = time.monotonic() - t0
    sup = supervisors("daemon", svc, None)
    stop("daemon", sup, None, None, n)
    wait_for(lambda: not commands() and not any(alive(p) for p in sup),
             120 + n / 5, "the fleet to stop")
    return took


def supervisors(kind, svc, top):
    if kind == "daemon":
        return [int(read(d + "/daemon.pid").split()[0]) for d in svc]
    if kind == "runit":
        return [p.pid for p in top] + by_comm(("runsv",))
    if kind == "s6":
        return [p.pid for p in top] + by_comm(("s6-supervise",))
    # systemd: process 1 and the journal that takes its messages
    return [1] + by_comm(("systemd-journal",))


def stop(kind, sup, top, work, n):
    if kind == "daemon":
        for pid in sup:
            os.kill(pid, signal.SIGTERM)
    elif kind == "runit":
        for p in top:
            p.send_signal(signal.SIGHUP)
    elif kind == "s6":
        subprocess.run(["s6-svscanctl", "-t", work + "/scan"], check=True)
    else:
        subprocess.run(["systemctl", "stop", "--no-block"] +
                       ["fleet-%d.service" % i for i in range(n)],
                       check=True)


def units_active(n):
    out = subprocess.run(["systemctl", "show", "-p", "ActiveState", "--value"] +
                         ["fleet-%d.service" % i for i in range(n)],
                         capture_output=True, text=True).stdout.split()
    return sum(s != "inactive" and s != "failed" for s in out)


def one(kind, daemon, n, idle, storm):
    work = tempfile.mkdtemp(prefix="fleet-%s." % kind, dir="/var/tmp")
    os.chmod(work, 0o755)
    res = {"kind": kind, "n": n, "idle_s": idle, "storm_s": storm}
    top = None
    try:
        base = pss_kib([1]) if kind == "systemd" else 0
        cmd, svc = setup(kind, n, work)
        t0 = time.monotonic()
        top = start(kind, daemon, cmd, svc, work)
        wait_for(lambda: len(commands(IDLE_ARG)) >= n, 120 + n, "all commands")
        res["start_s"] = time.monotonic() - t0
        time.sleep(1)   # let the last pidfiles and status files settle
        sup = supervisors(kind, svc, top)
        res["supervisors"] = len(sup)
        pss = pss_kib(sup)
        if kind == "systemd":
            # process 1 serves the whole system: count what the units added
            res["pss_kib_total"] = pss
            pss = pss_kib([1]) - base
        res["pss_kib_per_service"] = pss / n

        c0 = cpu_ns(sup)
        time.sleep(idle)
        c1 = cpu_ns(sup)
        res["idle_cpu_ms"] = (c1 - c0) / 1e6
        res["idle_cpu_us_per_service_min"] = (c1 - c0) / 1e3 / n * 60 / idle

        before = starts(svc)
        c0 = cpu_ns(sup)
        with open(work + "/storm", "w"):
            pass
        for pid in commands(IDLE_ARG):
            os.kill(pid, signal.SIGTERM)
        t = time.monotonic()
        while time.monotonic() - t < storm:
            reap()
            time.sleep(0.2)
        c1 = cpu_ns(sup)
        after = starts(svc)
        os.unlink(work + "/storm")
        per = [a - b for a, b in zip(after, before)]
        total = sum(per)
        res["storm_restarts"] = total
        res["storm_restarts_per_service"] = {
            "min": min(per), "median": statistics.median(per),
            "max": max(per)}
        # restarting throughout: at least one start every 4 s on average
        res["storm_services_restarting"] = sum(p >= storm / 4 for p in per)
        res["storm_cpu_ms"] = (c1 - c0) / 1e6
        res["storm_cpu_us_per_restart"] = (c1 - c0) / 1e3 / max(total, 1)
        res["supervisors_alive_after_storm"] = sum(alive(p) for p in sup)
        # a supervisor that fell behind in the storm still gets stopped
        # and measured; how long it took to catch up is a figure too
        t = time.monotonic()
        try:
            wait_for(lambda: len(commands(IDLE_ARG)) >= n, 60 + n / 10,
                     "the commands back to idle")
            res["idle_again_s"] = time.monotonic() - t
        except SystemExit as e:
            print(e, file=sys.stderr)
            res["idle_again_s"] = None

        t0 = time.monotonic()
        stop(kind, sup, top, work, n)
        if kind == "systemd":
            wait_for(lambda: not commands() and units_active(n) == 0,
                     120 + n / 5, "the fleet to stop")
        else:
            wait_for(lambda: not commands() and
                     not any(alive(p) for p in sup), 120 + n / 5,
                     "the fleet to stop")
        res["stop_s"] = time.monotonic() - t0
        if kind == "daemon":
            res["start_parallel_s"] = start_parallel(daemon, cmd, svc, n)
    finally:
        if kind == "systemd":
            subprocess.run(["systemctl", "kill", "-s", "KILL"] +
                           ["fleet-%d.service" % i for i in range(n)],
                           stderr=subprocess.DEVNULL)
            subprocess.run(["systemctl", "stop"] +
                           ["fleet-%d.service" % i for i in range(n)],
                           stderr=subprocess.DEVNULL)
            for i in range(n):
                try:
                    os.unlink("/run/systemd/system/fleet-%d.service" % i)
                except FileNotFoundError:
                    pass
            subprocess.run(["systemctl", "daemon-reload"])
        shutil.rmtree(work, ignore_errors=True)
    print("fleet-kind: " + json.dumps(res), flush=True)
    return res


ROWS = [
    ("memory per service (PSS KiB)", "pss_kib_per_service", "%.1f"),
    ("start all (s, wall)", "start_s", "%.2f"),
    ("start all, parallel invokers (s)", "start_parallel_s", "%.2f"),
    ("stop all (s, wall)", "stop_s", "%.2f"),
    ("idle CPU, all (ms)", "idle_cpu_ms", "%.1f"),
    ("idle CPU per service (us/min)", "idle_cpu_us_per_service_min", "%.2f"),
    ("storm restarts, all", "storm_restarts", "%d"),
    ("storm CPU, all (ms)", "storm_cpu_ms", "%.1f"),
    ("storm CPU per restart (us)", "storm_cpu_us_per_restart", "%.1f"),
    ("services restarting throughout", "storm_services_restarting", "%d"),
    ("all idle again after storm (s)", "idle_again_s", "%.2f"),
    ("supervisors alive after storm", "supervisors_alive_after_storm", "%d"),
]
RATIOS = ["pss_kib_per_service", "start_s", "stop_s", "idle_cpu_ms",
          "storm_cpu_us_per_restart"]


def table(results):
    kinds = [r["kind"] for r in results]
    by = {r["kind"]: r for r in results}
    peers = [k for k in kinds if k != "daemon"] if "daemon" in by else []
    head = ["%-32s" % ("n=%d idle=%ds storm=%ds" % (
        results[0]["n"], results[0]["idle_s"], results[0]["storm_s"]))]
    head += ["%12s" % k for k in kinds]
    head += ["%14s" % ("daemon/" + p) for p in peers]
    print(" ".join(head))
    ratios = {}
    for label, key, fmt in ROWS:
        cells = ["%-32s" % label]
        for k in kinds:
            v = by[k].get(key)
            cells.append("%12s" % (fmt % v if v is not None else "-"))
        for p in peers:
            a, b = by["daemon"].get(key), by[p].get(key)
            if key in RATIOS and a is not None and b:
                ratios.setdefault(p, {})[key] = round(a / b, 3)
                cells.append("%14.2f" % (a / b))
            else:
                cells.append("%14s" % "")
        print(" ".join(cells))
    for k in kinds:
        r = by[k]["storm_restarts_per_service"]
        print("restarts per service in the storm, %s: min %d, median %g, "
              "max %d" % (k, r["min"], r["median"], r["max"]))
    print("fleet-result: " + json.dumps({"kinds": by, "daemon_over": ratios}),
          flush=True)


def host(argv):
    daemon = os.path.abspath(argv[0])
    opts = {"-n": "1000", "-i": "60", "-s": "30", "-k": "daemon,runit,s6"}
    rest = argv[1:]
    while rest:
        opts[rest[0]] = rest[1]
        rest = rest[2:]
    n, idle, storm = int(opts["-n"]), int(opts["-i"]), int(opts["-s"])
    results = []
    for kind in opts["-k"].split(","):
        if kind not in KINDS[:3]:
            raise SystemExit("fleet: the host runs daemon, runit, s6")
        bound = 300 + 2 * n + idle + storm
        p = subprocess.run(
            ["timeout", "-k", "5", str(bound), "unshare", "-m", "-p", "--fork",
             "--kill-child", "--mount-proc", sys.executable, os.path.abspath(__file__), "one",
             kind, daemon, str(n), str(idle), str(storm)],
            stdin=subprocess.DEVNULL, capture_output=True, text=True)
        sys.stderr.write(p.stderr)
        line = [x for x in p.stdout.splitlines() if x.startswith("fleet-kind: ")]
        if p.returncode != 0 or not line:
            raise SystemExit("fleet: the %s run failed (status %d)"
                             % (kind, p.returncode))
        print(line[0], flush=True)
        results.append(json.loads(line[0].split(" ", 1)[1]))
    table(results)


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "host":
        host(sys.argv[2:])
    elif len(sys.argv) == 7 and sys.argv[1] == "one" and sys.argv[2] in KINDS:
        one(sys.argv[2], os.path.abspath(sys.argv[3]), int(sys.argv[4]),
            int(sys.argv[5]), int(sys.argv[6]))
    elif len(sys.argv) >= 3 and sys.argv[1] == "table":
        res = []
        for f in sys.argv[2:]:
            with open(f) as fh:
                res += [json.loads(x.split(" ", 1)[1]) for x in fh
                        if x.startswith("fleet-kind: ")]
        table(res)
    else:
        sys.stderr.write(__doc__)
        sys.exit(2)


if __name__ == "__main__":
    main()
