#!/usr/bin/python3
"""A stand-in for the desktop's file manager on the session bus: owns org.freedesktop.FileManager1
and appends the URIs of every ShowItems call, one per line, to the file named by argv[1]."""

import sys

from gi.repository import Gio, GLib

LOG = sys.argv[1]
INTERFACE = Gio.DBusNodeInfo.new_for_xml("""
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="uris" direction="in"/>
      <arg type="s" name="startup_id" direction="in"/>
    </method>
  </interface>
</node>""").interfaces[0]


def on_call(connection, sender, path, interface, method, parameters, invocation):
    uris, _ = parameters.unpack()
    with open(LOG, 'a') as f:
        for uri in uris:
            f.write(uri + '\n')
    invocation.return_value(None)


def on_bus(connection, name):
    connection.register_object('/org/freedesktop/FileManager1', INTERFACE, on_call, None, None)


def on_name(connection, name):
    with open(LOG, 'a') as f:
        f.write('ready\n')


Gio.bus_own_name(Gio.BusType.SESSION, 'org.freedesktop.FileManager1', Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, None)
GLib.MainLoop().run()
