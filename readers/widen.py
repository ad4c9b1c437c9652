#!/usr/bin/env python3
"""Rewrites an archive of the compact form into the wide form: 14-byte nodes with
32-bit links and entry numbers, offsets moved by the longer node table.
usage: widen.py compact.bin wide.bin"""
import struct
import sys


def widen(data):
    if data[:4] != b"VRx\0":
        raise ValueError("not a compact-form archive")
    (nodes,) = struct.unpack_from("<I", data, 4)
    out = bytearray(b"VRw\0" + struct.pack("<I", nodes))
    wide32 = lambda v: 0xFFFFFFFF if v == 0xFFFF else v
    for k in range(nodes):
        ch, lo, eq, hi = struct.unpack_from("<4H", data, 8 + 8 * k)
        # An end node's eq is an entry number, never "no node".
        out += struct.pack("<H3I", ch, wide32(lo), eq if ch == 0 else wide32(eq), wide32(hi))
    at = 8 + 8 * nodes
    (entries,) = struct.unpack_from("<I", data, at)
    out += struct.pack("<I", entries)
    shift = 6 * nodes
    for e in range(entries):
        offset, stored, size = struct.unpack_from("<3I", data, at + 4 + 12 * e)
        out += struct.pack("<3I", offset + shift, stored, size)
    out += data[at + 4 + 12 * entries:]
    return bytes(out)


if __name__ == "__main__":
    with open(sys.argv[1], "rb") as f:
        compact = f.read()
    with open(sys.argv[2], "wb") as f:
        f.write(widen(compact))
