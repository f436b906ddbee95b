#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""bluetoothd restarted while clients register, change and unregister
records: how soon after each restart its view equals the local one again.

usage: bluetooth-restarts.py SRC DST ROUNDS [BOUND]

Three clients (sdp-hold.py, beside this file) each keep up to four records
and keep registering, changing and unregistering them. Each round they
run for a moment; then bluetoothd is restarted: "systemctl restart
bluetooth" in even rounds, SIGKILL to its main process in odd ones (systemd
starts it again: a drop-in gives Debian's unit Restart=on-failure for the
run). Once it is on the bus with both adapters, which are then powered and
made connectable (a restarted bluetoothd does not leave them so), the
other controller SRC asks DST's SDP server until it first answers; the
clients then finish what they were doing and stop, and SRC asks until what
bluetoothd serves of the clients' records is what the local server serves.

Per round it prints the time from the restart to bluetoothd on the bus, to
its first answer, and from its first answer to the views being equal, and
from the bus ("busctl monitor") when our registrations reached bluetoothd
and were answered; then the median and worst of the time to equal views,
and "restarts-result: {json}". At the
end the views must be equal, and once the clients have closed their
sessions bluetoothd must serve none of their records. Exits 1 when a round
does not converge within BOUND seconds (default 60) or either end check
fails.
"""
import json
import os
import random
import statistics
import subprocess
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
probe = __import__("bluetooth-probe")  # noqa: E402  (beside this file)

src, dst = sys.argv[1], sys.argv[2]
rounds = int(sys.argv[3])
bound = float(sys.argv[4]) if len(sys.argv) > 4 else 60.0
LOCAL = "/run/sdp-local.sock"
# In every client record's class list, so that only they are compared.
MARK = "5bd0c0de-0000-4000-8000-00000000e5e5"
IDS = "0x0001-0xffff"   # the handle aside: each server numbers its own
rng = random.Random(2506)


def record(name):
    mark = b"\x1c" + bytes.fromhex(MARK.replace("-", ""))
    attrs = (b"\x09\x00\x01\x35\x14\x19\x11\x01" + mark +
             b"\x09\x00\x04\x35\x0c\x35\x03\x19\x01\x00\x35\x05\x19\x00"
             b"\x03\x08\x07" +
             b"\x09\x01\x00\x25" + bytes([len(name)]) + name)
    return (b"\x35" + bytes([len(attrs)]) + attrs).hex()


class Client:
    def __init__(self, n):
        self.n = n
        self.p = subprocess.Popen(
            ["python3", os.path.join(here, "sdp-hold.py"), "", "client %d" % n,
             "7"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        first = self.p.stdout.readline().split()
        # its own Serial Port record is not one of the compared
        self.p.stdin.write("unregister\n")
        self.p.stdin.flush()
        if first[0] != "registered" or self.p.stdout.readline() != "unregistered\n":
            raise SystemExit("client %d could not start" % n)
        self.handles = []
        self.ops = 0

    def tell(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        answer = self.p.stdout.readline().strip()
        if answer.startswith("error") or not answer:
            raise SystemExit("client %d: %s: %s" % (self.n, line[:20], answer))
        return answer

    def step(self):
        """One registration, change or unregistration."""
        self.ops += 1
        name = b"c%d op%d" % (self.n, self.ops)
        what = rng.random()
        if not self.handles or (what < 0.4 and len(self.handles) < 4):
            self.handles.append(self.tell("add " + record(name)).split()[1])
        elif what < 0.8:
            self.tell("data %s %s" % (rng.choice(self.handles), record(name)))
        else:
            h = self.handles.pop(rng.randrange(len(self.handles)))
            self.tell("unregister " + h)

    def close(self):
        self.p.stdin.close()
        return self.p.wait(30)


def view(where):
    """The records holding MARK, as the server answers for them; None when
    it does not answer."""
    try:
        s = probe.sdp_connect(where)
        try:
            data, _ = probe.transaction(
                s, 0x06, b"\x35\x11" + probe.uuid_element(MARK) +
                b"\xff\xff" + probe.id_list(IDS))
        finally:
            s.close()
    except OSError:
        return None
    h, n = probe.element_length(data, 0)
    return sorted(data[a:b].hex() for a, b in probe.elements(data, h, h + n))


def remote():
    return view(src + "/" + dst)


def sh(*argv):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          text=True).stdout.strip()


def has_stack():
    return "true" in sh("busctl", "--system", "call", "org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "NameHasOwner", "s", "org.bluez")


def stack_ready():
    """bluetoothd on the bus with both adapters."""
    return has_stack() and all(
        sh("busctl", "--system", "get-property", "org.bluez",
           "/org/bluez/hci%d" % i, "org.bluez.Adapter1", "Address")
        for i in (0, 1))


def power():
    """Both adapters powered and connectable, as bt_power makes them: a
    restarted bluetoothd leaves them unreachable."""
    for i in (0, 1):
        sh("timeout", "20", "btmgmt", "--index", str(i), "power", "on")
        sh("timeout", "20", "btmgmt", "--index", str(i), "connectable", "on")


def until(cond, limit):
    end = time.monotonic() + limit
    while not cond():
        if time.monotonic() > end:
            return False
        time.sleep(0.02)
    return True


# Debian's unit has Restart=no: for this run a drop-in makes systemd start
# bluetoothd again after SIGKILL, as a unit with Restart=on-failure would,
# and lifts systemd's limit on starts, which this many restarts would
# otherwise reach.
DROPIN = "/run/systemd/system/bluetooth.service.d/50-restarts-test.conf"
os.makedirs(os.path.dirname(DROPIN), exist_ok=True)
with open(DROPIN, "w") as f:
    f.write("[Unit]\nStartLimitIntervalSec=0\n")
    if sh("systemctl", "show", "-p", "Restart", "--value", "bluetooth") == "no":
        f.write("[Service]\nRestart=on-failure\n")
        print("bluetooth.service has Restart=no: Restart=on-failure for this run")
sh("systemctl", "daemon-reload")
watch = probe.BusWatch()
clients = [Client(n) for n in range(3)]
stop = threading.Event()
failure = []


def churn():
    try:
        while not stop.is_set():
            rng.choice(clients).step()
            stop.wait(rng.uniform(0.02, 0.2))
    except SystemExit as e:
        failure.append(str(e))


started_by_us = []
figures = []
ok = True
for r in range(rounds):
    way = "restart" if r % 2 == 0 else "kill"
    stop.clear()
    worker = threading.Thread(target=churn)
    worker.start()
    time.sleep(rng.uniform(0.5, 2.0))
    t0, r0 = time.monotonic(), time.time()
    if way == "restart":
        sh("systemctl", "restart", "bluetooth")
    else:
        pid = sh("systemctl", "show", "-p", "MainPID", "--value", "bluetooth")
        sh("kill", "-KILL", pid)
        # gone from the bus first, so that the old one is not taken for
        # the new one
        until(lambda: not has_stack(), 30)
        # a unit that still does not restart: started here, and said
        if not until(stack_ready, 5) and sh(
                "systemctl", "is-active", "bluetooth") != "activating":
            sh("systemctl", "start", "bluetooth")
            started_by_us.append(r + 1)
    back = until(stack_ready, bound)
    t_bus = time.monotonic()
    power()
    answered = back and until(lambda: remote() is not None, bound)
    t_first, r_first = time.monotonic(), time.time()
    stop.set()
    worker.join()
    if failure:
        print("a client failed: %s" % failure[0])
        ok = False
        break
    local = view(LOCAL)
    last = [None]
    look = [0.0]

    def equal():
        t = time.monotonic()
        last[0] = remote()
        look[0] = time.monotonic() - t
        return last[0] == local
    converged = answered and until(equal, bound)
    t_eq = time.monotonic()
    if not converged:
        print("round %d (%s): %s within %.0f s; local %d records, remote %s"
              % (r + 1, way, "not equal" if answered else
                 "no answer" if back else "bluetoothd not back", bound,
                 len(local), "none" if last[0] is None else len(last[0])))
        print("  bluetooth.service: %s" % " ".join(sh(
            "systemctl", "show", "-p", "ActiveState,SubState,Result,NRestarts",
            "bluetooth").split()))
        missing = set(local) - set(last[0] or [])
        ghosts = set(last[0] or []) - set(local)
        for x in sorted(missing):
            print("  missing remotely: %s" % x)
        for x in sorted(ghosts):
            print("  ghost remotely: %s" % x)
        ok = False
        break
    # From the bus: when bluetoothd took its name, when our first
    # registration reached it and when it had answered them all.
    owners, calls = watch.since(r0)
    named = [t for t, o in owners if o]
    ours = [c for c in calls if c["member"] == "RegisterProfile" and
            c["path"].startswith("/org/sdp_local_server/") and named and
            c["call"] >= named[-1]]
    if named and ours and all(c["answer"] for c in ours):
        print("  bluetoothd took its name; %.0f ms later our first "
              "registration reached it, %.0f ms later it had answered all "
              "%d; its first SDP answer %.0f ms after the name"
              % ((ours[0]["call"] - named[-1]) * 1000,
                 (max(c["answer"] for c in ours) - named[-1]) * 1000,
                 len(ours), (r_first - named[-1]) * 1000))
    figures.append({"way": way, "bus_s": round(t_bus - t0, 3),
                    "first_answer_s": round(t_first - t0, 3),
                    "equal_after_first_s": round(t_eq - t_first, 3),
                    "look_s": round(look[0], 3), "records": len(local)})
    print("round %d (%s): on the bus after %.2f s, first answer after %.2f s,"
          " views equal %.2f s after it (%d records; the look that saw it"
          " took %.2f s)" % (r + 1, way, t_bus - t0, t_first - t0,
                             t_eq - t_first, len(local), look[0]), flush=True)

if started_by_us:
    print("systemd did not start bluetoothd again after SIGKILL (rounds %s): "
          "started here" % started_by_us)
if figures:
    eq = [f["equal_after_first_s"] for f in figures]
    print("views equal after bluetoothd's first answer: median %.2f s, "
          "worst %.2f s of %d restarts" % (statistics.median(eq), max(eq), len(eq)))
    for way in ("restart", "kill"):
        w = [f["equal_after_first_s"] for f in figures if f["way"] == way]
        if w:
            print("  %s: median %.2f s, worst %.2f s of %d"
                  % (way, statistics.median(w), max(w), len(w)))

final = ok and view(LOCAL) == remote()
print("at the end the views are %s" % ("equal" if final else "not equal"))
held = sum(len(c.handles) for c in clients)
statuses = [c.close() for c in clients]
last = [None]


def none_left():
    last[0] = remote()
    return last[0] == []


gone = until(none_left, bound)
print("the clients closed their sessions (status %s): bluetoothd serves %s of "
      "their %d records" % (statuses, "none" if gone else "no answer about"
                            if last[0] is None else "%d" % len(last[0]),
                            held))
watch.stop()
os.remove(DROPIN)
sh("systemctl", "daemon-reload")
print("restarts-result: " + json.dumps({"rounds": figures,
                                         "final_equal": final, "gone": gone}))
sys.exit(0 if ok and final and gone and statuses == [0, 0, 0] else 1)
