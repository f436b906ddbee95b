#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A stand-in for the Bluetooth stack's profile manager on a private bus.

usage: bluez_mock.py LOG [answer|hang|refuse|lose-unregister]

Owns org.bluez and serves org.bluez.ProfileManager1 on /org/bluez. Every
call and every registration that ends with its caller's connection is a
line in LOG:
  ready                          the name is owned
  R <sender> <path> <uuid> <options> <xml>
  U <sender> <path>
  D <sender> <path>              its caller left the bus
  E <what> <path>                a call the real stack would refuse
Like the stack, it keeps a registration while the caller's connection lives
and refuses a second registration of a path or a UUID. "hang" never
answers; "refuse" answers every registration with an error;
"lose-unregister" answers every unregistration as a lost call would
(NoReply) and keeps the registration.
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
        bus.add_signal_receiver(self.owner_changed, "NameOwnerChanged",
                                "org.freedesktop.DBus")

    def owner_changed(self, name, old, new):
        if new == "" and name == old:
            for key in [k for k in self.regs if k[0] == name]:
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
        if (sender, path) in self.regs or uuid in self.regs.values():
            log("E register %s" % path)
            fail(Error("org.bluez.Error.AlreadyExists", "Already Exists"))
            return
        self.regs[(sender, str(path))] = str(uuid)
        ok()

    @dbus.service.method("org.bluez.ProfileManager1", in_signature="o",
                         out_signature="", sender_keyword="sender",
                         async_callbacks=("ok", "fail"))
    def UnregisterProfile(self, path, sender, ok, fail):
        log("U %s %s" % (sender, path))
        if mode == "hang":
            return
        if mode == "lose-unregister":
            fail(Error("org.freedesktop.DBus.Error.NoReply", "lost"))
            return
        if (sender, str(path)) not in self.regs:
            log("E unregister %s" % path)
            fail(Error("org.bluez.Error.DoesNotExist", "Does Not Exist"))
            return
        del self.regs[(sender, str(path))]
        ok()


DBusGMainLoop(set_as_default=True)
bus = dbus.SystemBus()
manager = Manager(bus)
name = dbus.service.BusName("org.bluez", bus, do_not_queue=True)
log("ready")
GLib.MainLoop().run()
