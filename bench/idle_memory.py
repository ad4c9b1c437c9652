#!/usr/bin/python3
"""The resident memory that idle keep-alive connections cost a server.

    idle_memory.py URL COUNT PID [PID...]

Fetches URL once on a connection it then closes (so the answer's own pages are counted
before as after), reads the resident memory of the processes PID... together, then opens
COUNT connections, fetches URL once on each and keeps them open and idle, waits until the
memory settles, and reads it again. Prints, one per line: "baseline_kb N", "held_kb N",
"per_connection_bytes N" (the difference over COUNT), then closes the connections. For
several worker processes (nginx), give every worker's PID: their sum is counted. With
IDLE_MEMORY_HOLD=SECONDS in the environment the connections are held that long after
the figures are printed, for a look at the server meanwhile.
"""
import os
import resource
import socket
import sys
import time
import urllib.parse


def rss_kb(pids):
    total = 0
    for pid in pids:
        with open("/proc/%s/status" % pid) as f:
            total += next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
    return total


def fetch(s, host, path):
    s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: idle_memory/1\r\nAccept: */*\r\n\r\n"
               % (path, host)).encode())
    got = b""
    while b"\r\n\r\n" not in got:
        more = s.recv(65536)
        if not more:
            raise SystemExit("idle_memory: the server closed the connection")
        got += more
    head, _, body = got.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        more = s.recv(65536)
        if not more:
            raise SystemExit("idle_memory: the answer was cut short")
        body += more


def settled(pids):
    # The server may still be freeing or touching memory just after the last answer.
    last = rss_kb(pids)
    for _ in range(50):
        time.sleep(0.1)
        now = rss_kb(pids)
        if now == last:
            return now
        last = now
    return last


def main():
    if len(sys.argv) < 4:
        raise SystemExit(__doc__)
    url = urllib.parse.urlparse(sys.argv[1])
    count, pids = int(sys.argv[2]), sys.argv[3:]
    path = (url.path or "/") + ("?" + url.query if url.query else "")
    address = (url.hostname, url.port or 80)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 64), hard))
    with socket.create_connection(address) as s:
        fetch(s, url.netloc, path)
    baseline = settled(pids)
    held = []
    try:
        for _ in range(count):
            s = socket.create_connection(address)
            held.append(s)
            fetch(s, url.netloc, path)
        after = settled(pids)
        print("baseline_kb %d" % baseline)
        print("held_kb %d" % after)
        print("per_connection_bytes %d" % round((after - baseline) * 1024 / max(count, 1)), flush=True)
        time.sleep(float(os.environ.get("IDLE_MEMORY_HOLD", "0")))
    finally:
        for s in held:
            s.close()


main()
