"""A WebSocket server for the connection tests, on 127.0.0.1 and a free port, which it
prints on the first line of stdout. The request path picks the behaviour:
  /echo        every message back, as it came (text or binary)
  /fragments   a text message in three fragments with a ping between them, then "done"
  /ping        pings with b"x", then sends "pong seen" once the pong came back
  /close       closes at once
  /bad-utf8    a text frame that is not UTF-8
The library itself refuses unmasked client frames (closing with 1002)."""
import asyncio
import logging

import websockets
from websockets.frames import OP_TEXT

from peer_life import leave_with_parent


async def handler(ws, path):
    if path.startswith("/echo"):
        async for message in ws:
            await ws.send(message)
    elif path == "/fragments":
        async def parts():
            yield "frag"
            await ws.ping(b"between")
            yield "men"
            yield "ted"
        await ws.send(parts())
        await ws.send("done")
        await ws.wait_closed()
    elif path == "/ping":
        waiter = await ws.ping(b"x")
        await waiter
        await ws.send("pong seen")
        await ws.wait_closed()
    elif path == "/close":
        await ws.close()
    elif path == "/bad-utf8":
        await ws.write_frame(True, OP_TEXT, b"ok \xff\xfe")
        await ws.wait_closed()


# The unmasked-frame test makes the library log a protocol error; that is expected.
logging.getLogger("websockets").setLevel(logging.CRITICAL)


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, max_size=None, close_timeout=1) as server:
        port = server.sockets[0].getsockname()[1]
        print(port, flush=True)
        await asyncio.Future()


leave_with_parent()
asyncio.run(main())
