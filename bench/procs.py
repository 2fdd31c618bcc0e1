"""Processes of the bench: the project's shell helpers for the daemons, servers started and
stopped by their pids, and the one-line HTTP checks."""

import os
import signal
import socket
import subprocess
import time


class Fail(SystemExit):
    """A step that failed: the bench stops with this text."""

    def __init__(self, text):
        super().__init__(f"bench: {text}")


class Shell:
    """scripts/lib's functions (common.sh, pg.sh, pool.sh), each call in a bash of its own,
    optionally pinned to CPUs so that the daemons it starts stay there."""

    def __init__(self, root, env):
        self.root = root
        self.env = env

    def __call__(self, *args, cpus=None, timeout=300, stdin=None):
        out = self._run(args, cpus, timeout, stdin)
        if out.returncode != 0:
            raise Fail(f"{args[0]} {' '.join(str(a) for a in args[1:])} failed:\n{out.stderr.strip()[-3000:]}")
        return out.stdout.strip()

    def _run(self, args, cpus, timeout, stdin):
        lib = os.path.join(self.root, "scripts", "lib")
        script = (f'source "{lib}/common.sh"; source "{lib}/pg.sh"; source "{lib}/pool.sh"; "$@"')
        cmd = ["bash", "-c", script, "bench"] + [str(a) for a in args]
        if cpus:
            cmd = ["taskset", "-c", cpus] + cmd
        return subprocess.run(cmd, env=self.env, capture_output=True, text=True, timeout=timeout,
                              input=stdin, cwd=self.root)

    def ok(self, *args):
        """Whether the function returns 0."""
        return self._run(args, None, 60, None).returncode == 0


def port_busy(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


def require_free_port(port):
    if port_busy(port):
        raise Fail(f"port {port} on 127.0.0.1 is busy: another program listens there")


def wait_port(port, proc, log, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if port_busy(port):
            return
        if proc.poll() is not None:
            raise Fail(f"the server for port {port} exited: {tail(log)}")
        time.sleep(0.05)
    raise Fail(f"nothing listens on port {port} after {timeout} s")


def tail(path, lines=5):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return "".join(f.readlines()[-lines:]).strip()
    except FileNotFoundError:
        return ""


def stop(proc, timeout=10):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout)


def status_line(port, path, timeout=30):
    """The status line of one GET `path` on 127.0.0.1:`port`."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    return data.split(b"\r\n", 1)[0].decode("latin-1")


def get_page(port, path, mark, timeout=120):
    """One GET with a new connection, read to its end: (seconds, body bytes, whether the
    answer was 200 with `mark` in it)."""
    t0 = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n".encode())
        parts = []
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            parts.append(chunk)
    seconds = time.monotonic() - t0
    data = b"".join(parts)
    head, _, body = data.partition(b"\r\n\r\n")
    ok = head.startswith(b"HTTP/1.1 200 ") and mark.encode() in body
    return seconds, len(body), ok
