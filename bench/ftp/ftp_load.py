#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Many concurrent FTP clients for the benchmark, on one asyncio loop.

  ftp_load.py PORT USER PASS login N [--hold]   N clients connect and log in
  ftp_load.py PORT USER PASS retr N FILE        N clients RETR FILE at once
  ftp_load.py PORT USER PASS stor N SIZE DIR    N clients STOR SIZE bytes at once
  ftp_load.py PORT USER PASS handshake N EACH --tls
                                                N clients at once, each EACH times:
                                                connect, AUTH TLS, a full TLS
                                                handshake, QUIT; "bytes" counts
                                                the handshakes completed
  ftp_load.py PORT USER PASS noread N MIB SECS  N clients each send MIB MiB of
                                                commands, never reading a reply,
                                                for SECS seconds at most
Prints one line "seconds=S bytes=B". With --hold (and always for noread) the
clients stay connected after printing "ready" until a line arrives on stdin.
With --tls (login, retr, stor) every client secures its control connection
(AUTH TLS, PBSZ 0, PROT P) and its data connections, certificates unchecked,
and the line ends with " cpu=C": this process's CPU seconds over the same
time, to show whether the client or the server sets the pace.
"""
import asyncio
import socket
import ssl
import sys
import time

BUF = 256 * 1024


async def reply(reader):
    line = await reader.readline()
    if not line:
        raise RuntimeError("connection closed")
    while len(line) >= 4 and line[3:4] == b"-":   # multi-line reply
        code = line[:3]
        while True:
            nxt = await reader.readline()
            if not nxt or (nxt[:3] == code and nxt[3:4] == b" "):
                break
        line = nxt
    return line.decode("latin-1").rstrip("\r\n")


async def cmd(reader, writer, text):
    writer.write(text.encode() + b"\r\n")
    await writer.drain()
    return await reply(reader)


# The client side of TLS with --tls (None: plain FTP).
TLS = None


def tls_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE   # the benchmark's servers are self-signed
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    return ctx


# At most this many connections wait to be accepted at once: some servers
# listen with a short queue, and a burst beyond it stalls in the kernel
# instead of measuring the server.
CONNECTING = None


async def login(port, user, password):
    async with CONNECTING:
        reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=1 << 16)
        r = await reply(reader)
        assert r.startswith("220"), r
        if TLS:
            r = await cmd(reader, writer, "AUTH TLS")
            assert r.startswith("234"), r
            await writer.start_tls(TLS)
    if TLS:
        for text in ("PBSZ 0", "PROT P"):
            r = await cmd(reader, writer, text)
            assert r.startswith("200"), r
    r = await cmd(reader, writer, "USER " + user)
    assert r.startswith("331") or r.startswith("230"), r
    if r.startswith("331"):
        r = await cmd(reader, writer, "PASS " + password)
        assert r.startswith("230"), r
    return reader, writer


async def data_socket(reader, writer):
    r = await cmd(reader, writer, "PASV")
    nums = r[r.index("(") + 1:r.index(")")].split(",")
    port = int(nums[4]) * 256 + int(nums[5])
    s = socket.socket()
    s.setblocking(False)
    await asyncio.get_running_loop().sock_connect(s, ("127.0.0.1", port))
    return s


async def retr(conn, name):
    reader, writer = conn
    loop = asyncio.get_running_loop()
    assert (await cmd(reader, writer, "TYPE I")).startswith("200")
    s = await data_socket(reader, writer)
    writer.write(("RETR %s\r\n" % name).encode())
    await writer.drain()
    r = await reply(reader)
    assert r.startswith("150") or r.startswith("125"), r
    buf = bytearray(BUF)
    total = 0
    while True:
        n = await loop.sock_recv_into(s, buf)
        if n == 0:
            break
        total += n
    s.close()
    r = await reply(reader)
    assert r.startswith("226"), r
    return total


async def stor(conn, name, payload):
    reader, writer = conn
    loop = asyncio.get_running_loop()
    assert (await cmd(reader, writer, "TYPE I")).startswith("200")
    s = await data_socket(reader, writer)
    writer.write(("STOR %s\r\n" % name).encode())
    await writer.drain()
    r = await reply(reader)
    assert r.startswith("150") or r.startswith("125"), r
    await loop.sock_sendall(s, payload)
    s.close()
    r = await reply(reader)
    assert r.startswith("226"), r
    return len(payload)


# Over TLS the data connection is secured after the transfer's 150 reply, as
# curl does: some servers start TLS on it only once the command has come.
async def tls_data(reader, writer, command):
    r = await cmd(reader, writer, "PASV")
    nums = r[r.index("(") + 1:r.index(")")].split(",")
    port = int(nums[4]) * 256 + int(nums[5])
    dreader, dwriter = await asyncio.open_connection("127.0.0.1", port, limit=BUF)
    r = await cmd(reader, writer, command)
    assert r.startswith("150") or r.startswith("125"), r
    await dwriter.start_tls(TLS)
    return dreader, dwriter


async def close_tls(dwriter):
    dwriter.close()   # close_notify first
    try:
        await dwriter.wait_closed()
    except (ConnectionError, ssl.SSLError, TimeoutError):
        pass   # the peer's close_notify is not waited for longer than asyncio's limit


async def retr_tls(conn, name):
    reader, writer = conn
    assert (await cmd(reader, writer, "TYPE I")).startswith("200")
    dreader, dwriter = await tls_data(reader, writer, "RETR " + name)
    total = 0
    while True:
        try:
            chunk = await dreader.read(BUF)
        except (ConnectionError, ssl.SSLError):
            break   # cut without close_notify: the bytes so far count
        if not chunk:
            break
        total += len(chunk)
    await close_tls(dwriter)
    r = await reply(reader)
    assert r.startswith("226"), r
    return total


async def stor_tls(conn, name, payload):
    reader, writer = conn
    assert (await cmd(reader, writer, "TYPE I")).startswith("200")
    dreader, dwriter = await tls_data(reader, writer, "STOR " + name)
    dwriter.write(payload)
    await dwriter.drain()
    await close_tls(dwriter)
    r = await reply(reader)
    assert r.startswith("226"), r
    return len(payload)


async def noread(conn, mib, deadline):
    """Sends commands until mib MiB are out or the deadline passes (a server
    that stops reading holds the sender back); returns the bytes sent."""
    _, writer = conn
    chunk = b"NOOP\r\n" * (1 << 17)   # 768 KiB
    sent = 0
    loop = asyncio.get_running_loop()
    while sent < mib << 20:
        left = deadline - loop.time()
        if left <= 0:
            break
        writer.write(chunk)
        try:
            await asyncio.wait_for(writer.drain(), left)
        except (asyncio.TimeoutError, ConnectionError):
            break   # held back, or closed by the server
        sent += len(chunk)
    return sent


async def handshakes(port, each):
    """Full handshakes one after another (asyncio resumes no session);
    returns how many completed."""
    async def one():
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        try:
            assert (await reply(reader)).startswith("220")
            assert (await cmd(reader, writer, "AUTH TLS")).startswith("234")
            await writer.start_tls(TLS)
            assert (await cmd(reader, writer, "QUIT")).startswith("221")
        finally:
            # Not the TLS close: a server that never answers close_notify
            # would hold each round for asyncio's shutdown time-out.
            writer.transport.abort()
    done = 0
    for _ in range(each):
        try:
            await asyncio.wait_for(one(), 30)
            done += 1
        except (AssertionError, ConnectionError, ssl.SSLError, RuntimeError, asyncio.TimeoutError):
            pass
    return done


def cpu_note(cpu_start):
    return " cpu=%.4f" % (time.process_time() - cpu_start) if TLS else ""


async def main():
    global CONNECTING, TLS
    CONNECTING = asyncio.Semaphore(16)
    if "--tls" in sys.argv:
        sys.argv.remove("--tls")
        TLS = tls_context()
    port, user, password, mode, n = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
    if mode == "handshake":
        start, cpu_start = time.perf_counter(), time.process_time()
        counts = await asyncio.gather(*(handshakes(port, int(sys.argv[6])) for _ in range(n)))
        seconds = time.perf_counter() - start
        print("seconds=%.4f bytes=%d%s" % (seconds, sum(counts), cpu_note(cpu_start)), flush=True)
        return
    if mode == "login":
        start, cpu_start = time.perf_counter(), time.process_time()
        conns = await asyncio.gather(*(login(port, user, password) for _ in range(n)))
        seconds = time.perf_counter() - start
        print("seconds=%.4f bytes=0%s" % (seconds, cpu_note(cpu_start)), flush=True)
        if "--hold" in sys.argv:
            print("ready", flush=True)
            await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
        for reader, writer in conns:
            writer.close()
        return
    conns = await asyncio.gather(*(login(port, user, password) for _ in range(n)))
    start, cpu_start = time.perf_counter(), time.process_time()
    if mode == "noread":
        deadline = asyncio.get_running_loop().time() + float(sys.argv[7])
        sizes = await asyncio.gather(*(noread(c, int(sys.argv[6]), deadline) for c in conns))
        print("seconds=%.4f bytes=%d" % (time.perf_counter() - start, sum(sizes)), flush=True)
        print("ready", flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
        for _, writer in conns:
            writer.transport.abort()
        return
    if mode == "retr":
        sizes = await asyncio.gather(*((retr_tls if TLS else retr)(c, sys.argv[6]) for c in conns))
    else:
        payload = memoryview(bytes(int(sys.argv[6])))
        sizes = await asyncio.gather(*((stor_tls if TLS else stor)(c, "%s/load-%d.bin" % (sys.argv[7], i), payload)
                                       for i, c in enumerate(conns)))
    seconds = time.perf_counter() - start
    print("seconds=%.4f bytes=%d%s" % (seconds, sum(sizes), cpu_note(cpu_start)), flush=True)
    for reader, writer in conns:
        writer.close()


async def bounded():
    try:
        await asyncio.wait_for(main(), 600)
    except asyncio.TimeoutError:
        print("seconds=nan bytes=0", flush=True)
        print("ready", flush=True)


asyncio.run(bounded())
