# SPDX-License-Identifier: MIT
"""A program that offers a service through the installed libsdp.so.1.

Usage: python3 sdp-hold.py [--listen] SOCKET NAME CHANNEL
       (SOCKET "" = the default)

Registers a Serial Port record (its class, L2CAP and RFCOMM CHANNEL, the
public browse group, the service name NAME) and prints
"registered 0xHANDLE". Then it takes commands on standard input, one a
line, and answers each with one line:

  name TEXT          changes the record's name            "changed"
  data [0xH] HEX     replaces the data of the record (or of record 0xH)
                                                           "changed"
  add HEX            registers one more record (class Serial Port) with
                     the data HEX                          "registered 0xHANDLE"
  unregister [0xH]   removes the record (or record 0xH)    "unregistered"

A call that fails answers "error N (ENAME)". At end of input it closes its
session, which removes the records it still holds, and exits 0 (1 when the
close fails). With --listen it also takes RFCOMM connections on CHANNEL
and answers each with the line "provider CHANNEL", as the program behind
the record would.
"""
import ctypes
import errno
import os
import select
import socket
import sys

lib = ctypes.CDLL("libsdp.so.1", use_errno=True)
lib.sdp_open_local.restype = ctypes.c_void_p
lib.sdp_open_local.argtypes = [ctypes.c_char_p]
for fn in ("sdp_close", "sdp_error"):
    getattr(lib, fn).argtypes = [ctypes.c_void_p]
lib.sdp_register_service.argtypes = [
    ctypes.c_void_p, ctypes.c_uint16, ctypes.c_void_p, ctypes.c_char_p,
    ctypes.c_uint32, ctypes.POINTER(ctypes.c_uint32)]
lib.sdp_change_service.argtypes = [
    ctypes.c_void_p, ctypes.c_uint32, ctypes.c_char_p, ctypes.c_uint32]
lib.sdp_unregister_service.argtypes = [ctypes.c_void_p, ctypes.c_uint32]

args = sys.argv[1:]
listen = args[:1] == ["--listen"]
if listen:
    args = args[1:]
if len(args) != 3:
    sys.exit(__doc__.split("\n\n")[1])
path, name, channel = args[0], args[1].encode(), int(args[2])


def serial_port(name):
    """ServiceClassIDList (Serial Port), ProtocolDescriptorList (L2CAP,
    RFCOMM channel), BrowseGroupList (public root), ServiceName."""
    name = name[:200]
    attrs = (b"\x09\x00\x01\x35\x03\x19\x11\x01"
             b"\x09\x00\x04\x35\x0c\x35\x03\x19\x01\x00\x35\x05\x19\x00\x03"
             b"\x08" + bytes([channel]) +
             b"\x09\x00\x05\x35\x03\x19\x10\x02"
             b"\x09\x01\x00\x25" + bytes([len(name)]) + name)
    return b"\x35" + bytes([len(attrs)]) + attrs


def failed(ss):
    e = lib.sdp_error(ss)
    return "error %d (%s)" % (e, errno.errorcode.get(e, "?"))


def register(ss, data):
    h = ctypes.c_uint32(0)
    if lib.sdp_register_service(ss, 0x1101, (ctypes.c_uint8 * 6)(), data,
                                len(data), ctypes.byref(h)) != 0:
        return None
    return h.value


# Listen before registering: a connection the record announces finds us.
lis = None
if listen:
    lis = socket.socket(socket.AF_BLUETOOTH, socket.SOCK_STREAM,
                        socket.BTPROTO_RFCOMM)
    lis.bind((socket.BDADDR_ANY, channel))
    lis.listen(4)

ss = lib.sdp_open_local(path.encode() if path else None)
if not ss:
    sys.exit("sdp_open_local failed: %s" % os.strerror(ctypes.get_errno()))
handle = register(ss, serial_port(name))
if handle is None:
    sys.exit("register failed: %s" % failed(ss))
print("registered 0x%08x" % handle, flush=True)


def command(line):
    global handle
    word, _, rest = line.partition(" ")
    if word == "name":
        data = serial_port(rest.encode())
        r = lib.sdp_change_service(ss, handle, data, len(data))
        return "changed" if r == 0 else failed(ss)
    if word == "data":
        h = handle
        if rest.startswith("0x"):
            h, _, rest = rest.partition(" ")
            h = int(h, 16)
        data = bytes.fromhex(rest)
        r = lib.sdp_change_service(ss, h, data, len(data))
        return "changed" if r == 0 else failed(ss)
    if word == "add":
        h = register(ss, bytes.fromhex(rest))
        return failed(ss) if h is None else "registered 0x%08x" % h
    if word == "unregister":
        h = int(rest, 16) if rest else handle
        r = lib.sdp_unregister_service(ss, h)
        return "unregistered" if r == 0 else failed(ss)
    return "unknown command"


buf = b""
# Connections taken, each open until its peer closes it: closed at once,
# the link could be gone before the connecting side's connect() returned,
# which then fails with "Connection reset by peer".
conns = []
while True:
    ready = select.select([0] + ([lis] if lis else []) + conns, [], [])[0]
    if lis in ready:
        c, _ = lis.accept()
        c.sendall(b"provider %d\n" % channel)
        if len(conns) < 8:
            conns.append(c)
        else:
            c.close()
    for c in [c for c in conns if c in ready]:
        try:
            more = c.recv(256)
        except OSError:
            more = b""
        if not more:
            conns.remove(c)
            c.close()
    if 0 not in ready:
        continue
    chunk = os.read(0, 65536)
    if not chunk:
        break
    buf += chunk
    while b"\n" in buf:
        line, buf = buf.split(b"\n", 1)
        print(command(line.decode().strip()), flush=True)
sys.exit(0 if lib.sdp_close(ss) == 0 else "sdp_close failed")
