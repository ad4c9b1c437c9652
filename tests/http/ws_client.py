"""A WebSocket client for the server tests: python3 ws_client.py PORT. Prints one line
per check, "ok ..." or "bad ...", against the server's /echo path, which greets with
"welcome" and then echoes every message as it came."""
import asyncio
import socket
import sys

import websockets

port = int(sys.argv[1])
base = f"ws://127.0.0.1:{port}"
own = f"http://127.0.0.1:{port}"


def report(ok, what):
    print(("ok " if ok else "bad ") + what, flush=True)


async def echo():
    async with websockets.connect(base + "/echo", origin=own, max_size=None, compression=None) as ws:
        report(await ws.recv() == "welcome", "greeting first")
        for size in (0, 1, 125, 126, 65535, 65536, 1 << 20):
            text = "é" * (size // 2) + "x" * (size % 2)
            await ws.send(text)
            report(await ws.recv() == text, f"text {size}")
            data = bytes((i * 7 + 3) & 0xFF for i in range(size))
            await ws.send(data)
            report(await ws.recv() == data, f"binary {size}")
        await ws.send(["frag", "men", "ted"])
        report(await ws.recv() == "fragmented", "fragmented text as one message")
        waiter = await ws.ping(b"are you there")
        await asyncio.wait_for(waiter, 10)
        report(True, "pong")
        await ws.close(code=1000, reason="bye")
        report(ws.close_code == 1000, f"close answered with {ws.close_code}")


async def origins():
    for origin, expected in (("http://evil.example", 403), ("null", 403), ("http://friend.example", 101)):
        try:
            async with websockets.connect(base + "/echo", origin=origin) as ws:
                await ws.recv()
                got = 101
        except websockets.exceptions.InvalidStatusCode as e:
            got = e.status_code
        report(got == expected, f"origin {origin}: {got}")


def unmasked():
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /echo HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" % port)
    got = b""
    while b"\r\n\r\n" not in got:
        got += s.recv(4096)
    head, rest = got.split(b"\r\n\r\n", 1)
    report(head.startswith(b"HTTP/1.1 101") and b"s3pPLMBiTxaQ9kYGzzhZRbK+xOo=" in head, "101 with the accept value")
    s.sendall(b"\x81\x02hi")  # a text frame without a mask
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        rest += chunk
    # The greeting, then a close frame with 1002, then the end of the stream.
    close = rest[rest.find(b"\x88"):]
    report(close[:4] == b"\x88\x02\x03\xea", f"unmasked frame closed with {close[:4].hex()}")


asyncio.run(echo())
asyncio.run(origins())
unmasked()
print("done", flush=True)
