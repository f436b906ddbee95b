#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The server's own part of the hand-off, on this machine, without radio.

usage: local.py BUILD_DIR [COUNT] [BATCH] [--spans]     (as root)

A private system bus with the test suite's stand-in for the stack's
profile manager (tests/tools/sdp-local-server/bluez_mock.py), the server
of BUILD_DIR, and libsdp of BUILD_DIR called through ctypes. Measures the
time from sdp_register_service returning to RegisterProfile arriving at
the stand-in (both read CLOCK_MONOTONIC), COUNT times, and how many
registrations per second reach it when BATCH are made back to back.

With --spans, COUNT more registrations are made the same way first (so
that the fresh server's first registration is among them), while
`perf record` takes the kernel's CLOCK_MONOTONIC stamps of the four
processes' socket calls, wake-ups, context switches and page faults, and
each registration's way is cut where one process hands it to the next:

  to the server  the client's request written (writev returns) to the
                 server's loop woken for it (epoll_wait returns)
  ours           the server woken to its write of RegisterProfile to the
                 bus socket returning: on and off the CPU (another
                 process had it), and split into its read of the request,
                 its work, and the write itself (which wakes the bus
                 daemon, on the server's CPU or by an interrupt to the
                 other one)
  bus daemon     from there to dbus-daemon's write of the call to the
                 stand-in returning (its wake-up and routing)
  stand-in       from there to the stand-in logging the call (its
                 wake-up, read and Python's dispatch)

The tracing costs each traced system call a microsecond or two, and no
process stops for it (no ptrace). Medians, 99th percentiles and worst
cases are printed, with what happened inside the slowest of ours.
"""
import ctypes
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

args = [a for a in sys.argv[1:] if a != "--spans"]
want_spans = len(args) < len(sys.argv) - 1
build = os.path.abspath(args[0])
count = int(args[1]) if len(args) > 1 else 100
batch = int(args[2]) if len(args) > 2 else 200
root = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
tmp = tempfile.mkdtemp(prefix="sdp-bluez-local.")
procs = []


def spawn(argv, **kw):
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, **kw)
    procs.append(p)
    return p


def wait(cond, limit=10.0):
    end = time.monotonic() + limit
    while not cond():
        if time.monotonic() > end:
            raise SystemExit("timeout")
        time.sleep(0.0002)


class Log:
    """The stand-in's log, read as it grows; RegisterProfile's time by
    handle."""

    def __init__(self, path):
        self.path, self.off, self.rest = path, 0, b""
        self.seen, self.registered = [], {}

    def lines(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.off)
                more = f.read()
        except FileNotFoundError:
            return self.seen
        self.off += len(more)
        parts = (self.rest + more).split(b"\n")
        self.rest = parts.pop()
        for line in (x.decode() for x in parts):
            self.seen.append(line)
            f = line.split()
            if len(f) > 4 and f[2] == "R":
                self.registered[int(f[4].rsplit("_", 1)[1], 16)] = float(f[1])
        return self.seen

    def arrived(self, handle):
        self.lines()
        return self.registered.get(handle)


def ms(s):
    return "%.2f ms" % (s * 1000)


def p99(v):
    s = sorted(v)
    return s[max(0, -(-len(s) * 99 // 100) - 1)]


try:
    with open(tmp + "/bus.conf", "w") as f:
        f.write('<busconfig><type>system</type><listen>unix:path=%s/bus'
                '</listen><auth>EXTERNAL</auth><policy context="default">'
                '<allow user="*"/><allow own="*"/><allow send_destination="*"/>'
                '<allow receive_sender="*"/></policy></busconfig>\n' % tmp)
    bus_daemon = spawn(["dbus-daemon", "--config-file=" + tmp + "/bus.conf",
                        "--nofork", "--nopidfile"], stderr=subprocess.DEVNULL)
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=%s/bus" % tmp
    wait(lambda: os.path.exists(tmp + "/bus"))
    log = Log(tmp + "/mock.log")
    mock = spawn(["/usr/bin/python3",
                  root + "/tests/tools/sdp-local-server/bluez_mock.py",
                  log.path], env=dict(os.environ, BLUEZ_MOCK_TIMES="1"))
    wait(lambda: any(x.endswith(" ready") for x in log.lines()))
    sock = tmp + "/sdp.sock"
    server = spawn([build + "/tools/sdp-local-server/sdp-local-server", sock])
    wait(lambda: os.path.exists(sock))

    lib = ctypes.CDLL(build + "/lib/libsdp/libsdp.so.1")
    lib.sdp_open_local.restype = ctypes.c_void_p
    lib.sdp_open_local.argtypes = [ctypes.c_char_p]
    lib.sdp_register_service.argtypes = [
        ctypes.c_void_p, ctypes.c_uint16, ctypes.c_char_p, ctypes.c_char_p,
        ctypes.c_uint32, ctypes.POINTER(ctypes.c_uint32)]
    lib.sdp_unregister_service.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
    session = []

    def opened():
        # The path is there from bind on; the server listens a moment later.
        if server.poll() is not None:
            raise SystemExit("the server exited (%d)" % server.returncode)
        session.append(lib.sdp_open_local(sock.encode()))
        return bool(session[-1])

    wait(opened)
    ss = session[-1]
    data = bytes([0x35, 0x0D, 0x09, 0x01, 0x00, 0x25, 0x08]) + b"SP bench"
    h = ctypes.c_uint32()

    def register():
        if lib.sdp_register_service(ss, 0x1101, bytes(6), data, len(data),
                                    ctypes.byref(h)) != 0:
            raise SystemExit("register failed (root?)")
        return h.value

    def one_by_one(n):
        """n registrations one at a time: (start, return, arrival)."""
        out = []
        for _ in range(n):
            t_start = time.monotonic()
            handle = register()
            t0 = time.monotonic()
            wait(lambda: log.arrived(handle) is not None)
            out.append((t_start, t0, log.arrived(handle)))
            lib.sdp_unregister_service(ss, handle)
        return out

    load_before = os.getloadavg()
    traced = None
    if want_spans:
        # First, on the fresh server: its first registration is one of them.
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import spans  # noqa: E402  (beside this file)
        pids = {"client": os.getpid(), "server": server.pid,
                "daemon": bus_daemon.pid, "mock": mock.pid}
        rec = spans.Recorder(tmp, list(pids.values()))
        try:
            steps = one_by_one(count)
        finally:
            rec.stop()
        traced = (rec, pids, steps)
    delays = [a - t0 for _, t0, a in one_by_one(count)]
    start = time.monotonic()
    handles = [register() for _ in range(batch)]
    returned = time.monotonic() - start
    wait(lambda: sum(" R " in x for x in log.lines()) >=
         count * (2 if want_spans else 1) + batch, 60)
    reached = time.monotonic() - start
    print("register -> RegisterProfile at the stand-in: median %s, worst %s "
          "of %d" % (ms(statistics.median(delays)), ms(max(delays)), count))
    print("%d registrations back to back: returned in %s, all reached the "
          "stand-in after %s: %.0f registrations/s" %
          (batch, ms(returned), ms(reached), batch / reached))
    if traced is not None:
        rec, pids, steps = traced
        print("load average before: %.2f %.2f %.2f, after: %.2f %.2f %.2f "
              "(%d cores)" % (load_before + os.getloadavg() +
                              (os.cpu_count(),)))
        spans.report(rec.events(), pids, steps, p99)
finally:
    for p in reversed(procs):
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    shutil.rmtree(tmp, ignore_errors=True)
