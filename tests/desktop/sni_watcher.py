#!/usr/bin/env python3
"""A StatusNotifierWatcher on the session bus, for the tray tests.

Owns org.kde.StatusNotifierWatcher at /StatusNotifierWatcher and prints one
line per thing it sees, flushed at once:
  ready                            the name is owned
  registered <service> <sender>    RegisterStatusNotifierItem was called
  layout <revision> <parent>       a dbusmenu LayoutUpdated signal
  new-icon                         a StatusNotifierItem NewIcon signal
"""

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()


class Watcher(dbus.service.Object):
    def __init__(self):
        self.name = dbus.service.BusName(WATCHER, bus)
        super().__init__(self.name, "/StatusNotifierWatcher")
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        self.items.append(str(service))
        print("registered", service, sender, flush=True)
        self.StatusNotifierItemRegistered(service)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": True,
            "ProtocolVersion": dbus.Int32(0),
        }


def on_layout(revision, parent):
    print("layout", int(revision), int(parent), flush=True)


def on_new_icon():
    print("new-icon", flush=True)


bus.add_signal_receiver(on_layout, signal_name="LayoutUpdated",
                        dbus_interface="com.canonical.dbusmenu")
bus.add_signal_receiver(on_new_icon, signal_name="NewIcon",
                        dbus_interface="org.kde.StatusNotifierItem")
watcher = Watcher()
print("ready", flush=True)
GLib.MainLoop().run()
