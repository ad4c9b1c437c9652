#!/usr/bin/env python3
"""Builds a wide-form archive of many small stored files, past what 16-bit links can
hold, the way the builder's name index inserts names, and writes the probes every
reader must answer with their expected results.
usage: make_wide.py count archive paths expected listing"""
import struct
import sys

NONE = 0xFFFFFFFF


def fnv(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def units(name):
    raw = name.encode("utf-16-le")
    return list(struct.unpack("<%dH" % (len(raw) // 2), raw))


def fold(u):  # the names below are ASCII
    return u + 32 if 0x41 <= u <= 0x5A else u


def insert(nodes, name):
    """Adds a name that is new after folding; returns the end node's index."""
    us = [fold(u) for u in units(name)] + [0]
    i, k, link = 0, 0, None
    while k < len(nodes):
        n = nodes[k]
        if n[0] > us[i]:
            link = (k, 1)
        elif n[0] < us[i]:
            link = (k, 3)
        else:
            assert us[i] != 0, "name already present"
            i += 1
            link = (k, 2)
        k = n[link[1]]
    while True:
        if link is not None:
            nodes[link[0]][link[1]] = len(nodes)
        nodes.append([us[i], NONE, NONE, NONE])
        if us[i] == 0:
            return len(nodes) - 1
        link = (len(nodes) - 1, 2)
        i += 1


def main():
    count, archive_path, paths_path, expected_path, listing_path = int(sys.argv[1]), *sys.argv[2:6]
    names = ["Dir%02d/Name%06d.TXT" % (i % 37, i * 7919 % 1000003) for i in range(count)]
    nodes, contents = [], []
    for number, name in enumerate(names, 1):
        nodes[insert(nodes, name)][2] = number
        contents.append(("%s\n" % name).encode() * (1 + number % 3))
    assert len(nodes) > 0xFFFF, "too few names to need the wide form"
    head = 8 + 14 * len(nodes) + 4 + 12 * len(names)
    out = bytearray(b"VRw\0" + struct.pack("<I", len(nodes)))
    for n in nodes:
        out += struct.pack("<H3I", *n)
    out += struct.pack("<I", len(names))
    offset = head
    for c in contents:
        out += struct.pack("<3I", offset, len(c), 0)
        offset += len(c)
    for c in contents:
        out += c
    with open(archive_path, "wb") as f:
        f.write(out)
    with open(paths_path, "w") as paths, open(expected_path, "w") as expected:
        for number, (name, c) in enumerate(zip(names, contents), 1):
            want = "%d %d" % (len(c), fnv(c))
            for path in (name, name.lower(), "./" + name.upper(), "#%d" % (number - 1)):
                paths.write(path + "\n")
                expected.write("%s\t%s\n" % (path, want))
        for path in ("Dir00/Name", "dir00/", "#%d" % len(names), names[0] + "x"):
            paths.write(path + "\n")
            expected.write("%s\t-\n" % path)
    with open(listing_path, "w") as listing:
        for name, number in sorted((n.lower(), i) for i, n in enumerate(names, 1)):
            size = len(contents[number - 1])
            listing.write("list\t%d\t%d\t%d\t%s\n" % (number, size, size, name))


if __name__ == "__main__":
    main()
