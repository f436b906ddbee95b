# SPDX-License-Identifier: MIT
"""Where a registration's hand-off spends its time, process by process,
from the kernel's own stamps (for local.py --spans).

Recorder runs `perf record` on the given processes: the returns of the
socket calls that carry a registration (writev, recvfrom, sendmsg, sendto,
recvmsg), the returns of epoll_wait, context switches, wake-ups and page
faults, each stamped by the kernel with CLOCK_MONOTONIC, the clock that
Python's time.monotonic() and the stand-in's log read. It starts
disabled and is switched on through its control FIFO, so recording starts
when the caller goes on, not at some later moment perf is ready.
SPANS_DATA=FILE keeps the recording there, for `perf script -i FILE`.
"""
import bisect
import os
import select
import shutil
import signal
import statistics
import subprocess
import time

EVENTS = [
    "syscalls:sys_exit_writev",
    "syscalls:sys_exit_recvfrom",
    "syscalls:sys_enter_sendmsg",
    "syscalls:sys_exit_sendmsg",
    "syscalls:sys_exit_sendto",
    "syscalls:sys_exit_recvmsg",
    "syscalls:sys_exit_epoll_wait",
    "sched:sched_switch",
    "sched:sched_wakeup",
    "page-faults",
    "irq_vectors:local_timer_entry",
    "irq_vectors:reschedule_entry",
    "irq_vectors:call_function_entry",
    "irq_vectors:call_function_single_entry",
    "irq:irq_handler_entry",
    "irq:softirq_entry",
]
IRQS = ("local_timer_entry", "reschedule_entry", "call_function_entry",
        "call_function_single_entry", "irq_handler_entry", "softirq_entry")
SENDS = ("sys_exit_sendmsg", "sys_exit_sendto", "sys_exit_writev")


class Recorder:
    def __init__(self, tmp, pids):
        if shutil.which("perf") is None:
            raise SystemExit("--spans needs perf (Debian's linux-perf)")
        self.data = os.environ.get("SPANS_DATA", tmp + "/perf.data")
        ctl, ack = tmp + "/perf.ctl", tmp + "/perf.ack"
        os.mkfifo(ctl)
        os.mkfifo(ack)
        argv = ["perf", "record", "-q", "-k", "CLOCK_MONOTONIC", "-d",
                "--switch-events", "--sample-cpu",
                "-c", "1", "-D", "-1", "--control",
                "fifo:%s,%s" % (ctl, ack), "-o", self.data,
                "-p", ",".join(str(p) for p in pids)]
        for e in EVENTS:
            argv += ["-e", e]
        self.perf = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL)
        end = time.monotonic() + 30
        while True:
            try:
                self.ctl = os.open(ctl, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError:
                # ENXIO: perf has not opened its end yet
                if self.perf.poll() is not None or time.monotonic() > end:
                    raise SystemExit("perf record did not start")
                time.sleep(0.01)
        self.ack = os.open(ack, os.O_RDONLY | os.O_NONBLOCK)
        self.command("enable")

    def command(self, what):
        os.write(self.ctl, what.encode() + b"\n")
        if not select.select([self.ack], [], [], 30)[0]:
            raise SystemExit("perf record did not take '%s'" % what)
        os.read(self.ack, 64)

    def stop(self):
        try:
            self.command("disable")
        finally:
            self.perf.send_signal(signal.SIGINT)
            self.perf.wait(60)
            os.close(self.ctl)
            os.close(self.ack)

    def events(self):
        """{pid: [(time, name, info, cpu)]}, each list in time order."""
        out = subprocess.run(
            ["perf", "script", "-i", self.data, "--ns",
             "--show-switch-events",
             "-F", "pid,tid,cpu,time,event,trace,addr,ip,sym"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            check=True).stdout
        by_pid = {}
        for line in out.splitlines():
            # "  PID/TID [CPU] SECONDS.NS: EVENT: INFO"
            head, _, rest = line.partition(": ")
            f = head.split()
            if len(f) < 3 or "/" not in f[0]:
                continue
            rest = rest.strip()
            if rest.startswith("PERF_RECORD_SWITCH"):
                # "PERF_RECORD_SWITCH OUT preempt", "... IN"
                w = rest.split()
                name, info = "switch-" + w[1].lower(), " ".join(w[2:])
            else:
                name, _, info = rest.partition(": ")
                name = name.rstrip(":").rsplit(":", 1)[-1]
            by_pid.setdefault(int(f[0].split("/")[0]), []).append(
                (float(f[2].rstrip(":")), name, info.strip(),
                 int(f[1].strip("[]"))))
        for v in by_pid.values():
            v.sort(key=lambda e: e[0])
        return by_pid


def ret(e):
    """A system call's result, from its exit event."""
    try:
        v = int(e[2].split()[0], 16)
    except (ValueError, IndexError):
        return -1
    return v - (1 << 64) if v >= 1 << 63 else v


class Timeline:
    def __init__(self, events):
        self.ev = events
        self.t = [e[0] for e in events]

    def first(self, after, names, test=None, before=None):
        for i in range(bisect.bisect_right(self.t, after), len(self.ev)):
            e = self.ev[i]
            if before is not None and e[0] > before:
                return None
            if e[1] in names and (test is None or test(e)):
                return e
        return None

    def last(self, before, names):
        for i in range(bisect.bisect_left(self.t, before) - 1, -1, -1):
            if self.ev[i][1] in names:
                return self.ev[i]
        return None

    def between(self, a, b):
        return self.ev[bisect.bisect_left(self.t, a):
                       bisect.bisect_right(self.t, b)]


def off_cpu(tl, a, b):
    """Time in [a, b] that the process spent switched out, and what took
    its CPU each time (from its sched_switch events)."""
    off, out_at, took = 0.0, None, []
    for e in tl.between(a, b):
        if e[1] == "switch-out":
            out_at = e[0]
        elif e[1] == "switch-in" and out_at is not None:
            off += e[0] - out_at
            out_at = None
        elif e[1] == "sched_switch" and "next_comm=" in e[2]:
            took.append(e[2].split("next_comm=")[1].split(" next_pid")[0])
    if out_at is not None:
        off += b - out_at
    return off, took


def report(events, pids, steps, p99):
    """Cuts each traced registration (start, return, arrival) into spans
    and prints them."""
    tl = {k: Timeline(events.get(p, [])) for k, p in pids.items()}
    names = ["to the server", "ours", "  on the CPU", "  off the CPU",
             "  its read", "  its work", "  its write",
             "  up to the write, on the CPU", "bus daemon",
             "stand-in", "  its wake-up", "  its dispatch",
             "whole (request written -> logged)"]
    spans = {n: [] for n in names}
    # the write by whom it wakes: nobody, the bus daemon on the server's
    # CPU, or on the other one (an interrupt to that CPU)
    nobody, here, there = ("waking nobody",
                           "waking the bus daemon on the server's CPU",
                           "waking it on the other CPU")
    writes = {nobody: [], here: [], there: []}
    answered_first, rows = 0, []
    for k, (t_start, t_ret, t_log) in enumerate(steps):
        c_send = tl["client"].first(t_start, ("sys_exit_writev",))
        if c_send is None:
            continue
        s_recv = tl["server"].first(c_send[0], ("sys_exit_recvfrom",),
                                    lambda e: ret(e) > 9)
        if s_recv is None:
            continue
        s_bus = tl["server"].first(s_recv[0], ("sys_exit_sendmsg",),
                                   lambda e: ret(e) > 0)
        s_ans = tl["server"].first(s_recv[0], ("sys_exit_sendto",))
        if s_bus is None or s_bus[0] > t_log:
            continue
        size = ret(s_bus)
        s_wake = tl["server"].last(s_recv[0], ("sys_exit_epoll_wait",))
        woke = max(s_wake[0] if s_wake else c_send[0], c_send[0])
        s_write = tl["server"].last(s_bus[0], ("sys_enter_sendmsg",))
        d_send = tl["daemon"].first(s_bus[0], SENDS,
                                    lambda e: ret(e) >= size, t_log)
        m_recv = tl["mock"].first(d_send[0] if d_send else s_bus[0],
                                  ("sys_exit_recvmsg",),
                                  lambda e: ret(e) >= size, t_log)
        if d_send is None or m_recv is None:
            continue
        if s_ans is not None and s_ans[0] < s_bus[0]:
            answered_first += 1
        off, took = off_cpu(tl["server"], woke, s_bus[0])
        before_write, _ = off_cpu(tl["server"], woke, s_write[0])
        targets = [int(e[2].split("target_cpu=")[1].split()[0])
                   for e in tl["server"].between(s_write[0], s_bus[0])
                   if e[1] == "sched_wakeup" and "target_cpu=" in e[2]]
        writes[nobody if not targets else
               here if all(t == s_write[3] for t in targets) else
               there].append(s_bus[0] - s_write[0])
        inside = tl["server"].between(woke, s_bus[0])
        faults = [e for e in inside if e[1] == "page-faults"]
        irqs = [e[1].replace("_entry", "") for e in inside if e[1] in IRQS]
        row = {
            "to the server": woke - c_send[0],
            "ours": s_bus[0] - woke,
            "  on the CPU": s_bus[0] - woke - off,
            "  off the CPU": off,
            "  its read": s_recv[0] - woke,
            "  its work": s_write[0] - s_recv[0],
            "  its write": s_bus[0] - s_write[0],
            "  up to the write, on the CPU": s_write[0] - woke - before_write,
            "bus daemon": d_send[0] - s_bus[0],
            "stand-in": t_log - d_send[0],
            "  its wake-up": m_recv[0] - d_send[0],
            "  its dispatch": t_log - m_recv[0],
            "whole (request written -> logged)": t_log - c_send[0],
        }
        for n in names:
            spans[n].append(row[n])
        rows.append((row["ours"], row["  on the CPU"], took, faults, k,
                     irqs))
    n = len(rows)
    print("spans of %d of %d traced registrations, from the kernel's time "
          "stamps (ours: the server woken for the request -> its write of "
          "RegisterProfile to the bus returned; off the CPU: runnable while "
          "another process ran)" % (n, len(steps)))
    if n == 0:
        return

    def us(v):
        return "%.3f ms" % (v * 1000)

    for name in names:
        v = spans[name]
        print("  %-34s median %s, p99 %s, worst %s" % (
            name, us(statistics.median(v)), us(p99(v)), us(max(v))))
    for name, v in writes.items():
        if v:
            print("  its write, %s: median %s, p99 %s, worst %s (%d)" % (
                name, us(statistics.median(v)), us(p99(v)), us(max(v)),
                len(v)))
    for name in ("ours", "  on the CPU", "  up to the write, on the CPU"):
        v = spans[name]
        print("  %s: worst / median %.2f, p99 / median %.2f" % (
            name.strip(), max(v) / statistics.median(v),
            p99(v) / statistics.median(v)))
    print("  the client was answered before the bus write in %d of %d"
          % (answered_first, n))
    if rows[0][4] == 0:
        print("  the first registration: ours %s, on the CPU %s, %d page "
              "faults" % (us(rows[0][0]), us(rows[0][1]), len(rows[0][3])))

    def why(took, faults, irqs):
        return "%s; %d page faults%s; interrupts: %s" % (
            "preempted by " + ", ".join(took) if took else "not preempted",
            len(faults), " (in " + ", ".join(sorted(set(
                e[2].split()[-1] for e in faults))) + ")" if faults else "",
            ", ".join(irqs) or "none")

    for label, v in (
            ("with no interrupt in it", [r[1] for r in rows if not r[5]]),
            ("with an interrupt in it", [r[1] for r in rows if r[5]])):
        if v:
            print("  on the CPU %s: median %s, p99 %s, worst %s (%d)" % (
                label, us(statistics.median(v)), us(p99(v)), us(max(v)),
                len(v)))
    for span, on, took, faults, _, irqs in sorted(
            rows, key=lambda r: r[0], reverse=True)[:3]:
        print("  slow one: ours %s, on the CPU %s; %s" % (
            us(span), us(on), why(took, faults, irqs)))
    for span, on, took, faults, _, irqs in sorted(
            rows, key=lambda r: r[1], reverse=True)[:5]:
        print("  slow on the CPU: %s; %s" % (us(on), why(took, faults, irqs)))
