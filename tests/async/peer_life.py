"""The test program holds a peer's standard input open; when it ends, however it ends,
the peer sees the end of that input and leaves too, so that no peer outlives it."""
import os
import socket
import sys
import threading


def leave_with_parent(cleanup=None):
    def watch():
        sys.stdin.buffer.read()
        if cleanup:
            cleanup()
        os._exit(0)
    threading.Thread(target=watch, daemon=True).start()


def serve_on_a_free_port(serve, backlog=64):
    """Leaves with the parent, listens on 127.0.0.1 and a free port, prints the port on the
    first line of stdout, and runs serve(conn) on a thread of its own for every connection."""
    leave_with_parent()
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(backlog)
    print(server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()
