#!/usr/bin/python3
"""treebake-serve --proxy against a real backend (proxy_backend.py, in this process):
the fields each side gets, chunked uploads, keep-alive across forwarded exchanges, HEAD,
502 and 504, the Host and origin checks, memory bounded while either side is slow, and
the refusal of a target off this machine.
   proxy_test.py TREEBAKE TREEBAKE_SERVE WORK_DIR"""
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import proxy_backend  # noqa: E402

treebake, serve, work = sys.argv[1], sys.argv[2], os.path.join(sys.argv[3], "proxy.%d" % os.getpid())
# Every server started here on the threads TREEBAKE_TEST_SERVER_THREADS names, when set
# (tests/CMakeLists.txt runs the suite on one thread and on four).
threads = ["--threads", os.environ["TREEBAKE_TEST_SERVER_THREADS"]] if os.environ.get("TREEBAKE_TEST_SERVER_THREADS") else []
shutil.rmtree(work, ignore_errors=True)
os.makedirs(os.path.join(work, "site"))
with open(os.path.join(work, "site", "index.html"), "w") as f:
    f.write("<p>from the archive</p>")
archive = os.path.join(work, "site.bin")
subprocess.run([treebake, os.path.join(work, "site"), archive, "-binary", "-quiet"], check=True)

backend_port, ws_port = proxy_backend.start()
with socket.socket() as s:  # a port nothing listens on
    s.bind(("127.0.0.1", 0))
    gone_port = s.getsockname()[1]


def start_server(*options):
    """treebake-serve forwarding /api to the backend and /gone to nothing: (process, port)."""
    p = subprocess.Popen([serve, archive, "--proxy", "/api=http://127.0.0.1:%d" % backend_port,
                          "--proxy", "/gone=http://127.0.0.1:%d" % gone_port] + threads + list(options),
                         stdout=subprocess.PIPE, text=True)
    return p, int(re.search(r":(\d+)/$", p.stdout.readline().strip()).group(1))


# The default backend timeout, which no loaded machine reaches; the stall has its own
# server with a short one.
server, port = start_server()
host = "127.0.0.1:%d" % port
passed = failed = 0


def check(what, ok, detail=""):
    global passed, failed
    if ok:
        passed += 1
    else:
        failed += 1
        print("FAIL: %s %s" % (what, detail))


def connect(to=None):
    s = socket.create_connection(("127.0.0.1", to or port))
    s.settimeout(20)
    return s


def read_answer(s, method="GET"):
    """One answer off the socket: (status, fields, body)."""
    r = http.client.HTTPResponse(s, method=method)
    r.begin()
    return r.status, r.getheaders(), r.read()


def ask(head, body=b"", s=None, method="GET", to=None):
    s = s or connect(to)
    s.sendall(head.encode() + body)
    return read_answer(s, method)


def field(fields, name):
    return next((v for k, v in fields if k.lower() == name.lower()), None)


def rss_kb():
    with open("/proc/%d/status" % server.pid) as f:
        return int(next(line.split()[1] for line in f if line.startswith("VmRSS:")))


def wait_until_still(read, quiet=0.3, limit=30):
    """Polls read() until its value has not changed for quiet seconds: the side that
    produces it is blocked."""
    last, since, start = read(), time.monotonic(), time.monotonic()
    while time.monotonic() - start < limit:
        time.sleep(0.02)
        now = read()
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return last


try:
    # The backend's view: hop-by-hop fields gone (those Connection names too), the
    # forwarding fields added to what the client sent, the backend's own Host.
    status, fields, body = ask("GET /api/headers?x=1 HTTP/1.1\r\nHost: %s\r\nConnection: keep-alive, X-Trace\r\n"
                               "X-Trace: 1\r\nKeep-Alive: timeout=9\r\nTE: trailers\r\nProxy-Connection: x\r\n"
                               "X-Forwarded-For: 10.1.1.1\r\nX-Kept: yes\r\n\r\n" % host)
    seen = json.loads(body)
    names = {k.lower(): v for k, v in seen["headers"]}
    check("backend request line", seen["line"] == "GET /api/headers?x=1 HTTP/1.1", seen["line"])
    for gone in ("x-trace", "keep-alive", "te", "proxy-connection"):
        check("hop-by-hop %s dropped" % gone, gone not in names, json.dumps(seen))
    check("end-to-end field kept", names.get("x-kept") == "yes")
    check("Host is the backend's", names.get("host") == "127.0.0.1:%d" % backend_port, names.get("host"))
    check("X-Forwarded-For chained", names.get("x-forwarded-for") == "10.1.1.1, 127.0.0.1", names.get("x-forwarded-for"))
    check("X-Forwarded-Host", names.get("x-forwarded-host") == host)
    check("X-Forwarded-Proto", names.get("x-forwarded-proto") == "http")
    check("Forwarded", names.get("forwarded") == 'for=127.0.0.1;host="%s";proto=http' % host, names.get("forwarded"))

    # The client's view of an answer with hop-by-hop fields.
    status, fields, body = ask("GET /api/hop HTTP/1.1\r\nHost: %s\r\n\r\n" % host)
    got = {k.lower() for k, _ in fields}
    check("answer: hop-by-hop dropped", not got & {"x-hop", "keep-alive", "proxy-connection"}, str(fields))
    check("answer: end-to-end kept", field(fields, "X-End") == "1" and body == b"hop", str(fields))
    check("answer: the server's resource policy added", field(fields, "Cross-Origin-Resource-Policy") == "same-origin",
          str(fields))

    # A chunked upload in uneven pieces reaches the backend whole and chunked; a
    # Content-Length one with its length. Both come back byte for byte.
    data = os.urandom(3 * 1024 * 1024 + 11)
    pieces, at, size = [], 0, 1
    while at < len(data):
        pieces.append(b"%x\r\n%s\r\n" % (len(data[at:at + size]), data[at:at + size]))
        at, size = at + size, size * 3 + 1
    s = connect()
    status, fields, body = ask("POST /api/echo HTTP/1.1\r\nHost: %s\r\nTransfer-Encoding: chunked\r\n\r\n" % host,
                               b"".join(pieces) + b"0\r\n\r\n", s)
    check("chunked upload: bytes", status == 200 and body == data, "%d %d" % (status, len(body)))
    check("chunked upload: went on chunked", field(fields, "X-Framing") == "chunked", str(fields))
    # The same connection carries on: a length upload, HEAD, a backend page, an archive page.
    status, fields, body = ask("PUT /api/echo HTTP/1.1\r\nHost: %s\r\nContent-Length: 5\r\n\r\n" % host, b"hello", s)
    check("keep-alive: length upload", body == b"hello" and field(fields, "X-Framing") == "length", str(fields))
    status, fields, body = ask("HEAD /api/echo HTTP/1.1\r\nHost: %s\r\n\r\n" % host, s=s, method="HEAD")
    check("keep-alive: HEAD", status == 200 and body == b"" and field(fields, "X-Method") == "HEAD", str(fields))
    status, fields, body = ask("GET /api/hop HTTP/1.1\r\nHost: %s\r\n\r\n" % host, s=s)
    check("keep-alive: backend page", body == b"hop")
    status, fields, body = ask("GET / HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % host, s=s)
    check("keep-alive: archive page after", body == b"<p>from the archive</p>", body)
    # Pipelined: two forwarded requests sent at once are answered in order.
    s = connect()
    s.sendall(("POST /api/echo HTTP/1.1\r\nHost: %s\r\nContent-Length: 3\r\n\r\none"
               "POST /api/echo HTTP/1.1\r\nHost: %s\r\nContent-Length: 3\r\n\r\ntwo" % (host, host)).encode())
    # (Read raw: a buffered reader per answer would swallow the next one's bytes.)
    got = b""
    while got.count(b"\r\n\r\n") < 2 or not got.endswith(b"two"):
        piece = s.recv(65536)
        if not piece:
            break
        got += piece
    bodies = [part.split(b"HTTP/1.1")[0] for part in got.split(b"\r\n\r\n")[1:]]
    check("pipelined exchanges in order", bodies == [b"one", b"two"], got)

    # A body in a coding the server cannot take off does not reach the backend still coded.
    status, _, _ = ask("POST /api/echo HTTP/1.1\r\nHost: %s\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                       "2\r\nhi\r\n0\r\n\r\n" % host)
    check("other transfer coding: 501", status == 501, status)

    # A backend that is down: 502; one that does not answer: 504 after --proxy-timeout.
    status, fields, body = ask("GET /gone/x HTTP/1.1\r\nHost: %s\r\n\r\n" % host)
    check("backend down: 502 naming it", status == 502 and b"http://127.0.0.1:%d" % gone_port in body, body)
    quick, quick_port = start_server("--proxy-timeout", "500")
    try:
        begun = time.monotonic()
        status, fields, body = ask("GET /api/stall HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % quick_port, to=quick_port)
        check("backend stalled: 504 naming it", status == 504 and b"http://127.0.0.1:%d" % backend_port in body, body)
        check("504 after the timeout", time.monotonic() - begun >= 0.45)
    finally:
        quick.terminate()
        quick.wait()

    # The server's own checks come first: another Host, another origin.
    status, _, _ = ask("GET /api/headers HTTP/1.1\r\nHost: evil.example\r\n\r\n")
    check("unknown Host: 421", status == 421, status)
    status, _, body = ask("POST /api/echo HTTP/1.1\r\nHost: %s\r\nOrigin: http://evil.example\r\n"
                          "Content-Length: 2\r\n\r\nhi" % host)
    check("other origin: 403", status == 403, status)
    status, _, body = ask("POST /api/echo HTTP/1.1\r\nHost: %s\r\nOrigin: http://%s\r\nContent-Length: 2\r\n\r\nhi"
                          % (host, host))
    check("own origin passes", status == 200 and body == b"hi", status)

    # A client that reads nothing: the backend is stopped, the server holds little.
    rss_before = rss_kb()
    total = 128 * 1024 * 1024
    s = connect()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.sendall(("GET /api/big?n=%d HTTP/1.1\r\nHost: %s\r\n\r\n" % (total, host)).encode())
    sent = wait_until_still(lambda: proxy_backend.state["big_sent"])
    grown = rss_kb() - rss_before
    check("slow client: backend stopped", sent < total // 4, "%d of %d sent" % (sent, total))
    check("slow client: memory bounded", grown < 32 * 1024, "%d kB more" % grown)
    r = http.client.HTTPResponse(s)
    r.begin()
    count = 0
    while True:
        piece = r.read(1 << 20)
        if not piece:
            break
        count += len(piece)
    check("slow client: every byte in the end", count == total, "%d" % count)

    # A backend that reads nothing: the client is stopped, the server holds little.
    rss_before = rss_kb()
    uploaded = {"n": 0}
    s = connect()

    def upload():
        s.sendall(("POST /api/sink HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n\r\n" % (host, total)).encode())
        block = b"u" * (1 << 20)
        for _ in range(total // len(block)):
            s.sendall(block)
            uploaded["n"] += len(block)
    sender = threading.Thread(target=upload, daemon=True)
    sender.start()
    stuck = wait_until_still(lambda: uploaded["n"])
    grown = rss_kb() - rss_before
    check("slow backend: client stopped", stuck < total // 4, "%d of %d sent" % (stuck, total))
    check("slow backend: memory bounded", grown < 32 * 1024, "%d kB more" % grown)
    proxy_backend.sink_open.set()
    sender.join(60)
    status, _, body = read_answer(s)
    check("slow backend: every byte in the end", status == 200 and body == str(total).encode(), body)
finally:
    server.terminate()
    server.wait()
    proxy_backend.stopping.set()

# Forwarded WebSockets take the upgrades' places: with 8 connections, 4 tunnels at most
# (half), past which a tunnel is closed while plain requests are still served; a tunnel
# that ends gives its place back.
def open_tunnel(to):
    s = connect(to)
    s.sendall(("GET /api/ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" % to).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        got = s.recv(4096)
        if not got:
            return s, head, True
        head += got
    s.settimeout(1)
    try:
        closed = s.recv(1) == b""
    except socket.timeout:
        closed = False
    s.settimeout(20)
    return s, head, closed


capped, capped_port = start_server("--proxy", "/api/ws=http://127.0.0.1:%d" % ws_port, "--max-connections", "8")
try:
    tunnels = [open_tunnel(capped_port) for _ in range(4)]
    check("tunnels up to the cap", all(h.startswith(b"HTTP/1.1 101") and not c for _, h, c in tunnels),
          [(h[:12], c) for _, h, c in tunnels])
    _, _, past_closed = open_tunnel(capped_port)
    check("a tunnel past the cap is closed", past_closed)
    status, _, _ = ask("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % capped_port, to=capped_port)
    check("plain requests served beside the tunnels", status == 200, status)
    tunnels[0][0].close()
    deadline = time.time() + 20
    while True:
        s, h, c = open_tunnel(capped_port)
        if not c or time.time() > deadline:
            break
        s.close()
    check("a tunnel that ends gives its place back", h.startswith(b"HTTP/1.1 101") and not c, (h[:12], c))
finally:
    capped.terminate()
    capped.wait()

# A target off this machine is refused before anything starts, unless allowed.
refused = subprocess.run([serve, archive, "--proxy", "/api=http://192.0.2.1:80"], capture_output=True, text=True)
check("remote target refused", refused.returncode == 1 and refused.stderr.startswith(
    "treebake-serve: --proxy /api=http://192.0.2.1:80: 192.0.2.1 is not on this machine"), refused.stderr)
allowed = subprocess.Popen([serve, archive, "--proxy", "/api=http://192.0.2.1:80", "--proxy-allow-remote"] + threads,
                           stdout=subprocess.PIPE, text=True)
check("remote target allowed by the option", allowed.stdout.readline().startswith("serving "))
allowed.terminate()
allowed.wait()

shutil.rmtree(work, ignore_errors=True)
print("%d passed, %d failed" % (passed, failed))
sys.exit(1 if failed else 0)
