#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Time from sdp_register_service returning to bluetoothd serving the record.

usage: handoff.py SRC DST [COUNT] [BATCH]

Runs as a provider does: libsdp (through ctypes) registers Serial Port
records with the local server, which hands them to bluetoothd. The
observer is the other controller SRC asking DST's SDP server (L2CAP PSM 1)
over one connection kept open, so each look is one SDP round trip over the
virtual link: that round trip bounds the resolution, and is measured too.

  1. COUNT times: register one record, ask until it is there (the figure),
     unregister, ask until it is gone.
  2. BATCH records registered back to back, asked until all are there:
     registrations per second through the hand-off.
"""
import ctypes
import os
import statistics
import struct
import sys
import time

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


def wait_count(sock, want, limit=30.0):
    start = time.monotonic()
    while search(sock) != want:
        if time.monotonic() - start > limit:
            raise SystemExit("timeout waiting for %d records" % want)
    return time.monotonic() - start


ss = lib.sdp_open_local(None)
if not ss:
    raise SystemExit("sdp_open_local: %s" % os.strerror(ctypes.get_errno()))
sock = probe.sdp_connect(src, dst)
wait_count(sock, 0)

rtts = []
for _ in range(50):
    t = time.monotonic()
    search(sock)
    rtts.append(time.monotonic() - t)

ms = lambda s: "%.1f ms" % (s * 1000)  # noqa: E731
any_addr = bytes(6)
handle = ctypes.c_uint32()
visible, gone = [], []
for i in range(count):
    data = record(7, b"bench %d" % i)
    if lib.sdp_register_service(ss, 0x1101, any_addr, data, len(data),
                                ctypes.byref(handle)) != 0:
        raise SystemExit("register: %s" % os.strerror(lib.sdp_error(ss)))
    visible.append(wait_count(sock, 1))
    if lib.sdp_unregister_service(ss, handle.value) != 0:
        raise SystemExit("unregister: %s" % os.strerror(lib.sdp_error(ss)))
    gone.append(wait_count(sock, 0))

print("SDP round trip from the other controller (the probe's step): "
      "median %s, worst %s of %d" % (ms(statistics.median(rtts)),
                                       ms(max(rtts)), len(rtts)))
print("register -> served by bluetoothd: median %s, worst %s of %d"
      % (ms(statistics.median(visible)), ms(max(visible)), count))
print("unregister -> gone from bluetoothd: median %s, worst %s of %d"
      % (ms(statistics.median(gone)), ms(max(gone)), count), flush=True)

handles = []
start = time.monotonic()
for i in range(batch):
    data = record(7, b"batch %d" % i)
    if lib.sdp_register_service(ss, 0x1101, any_addr, data, len(data),
                                ctypes.byref(handle)) != 0:
        raise SystemExit("register: %s" % os.strerror(lib.sdp_error(ss)))
    handles.append(handle.value)
returned = time.monotonic() - start
wait_count(sock, batch, 120)
served = time.monotonic() - start

print("%d registrations back to back: returned in %s, all served after %s: "
      "%.0f registrations/s through the hand-off"
      % (batch, ms(returned), ms(served), batch / served))
