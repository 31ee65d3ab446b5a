"""What the Python benchmarks share: a free loopback port, and waiting for the
daemon to listen on it."""
import socket
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=30, poll=0.05):
    """Returns once 127.0.0.1:port accepts a connection; exits the benchmark
    with a message when it has not within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise SystemExit(f"the daemon did not listen on port {port} within {timeout} s")
            time.sleep(poll)
