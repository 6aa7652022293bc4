#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""pyftpdlib peer for the FTP benchmark: pyftpd_server.py HOME USER PASSWORD
[CERT KEY]. With a certificate and key, explicit TLS (AUTH TLS) is required on
the control and data connections. Listens on 127.0.0.1 with a port chosen by
the system and prints it."""
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, TLS_FTPHandler
from pyftpdlib.servers import FTPServer

home, user, password = sys.argv[1:4]
auth = DummyAuthorizer()
auth.add_user(user, password, home, perm="elradfmwMT")
handler = FTPHandler
if len(sys.argv) > 5:
    handler = TLS_FTPHandler
    handler.certfile, handler.keyfile = sys.argv[4:6]
    handler.tls_control_required = True
    handler.tls_data_required = True
handler.authorizer = auth
server = FTPServer(("127.0.0.1", 0), handler)
server.max_cons = 20000
server.max_cons_per_ip = 0
print("listening on 127.0.0.1:%d" % server.socket.getsockname()[1], flush=True)
server.serve_forever()
