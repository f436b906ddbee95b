#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A stand-in for the Bluetooth stack's profile manager on a private bus.

usage: bluez_mock.py LOG [answer|hang|refuse|lose-unregister|slow|taken|late]

Owns org.bluez and serves org.bluez.ProfileManager1 on /org/bluez. Every
call and every registration that ends with its caller's connection is a
line in LOG:
  ready                          the name is owned
  R <sender> <path> <uuid> <options> <xml>
  U <sender> <path>
  K <sender> <path>              an unregistration answered as lost: the
                                 registration stays
  D <sender> <path>              its caller left the bus
  G <sender> <path>              registered for a caller that had left
  E <what> <path>                a call the real stack would refuse
Like the stack, it keeps a registration while the caller's connection lives
and refuses a second registration of a path by one caller (AlreadyExists)
or of a UUID (NotPermitted). Like the stack, a registration it reads after
its caller has left stays for good (G), unless an unregistration of the
same caller, read later, ends it. "hang" never answers; "refuse" answers
every registration with an error; "lose-unregister" answers every
unregistration as a lost call would (NoReply) and keeps the registration;
"slow" answers every call a second late; "taken" answers the first
registration of each path with NotPermitted, as if a registration nobody
ends held its UUID, and keeps that UUID taken. "late" owns the name a
second before it serves the profile manager, as a stack still starting
(logged "serving" then). A stand-in started while another owns the name
takes it over.
"""
import os
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

log_path, mode = sys.argv[1], (sys.argv[2] if len(sys.argv) > 2 else "answer")


stamp = os.environ.get("BLUEZ_MOCK_TIMES") == "1"


def log(line):
    with open(log_path, "a") as f:
        # with BLUEZ_MOCK_TIMES=1, each line after its CLOCK_MONOTONIC time
        f.write(("T %.6f " % time.monotonic() if stamp else "") + line + "\n")


class Error(dbus.DBusException):
    def __init__(self, name, text):
        super().__init__(text)
        self._dbus_error_name = name


class Manager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/bluez")
        self.regs = {}  # (sender, path) -> uuid
        self.ghosts = set()  # (sender, path) whose caller had left
        self.taken = {}  # path -> the UUID a stale registration holds
        self.bus = bus
        bus.add_signal_receiver(self.owner_changed, "NameOwnerChanged",
                                "org.freedesktop.DBus")

    def owner_changed(self, name, old, new):
        if new == "" and name == old:
            for key in [k for k in self.regs
                        if k[0] == name and k not in self.ghosts]:
                del self.regs[key]
                log("D %s %s" % key)

    @dbus.service.method("org.bluez.ProfileManager1", in_signature="osa{sv}",
                         out_signature="", sender_keyword="sender",
                         async_callbacks=("ok", "fail"))
    def RegisterProfile(self, path, uuid, options, sender, ok, fail):
        opts = ",".join("%s=%s" % (k, "xml" if k == "ServiceRecord" else
                                   str(v)) for k, v in sorted(options.items()))
        xml = str(options.get("ServiceRecord", "")).replace("\n", " ")
        log("R %s %s %s %s %s" % (sender, path, uuid, opts or "-", xml))
        if mode == "hang":
            return
        if mode == "refuse":
            fail(Error("org.bluez.Error.InvalidArguments", "refused"))
            return
        if mode == "taken":
            self.taken.setdefault(str(path), str(uuid))
        if (sender, path) in self.regs:
            log("E register %s" % path)
            fail(Error("org.bluez.Error.AlreadyExists", "Already Exists"))
            return
        if uuid in self.regs.values() or uuid == self.taken.get(str(path)):
            log("E uuid %s" % path)
            fail(Error("org.bluez.Error.NotPermitted",
                       "UUID already registered"))
            return
        key = (sender, str(path))
        self.regs[key] = str(uuid)
        if not self.bus.name_has_owner(sender):
            self.ghosts.add(key)
            log("G %s %s" % key)
        self.answer(ok)

    @dbus.service.method("org.bluez.ProfileManager1", in_signature="o",
                         out_signature="", sender_keyword="sender",
                         async_callbacks=("ok", "fail"))
    def UnregisterProfile(self, path, sender, ok, fail):
        log("U %s %s" % (sender, path))
        if mode == "hang":
            return
        if mode == "lose-unregister" and self.bus.name_has_owner(sender):
            # (an answer to a caller that has left is lost anyway)
            if (sender, str(path)) in self.regs:
                log("K %s %s" % (sender, path))
            fail(Error("org.freedesktop.DBus.Error.NoReply", "lost"))
            return
        if (sender, str(path)) not in self.regs:
            log("E unregister %s" % path)
            fail(Error("org.bluez.Error.DoesNotExist", "Does Not Exist"))
            return
        del self.regs[(sender, str(path))]
        self.ghosts.discard((sender, str(path)))
        self.answer(ok)

    def answer(self, ok):
        if mode == "slow":
            GLib.timeout_add(1000, lambda: ok() and False)
        else:
            ok()


DBusGMainLoop(set_as_default=True)
bus = dbus.SystemBus()
managers = []


def serve():
    managers.append(Manager(bus))
    log("serving")
    return False


if mode == "late":
    GLib.timeout_add(1000, serve)
else:
    managers.append(Manager(bus))
# A stand-in started while another runs takes the name over from it: the
# name changes owner in one step.
name = dbus.service.BusName("org.bluez", bus, allow_replacement=True,
                            replace_existing=True, do_not_queue=True)
log("ready")
GLib.MainLoop().run()
