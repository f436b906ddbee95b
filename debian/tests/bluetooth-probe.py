#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Looks at an SDP server from the outside, for the Bluetooth tests.

SERVER is either SRC/DST, DST's SDP server asked over L2CAP (PSM 1) from
the adapter SRC (addresses), or the path of the local server's socket.

  bluetooth-probe.py register UUID XMLFILE [KEY=VALUE...]
      registers a profile with the stack (org.bluez.ProfileManager1) with
      the ServiceRecord in XMLFILE and the options given (VALUE: true,
      false, a number or text); says "registered", then keeps it until
      its standard input closes
  bluetooth-probe.py records SRC DST UUID
      every attribute of every record holding UUID (0x1101 or 128-bit
      text), one line per attribute: "record N 0xID HEX-OF-VALUE"
  bluetooth-probe.py answers SERVER UUID IDS
      the answers to the standard requests about the records holding
      UUID, for the attribute IDs IDS ("0x0100,0x0200-0x02ff"), as raw
      bytes: "search-attr HEX" (ServiceSearchAttribute), then "attr HEX"
      (ServiceAttribute of each record ServiceSearch finds). The value of
      ServiceRecordHandle (0x0000) reads as zeros, since each server numbers
      its records itself, and a list of several records is given with its
      header first and its records in sorted order, since servers order
      their records differently.
  bluetooth-probe.py watch SRC DST UUID COUNT
      keeps one SDP connection and, COUNT times, waits for a line on its
      standard input and then asks until a record holding UUID is there
      (or, for a line "gone", until none is); prints each wait in
      microseconds, measured from the line's arrival
"""
import json
import os
import socket
import struct
import subprocess
import sys
import threading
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


def elements(buf, i, end):
    """(start, end) of each element in buf[i:end]."""
    out = []
    while i < end:
        h, n = element_length(buf, i)
        out.append((i, i + h + n))
        i += h + n
    return out


def sdp_connect(where):
    if where.startswith("/"):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        s.settimeout(10)
        s.connect(where)
        return s
    src, dst = where.split("/")
    s = socket.socket(socket.AF_BLUETOOTH, socket.SOCK_SEQPACKET,
                      socket.BTPROTO_L2CAP)
    s.bind((src, 0))
    s.settimeout(10)
    s.connect((dst, 1))
    return s


tid = 0


def transaction(s, pid, params):
    """One request, continued until whole: the bytes of the answer (the
    handles for ServiceSearch, the attribute lists for the others) and,
    for ServiceSearch, the total count."""
    global tid
    cont = b"\x00"
    data = b""
    while True:
        tid = (tid + 1) & 0xFFFF
        body = params + cont
        s.send(struct.pack(">BHH", pid, tid, len(body)) + body)
        rsp = s.recv(65536)
        if rsp[0] != pid + 1:
            raise OSError("SDP error response %s" % rsp.hex())
        if pid == 0x02:
            total, count = struct.unpack(">HH", rsp[5:9])
            data += rsp[9:9 + 4 * count]
            cont = rsp[9 + 4 * count:]
        else:
            total = None
            count = struct.unpack(">H", rsp[5:7])[0]
            data += rsp[7:7 + count]
            cont = rsp[7 + count:]
        if cont[0] == 0:
            return data, total


def search_attributes(s, uuid, ids=b"\x35\x05\x0a\x00\x00\xff\xff"):
    """The AttributeLists of every record holding uuid."""
    pattern = uuid_element(uuid)
    pattern = bytes([0x35, len(pattern)]) + pattern
    return transaction(s, 0x06, pattern + struct.pack(">H", 0xFFFF) + ids)[0]


def records_of(data):
    """[[(id, bytes of the value)]] of an AttributeLists."""
    records = []
    h, n = element_length(data, 0)
    for i, rend in elements(data, h, h + n):
        h2, _ = element_length(data, i)
        attrs = []
        pairs = elements(data, i + h2, rend)
        for (a, _), (v, vend) in zip(pairs[::2], pairs[1::2]):
            attrs.append((struct.unpack(">H", data[a + 1:a + 3])[0],
                          data[v:vend]))
        records.append(attrs)
    return records


def id_list(text):
    """IDS as an AttributeIDList element."""
    body = b""
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        if hi:
            body += b"\x0a" + struct.pack(">HH", int(lo, 16), int(hi, 16))
        else:
            body += b"\x09" + struct.pack(">H", int(lo, 16))
    return bytes([0x35, len(body)]) + body


def masked(lst):
    """An attribute list with the value of 0x0000 zeroed."""
    h, _ = element_length(lst, 0)
    if lst[h:h + 4] == b"\x09\x00\x00\x0a":
        lst = lst[:h + 4] + bytes(4) + lst[h + 8:]
    return lst


def do_answers(where, uuid, ids):
    s = sdp_connect(where)
    pattern = uuid_element(uuid)
    pattern = bytes([0x35, len(pattern)]) + pattern
    idl = id_list(ids)
    try:
        data, _ = transaction(s, 0x06, pattern + b"\xff\xff" + idl)
        h, n = element_length(data, 0)
        lists = sorted(masked(data[a:b]).hex()
                       for a, b in elements(data, h, h + n))
        print("search-attr", " ".join([data[:h].hex()] + lists))
    except OSError as e:
        print("search-attr", e)
    handles, _ = transaction(s, 0x02, pattern + b"\xff\xff")
    answers = []
    for i in range(0, len(handles), 4):
        try:
            lst, _ = transaction(s, 0x04, handles[i:i + 4] + b"\xff\xff" +
                                 idl)
            answers.append(masked(lst).hex())
        except OSError as e:
            answers.append(str(e))
    for a in sorted(answers):
        print("attr", a)


class BusWatch:
    """The system bus as it passes messages on ("busctl monitor"), each
    stamped by the bus (realtime, seconds): the RegisterProfile and
    UnregisterProfile calls with their object path and when they were
    answered, and the owners the name org.bluez has had."""

    def __init__(self):
        self.calls = []
        self.owners = []
        self.lock = threading.Lock()
        self.p = subprocess.Popen(
            ["stdbuf", "-oL", "busctl", "--system", "monitor", "--json=short"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        waiting = {}
        for line in self.p.stdout:
            try:
                m = json.loads(line)
            except ValueError:
                continue
            t = m.get("timestamp-realtime", 0) / 1e6
            data = m.get("payload", {}).get("data", [])
            with self.lock:
                if m.get("type") == "method_call" and m.get("member") in (
                        "RegisterProfile", "UnregisterProfile"):
                    c = {"member": m["member"], "path": data[0], "call": t,
                         "answer": None}
                    self.calls.append(c)
                    waiting[(m.get("sender"), m.get("cookie"))] = c
                elif m.get("type") in ("method_return", "error"):
                    c = waiting.pop((m.get("destination"),
                                     m.get("reply_cookie")), None)
                    if c is not None:
                        c["answer"] = t
                elif (m.get("member") == "NameOwnerChanged" and
                      data[:1] == ["org.bluez"]):
                    self.owners.append((t, data[2]))

    def find(self, path, after, limit=5.0):
        """(call, answer) times of the first call for path made after
        `after`, once the bus has answered it; None if none."""
        end = time.monotonic() + limit
        while time.monotonic() < end:
            with self.lock:
                for c in self.calls:
                    if (c["path"] == path and c["call"] >= after - 0.001 and
                            c["answer"] is not None):
                        return c["call"], c["answer"]
            time.sleep(0.01)
        return None

    def since(self, after):
        """The owners of org.bluez and the calls since `after`."""
        with self.lock:
            return ([o for o in self.owners if o[0] >= after],
                    [dict(c) for c in self.calls if c["call"] >= after])

    def stop(self):
        self.p.terminate()
        self.p.wait(10)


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
        s = sdp_connect(sys.argv[2] + "/" + sys.argv[3])
        for n, attrs in enumerate(records_of(search_attributes(s, sys.argv[4]))):
            for aid, val in attrs:
                print("record %d 0x%04x %s" % (n, aid, val.hex()))
    elif cmd == "answers":
        do_answers(sys.argv[2], sys.argv[3], sys.argv[4])
    elif cmd == "watch":
        s = sdp_connect(sys.argv[2] + "/" + sys.argv[3])
        for _ in range(int(sys.argv[5])):
            line = sys.stdin.readline()
            if not line:
                break
            start = time.monotonic()
            want = line.strip() != "gone"
            while bool(records_of(search_attributes(s, sys.argv[4]))) != want:
                if time.monotonic() - start > 10:
                    print("timeout", flush=True)
                    sys.exit(1)
            print(int((time.monotonic() - start) * 1e6), flush=True)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
