"""Starts an sccache server of the test's own in the background, on a port free when
asked, waits until it takes connections and prints the port. The client's own start
gives up after a fixed ten seconds, which a loaded machine can exceed; here the wait
is for the server itself, with a timeout that only matters when it cannot start.
SCCACHE_DIR and SCCACHE_IDLE_TIMEOUT come from the caller's environment.
    python3 start_sccache.py LOG_FILE"""
import os
import socket
import subprocess
import sys
import time

probe = socket.socket()
probe.bind(("127.0.0.1", 0))
port = probe.getsockname()[1]
probe.close()

env = dict(os.environ, SCCACHE_SERVER_PORT=str(port), SCCACHE_START_SERVER="1", SCCACHE_NO_DAEMON="1")
with open(sys.argv[1], "wb") as log:
    server = subprocess.Popen(["sccache"], env=env, stdin=subprocess.DEVNULL, stdout=log,
                              stderr=subprocess.STDOUT, start_new_session=True)

deadline = time.monotonic() + 300
while time.monotonic() < deadline:
    if server.poll() is not None:
        sys.exit("sccache server exited with %d, see %s" % (server.returncode, sys.argv[1]))
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        print(port)
        sys.exit(0)
    except OSError:
        time.sleep(0.05)
server.kill()
sys.exit("sccache server took no connection on port %d in 300 s" % port)
