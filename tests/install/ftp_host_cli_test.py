#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""ftp_host as a command: its options, its safe defaults and its signals.

usage: ftp_host_cli_test.py FTP_HOST_BINARY
Starts the real ftp_host on loopback ports the system chooses and talks to it
with curl and Python's ftplib; every server is stopped at the end.
"""
import ftplib
import io
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

TIMEOUT = 30
BINARY = sys.argv[1]
failures = []


def expect(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


class Host:
    def __init__(self, *args, env=None):
        self.proc = subprocess.Popen([BINARY, "--port=0", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=env)
        line = self.proc.stdout.readline().strip()
        m = re.match(r"listening on (\S+):(\d+)$", line)
        if not m:
            raise SystemExit("ftp_host did not start: %r %s" % (line, self.proc.stderr.read()))
        self.addr, self.port = m.group(1), int(m.group(2))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=TIMEOUT)


def run(args, **kw):
    return subprocess.run([BINARY, *args], capture_output=True, text=True, timeout=TIMEOUT, **kw)


def listeners(port):
    out = subprocess.run(["ss", "-ltnH", "sport = :%d" % port], capture_output=True, text=True, check=True).stdout
    return [line.split()[3] for line in out.splitlines() if line.strip()]


def upload(port, name, user="anonymous", password="x"):
    """The reply to a STOR, or the refusal as text."""
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=TIMEOUT)
    try:
        ftp.login(user, password)
        return ftp.storbinary("STOR " + name, io.BytesIO(b"data"))
    except ftplib.error_perm as e:
        return str(e)
    finally:
        ftp.close()


def test_usage():
    r = run(["--help"])
    expect(r.returncode == 0 and "--password-file" in r.stdout and r.stderr == "", "--help on stdout, status 0")
    r = run(["--version"])
    expect(r.returncode == 0 and re.match(r"ftp_host \(Dialvane\) \d", r.stdout), "--version: %r" % r.stdout)
    # Wrong options: status 2 and a message on stderr, nothing served.
    for args, words in [([], "--dir is required"),
                        (["--port=0"], "--dir is required"),
                        (["--dir"], "needs a value"),
                        (["--dir=/tmp", "--bogus"], "unknown option"),
                        (["--dir=/tmp", "--idle-timeout=x"], "number"),
                        (["--dir=/tmp", "--tls=maybe"], "off, offered or required"),
                        (["--dir=/tmp", "--read-only", "--anonymous-write"], "contradict"),
                        (["--dir=/tmp", "--cert=/x"], "go together"),
                        (["--dir=/tmp", "stray"], "unexpected argument")]:
        r = run(args)
        expect(r.returncode == 2 and words in r.stderr and r.stdout == "", "%s: status 2 with %r, got %d %r" %
               (args, words, r.returncode, r.stderr))
    # A directory that is not there is an error, not an empty server.
    r = run(["--port=0", "--dir=/nonexistent/dir"])
    expect(r.returncode == 1 and "no directory" in r.stderr, "missing --dir directory: %d %r" % (r.returncode, r.stderr))


def test_safe_defaults(tmp):
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    with open(os.path.join(home, "f.txt"), "wb") as f:
        f.write(b"f")
    host = Host("--dir", home)
    try:
        expect(host.addr == "127.0.0.1", "default address %s" % host.addr)
        where = listeners(host.port)
        expect(where and all(w.startswith("127.0.0.1:") for w in where), "listens only on 127.0.0.1: %s" % where)
        expect(not any(w.startswith("0.0.0.0:") or w.startswith("*:") or w.startswith("[::]:") for w in where),
               "no wildcard listener: %s" % where)
        # Anyone may read, nobody may change anything.
        got = subprocess.run(["curl", "-sS", "--max-time", "20", "ftp://127.0.0.1:%d/f.txt" % host.port],
                             capture_output=True, timeout=TIMEOUT)
        expect(got.returncode == 0 and got.stdout == b"f", "anonymous download")
        expect(upload(host.port, "up.bin").startswith("5"), "anonymous upload refused")
        expect(not os.path.exists(os.path.join(home, "up.bin")), "refused upload left a file")
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", host.port, timeout=TIMEOUT)
        ftp.login("anyone", "x")
        for cmd in ("MKD newdir", "DELE f.txt", "RNFR f.txt"):
            try:
                reply = ftp.sendcmd(cmd)
            except ftplib.error_perm as e:
                reply = str(e)
            expect(reply.startswith("5"), "%s refused: %s" % (cmd, reply))
        ftp.close()
        expect(os.listdir(home) == ["f.txt"], "home unchanged: %s" % os.listdir(home))
    finally:
        expect(host.stop() == 0, "status 0 after SIGTERM")

    # --anonymous-write opens it; --user with a password file gives that user full rights.
    host = Host("--dir=" + home, "--anonymous-write")
    try:
        expect(upload(host.port, "anon.bin").startswith("226"), "--anonymous-write upload")
    finally:
        host.stop()
    pw = os.path.join(tmp, "pw")
    with open(pw, "w") as f:
        f.write("s3cret\n")
    host = Host("--dir=" + home, "--user=alice", "--password-file=" + pw)
    try:
        expect(upload(host.port, "alice.bin", "alice", "s3cret").startswith("226"), "user upload")
        reply = upload(host.port, "x.bin", "alice", "wrong")
        expect(reply.startswith("530"), "wrong password: %s" % reply)
        cmdline = open("/proc/%d/cmdline" % host.proc.pid, "rb").read()
        expect(b"s3cret" not in cmdline, "password in the command line")
    finally:
        host.stop()
    # The old way still works but warns.
    host = Host("--dir=" + home, "--user=bob", "--password=pw")
    host.stop()
    expect("warning" in host.proc.stderr.read(), "--password warns")


def test_sighup(tmp):
    home = os.path.join(tmp, "hup")
    os.makedirs(home)
    tls_tmp = os.path.join(tmp, "tlstmp")
    os.makedirs(tls_tmp)
    log = os.path.join(tmp, "ftp.log")
    env = dict(os.environ, TMPDIR=tls_tmp)
    host = Host("--dir=" + home, "--log=" + log, "--tls=offered", "--idle-timeout=1", env=env)
    try:
        # The self-signed certificate's key never stays on disk.
        expect(os.listdir(tls_tmp) == [], "TLS files left while running: %s" % os.listdir(tls_tmp))
        expect("listening on" in open(log).read(), "log file written")
        os.rename(log, log + ".1")
        host.proc.send_signal(signal.SIGHUP)
        # An idle client times out and is logged into the reopened file.
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", host.port, timeout=TIMEOUT)
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline and not (os.path.exists(log) and "timeout" in open(log).read()):
            time.sleep(0.1)
        ftp.close()
        expect(host.proc.poll() is None, "alive after SIGHUP")
        expect(os.path.exists(log) and "timeout" in open(log).read(), "SIGHUP reopened the log file")
        expect("timeout" not in open(log + ".1").read(), "the moved log got no more lines")
    finally:
        expect(host.stop() == 0, "status 0 after SIGHUP and SIGTERM")
    expect(os.listdir(tls_tmp) == [], "files left behind: %s" % os.listdir(tls_tmp))


def main():
    with tempfile.TemporaryDirectory(prefix="dv-ftphost-cli-") as tmp:
        test_usage()
        test_safe_defaults(tmp)
        test_sighup(tmp)
    if failures:
        print("%d failure(s)" % len(failures), file=sys.stderr)
        sys.exit(1)
    print("ftp_host_cli_test: ok")


main()
