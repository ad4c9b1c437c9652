#!/usr/bin/python3
"""The backend the forwarding tests put behind treebake-serve --proxy: an HTTP server and
a WebSocket server on 127.0.0.1, each on a free port. Run as a program it prints
"http PORT ws PORT" and leaves when its standard input ends; a Python test imports it
and reads its counters.
HTTP paths:
  /api/echo       the request's body back, with Content-Length (X-Framing: how it came)
  /api/headers    the request line and fields as JSON
  /api/hop        an answer with hop-by-hop fields beside an end-to-end one
  /api/stream?id  a chunked answer: "first\\n" at once, "last\\n" after /api/release?id
  /api/release?id lets that answer end
  /api/stall      no answer until the backend stops
  /api/big?n      n bytes, chunked, counting what it could write (big_sent)
  /api/sink       reads the body only once sink_open is set, counting it (sink_read)
WebSocket: /api/ws echoes every message."""
import asyncio
import http.server
import json
import os
import sys
import threading
import urllib.parse

state = {"big_sent": 0, "sink_read": 0}
sink_open = threading.Event()
stopping = threading.Event()
releases = {}
releases_lock = threading.Lock()


def release_event(key):
    with releases_lock:
        return releases.setdefault(key, threading.Event())


class handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self, piece=None):
        """The request body, de-chunked; piece(bytes) instead of keeping it, if given."""
        kept = []
        take = piece or kept.append
        if "chunked" in self.headers.get("Transfer-Encoding", ""):
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                take(self.rfile.read(size))
                self.rfile.readline()
        else:
            left = int(self.headers.get("Content-Length", "0"))
            while left:
                got = self.rfile.read(min(left, 65536))
                if not got:
                    break
                left -= len(got)
                take(got)
        return b"".join(kept)

    def framing(self):
        if "Transfer-Encoding" in self.headers:
            return "chunked"
        return "length" if "Content-Length" in self.headers else "none"

    def answer(self, status, body, fields=()):
        self.send_response(status)
        for name, value in fields:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def route(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        path = url.path
        if path == "/api/echo":
            framing = self.framing()
            body = self.read_body()
            return self.answer(200, body, [("Content-Type", "application/octet-stream"), ("X-Framing", framing),
                                           ("X-Method", self.command)])
        if path == "/api/headers":
            self.read_body()
            seen = {"line": self.requestline, "headers": [[k, v] for k, v in self.headers.items()]}
            return self.answer(200, json.dumps(seen).encode(), [("Content-Type", "application/json")])
        if path == "/api/hop":
            return self.answer(200, b"hop", [("Connection", "X-Hop"), ("X-Hop", "1"), ("Keep-Alive", "timeout=5"),
                                             ("Proxy-Connection", "keep-alive"), ("X-End", "1")])
        if path == "/api/stream":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.chunk(b"first\n")
            release_event(query.get("id", [""])[0]).wait(30)
            self.chunk(b"last\n")
            self.wfile.write(b"0\r\n\r\n")
            return
        if path == "/api/release":
            release_event(query.get("id", [""])[0]).set()
            return self.answer(204, b"")
        if path == "/api/stall":
            stopping.wait(60)
            return
        if path == "/api/big":
            n = int(query["n"][0])
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            block = bytes(range(256)) * 256
            while n > 0:
                piece = block[:min(n, len(block))]
                self.chunk(piece)
                n -= len(piece)
                state["big_sent"] += len(piece)
            self.wfile.write(b"0\r\n\r\n")
            return
        if path == "/api/sink":
            sink_open.wait(60)

            def count(piece):
                state["sink_read"] += len(piece)
            self.read_body(count)
            return self.answer(200, str(state["sink_read"]).encode())
        self.answer(404, b"no such backend path")

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = route


async def ws_echo(ws, path):
    if not path.startswith("/api/ws"):
        await ws.close(1008, "no such path")
        return
    async for message in ws:
        await ws.send(message)


def start():
    """Starts both servers on threads; returns (http_port, ws_port)."""
    web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    web.daemon_threads = True
    threading.Thread(target=web.serve_forever, daemon=True).start()
    ready = threading.Event()
    ports = {}

    def run_ws():
        import websockets
        loop = asyncio.new_event_loop()
        asyncio.set_event_loop(loop)
        server = loop.run_until_complete(websockets.serve(ws_echo, "127.0.0.1", 0, max_size=None))
        ports["ws"] = server.sockets[0].getsockname()[1]
        ready.set()
        loop.run_forever()
    threading.Thread(target=run_ws, daemon=True).start()
    ready.wait(10)
    return web.server_address[1], ports["ws"]


if __name__ == "__main__":
    http_port, ws_port = start()
    print("http %d ws %d" % (http_port, ws_port), flush=True)
    sys.stdin.buffer.read()
    os._exit(0)
