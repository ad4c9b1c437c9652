#!/usr/bin/python3
"""Holds COUNT idle keep-alive connections to a server, each after one whole answer.

    idle_connections.py URL COUNT

URL is the file each connection fetches once (http://HOST:PORT/PATH). Prints
"holding COUNT" once every connection has had its answer, then waits for a line on
standard input (the caller measures the server meanwhile), prints "still open K": how
many the server has not closed, and closes them all. Exits 1 on a refused connection
or an answer other than 200. Needs COUNT descriptors and a few more (ulimit -n)."""
import selectors
import socket
import sys
import urllib.parse

url, count = urllib.parse.urlparse(sys.argv[1]), int(sys.argv[2])
request = ("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (url.path or "/", url.netloc)).encode()
# Opened a batch at a time, so that the listening sockets' backlogs never overflow
# while the answers are read one at a time.
batch = 256


def read_answer(s):
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = s.recv(65536)
        if not chunk:
            raise SystemExit("idle_connections: the server closed a connection before answering")
        got += chunk
    head, _, body = got.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    if lines[0].split()[1] != "200":
        raise SystemExit("idle_connections: answer %r" % lines[0])
    length = next(int(l.split(":", 1)[1]) for l in lines[1:] if l.lower().startswith("content-length:"))
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            raise SystemExit("idle_connections: the server closed a connection within an answer")
        body += chunk


held = []
while len(held) < count:
    group = [socket.create_connection((url.hostname, url.port)) for _ in range(min(batch, count - len(held)))]
    for s in group:
        s.sendall(request)
    for s in group:
        read_answer(s)
    held += group
print("holding %d" % len(held), flush=True)
sys.stdin.readline()

# A connection the server closed is readable, and reads the end of the stream.
closed = 0
with selectors.DefaultSelector() as sel:
    for s in held:
        sel.register(s, selectors.EVENT_READ)
    for key, _ in sel.select(timeout=0):
        key.fileobj.setblocking(False)
        try:
            if key.fileobj.recv(1) == b"":
                closed += 1
        except ConnectionResetError:
            closed += 1
        except BlockingIOError:
            pass
print("still open %d" % (len(held) - closed), flush=True)
for s in held:
    s.close()
