"""Hostile WebSocket clients for the server tests, over raw sockets:
python3 ws_hostile_client.py PORT MODE. Prints one line per check, "ok ..." or
"bad ...", against the server's /echo path, which greets with "welcome" and then
echoes every message as it came. MODE is one of:
  flood  sends one-byte texts and reads nothing until the server stops reading them
         (its sends block), then reads every echo owed
  idle   a silent client, one that answers pings, one that trickles a frame
  quiet  reads nothing, waits for the server to close
  big    announces messages past the default limit of 16 MB, as one frame and as
         fragments, and a message at the limit
  cap    opens upgrades until one is refused, while plain requests are still served"""
import os
import socket
import struct
import sys
import time

port = int(sys.argv[1])
mode = sys.argv[2]


def report(ok, what):
    print(("ok " if ok else "bad ") + what, flush=True)


def masked(opcode, payload=b""):
    mask = os.urandom(4)
    head = bytes([0x80 | opcode])
    n = len(payload)
    head += bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def upgrade(path="/echo"):
    """A socket past the handshake (None when refused) and the status line."""
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(10)
    s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
              % (path.encode(), port))
    got = b""
    try:
        while b"\r\n\r\n" not in got:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
    except ConnectionResetError:
        pass
    head, _, rest = got.partition(b"\r\n\r\n")
    status = head.split(b"\r\n")[0].decode(errors="replace")
    if not status.startswith("HTTP/1.1 101"):
        s.close()
        return None, status
    return Reader(s, rest), status


class Reader:
    """The server's frames, from bytes that may have come with the handshake's answer."""

    def __init__(self, s, rest):
        self.s, self.buffered = s, rest

    def more(self):
        chunk = self.s.recv(65536)
        if not chunk:
            raise EOFError
        self.buffered += chunk

    def frame(self):
        """(opcode, payload) of the next frame; EOFError at the end."""
        while len(self.buffered) < 2:
            self.more()
        n, at = self.buffered[1] & 0x7F, 2
        if n >= 126:
            at = 4 if n == 126 else 10
            while len(self.buffered) < at:
                self.more()
            n = struct.unpack(">H" if at == 4 else ">Q", self.buffered[2:at])[0]
        while len(self.buffered) < at + n:
            self.more()
        opcode, payload = self.buffered[0] & 0x0F, self.buffered[at:at + n]
        self.buffered = self.buffered[at + n:]
        return opcode, payload

    def ends(self):
        """True when the server closes (a close frame, the end, a reset) before any
        other frame but pings."""
        try:
            while True:
                opcode, _ = self.frame()
                if opcode == 8:
                    return True
                if opcode != 9:
                    return False
        except (EOFError, ConnectionResetError):
            return True
        except socket.timeout:
            return False


def flood():
    ws, _ = upgrade()
    ws.s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
    report(ws.frame() == (1, b"welcome"), "greeting first")
    batch = masked(1, b"a") * 9000
    sent, blocked = 0, False
    ws.s.settimeout(1)
    while sent < 48 << 20:
        try:
            ws.s.sendall(batch)
            sent += len(batch)
        except socket.timeout:
            blocked = True  # the server reads no more: part of the batch may have gone
            break
    report(blocked, "the server stopped reading after %d MB" % (sent >> 20))
    # Whatever went of the last batch is whole frames and a part of one: finish it.
    ws.s.settimeout(10)
    echoes = 0
    try:
        while echoes < sent // 7:
            if ws.frame() == (1, b"a"):
                echoes += 1
    except (EOFError, socket.timeout, ConnectionResetError) as e:
        report(False, "echo %d of at least %d: %r" % (echoes, sent // 7, e))
        return
    report(True, "every echo came once read")


def idle():
    silent, _ = upgrade()
    report(silent.frame() == (1, b"welcome"), "silent: greeting first")
    report(silent.frame() == (9, b""), "silent: pinged")
    report(silent.ends(), "silent: then closed")

    answering, _ = upgrade()
    answering.frame()
    for n in (1, 2):
        report(answering.frame() == (9, b""), "answering: ping %d" % n)
        answering.s.sendall(masked(10))
    answering.s.sendall(masked(8, b"\x03\xe8"))

    trickle, _ = upgrade()
    trickle.frame()
    frame = masked(1, b"t" * 100)
    trickle.s.settimeout(0.05)
    pinged = closed = False
    for i in range(len(frame)):
        try:
            trickle.s.send(frame[i:i + 1])
            opcode, _ = trickle.frame()
            pinged = pinged or opcode == 9
        except socket.timeout:
            continue
        except (EOFError, ConnectionResetError, BrokenPipeError):
            closed = True
            break
    report(pinged and closed, "trickled frame: pinged %s, then closed %s" % (pinged, closed))


def big():
    limit = 16 << 20

    def header(first, n):
        return bytes([first, 0xFF]) + struct.pack(">Q", n) + b"\0\0\0\0"  # a zero mask

    for what, data in (("one frame", header(0x81, limit + 1) + b"a" * 1000),
                       ("fragments", header(0x01, limit) + b"a" * limit + header(0x80, 1) + b"a")):
        ws, _ = upgrade()
        ws.frame()
        ws.s.sendall(data)
        try:
            got = ws.frame()
        except (EOFError, ConnectionResetError, socket.timeout):
            got = None
        report(got == (8, b"\x03\xf1"), "%s past the limit: %r" % (what, got))
    ws, _ = upgrade()
    ws.frame()
    ws.s.sendall(header(0x82, limit) + b"b" * limit)
    opcode, payload = ws.frame()
    report(opcode == 2 and payload == b"b" * limit, "a message at the limit")


def quiet():
    ws, status = upgrade()
    if not ws:  # closed before even the answer had left
        report(status == "", "closed by the server")
        return
    try:
        while True:
            ws.frame()
    except (EOFError, ConnectionResetError):
        report(True, "closed by the server")
    except socket.timeout:
        report(False, "not closed by the server")


def cap():
    held, refused = [], None
    for _ in range(64):
        ws, status = upgrade()
        if not ws:
            refused = status
            break
        held.append(ws)
    report(refused is not None and refused.startswith("HTTP/1.1 503"), "upgrade %d: %s" % (len(held) + 1, refused))
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(10)
    s.sendall(b"GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    report(s.recv(4096).startswith(b"HTTP/1.1 404"), "plain requests still answered")
    held.pop().s.close()
    for _ in range(200):
        ws, status = upgrade()
        if ws:
            break
        time.sleep(0.02)
    report(ws is not None, "room again once one closed")
    print("upgraded %d" % (len(held) + 1), flush=True)


{"flood": flood, "idle": idle, "quiet": quiet, "big": big, "cap": cap}[mode]()
print("done", flush=True)
