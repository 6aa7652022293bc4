#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Real FTP clients (curl, lftp, wget, Python's ftplib) against ftp_host.

usage: real_clients.py FTP_HOST_BINARY CLIENT
Each run starts its own ftp_host on a port the system chooses, with a home in
a temporary directory, and stops it with SIGTERM at the end.
"""
import ftplib
import hashlib
import io
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

TIMEOUT = 60


class Host:
    def __init__(self, binary, home, *extra, prefix=(), addr="127.0.0.1"):
        # Without a user name ftp_host serves read-only unless told otherwise;
        # these clients upload as anonymous users.
        if "--user" not in extra and "--read-only" not in extra:
            extra = ("--anonymous-write", *extra)
        self.proc = subprocess.Popen([binary, *prefix, "--port", "0", "--addr", addr, "--dir", home, *extra],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        m = re.match(r"listening on %s:(\d+)$" % re.escape(addr), line.strip())
        if not m:
            raise SystemExit("ftp_host did not start: %r %s" % (line, self.proc.stderr.read()))
        self.port = int(m.group(1))

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=TIMEOUT)
        if code != 0:
            raise AssertionError("ftp_host ended with %d" % code)


def pattern(size, seed=1):
    out = bytearray()
    block = hashlib.sha256(str(seed).encode()).digest()
    while len(out) < size:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:size])


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def run(args, check=True, **kw):
    r = subprocess.run(args, capture_output=True, timeout=TIMEOUT, **kw)
    if check and r.returncode != 0:
        raise AssertionError("%s failed (%d): %s %s" % (args, r.returncode, r.stdout[-2000:], r.stderr[-2000:]))
    return r


def expect(cond, what):
    if not cond:
        raise AssertionError(what)


def make_tree(root):
    """Subdirectories and files of 0 bytes, 1 byte and several MiB."""
    write(os.path.join(root, "empty.bin"), b"")
    write(os.path.join(root, "one.bin"), b"1")
    write(os.path.join(root, "big.bin"), pattern(5 * 1024 * 1024 + 123, 7))
    write(os.path.join(root, "a", "b", "deep.txt"), b"deep\n")
    write(os.path.join(root, "a", "zero"), b"")
    write(os.path.join(root, "c", "mid.bin"), pattern(70000, 3))
    os.makedirs(os.path.join(root, "d", "empty-dir"), exist_ok=True)


def same_tree(x, y):
    def listing(root):
        out = {}
        for d, dirs, files in os.walk(root):
            rel = os.path.relpath(d, root)
            for name in dirs:
                out[os.path.join(rel, name)] = None
            for name in files:
                out[os.path.join(rel, name)] = read(os.path.join(d, name))
        return out
    a, b = listing(x), listing(y)
    expect(a.keys() == b.keys(), "trees differ: %s vs %s" % (sorted(a), sorted(b)))
    for k in a:
        expect(a[k] == b[k], "content of %s differs" % k)


def test_curl(binary, tmp):
    home = os.path.join(tmp, "home")
    data = pattern(3 * 1024 * 1024 + 17)
    write(os.path.join(home, "file.bin"), data)
    write(os.path.join(home, "base.txt"), b"x" * 500)
    host = Host(binary, home)
    url = "ftp://127.0.0.1:%d/" % host.port
    base = ["curl", "-sS", "--max-time", "30"]
    try:
        for mode in ([], ["-P", "127.0.0.1"]):
            out = os.path.join(tmp, "out.bin")
            run(base + mode + ["-o", out, url + "file.bin"])
            expect(read(out) == data, "download %s" % mode)
            up = os.path.join(tmp, "up.bin")
            write(up, data[:1000000])
            name = "up-%d.bin" % len(mode)
            run(base + mode + ["-T", up, url + name])
            expect(read(os.path.join(home, name)) == data[:1000000], "upload %s" % mode)
            listing = run(base + mode + [url]).stdout.decode()
            expect(re.search(r"^-rw-rw-rw-   1 ftp      ftp      +%d .* file\.bin\r?$" % len(data), listing, re.M),
                   "listing %s: %s" % (mode, listing))
            names = run(base + mode + ["-l", url]).stdout.decode().split()
            expect("file.bin" in names and "base.txt" in names, "name list %s" % names)
        # Append.
        add = os.path.join(tmp, "add.txt")
        write(add, b"y" * 20)
        run(base + ["--append", "-T", add, url + "base.txt"])
        expect(read(os.path.join(home, "base.txt")) == b"x" * 500 + b"y" * 20, "append")
        # Directories created on the way.
        run(base + ["--ftp-create-dirs", "-T", add, url + "new/deeper/add.txt"])
        expect(read(os.path.join(home, "new", "deeper", "add.txt")) == b"y" * 20, "create dirs")
        # Resumed download and resumed upload.
        part = os.path.join(tmp, "part.bin")
        write(part, data[:123457])
        run(base + ["-C", "-", "-o", part, url + "file.bin"])
        expect(read(part) == data, "resumed download")
        write(os.path.join(home, "partial.bin"), data[:99999])
        whole = os.path.join(tmp, "whole.bin")
        write(whole, data)
        run(base + ["-C", "-", "-T", whole, url + "partial.bin"])
        expect(read(os.path.join(home, "partial.bin")) == data, "resumed upload")
        # Nothing outside the home.
        r = run(base + [url + "%2e%2e/%2e%2e/etc/passwd"], check=False)
        expect(r.returncode != 0 and b"root:" not in r.stdout, "escaped the home")
    finally:
        host.stop()


def test_curl_policy(binary, tmp):
    home = os.path.join(tmp, "home")
    write(os.path.join(home, "f.txt"), b"f")
    write(os.path.join(tmp, "password"), b"w\n")
    host = Host(binary, home, "--user", "u", "--password-file", os.path.join(tmp, "password"), "--read-only")
    url = "ftp://127.0.0.1:%d/" % host.port
    base = ["curl", "-sS", "--max-time", "30"]
    try:
        expect(run(base + ["-u", "u:w", url + "f.txt"]).stdout == b"f", "login with U/W")
        expect(run(base + ["-u", "u:bad", url + "f.txt"], check=False).returncode == 67, "wrong password")
        expect(run(base + ["-u", "x:w", url + "f.txt"], check=False).returncode == 67, "wrong user")
        up = os.path.join(tmp, "up")
        write(up, b"u")
        expect(run(base + ["-u", "u:w", "-T", up, url + "up"], check=False).returncode != 0, "read-only upload")
        expect(not os.path.exists(os.path.join(home, "up")), "read-only left a file")
    finally:
        host.stop()


def test_lftp(binary, tmp):
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    source = os.path.join(home, "tree")
    make_tree(source)
    host = Host(binary, home)
    try:
        down = os.path.join(tmp, "down")
        script = ("set net:max-retries 1; set net:timeout 10; set cmd:fail-exit yes; "
                  "mirror tree %s; mirror -R %s up; quit" % (down, source))
        run(["lftp", "-u", "anonymous,x", "-p", str(host.port), "-e", script, "127.0.0.1"])
        same_tree(source, down)
        same_tree(source, os.path.join(home, "up"))
    finally:
        host.stop()


def test_wget(binary, tmp):
    home = os.path.join(tmp, "home")
    data = pattern(2 * 1024 * 1024 + 5)
    write(os.path.join(home, "dir", "file.bin"), data)
    host = Host(binary, home)
    try:
        out = os.path.join(tmp, "out.bin")
        run(["wget", "-q", "-t", "1", "-T", "10", "-O", out, "ftp://u:p@127.0.0.1:%d/dir/file.bin" % host.port])
        expect(read(out) == data, "wget passive")
        run(["wget", "-q", "-t", "1", "-T", "10", "--no-passive-ftp", "-O", out,
             "ftp://u:p@127.0.0.1:%d/dir/file.bin" % host.port])
        expect(read(out) == data, "wget active")
        # A mirror of the plain server's tree: wget lists with "LIST -a".
        tree = os.path.join(tmp, "tree")
        make_tree(tree)
        shutil.copytree(tree, os.path.join(home, "tree"))
        mirror = os.path.join(tmp, "mirror")
        run(["wget", "-q", "-r", "-nH", "--no-remove-listing", "-t", "1", "-T", "10", "-P", mirror,
             "ftp://u:p@127.0.0.1:%d/tree/" % host.port])
        for d, _, files in os.walk(mirror):
            for name in files:
                if name == ".listing":
                    os.remove(os.path.join(d, name))
        same_tree(tree, os.path.join(mirror, "tree"))
    finally:
        host.stop()


def ftplib_table(ftp, home):
    """The table's commands after login, passive and active."""
    code = lambda reply: reply[:3]
    expect(code(ftp.sendcmd("SYST")) == "215", "SYST")
    expect(code(ftp.sendcmd("TYPE I")) == "200", "TYPE")
    expect(code(ftp.sendcmd("MODE S")) == "200", "MODE")
    expect(ftp.pwd() == home, "PWD")
    expect(code(ftp.sendcmd("XPWD")) == "257", "XPWD")
    expect(code(ftp.sendcmd("MKD d")) == "257", "MKD")
    expect(code(ftp.sendcmd("XMKD e")) == "257", "XMKD")
    expect(code(ftp.cwd("d")) == "250", "CWD")
    expect(code(ftp.sendcmd("CDUP")) == "250", "CDUP")
    expect(code(ftp.sendcmd("RMD d")) == "250", "RMD")
    expect(code(ftp.sendcmd("XRMD e")) == "250", "XRMD")
    for passive in (True, False):
        ftp.set_pasv(passive)   # PASV, or PORT
        expect(code(ftp.storbinary("STOR s.bin", io.BytesIO(b"abc"))) == "226", "STOR")
        expect(code(ftp.storbinary("APPE s.bin", io.BytesIO(b"def"))) == "226", "APPE")
        got = bytearray()
        expect(code(ftp.retrbinary("RETR s.bin", got.extend)) == "226", "RETR")
        expect(bytes(got) == b"abcdef", "RETR data")
        got = bytearray()
        expect(code(ftp.retrbinary("RETR s.bin", got.extend, rest=2)) == "226", "REST+RETR")
        expect(bytes(got) == b"cdef", "REST data %r" % bytes(got))
        lines = []
        expect(code(ftp.retrlines("LIST", lines.append)) == "226", "LIST")
        expect(any(l.endswith(" f.bin") for l in lines), "LIST lines %s" % lines)
        expect("s.bin" in ftp.nlst(), "NLST")
        names = ftp.nlst("no-such-name")
        expect(names == [], "NLST of nothing gave %r" % names)
        reply = ftp.storbinary("STOU", io.BytesIO(b"u"))
        expect(code(reply) == "250", "STOU %s" % reply)
    expect(ftp.size("f.bin") == 5000, "SIZE")
    expect(re.match(r"213 \d{14}\.000$", ftp.sendcmd("MDTM f.bin")), "MDTM")
    expect(code(ftp.rename("s.bin", "t.bin")) == "250", "RNFR/RNTO")
    expect(code(ftp.delete("t.bin")) == "250", "DELE")
    expect(ftp.abort()[:3] in ("225", "226"), "ABOR")


def test_ftplib(binary, tmp):
    home = os.path.join(tmp, "home")
    write(os.path.join(home, "f.bin"), pattern(5000))
    host = Host(binary, home)
    try:
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", host.port, timeout=10)
        expect(ftp.getwelcome() == "220 DVN FTP Server ready.", ftp.getwelcome())
        code = lambda reply: reply[:3]
        expect(code(ftp.sendcmd("NOOP")) == "200", "NOOP")
        expect(code(ftp.sendcmd("STRU F")) == "200", "STRU")
        expect(ftp.login("anon", "pw").startswith("230"), "USER/PASS")
        ftplib_table(ftp, home)
        try:
            ftp.sendcmd("OVER")
            raise AssertionError("OVER was accepted")
        except ftplib.error_perm as e:
            expect(str(e).startswith("500 Command too long"), str(e))
        ftp.close()
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", host.port, timeout=10)
        ftp.login("anon", "pw")
        expect(ftp.quit().startswith("221"), "QUIT")
    finally:
        host.stop()


def test_extensions(binary, tmp):
    """FEAT, MLSD, EPSV and EPRT, and a UTF-8 name through every client."""
    home = os.path.join(tmp, "home")
    name = "caf\u00e9 \u65e5\u672c.txt"
    data = pattern(200000, seed=3)
    write(os.path.join(home, name), data)
    os.makedirs(os.path.join(home, "sub"))
    write(os.path.join(home, ".hidden"), b"h")
    host = Host(binary, home)
    try:
        ftp = ftplib.FTP(encoding="utf-8")
        ftp.connect("127.0.0.1", host.port, timeout=10)
        ftp.login("u", "p")
        feat = ftp.sendcmd("FEAT")
        expect(" UTF8" in feat and " EPSV" in feat and " MLST type*" in feat, feat)
        expect(ftp.sendcmd("OPTS UTF8 ON").startswith("200"), "OPTS UTF8")
        facts = dict(ftp.mlsd())
        expect(sorted(facts) == sorted([name, "sub"]), "mlsd names %r" % sorted(facts))
        expect(facts[name]["type"] == "file" and facts[name]["size"] == str(len(data)), "mlsd facts %r" % facts)
        expect(facts["sub"]["type"] == "dir", "mlsd dir %r" % facts["sub"])
        for passive in (True, False):
            ftp.set_pasv(passive)
            got = bytearray()
            ftp.retrbinary("RETR " + name, got.extend)
            expect(bytes(got) == data, "ftplib RETR of a UTF-8 name")
            ftp.storbinary("STOR up-%d-%s" % (passive, name), io.BytesIO(data))
            expect(read(os.path.join(home, "up-%d-%s" % (passive, name))) == data, "ftplib STOR of a UTF-8 name")
        # ftplib uses EPSV and EPRT only over IPv6: here they are sent by hand.
        port = int(re.search(r"\|\|\|(\d+)\|", ftp.sendcmd("EPSV")).group(1))
        import socket
        with socket.create_connection(("127.0.0.1", port), timeout=10) as d:
            expect(ftp.sendcmd("RETR " + name).startswith("150"), "EPSV RETR")
            got = bytearray()
            while chunk := d.recv(65536):
                got.extend(chunk)
        expect(ftp.voidresp().startswith("226") and bytes(got) == data, "EPSV download")
        with socket.create_server(("127.0.0.1", 0)) as lsock:
            lport = lsock.getsockname()[1]
            expect(ftp.sendcmd("EPRT |1|127.0.0.1|%d|" % lport).startswith("200"), "EPRT")
            expect(ftp.sendcmd("NLST").startswith("150"), "EPRT NLST")
            d, _ = lsock.accept()
            with d:
                listed = d.makefile("rb").read().decode("utf-8").split("\r\n")
        expect(ftp.voidresp().startswith("226") and name in listed, "EPRT listing %r" % listed)
        ftp.quit()

        url = "ftp://127.0.0.1:%d/" % host.port
        quoted = "caf%C3%A9%20%E6%97%A5%E6%9C%AC.txt"
        base = ["curl", "-sS", "--max-time", "30"]
        out = os.path.join(tmp, "curl.bin")
        # curl tries EPSV first, and EPRT first with -P.
        for mode in (["--ftp-pasv"], ["-P", "127.0.0.1"]):
            run(base + mode + ["-o", out, url + quoted])
            expect(read(out) == data, "curl download %s" % mode)
            run(base + mode + ["-T", out, url + "curl-" + quoted])
            expect(read(os.path.join(home, "curl-" + name)) == data, "curl upload %s" % mode)
        # lftp lists with MLSD once FEAT offers it.
        down = os.path.join(tmp, "lftp")
        script = ("set net:max-retries 1; set net:timeout 10; set cmd:fail-exit yes; set ftp:charset utf-8; "
                  "mirror . %s; quit" % down)
        run(["lftp", "-u", "u,p", "-p", str(host.port), "-e", script, "127.0.0.1"])
        expect(read(os.path.join(down, name)) == data, "lftp mirror of a UTF-8 name")
        expect(not os.path.exists(os.path.join(down, ".hidden")), "lftp saw a hidden file")
    finally:
        host.stop()


def replies(ftp, commands):
    """Each command's reply line, whether it succeeds or fails."""
    out = {}
    for c in commands:
        try:
            out[c] = ftp.sendcmd(c)
        except ftplib.Error as e:
            out[c] = str(e)
    return out


def test_ipv6(binary, tmp):
    """IPv6: EPSV and EPRT over ::1 with curl and ftplib, their protections, and
    a dual-stack listener that IPv4 clients meet exactly as an IPv4 one."""
    import socket
    home = os.path.join(tmp, "home")
    data = pattern(300000, seed=5)
    write(os.path.join(home, "file.bin"), data)
    host = Host(binary, home, addr="::1")
    try:
        url = "ftp://[::1]:%d/" % host.port
        base = ["curl", "-sS", "-g", "--max-time", "30"]
        out = os.path.join(tmp, "curl.bin")
        # curl uses EPSV passively and EPRT with -P.
        for mode in (["--ftp-pasv"], ["-P", "::1"]):
            run(base + mode + ["-o", out, url + "file.bin"])
            expect(read(out) == data, "curl IPv6 download %s" % mode)
            name = "curl-%s.bin" % mode[0].strip("-")
            run(base + mode + ["-T", out, url + name])
            expect(read(os.path.join(home, name)) == data, "curl IPv6 upload %s" % mode)
            listing = run(base + mode + [url]).stdout.decode()
            expect(re.search(r"^-rw-rw-rw- .* %d .* file\.bin\r?$" % len(data), listing, re.M),
                   "curl IPv6 listing %s: %s" % (mode, listing))

        # ftplib connected to ::1 makes its data connections with EPSV and EPRT.
        ftp = ftplib.FTP()
        ftp.connect("::1", host.port, timeout=10)
        ftp.login("u", "p")
        for passive in (True, False):
            ftp.set_pasv(passive)
            got = bytearray()
            ftp.retrbinary("RETR file.bin", got.extend)
            expect(bytes(got) == data, "ftplib IPv6 RETR passive=%s" % passive)
            ftp.storbinary("STOR lib-%d.bin" % passive, io.BytesIO(data))
            expect(read(os.path.join(home, "lib-%d.bin" % passive)) == data, "ftplib IPv6 STOR passive=%s" % passive)
            expect("file.bin" in ftp.nlst(), "ftplib IPv6 NLST passive=%s" % passive)
        expect(re.match(r"229 Entering Extended Passive Mode \(\|\|\|\d+\|\)$", ftp.sendcmd("EPSV")), "EPSV reply")
        with socket.create_server(("::1", 0), family=socket.AF_INET6) as lsock:
            lport = lsock.getsockname()[1]
            got = replies(ftp, ["EPRT |2|::2|%d|" % lport, "EPRT |2|::1|80|", "EPRT |1|127.0.0.1|%d|" % lport,
                                "EPRT |3|::1|%d|" % lport, "EPSV 1", "PASV", "PORT 127,0,0,1,20,0"])
        expect(got == {"EPRT |2|::2|%d|" % lport: "501 EPRT target refused.",
                       "EPRT |2|::1|80|": "501 EPRT target refused.",
                       "EPRT |1|127.0.0.1|%d|" % lport: "522 Network protocol not supported, use (2)",
                       "EPRT |3|::1|%d|" % lport: "522 Network protocol not supported, use (2)",
                       "EPSV 1": "522 Network protocol not supported, use (2)",
                       "PASV": "425 PASV is for IPv4 only, use EPSV.",
                       "PORT 127,0,0,1,20,0": "501 PORT is for IPv4 only, use EPRT."}, "IPv6 refusals %r" % got)
        expect(" Connected from ::1" in ftp.sendcmd("STAT"), "STAT shows the IPv6 address")
        ftp.quit()
    finally:
        host.stop()

    # "::" takes both families; an IPv4 client sees what an IPv4 listener shows.
    host = Host(binary, home, addr="::")
    try:
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", host.port, timeout=10)
        ftp.login("u", "p")
        expect(re.match(r"227 Entering Passive Mode \(127,0,0,1,\d+,\d+\)\.$", ftp.sendcmd("PASV")), "PASV dotted")
        for passive in (True, False):   # PASV and PORT, as ftplib uses them over IPv4
            ftp.set_pasv(passive)
            got = bytearray()
            ftp.retrbinary("RETR file.bin", got.extend)
            expect(bytes(got) == data, "IPv4 client of a dual-stack listener, passive=%s" % passive)
        got = replies(ftp, ["EPRT |2|::1|5000|", "EPSV 2", "EPRT |2|::ffff:127.0.0.1|80|"])
        expect(got == {"EPRT |2|::1|5000|": "522 Network protocol not supported, use (1)",
                       "EPSV 2": "522 Network protocol not supported, use (1)",
                       "EPRT |2|::ffff:127.0.0.1|80|": "501 EPRT target refused."}, "IPv4 refusals %r" % got)
        stat = ftp.sendcmd("STAT")
        expect(" Connected from 127.0.0.1" in stat, "STAT shows the dotted address: %s" % stat)
        ftp.quit()
        # The same listener serves IPv6.
        run(["curl", "-sS", "-g", "--max-time", "30", "-o", os.path.join(tmp, "v6.bin"),
             "ftp://[::1]:%d/file.bin" % host.port])
        expect(read(os.path.join(tmp, "v6.bin")) == data, "IPv6 client of a dual-stack listener")
    finally:
        host.stop()


def tls_context():
    """A client context that accepts the server's self-signed certificate."""
    import ssl
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


class SessionFTP_TLS(ftplib.FTP_TLS):
    """ftplib's FTP_TLS, resuming the control connection's TLS session on
    every data connection, as curl, lftp and FileZilla do. The server requires
    it (it ties the data connection to its client); ftplib by itself makes a
    new session for each data connection."""

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            conn = self.context.wrap_socket(conn, server_hostname=self.host, session=self.sock.session)
        return conn, size


def test_tls(binary, tmp):
    """Every client over TLS, with the server's TLS required."""
    home = os.path.join(tmp, "home")
    data = pattern(3 * 1024 * 1024 + 17, seed=5)
    name = "\u00fcber \u65e5\u672c.bin"
    write(os.path.join(home, "file.bin"), data)
    write(os.path.join(home, "f.bin"), pattern(5000))
    write(os.path.join(home, name), data[:70000])
    source = os.path.join(home, "tree")
    make_tree(source)
    write(os.path.join(source, name), data[:12345])
    host = Host(binary, home, "--tls", "required")
    url = "ftp://127.0.0.1:%d/" % host.port
    base = ["curl", "-sS", "--max-time", "30", "--ssl-reqd", "-k"]
    try:
        # Passive only: this curl (7.88) stalls after accepting an active TLS
        # data connection; ftplib below covers PORT over TLS.
        for mode in ([], ["--disable-epsv"]):
            out = os.path.join(tmp, "out.bin")
            run(base + mode + ["-o", out, url + "file.bin"])
            expect(read(out) == data, "curl download %s" % mode)
            upname = "up-%d.bin" % len(mode)
            run(base + mode + ["-T", out, url + upname])
            expect(read(os.path.join(home, upname)) == data, "curl upload %s" % mode)
            listing = run(base + mode + [url]).stdout.decode()
            expect(re.search(r" file\.bin\r?$", listing, re.M), "curl listing %s: %s" % (mode, listing))
        part = os.path.join(tmp, "part.bin")
        write(part, data[:123457])
        run(base + ["-C", "-", "-o", part, url + "file.bin"])
        expect(read(part) == data, "curl resumed download")
        write(os.path.join(home, "partial.bin"), data[:99999])
        run(base + ["-C", "-", "-T", os.path.join(tmp, "out.bin"), url + "partial.bin"])
        expect(read(os.path.join(home, "partial.bin")) == data, "curl resumed upload")
        quoted = "%C3%BCber%20%E6%97%A5%E6%9C%AC.bin"
        run(base + ["-o", out, url + quoted])
        expect(read(out) == data[:70000], "curl UTF-8 name")

        # Uploads and downloads at once: the uploads beside others take the
        # writer threads' path, which must not stall the handshake.
        procs = []
        for i in range(4):
            procs.append(subprocess.Popen(base + ["-T", os.path.join(home, "file.bin"), url + "many-%d.bin" % i]))
            procs.append(subprocess.Popen(base + ["-o", os.path.join(tmp, "many-%d.bin" % i), url + "file.bin"]))
        # ftplib secures the data connection after the 150 reply, when the
        # server may already be waiting for a large block.
        failures = []

        def ftplib_upload(i):
            try:
                ftp = SessionFTP_TLS(context=tls_context())
                ftp.connect("127.0.0.1", host.port, timeout=10)
                ftp.login("u", "p")
                ftp.prot_p()
                ftp.storbinary("STOR tls-%d.bin" % i, io.BytesIO(data[:300000]))
                ftp.quit()
            except Exception as e:   # reported below, on the test's thread
                failures.append("ftplib upload %d: %r" % (i, e))
        codes = [p.wait(timeout=TIMEOUT) for p in procs]
        threads = [threading.Thread(target=ftplib_upload, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(TIMEOUT)
        expect(not failures, "; ".join(failures))
        expect(codes == [0] * len(procs), "curl transfers at once: exit codes %s" % codes)
        for i in range(4):
            expect(read(os.path.join(home, "many-%d.bin" % i)) == data, "upload %d beside others" % i)
            expect(read(os.path.join(tmp, "many-%d.bin" % i)) == data, "download %d beside others" % i)
            expect(read(os.path.join(home, "tls-%d.bin" % i)) == data[:300000], "ftplib upload %d beside others" % i)

        down = os.path.join(tmp, "down")
        script = ("set net:max-retries 1; set net:timeout 10; set cmd:fail-exit yes; set ssl:verify-certificate no; "
                  "set ftp:ssl-force yes; set ftp:ssl-protect-data yes; "
                  "mirror tree %s; mirror -R %s up; quit" % (down, source))
        run(["lftp", "-u", "u,p", "-p", str(host.port), "-e", script, "127.0.0.1"])
        same_tree(source, down)
        same_tree(source, os.path.join(home, "up"))

        ftp = SessionFTP_TLS(context=tls_context(), encoding="utf-8")
        ftp.connect("127.0.0.1", host.port, timeout=10)
        ftp.login("u", "p")   # AUTH TLS first
        ftp.prot_p()
        ftplib_table(ftp, home)
        facts = dict(ftp.mlsd())
        expect(facts[name]["size"] == "70000" and facts["tree"]["type"] == "dir", "mlsd over TLS %r" % facts)
        ftp.storbinary("STOR copy-" + name, io.BytesIO(data[:70000]))
        expect(read(os.path.join(home, "copy-" + name)) == data[:70000], "ftplib UTF-8 upload over TLS")
        expect(ftp.quit().startswith("221"), "QUIT")
    finally:
        host.stop()


def test_tls_security(binary, tmp):
    """TLS required: no login or transfer in the clear; broken and stalled
    handshakes are dropped without harm to the other clients."""
    import socket
    home = os.path.join(tmp, "home")
    write(os.path.join(home, "a.txt"), b"abc")
    host = Host(binary, home, "--tls", "required", "--idle-timeout", "2")
    try:
        plain = ftplib.FTP()
        plain.connect("127.0.0.1", host.port, timeout=10)
        try:
            plain.login("u", "p")
            raise AssertionError("login in the clear was accepted")
        except ftplib.error_perm as e:
            expect(str(e).startswith("530 TLS required"), str(e))
        plain.close()

        ftp = SessionFTP_TLS(context=tls_context())
        ftp.connect("127.0.0.1", host.port, timeout=10)
        ftp.login("u", "p")
        for cmd, refusal in (("NLST", "521"), ("RETR a.txt", "521"), ("STOR b.txt", "521"), ("MLSD", "521")):
            try:
                ftp.sendcmd("PASV")
                ftp.sendcmd(cmd)
                raise AssertionError("%s before PROT P was accepted" % cmd)
            except ftplib.error_perm as e:
                expect(str(e).startswith(refusal), "%s: %s" % (cmd, e))
        expect(not os.path.exists(os.path.join(home, "b.txt")), "a file stored before PROT P")
        expect(ftp.sendcmd("PBSZ 0") == "200 PBSZ=0", "PBSZ")
        for cmd, reply in (("PROT C", "534"), ("CCC", "533"), ("PROT S", "536"), ("AUTH TLS", "503")):
            try:
                ftp.sendcmd(cmd)
                raise AssertionError("%s was accepted" % cmd)
            except ftplib.error_perm as e:
                expect(str(e).startswith(reply), "%s: %s" % (cmd, e))

        def raw_auth():
            s = socket.create_connection(("127.0.0.1", host.port), timeout=15)
            f = s.makefile("rb")
            f.readline()
            s.sendall(b"AUTH TLS\r\n")
            expect(f.readline().startswith(b"234 "), "AUTH TLS")
            return s

        def closed_by_server(s):
            try:
                while s.recv(4096):
                    pass
                return True
            except OSError:
                return True
            except socket.timeout:
                return False

        # Garbage after AUTH TLS: dropped at once.
        bad = raw_auth()
        bad.sendall(b"\x16\x03\x01\x00\x05hello" + os.urandom(2000))
        # Half a hello, then silence: dropped by the idle time-out.
        stalled = raw_auth()
        stalled.sendall(b"\x16\x03\x01\x02\x00\x01")
        # The established client carries on meanwhile.
        ftp.prot_p()
        got = bytearray()
        ftp.retrbinary("RETR a.txt", got.extend)
        expect(bytes(got) == b"abc", "download beside the broken handshakes")
        ftp.quit()   # before the short idle time-out ends it too
        expect(closed_by_server(bad), "garbage after AUTH TLS was not dropped")
        expect(closed_by_server(stalled), "a stalled handshake was not timed out")
        bad.close()
        stalled.close()
    finally:
        host.stop()

    # Offered: a client that never asks for TLS sees the server as before.
    host = Host(binary, home, "--tls", "offered")
    try:
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", host.port, timeout=10)
        ftp.login("u", "p")
        expect(ftp.nlst() == ["a.txt"], "plain NLST with TLS offered")
        expect(" AUTH TLS" in ftp.sendcmd("FEAT"), "FEAT offers AUTH TLS")
        ftp.quit()
    finally:
        host.stop()


def test_tls_abort(binary, tmp):
    """Encrypted downloads that the client breaks off mid-file (lftp's abort
    when it cannot write the target, a reset data connection with ABOR)
    leave the server serving; uploads reset mid-file fail."""
    import socket
    import struct
    home = os.path.join(tmp, "home")
    data = pattern(64 * 1024 * 1024 + 3, seed=7)
    write(os.path.join(home, "big.bin"), data)
    host = Host(binary, home, "--tls", "offered")
    try:
        script = ("set net:max-retries 1; set net:timeout 10; set ssl:verify-certificate no; "
                  "set ftp:ssl-force yes; set ftp:ssl-protect-data yes; get big.bin -o /dev/null; quit")
        for _ in range(6):
            # lftp opens the download, finds /dev/null "exists" and aborts it.
            run(["lftp", "-u", "u,p", "-p", str(host.port), "-e", script, "127.0.0.1"], check=False)
            expect(host.proc.poll() is None, "the server died when lftp aborted an encrypted download")
        for _ in range(6):
            ftp = SessionFTP_TLS(context=tls_context())
            ftp.connect("127.0.0.1", host.port, timeout=10)
            ftp.login("u", "p")
            ftp.prot_p()
            conn = ftp.transfercmd("RETR big.bin")
            conn.recv(100000)
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()   # a reset, not a TLS close
            ftp.putcmd("ABOR")
            # The transfer's reply and ABOR's, each once.
            codes = sorted(ftp.getline()[:3] for _ in range(2))
            expect(codes in (["225", "426"], ["225", "501"]), "replies after a reset download: %s" % codes)
            noop = ftp.voidcmd("NOOP")
            expect(noop.startswith("200"), "the session goes on after the reset: %r" % noop)
            ftp.close()
            expect(host.proc.poll() is None, "the server died when a client reset an encrypted download")
        # Uploads reset mid-file, with and without TLS: a failure, never
        # "226", whichever read meets the reset.
        for secure in (False, True) * 4:
            ftp = SessionFTP_TLS(context=tls_context()) if secure else ftplib.FTP()
            ftp.connect("127.0.0.1", host.port, timeout=10)
            ftp.login("u", "p")
            if secure:
                ftp.prot_p()
            conn = ftp.transfercmd("STOR cut.bin")
            conn.sendall(data[:3 * 1024 * 1024])
            # The reset of a connection the server has not taken yet is
            # another case (it waits for a connection that lives); the
            # plain bytes fit in the system's buffers before it takes it.
            time.sleep(0.5)
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
            try:
                reply = ftp.getresp()
                raise AssertionError("an upload reset mid-file was answered %r (TLS %s)" % (reply, secure))
            except ftplib.error_temp as e:
                expect(str(e).startswith("426 "), "reply to a reset upload: %s" % e)
            except socket.timeout:
                raise AssertionError("no reply to an upload reset mid-file (TLS %s)" % secure)
            ftp.close()
        expect(secure_download(host.port, "big.bin") == data, "a whole download after the broken ones")
    finally:
        host.stop()


def ftp_session(port, timeout=10):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=timeout)
    ftp.login("u", "p")
    return ftp


def test_descriptors(binary, tmp):
    """With few descriptors, clients past them are refused; once some leave,
    new ones are served, and every upload that got 226 is whole on disk."""
    if os.environ.get("DV_SANITIZED") == "1":
        print("skipped: not under the sanitizers")
        sys.exit(77)
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    limit = 48
    host = Host("prlimit", home, "--max-per-address", "0", prefix=["--nofile=%d:%d" % (limit, limit), binary])
    held, refused, uploaded = [], 0, {}
    try:
        for i in range(limit + 10):
            try:
                ftp = ftp_session(host.port, timeout=5)
            except (ftplib.error_temp, EOFError, ConnectionError, OSError) as e:
                expect(str(e).startswith("421") or not isinstance(e, ftplib.Error), "refusal %r" % e)
                refused += 1
                continue
            held.append(ftp)
            data = pattern(100000 + i, i)
            try:
                reply = ftp.storbinary("STOR up%d.bin" % i, io.BytesIO(data))
                if reply.startswith("226"):
                    uploaded["up%d.bin" % i] = data
            except ftplib.Error as e:
                expect(str(e)[:3] in ("425", "426", "500", "501"), "upload failure %r" % e)
            except ConnectionError:
                # The server ran out of descriptors mid-upload and closed the
                # data connection while we still sent: its reply says so.
                try:
                    ftp.getresp()
                    raise AssertionError("upload %d: data connection reset, yet the reply is a success" % i)
                except ftplib.error_temp as e:
                    expect(str(e).startswith("426 "), "upload failure after a reset %r" % e)
        expect(refused > 0, "no client was refused with %d descriptors" % limit)
        # Out of descriptors, PASV says why, in the socket layer's words.
        try:
            reply = held[-1].sendcmd("PASV")
            raise AssertionError("PASV without descriptors: %s" % reply)
        except ftplib.error_perm as e:
            expect(str(e) == "500 PASV exception: 'Error 10024 in function socket Too many open files'.", str(e))
        for ftp in held[: len(held) // 2]:
            ftp.close()
        del held[: len(held) // 2]
        ftp = None
        for attempt in range(50):   # the server sees the closes on its next turns
            try:
                ftp = ftp_session(host.port, timeout=5)
                break
            except (ftplib.Error, EOFError, OSError):
                subprocess.run(["sleep", "0.1"])
        expect(ftp is not None, "no client served after descriptors were freed")
        data = pattern(300000, 99)
        expect(ftp.storbinary("STOR after.bin", io.BytesIO(data)).startswith("226"), "upload after")
        uploaded["after.bin"] = data
        held.append(ftp)
        for name, data in uploaded.items():
            expect(read(os.path.join(home, name)) == data, "%s incomplete after its 226" % name)
    finally:
        for ftp in held:
            ftp.close()
        host.stop()


def pasv_port(ftp):
    reply = ftp.sendcmd("EPSV")
    return int(re.search(r"\(\|\|\|(\d+)\|\)", reply).group(1))


def failure_reply(ftp):
    """The transfer's closing reply, which must be a failure: its text."""
    try:
        reply = ftp.getresp()
    except ftplib.Error as e:
        return str(e)
    raise AssertionError("a broken transfer was answered %r" % reply)


def secure_session(port, cls=None):
    ftp = (cls or SessionFTP_TLS)(context=tls_context())
    ftp.connect("127.0.0.1", port, timeout=15)
    ftp.login("u", "p")
    ftp.prot_p()
    return ftp


def secure_download(port, name, cls=None):
    ftp = secure_session(port, cls)
    got = bytearray()
    ftp.retrbinary("RETR " + name, got.extend)
    ftp.quit()
    return bytes(got)


def test_tls_attacks(binary, tmp):
    """Attacks on the encrypted server that real clients would not make, with
    raw sockets and Python's ssl."""
    import socket
    import ssl
    home = os.path.join(tmp, "home")
    old = b"the old content, which a failed upload must leave alone"
    secret = pattern(200000, seed=11)
    write(os.path.join(home, "old.bin"), old)
    write(os.path.join(home, "secret.bin"), secret)
    host = Host(binary, home, "--tls", "required", "--data-timeout", "3")
    try:
        # 1. A protected upload whose data connection never speaks TLS (closed
        # at once, plain bytes, a broken hello) fails, passive and active,
        # and the file it named is not touched.
        ftp = secure_session(host.port)
        breakers = {"close": lambda c: None,
                    "plain": lambda c: c.sendall(b"plain bytes, no TLS\r\n" * 100),
                    "broken hello": lambda c: c.sendall(b"\x16\x03\x01\x00\x05hello")}
        for command in ("STOR old.bin", "APPE old.bin"):
            for name, breaker in breakers.items():
                for passive in (True, False):
                    if passive:
                        port = pasv_port(ftp)
                        data = socket.create_connection(("127.0.0.1", port), timeout=15)
                        expect(ftp.sendcmd(command).startswith("150"), command)
                    else:
                        listener = socket.create_server(("127.0.0.1", 0))
                        ftp.sendcmd("EPRT |1|127.0.0.1|%d|" % listener.getsockname()[1])
                        expect(ftp.sendcmd(command).startswith("150"), command)
                        listener.settimeout(15)
                        data = listener.accept()[0]
                        listener.close()
                    breaker(data)
                    data.close()
                    reply = failure_reply(ftp)
                    expect(reply.startswith("425 "), "%s, %s, passive %s: %s" % (command, name, passive, reply))
                    expect(read(os.path.join(home, "old.bin")) == old,
                           "%s, %s, passive %s changed the file" % (command, name, passive))
        expect(ftp.voidcmd("NOOP").startswith("200"), "the session goes on")

        # 4. An encrypted upload cut by a bare end of the connection (no
        # close_notify) is a cut, not a whole file.
        conn = ftp.transfercmd("STOR cut.bin")
        conn.sendall(pattern(50000, seed=4))
        conn.shutdown(socket.SHUT_WR)   # drops TLS first: a FIN alone
        reply = failure_reply(ftp)
        conn.close()
        expect(reply.startswith("426 "), "an upload cut without close_notify: %s" % reply)
        expect(read(os.path.join(home, "cut.bin")) == pattern(50000, seed=4), "the partial file is kept")
        # The same upload, ended cleanly, is whole.
        expect(ftp.storbinary("STOR whole.bin", io.BytesIO(pattern(50000, seed=4))).startswith("226"), "whole")
        ftp.quit()

        # 2. Clear text sent behind AUTH TLS in the same segment is not run.
        raw = socket.create_connection(("127.0.0.1", host.port), timeout=15)
        f = raw.makefile("rb")
        f.readline()
        raw.sendall(b"AUTH TLS\r\nUSER u\r\nPASS p\r\n")
        expect(f.readline().startswith(b"234 "), "AUTH TLS")
        tls = tls_context().wrap_socket(raw, server_hostname="127.0.0.1")
        tf = tls.makefile("rb")
        tls.sendall(b"PWD\r\n")
        reply = tf.readline()
        expect(reply.startswith(b"530 "), "injected USER/PASS logged in: %r" % reply)
        tls.close()

        # 2. AUTH TLS and the client's hello in one segment: the hello is TLS's.
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        bio = tls_context().wrap_bio(incoming, outgoing, server_hostname="127.0.0.1")
        try:
            bio.do_handshake()
        except ssl.SSLWantReadError:
            pass
        raw = socket.create_connection(("127.0.0.1", host.port), timeout=15)
        banner = b""
        while not banner.endswith(b"\r\n"):
            banner += raw.recv(1)
        raw.sendall(b"AUTH TLS\r\n" + outgoing.read())
        line = b""
        while not line.endswith(b"\r\n"):
            line += raw.recv(1)
        expect(line.startswith(b"234 "), "AUTH TLS with its hello: %r" % line)

        def pump():
            out = outgoing.read()
            if out:
                raw.sendall(out)

        def more():
            chunk = raw.recv(65536)
            expect(chunk, "the server closed the connection of a hello sent with AUTH")
            incoming.write(chunk)
        while True:
            try:
                bio.do_handshake()
                pump()
                break
            except ssl.SSLWantReadError:
                pump()
                more()
        bio.write(b"USER u\r\n")
        pump()
        bio_reply = b""
        while not bio_reply.endswith(b"\r\n"):
            try:
                bio_reply += bio.read(4096)
            except ssl.SSLWantReadError:
                more()
        expect(bio_reply.startswith(b"331 "), "USER after a hello sent with AUTH: %r" % bio_reply)
        raw.close()

        # 3. A foreign TLS session on the data port gets nothing, and the
        # client's own resumed session then gets its transfer.
        victim = secure_session(host.port)
        other = secure_session(host.port)   # the thief's own login and session
        for command, upload in (("RETR secret.bin", False), ("STOR stolen.bin", True)):
            port = pasv_port(victim)
            thief_got = []

            def thief():
                s = socket.create_connection(("127.0.0.1", port), timeout=15)
                try:
                    t = other.context.wrap_socket(s, server_hostname="127.0.0.1", session=other.sock.session)
                    if upload:
                        t.sendall(b"forged upload")
                    while True:
                        chunk = t.recv(65536)
                        if not chunk:
                            break
                        thief_got.append(chunk)
                except (OSError, ssl.SSLError):
                    pass
                finally:
                    s.close()
            th = threading.Thread(target=thief)
            th.start()
            time.sleep(0.5)   # the thief's connection is taken first
            expect(victim.sendcmd(command).startswith("150"), command)
            th.join(TIMEOUT)
            expect(not thief_got, "%s: a foreign TLS session was served %d chunks" % (command, len(thief_got)))
            mine = victim.context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=15),
                                              server_hostname="127.0.0.1", session=victim.sock.session)
            if upload:
                mine.sendall(b"the real upload")
                mine.unwrap().close()
            else:
                got = bytearray()
                while True:
                    chunk = mine.recv(65536)
                    if not chunk:
                        break
                    got += chunk
                mine.close()
                expect(bytes(got) == secret, "the client's own download after a refused thief")
            expect(victim.getresp().startswith("226"), "%s after a refused thief" % command)
        expect(read(os.path.join(home, "stolen.bin")) == b"the real upload", "the upload is the client's")

        # A client that does not resume sessions is refused; the reply says why
        # once the data time-out has passed.
        plain = secure_session(host.port, ftplib.FTP_TLS)
        try:
            plain.retrbinary("RETR old.bin", lambda b: None)
            raise AssertionError("a data connection without the control session was served")
        except (ftplib.Error, OSError, ssl.SSLError, EOFError) as e:
            if isinstance(e, ftplib.Error):
                expect(str(e).startswith("522 "), "refusal of a new session: %s" % e)
            else:
                expect(failure_reply(plain).startswith("522 "), "refusal of a new session")
        plain.close()
        victim.quit()
        other.quit()
    finally:
        host.stop()

    # Turned off, such a client is served.
    host = Host(binary, home, "--tls", "required", "--no-data-session-reuse")
    try:
        expect(secure_download(host.port, "old.bin", ftplib.FTP_TLS) == old,
               "a new data session with the requirement off")
    finally:
        host.stop()

    # 7. Stalled handshakes are held as long as the time-outs say: a control
    # connection silent after AUTH TLS goes at the idle time-out, a data
    # connection that never starts its handshake at the data time-out (the
    # transfer time-out is far away).
    host = Host(binary, home, "--tls", "required", "--idle-timeout", "1", "--data-timeout", "1",
                "--transfer-timeout", "300")
    try:
        raw = socket.create_connection(("127.0.0.1", host.port), timeout=8)
        f = raw.makefile("rb")
        f.readline()
        raw.sendall(b"AUTH TLS\r\n")
        expect(f.readline().startswith(b"234 "), "AUTH TLS")
        try:
            expect(raw.recv(100) == b"", "bytes after a stalled handshake")
        except socket.timeout:
            raise AssertionError("a handshake stalled after AUTH TLS was held past the idle time-out")
        except ConnectionResetError:
            pass
        raw.close()
        ftp = secure_session(host.port)
        port = pasv_port(ftp)
        stalled = socket.create_connection(("127.0.0.1", port), timeout=15)
        ftp.sock.settimeout(20)
        expect(ftp.sendcmd("RETR old.bin").startswith("150"), "RETR")
        reply = failure_reply(ftp)
        expect(reply[:1] in ("4", "5"), "a data connection that never starts TLS: %s" % reply)
        stalled.close()
        ftp.close()
    finally:
        host.stop()


def test_ipv6_prefix(binary, tmp):
    """Clients of one IPv6 /64 count as one address for the per-address limit:
    60 addresses of one /64 on the loopback of a network namespace of the
    test's own."""
    import socket
    # The run inside the namespace is told so (and never makes another).
    if not os.environ.get("DV_IN_NAMESPACE"):
        name = "dv26-%d" % os.getpid()
        if subprocess.run(["ip", "netns", "add", name], capture_output=True).returncode != 0:
            print("skipped: no network namespace can be made here")
            sys.exit(77)
        try:
            for cmd in (["ip", "link", "set", "lo", "up"],) + tuple(
                    ["ip", "-6", "addr", "add", "fd00:26:26:26::%x/64" % (i + 1), "dev", "lo", "nodad"]
                    for i in range(60)):
                run(cmd[:1] + ["-n", name] + cmd[1:])
            env = dict(os.environ, DV_IN_NAMESPACE=name)
            r = subprocess.run(["ip", "netns", "exec", name, sys.executable, os.path.abspath(__file__),
                                os.path.abspath(binary),
                                "ipv6_prefix"], env=env, timeout=TIMEOUT * 2)
            if r.returncode != 0:
                raise AssertionError("the test in the namespace failed (%d)" % r.returncode)
        finally:
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
        return
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    host = Host(binary, home, "--max-per-address", "5", addr="::")
    held, greetings = [], []
    try:
        for i in range(60):
            s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            s.settimeout(15)
            s.bind(("fd00:26:26:26::%x" % (i + 1), 0))
            s.connect(("fd00:26:26:26::1", host.port))
            held.append(s)
            greetings.append(s.makefile("rb").readline()[:3])
        expect(greetings.count(b"220") == 5 and greetings.count(b"421") == 55,
               "one /64 through 60 addresses: %s" % greetings)
        # Another /64 (the loopback address) is counted apart.
        s = socket.create_connection(("::1", host.port), timeout=15)
        expect(s.makefile("rb").readline().startswith(b"220"), "::1 beside the full /64")
        s.close()
    finally:
        for s in held:
            s.close()
        host.stop()


TESTS = {"curl": test_curl, "curl_policy": test_curl_policy, "lftp": test_lftp, "wget": test_wget,
         "ftplib": test_ftplib, "descriptors": test_descriptors, "extensions": test_extensions,
         "tls": test_tls, "tls_security": test_tls_security, "tls_abort": test_tls_abort, "ipv6": test_ipv6,
         "tls_attacks": test_tls_attacks, "ipv6_prefix": test_ipv6_prefix}

if __name__ == "__main__":
    binary, name = sys.argv[1], sys.argv[2]
    tmp = tempfile.mkdtemp(prefix="dv-ftp-clients-")
    try:
        TESTS[name](binary, tmp)
        print("ok:", name)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
