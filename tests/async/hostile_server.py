"""A plain socket server that answers WebSocket handshakes wrongly or sends broken
frames, on 127.0.0.1 and a free port printed on the first line of stdout. The request
path picks the behaviour; see MODES.

After its bytes, each mode reads what the client sends until it hangs up and keeps the
first frame (as "close <code>", "text <payload>", "eof"...) under the request's query;
"/report?<query>" answers with it in a text frame once it is there."""
import base64
import hashlib
import socket
import struct
import threading
import time

from peer_life import serve_on_a_free_port

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def accept_for(key):
    return base64.b64encode(hashlib.sha1(key + GUID).digest())


def good_answer(key):
    return (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
            b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept_for(key) + b"\r\n\r\n")


def frame(opcode, payload, fin=True, rsv=0, mask=None):
    head = bytes([(0x80 if fin else 0) | rsv | opcode])
    n = len(payload)
    bit = 0x80 if mask else 0
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([bit | 127]) + struct.pack(">Q", n)
    if mask:
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        head += mask
    return head + payload


HELLO = frame(1, b"hello")


def bytewise(conn, data, pause=0.002):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    for i in range(len(data)):
        conn.sendall(data[i:i + 1])
        time.sleep(pause)


def after_answer(data):
    return lambda c, k: c.sendall(good_answer(k) + data)


def then_end(data):
    def send(conn, key):
        conn.sendall(data(key))
        conn.shutdown(socket.SHUT_WR)
    return send


def early(conn, key):
    # Nothing may come between the request and the answer; then the first two frames.
    conn.settimeout(0.1)
    try:
        extra = conn.recv(4096)
    except socket.timeout:
        extra = b""
    conn.settimeout(None)
    if extra:
        conn.sendall(good_answer(key) + frame(1, b"early"))
        return
    conn.sendall(good_answer(key))
    got = [read_frame(conn) for _ in range(2)]
    conn.sendall(frame(1, b" ".join(g[1] for g in got if g)))


MODES = {
    # wrong Sec-WebSocket-Accept
    "/wrong-accept": lambda c, k: c.sendall(good_answer(k).replace(accept_for(k), accept_for(b"other"))),
    # no Upgrade header at all
    "/no-upgrade": lambda c, k: c.sendall(good_answer(k).replace(b"Upgrade: websocket\r\n", b"")),
    "/no-connection": lambda c, k: c.sendall(good_answer(k).replace(b"Connection: Upgrade\r\n", b"")),
    # the token in a list, in other letters: accepted
    "/connection-list": lambda c, k: c.sendall(
        good_answer(k).replace(b"Connection: Upgrade", b"connection: keep-alive,  UPGRADE") + HELLO),
    "/404": lambda c, k: c.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"),
    # the header block in pieces of 7 bytes, then a text frame
    "/split": lambda c, k: [(c.sendall(p), time.sleep(0.01)) for p in
                            [(good_answer(k) + HELLO)[i:i + 7] for i in range(0, len(good_answer(k)) + 7, 7)]],
    "/bytewise": lambda c, k: bytewise(c, good_answer(k) + HELLO),
    # a frame header announcing 2^63 - 1 bytes
    "/huge-frame": after_answer(b"\x82\x7f\x7f" + b"\xff" * 7 + b"abc"),
    # half a frame, then the end of the stream
    "/mid-frame": then_end(lambda k: good_answer(k) + b"\x82\x7e\x01\x00" + b"x" * 100),
    # the end of the stream inside the header block
    "/cut-head": then_end(lambda k: b"HTTP/1.1 101 Switching Protocols\r\nUpgr"),
    # an answer that never ends: far more than the client reads before it gives up, so
    # that it always hangs up while bytes are still coming
    "/endless-head": lambda c, k: c.sendall(b"HTTP/1.1 101 OK\r\n" + b"X-Pad: " + b"p" * 4000000),
    # one text message in 100,000 small frames, sent as fast as the socket takes them
    "/flood": after_answer(b"\x01\x01a" + b"\x00\x01a" * 100000 + b"\x80\x00"),
    # frames RFC 6455 forbids a server to send
    "/masked": after_answer(frame(1, b"masked", mask=b"\x01\x02\x03\x04")),
    "/rsv1": after_answer(frame(1, b"hi", rsv=0x40)),
    "/rsv3": after_answer(frame(2, b"hi", rsv=0x10)),
    "/opcode3": after_answer(frame(3, b"")),
    "/long-ping": after_answer(frame(9, b"p" * 126)),
    "/fragmented-ping": after_answer(frame(9, b"p", fin=False) + frame(0, b"q")),
    "/new-in-fragmented": after_answer(frame(1, b"a", fin=False) + frame(1, b"b")),
    "/lone-continuation": after_answer(frame(0, b"a")),
    "/overlong": after_answer(frame(1, b"\xc0\xaf")),
    "/surrogate": after_answer(frame(1, b"\xed\xa0\x80")),
    "/past-max": after_answer(frame(1, b"\xf4\x90\x80\x80")),
    "/split-utf8": after_answer(frame(1, b"caf\xc3", fin=False) + frame(0, b"\xa9")),
    "/bad-close-code": after_answer(frame(8, struct.pack(">H", 1005))),
    "/bad-close-reason": after_answer(frame(8, struct.pack(">H", 1000) + b"\xff")),
    "/one-byte-close": after_answer(frame(8, b"\x03")),
    # a close frame: the client must echo its code before it hangs up
    "/close": after_answer(frame(8, struct.pack(">H", 4001) + b"why")),
    "/empty-close": after_answer(frame(8, b"")),
    # frames sent before the handshake is answered
    "/early": early,
}

reports = {}
reported = threading.Condition()


def read_exact(conn, n):
    """n bytes, or None at the end of the stream. A client that gives up on an answer
    closes while bytes are still on their way to it, so its end may come as a reset."""
    data = b""
    while len(data) < n:
        try:
            chunk = conn.recv(n - len(data))
        except ConnectionResetError:
            return None
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(conn):
    """(opcode, unmasked payload) of the client's next frame, or None at the end."""
    head = read_exact(conn, 2)
    if not head:
        return None
    n = head[1] & 0x7F
    if n == 126:
        n = struct.unpack(">H", read_exact(conn, 2))[0]
    elif n == 127:
        n = struct.unpack(">Q", read_exact(conn, 8))[0]
    mask = read_exact(conn, 4) if head[1] & 0x80 else b"\0\0\0\0"
    payload = read_exact(conn, n) if n else b""
    if payload is None:
        return None
    return head[0] & 0x0F, bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def describe(f):
    if f is None:
        return "eof"
    opcode, payload = f
    if opcode == 8:
        return "close %d" % struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else "close"
    return "opcode %d %s" % (opcode, payload.decode("latin-1"))


def serve(conn):
    try:
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = conn.recv(4096)
            if not chunk:
                return
            request += chunk
        target = request.split(b" ")[1].decode()
        path, _, query = target.partition("?")
        key = b""
        for line in request.split(b"\r\n"):
            if line.lower().startswith(b"sec-websocket-key:"):
                key = line.split(b":", 1)[1].strip()
        if path == "/report":
            with reported:
                reported.wait_for(lambda: query in reports, timeout=10)
                said = reports.get(query, "nothing")
            conn.sendall(good_answer(key) + frame(1, said.encode()))
            read_frame(conn)
            return
        try:
            MODES[path](conn, key)
        except (ConnectionResetError, BrokenPipeError):
            pass  # the client hung up on what it was sent: read what it said before that
        said = describe(read_frame(conn))
        if query:
            with reported:
                reports[query] = said
                reported.notify_all()
        while read_frame(conn):
            pass
    except (OSError, TypeError):
        pass
    finally:
        conn.close()


serve_on_a_free_port(serve)
