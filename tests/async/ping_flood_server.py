"""A WebSocket server that never reads after the handshake: it sends pings (each of
which a client must answer) as fast as the client takes them, on 127.0.0.1 and a free
port printed on the first line of stdout."""
import base64
import hashlib

from peer_life import serve_on_a_free_port

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
# Pings of the longest control payload, so that each pong owed is as long as it can be.
PINGS = (b"\x89\x7d" + b"p" * 125) * 512


def serve(conn):
    try:
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = conn.recv(4096)
            if not chunk:
                return
            request += chunk
        key = next(line.split(b":", 1)[1].strip() for line in request.split(b"\r\n")
                   if line.lower().startswith(b"sec-websocket-key:"))
        accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                     b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        while True:
            conn.sendall(PINGS)
    except OSError:
        pass
    finally:
        conn.close()


serve_on_a_free_port(serve, 16)
