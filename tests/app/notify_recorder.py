#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""A desktop notification service for the tests: a private session
dbus-daemon with org.freedesktop.Notifications on it that records every
Notify call as one JSON line in the file named by the first argument.

Prints "ready ADDRESS" once the service owns its name; ends, taking the bus
with it, when standard input closes.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IFACE = 'org.freedesktop.Notifications'

BUS_CONFIG = '''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
'''


class Recorder(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, '/org/freedesktop/Notifications')
        self.path = path
        self.count = 0

    @dbus.service.method(IFACE, in_signature='susssasa{sv}i', out_signature='u')
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        self.count += 1
        entry = {'app': str(app), 'icon': str(icon), 'summary': str(summary), 'body': str(body),
                 'urgency': int(hints.get('urgency', 1)), 'desktop_entry': str(hints.get('desktop-entry', ''))}
        with open(self.path, 'a', encoding='utf-8') as f:
            f.write(json.dumps(entry) + '\n')
        return dbus.UInt32(self.count)

    @dbus.service.method(IFACE, in_signature='', out_signature='as')
    def GetCapabilities(self):
        return ['body']

    @dbus.service.method(IFACE, in_signature='', out_signature='ssss')
    def GetServerInformation(self):
        return ('dialvane-test-recorder', 'Dialvane', '1', '1.2')

    @dbus.service.method(IFACE, in_signature='u', out_signature='')
    def CloseNotification(self, ident):
        pass


def main():
    record = sys.argv[1]
    workdir = tempfile.mkdtemp(prefix='dv-notify-')
    os.chmod(workdir, 0o755)  # an ordinary user's run of the program reaches the bus too
    config = os.path.join(workdir, 'session.conf')
    with open(config, 'w', encoding='utf-8') as f:
        f.write(BUS_CONFIG.format(dir=workdir))
    daemon = subprocess.Popen(['dbus-daemon', '--config-file', config, '--nofork', '--print-address=1'],
                              stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        address = daemon.stdout.readline().decode().strip()
        dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
        bus = dbus.bus.BusConnection(address)
        name = dbus.service.BusName(IFACE, bus)
        recorder = Recorder(bus, record)
        loop = GLib.MainLoop()

        def on_input(source, condition):
            if condition & (GLib.IO_HUP | GLib.IO_ERR) or not os.read(source, 4096):
                loop.quit()
                return False
            return True

        GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, on_input)
        print('ready ' + address, flush=True)
        loop.run()
        del name, recorder
    finally:
        daemon.terminate()
        daemon.wait()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == '__main__':
    main()
