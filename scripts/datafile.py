# SPDX-License-Identifier: GPL-3.0-or-later
"""Writes a Dialvane data file from plain records, scrambled record by record
as the program stores them. Used by the screenshot scripts."""
import sys


def scramble(record: str) -> bytes:
    out = bytearray()
    a, b = 0, 1
    for c in record.encode():
        h = "%02X" % (((c + b) % 256) ^ 0x5A)
        out += bytes([ord(h[0]) - a, ord(h[1])])
        a = a + 1 if a < 14 else 0
        b += 2
    return bytes(out) + b"!"


def write(path: str, records) -> None:
    with open(path, "wb") as f:
        for rec in records:
            f.write(scramble(rec))


if __name__ == "__main__":
    # One record a line on standard input.
    write(sys.argv[1], sys.stdin.read().splitlines())
