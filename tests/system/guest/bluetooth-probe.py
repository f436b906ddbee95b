#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Looks at the Bluetooth stack from the outside, for the guest tests.

  bluetooth-probe.py register UUID XMLFILE [KEY=VALUE...]
      registers a profile with the stack (org.bluez.ProfileManager1) with
      the ServiceRecord in XMLFILE and the options given (VALUE: true,
      false, a number or text); says "registered", then keeps it until
      its standard input closes
  bluetooth-probe.py records SRC DST UUID
      from the adapter SRC, asks DST's SDP server (L2CAP PSM 1) for every
      record holding UUID (0x1101 or 128-bit text), all attributes, and
      prints one line per attribute: "record N 0xID HEX-OF-VALUE"
  bluetooth-probe.py rfcomm SRC DST CHANNEL
      connects from SRC to DST's RFCOMM CHANNEL and prints the first line
      the other end sends; status 0 when the connection was taken
  bluetooth-probe.py watch SRC DST UUID COUNT
      keeps one SDP connection and, COUNT times, waits for a line on its
      standard input and then asks until a record holding UUID is there
      (or, for a line "gone", until none is); prints each wait in
      microseconds, measured from the line's arrival
"""
import os
import select
import socket
import struct
import sys
import time


def uuid_element(text):
    if text.startswith("0x"):
        v = int(text, 16)
        return bytes([0x19]) + struct.pack(">H", v) if v <= 0xFFFF else \
            bytes([0x1A]) + struct.pack(">I", v)
    return bytes([0x1C]) + bytes.fromhex(text.replace("-", ""))


def element_length(buf, i):
    """(header length, value length) of the element at buf[i]."""
    d = buf[i]
    t, s = d >> 3, d & 7
    if t == 0:
        return 1, 0
    if s < 5:
        return 1, [1, 2, 4, 8, 16][s]
    n = [1, 2, 4][s - 5]
    return 1 + n, int.from_bytes(buf[i + 1:i + 1 + n], "big")


def sdp_connect(src, dst):
    s = socket.socket(socket.AF_BLUETOOTH, socket.SOCK_SEQPACKET,
                      socket.BTPROTO_L2CAP)
    s.bind((src, 0))
    s.settimeout(10)
    s.connect((dst, 1))
    return s


tid = 0


def search_attributes(s, uuid):
    """All attributes of every record holding uuid: [[(id, bytes)]]."""
    global tid
    pattern = uuid_element(uuid)
    pattern = bytes([0x35, len(pattern)]) + pattern
    ids = bytes([0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF])
    cont = b"\x00"
    data = b""
    while True:
        tid = (tid + 1) & 0xFFFF
        params = pattern + struct.pack(">H", 0xFFFF) + ids + cont
        s.send(struct.pack(">BHH", 0x06, tid, len(params)) + params)
        rsp = s.recv(65536)
        if rsp[0] != 0x07:
            raise OSError("SDP error response %s" % rsp.hex())
        count = struct.unpack(">H", rsp[5:7])[0]
        data += rsp[7:7 + count]
        cont = rsp[7 + count:]
        if cont[0] == 0:
            break
    records = []
    h, n = element_length(data, 0)
    i, end = h, h + n
    while i < end:
        h, n = element_length(data, i)
        j, rend = i + h, i + h + n
        attrs = []
        while j < rend:
            aid = struct.unpack(">H", data[j + 1:j + 3])[0]
            j += 3
            h2, n2 = element_length(data, j)
            attrs.append((aid, data[j:j + h2 + n2]))
            j += h2 + n2
        records.append(attrs)
        i = rend
    return records


def do_register(uuid, xmlfile, opts):
    import dbus
    import dbus.service
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()

    class Profile(dbus.service.Object):
        @dbus.service.method("org.bluez.Profile1", in_signature="",
                             out_signature="")
        def Release(self):
            pass

        @dbus.service.method("org.bluez.Profile1", in_signature="oha{sv}",
                             out_signature="")
        def NewConnection(self, device, fd, props):
            os.close(fd.take())
            print("new connection", flush=True)

        @dbus.service.method("org.bluez.Profile1", in_signature="o",
                             out_signature="")
        def RequestDisconnection(self, device):
            pass

    path = "/test/profile"
    Profile(bus, path)
    options = {"ServiceRecord": open(xmlfile).read()}
    for kv in opts:
        k, v = kv.split("=", 1)
        if v in ("true", "false"):
            options[k] = dbus.Boolean(v == "true")
        elif v.isdigit():
            options[k] = dbus.UInt16(int(v))
        else:
            options[k] = v
    manager = dbus.Interface(bus.get_object("org.bluez", "/org/bluez"),
                             "org.bluez.ProfileManager1")
    manager.RegisterProfile(path, uuid, options)
    print("registered", flush=True)
    loop = GLib.MainLoop()
    GLib.io_add_watch(0, GLib.IO_IN | GLib.IO_HUP,
                      lambda *a: loop.quit() if not os.read(0, 100) else True)
    loop.run()


def main():
    cmd = sys.argv[1]
    if cmd == "register":
        do_register(sys.argv[2], sys.argv[3], sys.argv[4:])
    elif cmd == "records":
        s = sdp_connect(sys.argv[2], sys.argv[3])
        for n, attrs in enumerate(search_attributes(s, sys.argv[4])):
            for aid, val in attrs:
                print("record %d 0x%04x %s" % (n, aid, val.hex()))
    elif cmd == "rfcomm":
        s = socket.socket(socket.AF_BLUETOOTH, socket.SOCK_STREAM,
                          socket.BTPROTO_RFCOMM)
        s.bind((sys.argv[2], 0))
        s.settimeout(10)
        try:
            s.connect((sys.argv[3], int(sys.argv[4])))
        except OSError as e:
            print("refused: %s" % e)
            sys.exit(1)
        try:
            print(s.recv(200).decode(errors="replace").strip() or "(closed)")
        except OSError as e:
            print("connected; %s" % e)
        sys.exit(0)
    elif cmd == "watch":
        s = sdp_connect(sys.argv[2], sys.argv[3])
        for _ in range(int(sys.argv[5])):
            line = sys.stdin.readline()
            if not line:
                break
            start = time.monotonic()
            want = line.strip() != "gone"
            while bool(search_attributes(s, sys.argv[4])) != want:
                if time.monotonic() - start > 10:
                    print("timeout", flush=True)
                    sys.exit(1)
            print(int((time.monotonic() - start) * 1e6), flush=True)


if __name__ == "__main__":
    main()
