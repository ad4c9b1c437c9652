"""The test program holds a peer's standard input open; when it ends, however it ends,
the peer sees the end of that input and leaves too, so that no peer outlives it."""
import os
import sys
import threading


def leave_with_parent(cleanup=None):
    def watch():
        sys.stdin.buffer.read()
        if cleanup:
            cleanup()
        os._exit(0)
    threading.Thread(target=watch, daemon=True).start()
