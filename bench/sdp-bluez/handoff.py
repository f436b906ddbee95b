#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Time from a registration returning to bluetoothd serving the record:
through libsdp and our server, and directly over D-Bus, side by side.

usage: handoff.py SRC DST [COUNT] [BATCH]

Runs as a provider does: libsdp (through ctypes) registers Serial Port
records with the local server, which hands them to bluetoothd. The direct
path registers the same records with bluetoothd itself
(org.bluez.ProfileManager1.RegisterProfile with the record as the
ServiceRecord option, as XML; UnregisterProfile to withdraw it). The
observer is the other controller SRC asking DST's SDP server (L2CAP PSM 1)
over one connection kept open, so each look is one SDP round trip over the
virtual link: that round trip bounds the resolution, and is measured too.

  1. COUNT times, the two paths taking turns: register one record, ask
     until it is there, unregister, ask until it is gone. Each is timed
     from the call's return (the figure) and from its start (the direct
     call returns only once bluetoothd has taken the record; ours returns
     once our server has it, and the hand-off follows).
  2. BATCH records registered back to back on each path, asked until all
     are there: registrations per second.

Where the time of each step of 1 goes is taken from the bus itself
("busctl monitor", which stamps each message as the bus passes it on):
from the call's start to RegisterProfile (or UnregisterProfile) on the
bus, from there to bluetoothd's answer, and from that answer to the
observer's first look that sees the change. The median of each part, and
the parts of the slowest steps, are printed.
"""
import ctypes
import json
import os
import statistics
import struct
import sys
import time

import dbus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
probe = __import__("bluetooth-probe")  # noqa: E402  (beside this file)

src, dst = sys.argv[1], sys.argv[2]
count = int(sys.argv[3]) if len(sys.argv) > 3 else 100
batch = int(sys.argv[4]) if len(sys.argv) > 4 else 200

lib = ctypes.CDLL("libsdp.so.1", use_errno=True)
lib.sdp_open_local.restype = ctypes.c_void_p
lib.sdp_open_local.argtypes = [ctypes.c_char_p]
lib.sdp_register_service.argtypes = [
    ctypes.c_void_p, ctypes.c_uint16, ctypes.c_char_p, ctypes.c_char_p,
    ctypes.c_uint32, ctypes.POINTER(ctypes.c_uint32)]
lib.sdp_unregister_service.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
lib.sdp_error.argtypes = [ctypes.c_void_p]

# A UUID of the benchmark's own in every record, so that only its records
# are counted; Serial Port class and channel as a provider would have.
MARK = "5bd0c0de-0000-4000-8000-00000000b0b0"


def record(channel, name):
    mark = bytes([0x1C]) + bytes.fromhex(MARK.replace("-", ""))
    attrs = (bytes([0x09, 0x00, 0x01, 0x35, 0x14, 0x19, 0x11, 0x01]) + mark +
             bytes([0x09, 0x00, 0x04, 0x35, 0x0C, 0x35, 0x03, 0x19, 0x01,
                    0x00, 0x35, 0x05, 0x19, 0x00, 0x03, 0x08, channel]) +
             bytes([0x09, 0x01, 0x00, 0x25, len(name)]) + name)
    return bytes([0x35, len(attrs)]) + attrs


def record_xml(channel, name):
    """The same record as the stack's XML (as our server writes it)."""
    return ('<?xml version="1.0" encoding="UTF-8" ?><record>'
            '<attribute id="0x0001"><sequence><uuid value="0x1101" />'
            '<uuid value="%s" /></sequence></attribute>'
            '<attribute id="0x0004"><sequence><sequence>'
            '<uuid value="0x0100" /></sequence><sequence>'
            '<uuid value="0x0003" /><uint8 value="0x%02x" /></sequence>'
            '</sequence></attribute>'
            '<attribute id="0x0100"><text value="%s" /></attribute>'
            '</record>' % (MARK, channel, name.decode()))


def search(sock):
    """Handles of the benchmark's records DST serves (ServiceSearch)."""
    probe.tid = (probe.tid + 1) & 0xFFFF
    pattern = bytes([0x35, 0x11, 0x1C]) + bytes.fromhex(MARK.replace("-", ""))
    params = pattern + struct.pack(">H", 0xFFFF) + b"\x00"
    sock.send(struct.pack(">BHH", 0x02, probe.tid, len(params)) + params)
    rsp = sock.recv(65536)
    if rsp[0] != 0x03:
        raise OSError("SDP error response %s" % rsp.hex())
    # TotalServiceRecordCount: the handles themselves may need more
    # than one answer
    return struct.unpack(">H", rsp[5:7])[0]


last_look = [0.0]


def wait_count(sock, want, limit=30.0):
    start = time.monotonic()
    while True:
        t = time.monotonic()
        if search(sock) == want:
            last_look[0] = time.monotonic() - t
            return time.monotonic() - start
        if time.monotonic() - start > limit:
            raise SystemExit("timeout waiting for %d records" % want)


ms = lambda s: "%.1f ms" % (s * 1000)  # noqa: E731
any_addr = bytes(6)
handle = ctypes.c_uint32()


def ours_register(i, name):
    data = record(7, name)
    if lib.sdp_register_service(ss, 0x1101, any_addr, data, len(data),
                                ctypes.byref(handle)) != 0:
        raise SystemExit("register: %s" % os.strerror(lib.sdp_error(ss)))
    return handle.value


def ours_unregister(h):
    if lib.sdp_unregister_service(ss, h) != 0:
        raise SystemExit("unregister: %s" % os.strerror(lib.sdp_error(ss)))


def object_path(way, h):
    return ("/org/sdp_local_server/record_%08x" % h if way == "ours" else h)


def direct_register(i, name):
    # a profile UUID and object path of its own per record, as our
    # server gives each, so that the stack takes no channel for it
    path = "/org/bench/record_%d" % i
    manager.RegisterProfile(path, "%08x-b0b0-4000-8000-00000000b0b0" % i,
                            {"ServiceRecord": record_xml(7, name),
                             "AutoConnect": dbus.Boolean(False)})
    return path


def direct_unregister(path):
    manager.UnregisterProfile(path)


ss = lib.sdp_open_local(None)
if not ss:
    raise SystemExit("sdp_open_local: %s" % os.strerror(ctypes.get_errno()))
bus = dbus.SystemBus()
manager = dbus.Interface(bus.get_object("org.bluez", "/org/bluez"),
                         "org.bluez.ProfileManager1")
sock = probe.sdp_connect(src + "/" + dst)
wait_count(sock, 0)
watch = probe.BusWatch()
time.sleep(1)   # the monitor in place

rtts = []
for _ in range(50):
    t = time.monotonic()
    search(sock)
    rtts.append(time.monotonic() - t)
print("SDP round trip from the other controller (the probe's step): "
      "median %s, worst %s of %d" % (ms(statistics.median(rtts)),
                                       ms(max(rtts)), len(rtts)))

paths = {"ours": (ours_register, ours_unregister),
         "direct": (direct_register, direct_unregister)}
visible = {"ours": [], "direct": []}
gone = {"ours": [], "direct": []}
# the same from the call's start: the direct call returns only once the
# stack has taken the record, ours as soon as our server has it
visible_call = {"ours": [], "direct": []}
gone_call = {"ours": [], "direct": []}
# Per step, from the call's start: (total, the call's own return, to the
# call on the bus, to bluetoothd's answer, the observer's last look).
parts = {(w, op): [] for w in ("ours", "direct")
         for op in ("register", "unregister")}


def timed_step(way, op, fn, arg, want):
    t0, r0 = time.monotonic(), time.time()
    result = fn(*arg)
    call = time.monotonic() - t0
    after = wait_count(sock, want)
    bus = watch.find(object_path(way, result if op == "register" else
                                 arg[0]), r0)
    total = call + after
    if bus is not None:
        parts[way, op].append((total, call, bus[0] - r0, bus[1] - r0,
                               last_look[0]))
    return result, call, after


for i in range(count):
    # the two take turns, so that both meet the same conditions
    for way in (("ours", "direct") if i % 2 == 0 else ("direct", "ours")):
        reg, unreg = paths[way]
        h, call, after = timed_step(way, "register", reg,
                                    (i, b"bench %d" % i), 1)
        visible[way].append(after)
        visible_call[way].append(call + after)
        _, call, after = timed_step(way, "unregister", unreg, (h,), 0)
        gone[way].append(after)
        gone_call[way].append(call + after)
watch.stop()

summary = {"sdp_round_trip_ms": round(statistics.median(rtts) * 1000, 2)}
for what, key, fig in (
        ("register returned -> served", "register", visible),
        ("unregister returned -> gone", "unregister", gone),
        ("register called -> served", "register_call", visible_call),
        ("unregister called -> gone", "unregister_call", gone_call)):
    for way in ("ours", "direct"):
        print("%s, %-6s: median %s, worst %s of %d"
              % (what, way, ms(statistics.median(fig[way])),
                 ms(max(fig[way])), count))
    med = statistics.median(fig["ours"]) / statistics.median(fig["direct"])
    worst = max(fig["ours"]) / max(fig["direct"])
    print("%s, ours/direct: median %.2fx, worst %.2fx" % (what, med, worst),
          flush=True)
    summary[key] = {
        way: {"median_ms": round(statistics.median(fig[way]) * 1000, 2),
              "worst_ms": round(max(fig[way]) * 1000, 2)}
        for way in ("ours", "direct")}
    summary[key]["ours_over_direct_median"] = round(med, 3)
    summary[key]["ours_over_direct_worst"] = round(worst, 3)

print("Where the time goes (the bus's own time stamps): from the call's "
      "start to the call on the bus; for ours, from the call's return to it "
      "(our server, and the bus daemon's turn); from there to bluetoothd's "
      "answer, and to the observer seeing the change (L: the look that saw "
      "it)")
for (way, op), ps in sorted(parts.items()):
    if not ps:
        print("%s %s: the bus monitor saw none of the calls" % (way, op))
        continue
    segments = [("to the bus", [p[2] for p in ps]),
                ("bluetoothd's answer", [p[3] - p[2] for p in ps]),
                ("seen", [p[0] - p[2] for p in ps]),
                ("L", [p[4] for p in ps])]
    if way == "ours":
        segments.insert(1, ("return to the bus", [p[2] - p[1] for p in ps]))
    print("%-6s %-10s %s [%d of %d steps]" % (way, op, "; ".join(
        "%s: median %s, worst %s" % (name, ms(statistics.median(v)),
                                     ms(max(v))) for name, v in segments),
        len(ps), count))
    for p in sorted(ps, reverse=True)[:3]:
        print("%-6s %-10s slowest: on the bus at %s, answered at %s, "
              "returned at %s, seen at %s (L %s)"
              % (way, op, ms(p[2]), ms(p[3]), ms(p[1]), ms(p[0]), ms(p[4])))
    summary.setdefault("parts", {})["%s_%s" % (way, op)] = {
        name: {"median_ms": round(statistics.median(v) * 1000, 2),
               "worst_ms": round(max(v) * 1000, 2)} for name, v in segments}
sys.stdout.flush()

for way in ("ours", "direct"):
    reg, unreg = paths[way]
    handles = []
    start = time.monotonic()
    for i in range(batch):
        handles.append(reg(100000 + i, b"batch %d" % i))
    returned = time.monotonic() - start
    wait_count(sock, batch, 120)
    served = time.monotonic() - start
    print("%s: %d registrations back to back: returned in %s, all served "
          "after %s: %.0f registrations/s"
          % (way, batch, ms(returned), ms(served), batch / served))
    summary.setdefault("batch_per_s", {})[way] = round(batch / served)
    for h in handles:
        unreg(h)
    wait_count(sock, 0, 120)
print("handoff-result: " + json.dumps(summary), flush=True)
