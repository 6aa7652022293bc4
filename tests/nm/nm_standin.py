#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""NetworkManager stand-in for the tests: a private dbus-daemon with
python-dbusmock's networkmanager template on it, extended (AddMethod,
AddObject, Set, EmitSignal) where the template lacks what NetworkManager
does: activations that go through activating to activated or fail with a
reason, IPv4 configurations, deactivation, the secret-agent manager.

Prints "ready ADDRESS" once the bus is up, then reads one command a line on
standard input and answers one line ("ok ..." or "error ..."). Ends, taking
the mock and the bus with it, when standard input closes.
"""

import json
import os
import subprocess
import sys
import tempfile
import time
import uuid

import dbus

NM = 'org.freedesktop.NetworkManager'
NM_PATH = '/org/freedesktop/NetworkManager'
SETTINGS_PATH = NM_PATH + '/Settings'
SETTINGS = NM + '.Settings'
PROFILE = SETTINGS + '.Connection'
ACTIVE = NM + '.Connection.Active'
IP4 = NM + '.IP4Config'
AGENT_MANAGER_PATH = NM_PATH + '/AgentManager'
AGENT = NM + '.SecretAgent'
MOCK = 'org.freedesktop.DBus.Mock'
MAIN = '/org/freedesktop'

BUS_CONFIG = '''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={dir}/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
'''

# Runs inside the mock: NetworkManager answers an activation with a new
# active connection that is still activating.
ACTIVATE_CODE = '''
if getattr(self, 'dv_refusal', ''):
    # As NetworkManager answers a user polkit does not let control networking.
    raise dbus.exceptions.DBusException(self.dv_refusal, name='org.freedesktop.NetworkManager.PermissionDenied')
n = getattr(self, 'dv_count', 0)
self.dv_count = n + 1
path = '/org/freedesktop/NetworkManager/ActiveConnection/%d' % n
s = objects[args[0]].settings['connection']
objects['/org/freedesktop'].AddObject(path, 'org.freedesktop.NetworkManager.Connection.Active', {
    'Connection': dbus.ObjectPath(args[0]), 'Id': s['id'], 'Uuid': s['uuid'], 'Type': s['type'],
    'State': dbus.UInt32(1), 'StateFlags': dbus.UInt32(0), 'Ip4Config': dbus.ObjectPath('/'),
    'Devices': dbus.Array([], signature='o'), 'Vpn': s['type'] == 'vpn', 'Default': False,
    'Default6': False, 'SpecificObject': dbus.ObjectPath('/'), 'Master': dbus.ObjectPath('/')}, [])
acs = list(self.Get('org.freedesktop.NetworkManager', 'ActiveConnections')) + [dbus.ObjectPath(path)]
self.Set('org.freedesktop.NetworkManager', 'ActiveConnections', dbus.Array(acs, signature='o'))
if getattr(self, 'dv_fail_at_once', 0):
    # It fails before the caller has the answer (reason: the given one).
    a = objects[path]
    a.Set('org.freedesktop.NetworkManager.Connection.Active', 'State', dbus.UInt32(4))
    a.EmitSignal('org.freedesktop.NetworkManager.Connection.Active', 'StateChanged', 'uu', [dbus.UInt32(4), dbus.UInt32(self.dv_fail_at_once)])
    acs.remove(dbus.ObjectPath(path))
    self.Set('org.freedesktop.NetworkManager', 'ActiveConnections', dbus.Array(acs, signature='o'))
    objects['/org/freedesktop'].RemoveObject(path)
ret = path
'''

# Deactivation as requested by a user: deactivated with reason 2, then gone.
DEACTIVATE_CODE = '''
p = args[0]
if p not in objects:
    raise dbus.exceptions.DBusException('Not active', name='org.freedesktop.NetworkManager.ConnectionNotActive')
a = objects[p]
a.Set('org.freedesktop.NetworkManager.Connection.Active', 'State', dbus.UInt32(4))
a.EmitSignal('org.freedesktop.NetworkManager.Connection.Active', 'StateChanged', 'uu', [dbus.UInt32(4), dbus.UInt32(2)])
acs = dbus.Array([], signature='o')
for x in self.Get('org.freedesktop.NetworkManager', 'ActiveConnections'):
    if x != p:
        acs.append(x)
self.Set('org.freedesktop.NetworkManager', 'ActiveConnections', acs)
objects['/org/freedesktop'].RemoveObject(p)
'''

# Update2 as NetworkManager has it; this stand-in takes in-memory changes
# only (flag 0x2), so a change that would rewrite the user's profile on disk
# shows as an error.
UPDATE2_CODE = '''
if args[1] != 0x2:
    raise dbus.exceptions.DBusException('only in-memory updates here', name='org.freedesktop.NetworkManager.Settings.Connection.Failed')
self.ConnectionUpdate(self, args[0])
ret = dbus.Dictionary({}, signature='sv')
'''

# NetworkManager asking the registered agent (args: agent's bus name,
# profile path, setting, flags) for the secrets; answers the password given.
ASK_CODE = '''
agent = self.connection.get_object(args[0], '/org/freedesktop/NetworkManager/SecretAgent')
settings = objects[args[1]].GetSettings()
r = agent.GetSecrets(settings, dbus.ObjectPath(args[1]), args[2], dbus.Array([], signature='s'),
                     dbus.UInt32(args[3]), dbus_interface='org.freedesktop.NetworkManager.SecretAgent')
s = r[args[2]]
ret = str(s['secrets']['password']) if args[2] == 'vpn' else str(s['password'])
'''


# Many gsm profiles at once (args: id prefix, count), without the template's
# search for a free path per profile, which grows with the square of them.
BULK_CODE = '''
conns = list(self.Get('org.freedesktop.NetworkManager.Settings', 'Connections'))
for i in range(int(args[1])):
    path = '/org/freedesktop/NetworkManager/Settings/bulk%d' % i
    objects['/org/freedesktop'].AddObject(path, 'org.freedesktop.NetworkManager.Settings.Connection', {'Unsaved': False},
        [('GetSettings', '', 'a{sa{sv}}', 'ret = self.settings')])
    objects[path].settings = {'connection': {'id': '%s%d' % (args[0], i), 'type': 'gsm', 'uuid': str(uuid.uuid4())},
                              'gsm': {'number': '*99#'}}
    conns.append(dbus.ObjectPath(path))
self.Set('org.freedesktop.NetworkManager.Settings', 'Connections', dbus.Array(conns, signature='o'))
'''


def plain(v):
    if isinstance(v, dict):
        return {str(k): plain(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [plain(x) for x in v]
    if isinstance(v, (dbus.Boolean, bool)):
        return bool(v)
    if isinstance(v, int):
        return int(v)
    return str(v)


class StandIn:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix='dv-nm-')
        conf = os.path.join(self.dir, 'bus.conf')
        with open(conf, 'w', encoding='utf-8') as f:
            f.write(BUS_CONFIG.format(dir=self.dir))
        self.daemon = subprocess.Popen(['dbus-daemon', '--config-file=' + conf, '--nofork', '--print-address=1'],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.daemon.stdout.readline()
        # Without the bus's guid: a bus started again on the path is the same address.
        self.address = 'unix:path=' + os.path.join(self.dir, 'bus')
        os.environ['DBUS_SYSTEM_BUS_ADDRESS'] = self.address
        self.start_mock()

    def start_mock(self):
        self.mock = subprocess.Popen([sys.executable, '-m', 'dbusmock', '--system', '--template', 'networkmanager'],
                                     env=dict(os.environ), stdout=subprocess.DEVNULL)
        self.bus = dbus.bus.BusConnection(self.address)
        for _ in range(500):
            if self.bus.name_has_owner(NM):
                break
            time.sleep(0.01)
        self.main = self.obj(MAIN)
        self.nm = self.obj(NM_PATH)
        self.nm.AddMethod(NM, 'ActivateConnection', 'ooo', 'o', ACTIVATE_CODE, dbus_interface=MOCK)
        self.nm.AddMethod(NM, 'DeactivateConnection', 'o', '', DEACTIVATE_CODE, dbus_interface=MOCK)
        self.main.AddObject(AGENT_MANAGER_PATH, NM + '.AgentManager', {}, [
            ('Register', 's', '', ''), ('RegisterWithCapabilities', 'su', '', ''), ('Unregister', '', '', ''),
            ('AskSecrets', 'sosu', 's', ASK_CODE)], dbus_interface=MOCK)
        self.obj(SETTINGS_PATH).AddMethod(SETTINGS, 'DvAddMany', 'su', '', 'import uuid\n' + BULK_CODE,
                                          dbus_interface=MOCK)
        self.ip4_count = 0
        self.elsewhere_count = 0

    def obj(self, path):
        return self.bus.get_object(NM, path)

    def close(self):
        for p in (self.mock, self.daemon):
            if p.poll() is None:
                p.terminate()
            p.wait()
        subprocess.run(['rm', '-rf', self.dir], check=False)

    # ---- lookups ----
    def profiles(self):
        out = {}
        prefix, count = getattr(self, 'bulk', ('', 0))
        for i in range(count):
            out['%s%d' % (prefix, i)] = NM_PATH + '/Settings/bulk%d' % i
        for path in self.obj(SETTINGS_PATH).ListConnections(dbus_interface=SETTINGS):
            if '/bulk' in str(path):
                continue
            s = self.obj(path).GetSettings(dbus_interface=PROFILE)
            out[str(s['connection']['id'])] = str(path)
        return out

    def active_of(self, ident):
        profile = self.profiles()[ident]
        # The newest active connection of the profile.
        for path in reversed(self.nm.Get(NM, 'ActiveConnections', dbus_interface=dbus.PROPERTIES_IFACE)):
            if str(self.obj(path).Get(ACTIVE, 'Connection', dbus_interface=dbus.PROPERTIES_IFACE)) == profile:
                return str(path)
        raise KeyError('no active connection of ' + ident)

    def set_state(self, path, state, reason):
        a = self.obj(path)
        a.Set(ACTIVE, 'State', dbus.UInt32(state), dbus_interface=dbus.PROPERTIES_IFACE)
        a.EmitSignal(ACTIVE, 'StateChanged', 'uu', [dbus.UInt32(state), dbus.UInt32(reason)], dbus_interface=MOCK)

    def remove_active(self, path):
        acs = [x for x in self.nm.Get(NM, 'ActiveConnections', dbus_interface=dbus.PROPERTIES_IFACE) if str(x) != path]
        self.nm.Set(NM, 'ActiveConnections', dbus.Array(acs, signature='o'), dbus_interface=dbus.PROPERTIES_IFACE)
        self.main.RemoveObject(path, dbus_interface=MOCK)

    def bring_up(self, path, address, gateway, peer):
        self.ip4_count += 1
        ip4 = NM_PATH + '/IP4Config/%d' % self.ip4_count
        data = {'address': address, 'prefix': dbus.UInt32(32)}
        if peer:
            data['peer'] = peer
        self.main.AddObject(ip4, IP4, {'AddressData': dbus.Array([data], signature='a{sv}'),
                                       'Gateway': gateway}, [], dbus_interface=MOCK)
        self.obj(path).Set(ACTIVE, 'Ip4Config', dbus.ObjectPath(ip4), dbus_interface=dbus.PROPERTIES_IFACE)
        self.set_state(path, 2, 1)

    # ---- commands ----
    def cmd_add(self, kind, ident, number=''):
        settings = {'connection': {'id': ident, 'type': kind, 'uuid': str(uuid.uuid4())}}
        if kind in ('gsm', 'cdma'):
            settings[kind] = {'number': number or '*99#', 'username': 'web'}
        path = str(self.obj(SETTINGS_PATH).AddConnection(settings, dbus_interface=SETTINGS))
        self.obj(path).AddMethod(PROFILE, 'Update2', 'a{sa{sv}}ua{sv}', 'a{sv}', UPDATE2_CODE, dbus_interface=MOCK)
        return path

    def cmd_bulk(self, prefix, count):
        self.obj(SETTINGS_PATH).DvAddMany(prefix, dbus.UInt32(int(count)), dbus_interface=SETTINGS)
        self.bulk = (prefix, int(count))
        return ''

    def cmd_state(self, ident, state, reason):
        path = self.active_of(ident)
        self.set_state(path, int(state), int(reason))
        return path

    def cmd_up(self, ident, address, gateway, peer=''):
        path = self.active_of(ident)
        self.bring_up(path, address, gateway, peer)
        return path

    def cmd_down(self, ident, reason):
        path = self.active_of(ident)
        self.set_state(path, 4, int(reason))
        self.remove_active(path)
        return path

    def cmd_elsewhere(self, ident, address, gateway):
        # What nmcli or an applet does: NetworkManager activates the profile itself.
        path = str(self.nm.ActivateConnection(dbus.ObjectPath(self.profiles()[ident]), dbus.ObjectPath('/'),
                                              dbus.ObjectPath('/'), dbus_interface=NM))
        self.bring_up(path, address, gateway, '')
        return path

    def cmd_actives(self):
        names = []
        for path in self.nm.Get(NM, 'ActiveConnections', dbus_interface=dbus.PROPERTIES_IFACE):
            names.append(str(self.obj(path).Get(ACTIVE, 'Id', dbus_interface=dbus.PROPERTIES_IFACE)))
        return '|'.join(names)

    def cmd_profiles(self):
        return '|'.join(sorted(self.profiles()))

    def cmd_settings(self, *ident):
        ident = ' '.join(ident)
        return json.dumps(plain(self.obj(self.profiles()[ident]).GetSettings(dbus_interface=PROFILE)))

    def cmd_calls(self, method):
        return str(len(self.nm.GetMethodCalls(method, dbus_interface=MOCK)))

    def cmd_registered(self):
        return str(len(self.obj(AGENT_MANAGER_PATH).GetMethodCalls('Register', dbus_interface=MOCK)))

    def cmd_secrets(self, agent, ident, setting, flags):
        return str(self.obj(AGENT_MANAGER_PATH).AskSecrets(agent, dbus.ObjectPath(self.profiles()[ident]), setting,
                                                          dbus.UInt32(int(flags)), dbus_interface=NM + '.AgentManager',
                                                          timeout=20))

    def cmd_rawsecrets(self, agent, ident, setting):
        # The same question from someone who is not NetworkManager.
        path = self.profiles()[ident]
        r = self.bus.get_object(agent, '/org/freedesktop/NetworkManager/SecretAgent').GetSecrets(
            self.obj(path).GetSettings(dbus_interface=PROFILE), dbus.ObjectPath(path), setting,
            dbus.Array([], signature='s'), dbus.UInt32(0), dbus_interface=AGENT, timeout=20)
        return json.dumps(plain(r))

    def cmd_failatonce(self, reason):
        # Activations from now on fail at once with the reason (0: they do not).
        self.nm.AddMethod(NM, 'DvFailAtOnce', 'u', '', 'self.dv_fail_at_once = args[0]', dbus_interface=MOCK)
        self.nm.DvFailAtOnce(dbus.UInt32(int(reason)), dbus_interface=NM)
        return ''

    def cmd_refuse(self, *message):
        # Activations from now on are refused for lack of rights (no words: they are not).
        self.nm.AddMethod(NM, 'DvRefuse', 's', '', 'self.dv_refusal = args[0]', dbus_interface=MOCK)
        self.nm.DvRefuse(' '.join(message), dbus_interface=NM)
        return ''

    def cmd_killbus(self):
        # The system bus goes away under everyone (the mock with it).
        self.daemon.terminate()
        self.daemon.wait()
        return ''

    def cmd_lock(self, ident, *reason):
        # The profile may not be changed or deleted (Debian's default for
        # system-wide profiles); "lock IDENT" alone allows it again.
        profile = self.obj(self.profiles()[ident])
        if reason:
            code = 'raise dbus.exceptions.DBusException(%r, name=%r)' % (
                ' '.join(reason), 'org.freedesktop.NetworkManager.Settings.Connection.PermissionDenied')
            update, delete = code, code
        else:
            update, delete = 'self.ConnectionUpdate(self, args[0])', 'self.ConnectionDelete(self)'
        profile.AddMethod(PROFILE, 'Update', 'a{sa{sv}}', '', update, dbus_interface=MOCK)
        profile.AddMethod(PROFILE, 'Update2', 'a{sa{sv}}ua{sv}', 'a{sv}', update if reason else UPDATE2_CODE,
                          dbus_interface=MOCK)
        profile.AddMethod(PROFILE, 'Delete', '', '', delete, dbus_interface=MOCK)
        return ''

    def cmd_garble(self, what, *ident):
        # Replies of the wrong type: a profile's settings, or activation's answer.
        if what == 'settings':
            self.obj(self.profiles()[' '.join(ident)]).AddMethod(PROFILE, 'GetSettings', '', 's', 'ret = "junk"',
                                                                 dbus_interface=MOCK)
        elif what == 'activate':
            self.nm.AddMethod(NM, 'ActivateConnection', 'ooo', 's', 'ret = "junk"', dbus_interface=MOCK)
        elif what == 'slow':
            # The answer takes long (the mock answers nothing else meanwhile).
            self.nm.AddMethod(NM, 'ActivateConnection', 'ooo', 'o', 'import time\ntime.sleep(5)\nret = "/"',
                              dbus_interface=MOCK)
        return ''

    def cmd_revive(self):
        # The system bus back on the same address, with a fresh NetworkManager on it.
        if os.path.exists(os.path.join(self.dir, 'bus')):
            os.unlink(os.path.join(self.dir, 'bus'))
        self.daemon = subprocess.Popen(['dbus-daemon', '--config-file=' + os.path.join(self.dir, 'bus.conf'),
                                        '--nofork', '--print-address=1'],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.daemon.stdout.readline()
        if self.mock.poll() is None:
            self.mock.terminate()
        self.mock.wait()
        self.start_mock()
        return ''

    def cmd_reset(self):
        for path in list(self.nm.Get(NM, 'ActiveConnections', dbus_interface=dbus.PROPERTIES_IFACE)):
            self.remove_active(str(path))
        for path in self.obj(SETTINGS_PATH).ListConnections(dbus_interface=SETTINGS):
            self.obj(path).Delete(dbus_interface=PROFILE)
        self.nm.ClearCalls(dbus_interface=MOCK)
        self.obj(AGENT_MANAGER_PATH).ClearCalls(dbus_interface=MOCK)
        return ''


def main():
    stand_in = StandIn()
    try:
        print('ready ' + stand_in.address, flush=True)
        for line in sys.stdin:
            words = line.split()
            if not words:
                continue
            try:
                answer = getattr(stand_in, 'cmd_' + words[0])(*words[1:])
                print('ok ' + answer, flush=True)
            except dbus.exceptions.DBusException as e:
                print('error ' + (e.get_dbus_name() or '') + ' ' + e.get_dbus_message().replace('\n', ' '),
                      flush=True)
            except Exception as e:  # pylint: disable=broad-except
                print('error ' + type(e).__name__ + ' ' + str(e).replace('\n', ' '), flush=True)
    finally:
        stand_in.close()


if __name__ == '__main__':
    main()
