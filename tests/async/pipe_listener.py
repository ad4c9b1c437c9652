"""Listens on a local pipe path (argv[1]) open to everyone and reports "ready" on stdout;
used to stand for another user's listener. Runs until terminated."""
import os
import signal
import socket
import sys

from peer_life import leave_with_parent


def remove():
    # The test may have moved the pipe elsewhere; then it removes it itself.
    try:
        os.unlink(path)
    except OSError:
        pass


# Terminated by the test: leave through the finally clause, which removes the pipe.
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

path = sys.argv[1]
leave_with_parent(remove)
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
os.chmod(path, 0o666)
server.listen(4)
print("ready", flush=True)
try:
    while True:
        conn, _ = server.accept()
        conn.close()
finally:
    remove()
