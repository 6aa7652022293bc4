#!/usr/bin/python3
"""pyftpdlib over TLS for the FTP benchmark:
pyftpd_tls_server.py HOME USER PASSWORD CERT KEY.
Explicit TLS (AUTH TLS) required on the control and data connections.
Listens on 127.0.0.1 with a port chosen by the system and prints it."""
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import TLS_FTPHandler
from pyftpdlib.servers import FTPServer

home, user, password, cert, key = sys.argv[1:6]
auth = DummyAuthorizer()
auth.add_user(user, password, home, perm="elradfmwMT")
TLS_FTPHandler.authorizer = auth
TLS_FTPHandler.certfile = cert
TLS_FTPHandler.keyfile = key
TLS_FTPHandler.tls_control_required = True
TLS_FTPHandler.tls_data_required = True
server = FTPServer(("127.0.0.1", 0), TLS_FTPHandler)
server.max_cons = 20000
server.max_cons_per_ip = 0
print("listening on 127.0.0.1:%d" % server.socket.getsockname()[1], flush=True)
server.serve_forever()
