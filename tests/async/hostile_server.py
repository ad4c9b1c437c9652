"""A plain socket server that answers WebSocket handshakes wrongly or sends broken
frames, on 127.0.0.1 and a free port printed on the first line of stdout. The request
path picks the behaviour; see MODES."""
import base64
import hashlib
import socket
import threading
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def accept_for(key):
    return base64.b64encode(hashlib.sha1(key + GUID).digest())


def good_answer(key):
    return (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
            b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept_for(key) + b"\r\n\r\n")


HELLO = b"\x81\x05hello"


def bytewise(conn, data, pause=0.002):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    for i in range(len(data)):
        conn.sendall(data[i:i + 1])
        time.sleep(pause)


MODES = {
    # wrong Sec-WebSocket-Accept
    "/wrong-accept": lambda c, k: c.sendall(good_answer(k).replace(accept_for(k), accept_for(b"other"))),
    # no Upgrade header at all
    "/no-upgrade": lambda c, k: c.sendall(good_answer(k).replace(b"Upgrade: websocket\r\n", b"")),
    "/404": lambda c, k: c.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"),
    # the header block in pieces of 7 bytes, then a text frame
    "/split": lambda c, k: [(c.sendall(p), time.sleep(0.01)) for p in
                            [(good_answer(k) + HELLO)[i:i + 7] for i in range(0, len(good_answer(k)) + 7, 7)]],
    "/bytewise": lambda c, k: bytewise(c, good_answer(k) + HELLO),
    # a frame header announcing 2^63 bytes
    "/huge-frame": lambda c, k: c.sendall(good_answer(k) + b"\x82\x7f\x7f" + b"\xff" * 7 + b"abc"),
    # half a frame, then the end of the stream
    "/mid-frame": lambda c, k: c.sendall(good_answer(k) + b"\x82\x7e\x01\x00" + b"x" * 100),
    # the end of the stream inside the header block
    "/cut-head": lambda c, k: c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgr"),
    # an answer that never ends
    "/endless-head": lambda c, k: c.sendall(b"HTTP/1.1 101 OK\r\n" + b"X-Pad: " + b"p" * 40000),
    # one text message in 100,000 small frames, sent as fast as the socket takes them
    "/flood": lambda c, k: c.sendall(good_answer(k) + b"\x01\x01a" + b"\x00\x01a" * 100000 + b"\x80\x00"),
}


def serve(conn):
    try:
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = conn.recv(4096)
            if not chunk:
                return
            request += chunk
        path = request.split(b" ")[1].decode()
        key = b""
        for line in request.split(b"\r\n"):
            if line.lower().startswith(b"sec-websocket-key:"):
                key = line.split(b":", 1)[1].strip()
        MODES[path](conn, key)
        time.sleep(0.2)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    print(server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
