#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The server's own part of the hand-off, on this machine, without radio.

usage: local.py BUILD_DIR [COUNT] [BATCH]     (as root)

A private system bus with the test suite's stand-in for the stack's
profile manager (tests/tools/sdp-local-server/bluez_mock.py), the server
of BUILD_DIR, and libsdp of BUILD_DIR called through ctypes. Measures the
time from sdp_register_service returning to RegisterProfile arriving at
the stand-in (both read CLOCK_MONOTONIC), COUNT times, and how many
registrations per second reach it when BATCH are made back to back.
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

build = os.path.abspath(sys.argv[1])
count = int(sys.argv[2]) if len(sys.argv) > 2 else 100
batch = int(sys.argv[3]) if len(sys.argv) > 3 else 200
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


def lines():
    with open(log) as f:
        return f.read().splitlines()


try:
    with open(tmp + "/bus.conf", "w") as f:
        f.write('<busconfig><type>system</type><listen>unix:path=%s/bus'
                '</listen><auth>EXTERNAL</auth><policy context="default">'
                '<allow user="*"/><allow own="*"/><allow send_destination="*"/>'
                '<allow receive_sender="*"/></policy></busconfig>\n' % tmp)
    spawn(["dbus-daemon", "--config-file=" + tmp + "/bus.conf", "--nofork",
           "--nopidfile"], stderr=subprocess.DEVNULL)
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=%s/bus" % tmp
    wait(lambda: os.path.exists(tmp + "/bus"))
    log = tmp + "/mock.log"
    spawn(["/usr/bin/python3", root + "/tests/tools/sdp-local-server/bluez_mock.py",
           log], env=dict(os.environ, BLUEZ_MOCK_TIMES="1"))
    wait(lambda: os.path.exists(log) and "ready" in open(log).read())
    sock = tmp + "/sdp.sock"
    spawn([build + "/tools/sdp-local-server/sdp-local-server", sock])
    wait(lambda: os.path.exists(sock))

    lib = ctypes.CDLL(build + "/lib/libsdp/libsdp.so.1")
    lib.sdp_open_local.restype = ctypes.c_void_p
    lib.sdp_open_local.argtypes = [ctypes.c_char_p]
    lib.sdp_register_service.argtypes = [
        ctypes.c_void_p, ctypes.c_uint16, ctypes.c_char_p, ctypes.c_char_p,
        ctypes.c_uint32, ctypes.POINTER(ctypes.c_uint32)]
    lib.sdp_unregister_service.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
    ss = lib.sdp_open_local(sock.encode())
    if not ss:
        raise SystemExit("sdp_open_local failed")
    data = bytes([0x35, 0x0D, 0x09, 0x01, 0x00, 0x25, 0x08]) + b"SP bench"
    h = ctypes.c_uint32()

    def register():
        if lib.sdp_register_service(ss, 0x1101, bytes(6), data, len(data),
                                    ctypes.byref(h)) != 0:
            raise SystemExit("register failed (root?)")
        return h.value

    def arrived(handle):
        tag = " R "
        path = "/record_%08x " % handle
        for line in lines():
            if tag in line and path in line:
                return float(line.split()[1])
        return None

    delays = []
    for _ in range(count):
        handle = register()
        t0 = time.monotonic()
        wait(lambda: arrived(handle) is not None)
        delays.append(arrived(handle) - t0)
        lib.sdp_unregister_service(ss, handle)
    start = time.monotonic()
    handles = [register() for _ in range(batch)]
    returned = time.monotonic() - start
    wait(lambda: sum(" R " in x for x in lines()) >= count + batch, 60)
    reached = time.monotonic() - start
    ms = lambda s: "%.2f ms" % (s * 1000)  # noqa: E731
    print("register -> RegisterProfile at the stand-in: median %s, worst %s "
          "of %d" % (ms(statistics.median(delays)), ms(max(delays)), count))
    print("%d registrations back to back: returned in %s, all reached the "
          "stand-in after %s: %.0f registrations/s" %
          (batch, ms(returned), ms(reached), batch / reached))
finally:
    for p in reversed(procs):
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    shutil.rmtree(tmp, ignore_errors=True)
