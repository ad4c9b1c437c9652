#!/usr/bin/python3
"""A hostile client against treebake-serve, over raw sockets: every case must end in
its documented status or close, the server must keep serving others, and its memory
must stay bounded.
   hostile_client.py TREEBAKE TREEBAKE_SERVE WORK_DIR"""
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import time

treebake, serve, work = sys.argv[1], sys.argv[2], os.path.join(sys.argv[3], "hostile.%d" % os.getpid())
HEAD_TIMEOUT_MS = 400
# Every server started here on the threads TREEBAKE_TEST_SERVER_THREADS names, when set
# (tests/CMakeLists.txt runs the suite on one thread and on four).
threads = ["--threads", os.environ["TREEBAKE_TEST_SERVER_THREADS"]] if os.environ.get("TREEBAKE_TEST_SERVER_THREADS") else []
# The bound on what the server may grow by. ThreadSanitizer's allocator keeps what each
# thread freed in caches of that thread's own, which grow with the threads.
GROWTH_KB = (64 if os.environ.get("TREEBAKE_TEST_TSAN") else 32) * 1024
shutil.rmtree(work, ignore_errors=True)
os.makedirs(os.path.join(work, "site"))
with open(os.path.join(work, "site", "index.html"), "w") as f:
    f.write("<p>still here</p>")
with open(os.path.join(work, "site", "#1"), "w") as f:
    f.write("a file called #1")
subprocess.run([treebake, os.path.join(work, "site"), os.path.join(work, "site.bin"), "-binary", "-quiet"], check=True)
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))

server = subprocess.Popen([serve, os.path.join(work, "site.bin"), "--head-timeout", str(HEAD_TIMEOUT_MS)] + threads,
                          stdout=subprocess.PIPE, text=True)
port = int(re.search(r":(\d+)/$", server.stdout.readline().strip()).group(1))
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
    s.settimeout(10)
    return s


def exchange(data, s=None):
    """Sends data and reads until the server closes: (answer bytes, closed by server)."""
    s = s or connect()
    try:
        s.sendall(data)
    except OSError:
        pass
    got = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return got, True
            got += chunk
    except ConnectionResetError:
        return got, True
    except socket.timeout:
        return got, False
    finally:
        s.close()


def status_of(answer):
    m = re.match(rb"HTTP/1\.1 (\d{3}) ", answer)
    return int(m.group(1)) if m else None


def rss_kb(of=None):
    with open("/proc/%d/status" % (of or server).pid) as f:
        return int(next(line.split()[1] for line in f if line.startswith("VmRSS:")))


def still_serving(what):
    answer, _ = exchange(b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
    check(what + ": others still served", status_of(answer) == 200 and answer.endswith(b"<p>still here</p>"),
          repr(answer[:80]))


rss_start = rss_kb()
get = b"GET / HTTP/1.1\r\nHost: localhost\r\n"
# Cases that end in a status and a close: (what, bytes, status).
cases = [
    ("oversized head", get + b"X-Big: " + b"a" * 20000 + b"\r\n\r\n", 431),
    ("101 header lines", get + b"".join(b"X-%d: v\r\n" % i for i in range(101)) + b"\r\n", 431),
    ("both Content-Length and Transfer-Encoding",
     get + b"Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
    ("bad chunked body", get + b"Transfer-Encoding: chunked\r\n\r\nzz\r\nnot a chunk\r\n", 413),
    ("a body", get + b"Content-Length: 5\r\n\r\nhello", 413),
    ("10,000 ../", b"GET /" + b"../" * 10000 + b"index.html HTTP/1.1\r\nHost: localhost\r\n\r\n", 431),
    ("NUL escape", b"GET /index.html%00.png HTTP/1.1\r\nHost: localhost\r\n\r\n", 400),
    ("overlong UTF-8 escapes", b"GET /%C0%AE%C0%AE/index.html HTTP/1.1\r\nHost: localhost\r\n\r\n", 400),
    ("not HTTP at all", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\x00" * 40, 400),
    ("two Host fields", get + b"Host: attacker.example\r\n\r\n", 400),
]
for what, data, want in cases:
    answer, closed = exchange(data)
    check(what, status_of(answer) == want and closed, "status %s, closed %s" % (status_of(answer), closed))
    still_serving(what)

# Answered, and the connection stays usable: a wrong Host, also as an absolute-form
# target's; 1,000 ../ (stays inside); a script load of another site's page; a name in
# the form of an entry number, looked up as a name.
for what, data, want in [
    ("wrong Host", b"GET / HTTP/1.1\r\nHost: attacker.example\r\n\r\n", 421),
    ("absolute-form target of another host", b"GET http://attacker.example/ HTTP/1.1\r\nHost: localhost\r\n\r\n", 421),
    ("1,000 ../", b"GET /" + b"../" * 1000 + b"index.html HTTP/1.1\r\nHost: localhost\r\n\r\n", 404),
    ("cross-site script load", get + b"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n\r\n", 403),
    ("entry number form", b"GET /%230 HTTP/1.1\r\nHost: localhost\r\n\r\n", 404),
]:
    s = connect()
    answer, _ = exchange(data + b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", s)
    statuses = [int(x) for x in re.findall(rb"HTTP/1\.1 (\d{3}) ", answer)]
    check(what, statuses == [want, 200], str(statuses))

answer, _ = exchange(b"GET /%231 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
check("a file called #1", status_of(answer) == 200 and answer.endswith(b"a file called #1"), repr(answer[-40:]))
check("resource policy", b"\r\nCross-Origin-Resource-Policy: same-origin\r\n" in answer, repr(answer))

# 100 pipelined requests in one send: 100 answers, in order.
pipelined = b"".join(b"GET /%s HTTP/1.1\r\nHost: localhost\r\n\r\n" % (b"index.html" if i % 2 else b"none%d" % i)
                     for i in range(100)) + b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
answer, closed = exchange(pipelined)
statuses = [int(x) for x in re.findall(rb"HTTP/1\.1 (\d{3}) ", answer)]
check("100 pipelined", statuses == [200 if i % 2 else 404 for i in range(100)] + [200] and closed,
      "%d answers" % len(statuses))

# A head sent one byte at a time, slowly: closed once the head time has passed.
s = connect()
start = time.monotonic()
closed = False
for byte in get + b"X-Slow: " + b"s" * 100:
    try:
        s.send(bytes([byte]))
        time.sleep(0.05)
        s.setblocking(False)
        try:
            if s.recv(1) == b"":
                closed = True
                break
        except BlockingIOError:
            pass
        finally:
            s.setblocking(True)
    except (BrokenPipeError, ConnectionResetError):
        closed = True
        break
elapsed = time.monotonic() - start
check("slow head", closed and elapsed < 3 * HEAD_TIMEOUT_MS / 1000, "closed %s after %.2f s" % (closed, elapsed))
s.close()
still_serving("slow head")

# A head begun in the same read as a whole request: closed after the head time, not
# the idle time (a minute).
start = time.monotonic()
answer, closed = exchange(get + b"\r\nGET / HTTP/1.1\r\nX-Begun: ")
elapsed = time.monotonic() - start
check("head after a request", status_of(answer) == 200 and closed and elapsed < 8,
      "status %s, closed %s after %.2f s" % (status_of(answer), closed, elapsed))

# 2,000 connections at once: past the limit (1,024) new ones are closed at once, the
# ones within it are served, and all of it leaves the memory bounded. (Connections of
# the cases above that the server has not yet seen close still count against the limit.)
held = []
for _ in range(2000):
    s = connect()
    try:
        s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
    except (ConnectionResetError, BrokenPipeError):
        pass
    held.append(s)
served = refused = 0
for s in held:
    try:
        s.settimeout(5)
        got = s.recv(4096)
        if got.startswith(b"HTTP/1.1 200"):
            served += 1
        elif not got:
            refused += 1
    except (ConnectionResetError, BrokenPipeError):
        refused += 1
    except socket.timeout:
        pass
check("2,000 connections", 0 < served <= 1024 and served + refused == 2000,
      "served %d, closed %d" % (served, refused))
for s in held:
    s.close()
time.sleep(0.3)
still_serving("2,000 connections")
grown = rss_kb() - rss_start
check("memory bounded", grown < GROWTH_KB, "grew %d kB" % grown)

server.terminate()
check("clean stop", server.wait(10) == 0)

# The live-reload socket of a folder served live, which a page of the server's own
# origin may open: bounded in what it takes, what it holds and how long it stays silent.
IDLE_MS = 500
live = subprocess.Popen([serve, os.path.join(work, "site"), "--idle-timeout", str(IDLE_MS)] + threads,
                        stdout=subprocess.PIPE, text=True)
live_port = int(re.search(r":(\d+)/$", live.stdout.readline().strip()).group(1))


def masked_frame(opcode, payload=b"", length=None):
    n = len(payload) if length is None else length
    head = bytes([0x80 | opcode]) + (bytes([0x80 | n]) if n < 126 else bytes([0xFF]) + n.to_bytes(8, "big"))
    return head + b"\0\0\0\0" + payload  # a zero mask leaves the payload as it is


def live_socket(to=None):
    """A socket past the upgrade of /.treebake/live, or None with the status line."""
    s = connect(to or live_port)
    s.sendall(b"GET /.treebake/live HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = s.recv(4096)  # the session sends nothing before it is asked
        if not chunk:
            break
        got += chunk
    if not got.startswith(b"HTTP/1.1 101"):
        s.close()
        return None, got.split(b"\r\n")[0]
    return s, got.split(b"\r\n")[0]


def read_to_end(s):
    got = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return got, True
            got += chunk
    except ConnectionResetError:
        return got, True
    except socket.timeout:
        return got, False


live_start = rss_kb(live)
# A message announced as 1 GiB: refused with 1009 before its payload is waited for.
s, _ = live_socket()
s.sendall(masked_frame(1, b"x" * 60000, length=1 << 30))
got, closed = read_to_end(s)
check("live: 1 GiB message", closed and b"\x88\x02\x03\xf1" in got, repr(got[-8:]))
s.close()

# One-byte messages, each answered with the count of swaps, from a page that never
# reads: closed (or no longer read) before what it is owed grows.
s, _ = live_socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
s.settimeout(2)
batch, sent, ended = masked_frame(1, b"?") * 10000, 0, "sent all"
while sent < 200 << 20:
    try:
        s.sendall(batch)
        sent += len(batch)
    except socket.timeout:
        ended = "blocked"
        break
    except (ConnectionResetError, BrokenPipeError):
        ended = "closed"
        break
s.close()
grown = rss_kb(live) - live_start
check("live: a page that sends and never reads", ended != "sent all" and grown < GROWTH_KB,
      "%s after %d MB, grew %d kB" % (ended, sent >> 20, grown))

# Silent upgrades: past 512 (half the connection limit), on whichever thread they land,
# refused with 503 while plain requests are still served. On a server of their own
# whose idle time outlasts the test: with a short one, those held longest are closed,
# making room, while the rest are opened, and a slow machine never meets the cap.
capped = subprocess.Popen([serve, os.path.join(work, "site"), "--idle-timeout", "600000"] + threads,
                          stdout=subprocess.PIPE, text=True)
capped_port = int(re.search(r":(\d+)/$", capped.stdout.readline().strip()).group(1))
capped_start = rss_kb(capped)
held, refused = [], None
while len(held) < 600:
    s, status = live_socket(capped_port)
    if not s:
        refused = status
        break
    held.append(s)
check("live: upgrades capped", refused == b"HTTP/1.1 503 Service Unavailable" and len(held) == 512,
      "%d upgraded, then %r" % (len(held), refused))
answer, _ = exchange(b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", connect(capped_port))
check("live: plain requests beside the upgrades", status_of(answer) == 200, repr(answer[:40]))
for s in held:
    s.close()
grown = rss_kb(capped) - capped_start
check("live: memory bounded with the upgrades held", grown < GROWTH_KB, "grew %d kB" % grown)
capped.terminate()
check("live: clean stop with the upgrades held", capped.wait(10) == 0)

# A silent upgrade is pinged, then closed.
s, _ = live_socket()
start = time.monotonic()
got, closed = read_to_end(s)
elapsed = time.monotonic() - start
check("live: a silent upgrade is pinged, then closed", closed and got.startswith(b"\x89\x00"),
      "%r, closed %s after %.2f s" % (got[:8], closed, elapsed))
s.close()
grown = rss_kb(live) - live_start
check("live: memory bounded", grown < GROWTH_KB, "grew %d kB" % grown)
live.terminate()
check("live: clean stop", live.wait(10) == 0)
shutil.rmtree(work, ignore_errors=True)
print("%d passed, %d failed" % (passed, failed))
sys.exit(1 if failed else 0)
