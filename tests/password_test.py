"""End-to-end tests of the password setting: what a password file that cannot be read as one
does to the server, and how many copies of the password a running server holds.

Each class is one CTest test; CTest passes --web (the binary) and --source-dir.
"""

import concurrent.futures
import contextlib
import os
import shutil
import signal
import tempfile
import unittest

import e2e_lib as lib
from e2e_lib import get

HOME_TPL = '{{define "homeHTML"}}<!DOCTYPE html>\n<p>{{len .articles}}</p>{{end}}'
ARTICLE_TPL = '{{define "articleHTML"}}<!DOCTYPE html>\n<p>{{.article.ID}}</p>{{end}}'
TEMPLATES = {"web/tpl/home.html": HOME_TPL, "web/tpl/article.html": ARTICLE_TPL}


# A mapping this large is reserved address space, a sanitizer's shadow of all memory, not
# memory the program writes its data into; reading it would take hours.
RESERVED_MAPPING = 64 << 30
CHUNK = 16 << 20


def memory_regions(pid):
    """(start, end, name) of each readable mapping of process `pid` that may hold its data."""
    regions = []
    with open(f"/proc/{pid}/maps", encoding="utf-8", errors="replace") as f:
        for line in f:
            fields = line.split(None, 5)
            start, end = (int(x, 16) for x in fields[0].split("-"))
            name = fields[5].strip() if len(fields) > 5 else ""
            if fields[1][0] == "r" and name != "[vvar]" and end - start < RESERVED_MAPPING:
                regions.append((start, end, name))
    return regions


def find_in_memory(pid, needle):
    """Where `needle` lies in the memory of process `pid`: a list of (address, mapping name,
    the 16 bytes before it). The process is stopped while its memory is read, so that the
    copies are counted at one moment."""
    found = []
    os.kill(pid, signal.SIGSTOP)
    try:
        with open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
            for start, end, name in memory_regions(pid):
                # Chunks that overlap by one byte less than the needle: a copy across the
                # border of two is found once, in the first.
                at = start
                while at < end:
                    size = min(CHUNK + len(needle) - 1, end - at)
                    try:
                        mem.seek(at)
                        data = mem.read(size)
                    except OSError:
                        break  # a guard page or a mapping past its file's end
                    hit = data.find(needle)
                    while 0 <= hit < CHUNK:
                        found.append((at + hit, name or "[anonymous]", data[max(0, hit - 16):hit]))
                        hit = data.find(needle, hit + 1)
                    at += CHUNK
    finally:
        os.kill(pid, signal.SIGCONT)
    return found


def rss_kib(pid):
    """The process's resident set size, from /proc/PID/status."""
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmRSS in /proc/{pid}/status")


class ServerCase(unittest.TestCase):
    """The ports lock, a scratch directory with stub templates, and servers started in it."""

    def setUp(self):
        self.lock = lib.PortsLock()
        self.lock.acquire()
        self.addCleanup(self.lock.release)
        self.scratch = tempfile.mkdtemp(prefix="web-password-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.workdir = os.path.join(self.scratch, "work")
        lib.write_files(self.workdir, TEMPLATES)

    @contextlib.contextmanager
    def serving(self, env):
        """A server with `env` that listens within the bound, stopped (and checked) after."""
        server = lib.Server(self.workdir, env)
        try:
            server.start(timeout=30)
            yield server
            server.stop_checked()
        finally:
            server.kill()


class BadPasswordFile(ServerCase):
    """A password file that is no small regular file: the server still starts and listens at
    once, keeps little memory, and every page answers the reason with a 500."""

    # Well above an idle server (7 MiB, 53 MiB under the sanitizers) and half the large
    # file that must not be kept.
    rss_limit_kib = 128 * 1024

    def test_pages_answer_why_the_file_cannot_be_the_password(self):
        fifo = os.path.join(self.scratch, "fifo")
        os.mkfifo(fifo)
        directory = os.path.join(self.scratch, "directory")
        os.mkdir(directory)
        large = os.path.join(self.scratch, "large")
        with open(large, "wb") as f:
            f.truncate(256 * 1024 * 1024)  # sparse: costs the disk nothing
        over_cap = os.path.join(self.scratch, "over-cap")
        with open(over_cap, "wb") as f:
            f.write(b"p" * 4097)
        cases = [
            ("FIFO with no writer", fifo, "not a regular file"),
            ("endless device", "/dev/zero", "not a regular file"),
            ("directory", directory, "is a directory"),
            ("256 MiB file", large, "larger than 4096 bytes"),
            ("one byte over the cap", over_cap, "larger than 4096 bytes"),
            ("missing file", os.path.join(self.scratch, "missing"), "No such file or directory"),
        ]
        for name, path, reason in cases:
            with self.subTest(name), self.serving({"DB_PASSWORD_FILE": path}) as server:
                want = f"cannot read the database password file: {reason}\n".encode()
                for target in ("/", "/1/slug"):
                    resp = get(target)
                    self.assertEqual((resp.status, resp.body), (500, want), target)
                self.assertLess(rss_kib(server.proc.pid), self.rss_limit_kib)


class PasswordCopies(ServerCase):
    """The copies of the password in a running server's memory, fresh and after 200 pages
    spread over its I/O threads: the one setting the process keeps, and no other."""

    pages = 200

    def setUp(self):
        super().setUp()
        self.db = lib.Database(self.scratch)
        with open(self.db.password_file, "rb") as f:
            self.password = f.read()
        # Long enough that a copy is never a coincidence: the cluster's own random password.
        if len(self.password) < 16 or b"\n" in self.password:
            raise AssertionError("the test cluster's password is not a line of 16 bytes or more")

    def copies(self, server, needle):
        """Where `needle` lies in the server's memory. The sanitizers' runtime reads the
        initial environment into a buffer of its own before the program starts, out of the
        program's reach: with DB_PASSWORD, that copy (after the variable's name) is not
        counted in an instrumented build."""
        pid = server.proc.pid
        found = find_in_memory(pid, needle)
        if any("libasan" in name for _, _, name in memory_regions(pid)):
            found = [c for c in found if not c[2].endswith(b"DB_PASSWORD=")]
        return found

    def serve_pages(self):
        def page(_):
            return get("/").status
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            statuses = list(pool.map(page, range(self.pages)))
        self.assertEqual(statuses, [200] * self.pages)

    def check(self, env):
        # The first half counts the partial copies too (a freed buffer whose first bytes the
        # allocator overwrote, for instance); each full copy is one of them.
        half = self.password[:len(self.password) // 2]
        with self.serving(env) as server:
            for when in ("fresh server", f"after {self.pages} pages"):
                if when != "fresh server":
                    self.serve_pages()
                full = self.copies(server, self.password)
                self.assertEqual(len(full), 1, f"{when}: {full}")
                self.assertEqual(len(self.copies(server, half)), 1, f"{when}, first half")
                with open(f"/proc/{server.proc.pid}/environ", "rb") as f:
                    self.assertNotIn(self.password, f.read(), when)

    def test_password_file(self):
        self.check({"DB_PASSWORD_FILE": self.db.password_file})

    def test_environment_variable(self):
        self.check({"DB_PASSWORD": self.password.decode()})


if __name__ == "__main__":
    lib.main()
