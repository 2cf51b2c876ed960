"""The front's limits on what clients can hold, on the real binary with short settings: the time
for a head, the idle time of a kept-alive connection, the minimum upload rate, the budget for
request bodies, the cap on open connections and the descriptor limit. After each the process
still serves."""
import http.client
import os
import re
import resource
import select
import socket
import threading
import time

import quillmoor_harness as h
from test_hostile import ping_status, proc_dir

HOST, PORT = "127.0.0.1", 8090
MIB = 1024 * 1024
PING = b"GET /api/test/ping HTTP/1.1\r\nHost: x\r\n\r\n"


def raise_own_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def under_usual_descriptor_limit(start) -> None:
    """Runs start (which starts a server) under the usual soft limit of 1,024 descriptors, which
    the server raises itself."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, hard), hard))
    try:
        start()
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def connect() -> socket.socket:
    return socket.create_connection((HOST, PORT), timeout=60)


def closed_by_server(s: socket.socket) -> bool:
    """Whether the server has closed s (end of stream or reset); reads what is waiting."""
    s.setblocking(False)
    try:
        while True:
            data = s.recv(65536)
            if not data:
                return True
    except BlockingIOError:
        return False
    except (ConnectionResetError, BrokenPipeError):
        return True
    finally:
        s.setblocking(True)


def wait_closed(socks, within: float) -> list:
    """The sockets of socks that the server has not closed within the time given."""
    open_ = {s.fileno(): s for s in socks}
    poller = select.poll()
    for fd in open_:
        poller.register(fd, select.POLLIN | select.POLLHUP | select.POLLERR)
    deadline = time.monotonic() + within
    while open_ and time.monotonic() < deadline:
        for fd, _ in poller.poll(200):
            if fd in open_ and closed_by_server(open_[fd]):
                poller.unregister(fd)
                del open_[fd]
    return list(open_.values())


def open_descriptors(folder: str) -> int:
    return len(os.listdir(f"{folder}/fd"))


class TimeLimits(h.SharedServerTestCase):
    # All from one address, which these limits must cut without its share doing it first.
    server_extra_env = {"HTTP_HEAD_TIMEOUT": "1s", "HTTP_IDLE_TIMEOUT": "1s", "HTTP_MIN_UPLOAD_RATE": "1024",
                        "MAX_CONNECTIONS_PER_ADDRESS": "10000"}

    @classmethod
    def setUpClass(cls):
        raise_own_descriptor_limit()
        super().setUpClass()

    def test_connections_that_hold_without_finishing_are_closed(self):
        folder = proc_dir(self.server.proc.pid, os.path.realpath(self.server.binary))
        self.assertEqual(ping_status(), 200)
        before = open_descriptors(folder)
        cases = [
            # (name, bytes sent, connections)
            ("never sends a byte", b"", 1000),
            ("half a head", b"GET /api/test/ping HTTP/1.1\r\nHost: x\r\n", 1000),
            ("kept alive after an answer", PING, 2000),
            ("a body far below the upload rate",
             b"POST /api/test/echo?text=a HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n{", 500),
        ]
        for name, sent, count in cases:
            with self.subTest(name):
                socks = []
                try:
                    for _ in range(count):
                        s = connect()
                        socks.append(s)
                        if sent:
                            s.sendall(sent)
                    # Within a second or two of the limits; the margin is for a loaded machine.
                    still_open = wait_closed(socks, 60)
                    self.assertEqual(len(still_open), 0, f"{len(still_open)} of {count} still open")
                finally:
                    for s in socks:
                        s.close()
                self.assertEqual(ping_status(), 200)
        # The server's descriptors are back to what it held before.
        deadline = time.monotonic() + 30
        while open_descriptors(folder) > before + 5 and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertLessEqual(open_descriptors(folder), before + 5)

    def test_a_connection_used_within_the_idle_limit_stays(self):
        with connect() as s:
            for _ in range(8):  # 2.4 s in all, longer than both limits together
                s.sendall(PING)
                answer = s.recv(65536)
                self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer)
                time.sleep(0.3)

    def test_slow_headers_are_closed_while_ping_keeps_answering(self):
        # 2,000 clients trickle a head a byte at a time; another client pings all along.
        head = b"GET /api/test/ping HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"s" * 400
        socks = [connect() for _ in range(2000)]
        statuses: list = []
        stop = threading.Event()

        def pinger():
            conn = http.client.HTTPConnection(HOST, PORT, timeout=60)
            try:
                while not stop.is_set():
                    statuses.append(ping_status(conn=conn))
                    time.sleep(0.02)
            except OSError as err:
                statuses.append(f"error: {err}")
            finally:
                conn.close()

        t = threading.Thread(target=pinger)
        t.start()
        try:
            open_ = list(socks)
            sent = 0
            deadline = time.monotonic() + 60
            while open_ and sent < len(head) and time.monotonic() < deadline:
                for s in open_:
                    try:
                        s.send(head[sent:sent + 1])
                    except OSError:
                        pass
                sent += 1
                time.sleep(0.1)
                open_ = [s for s in open_ if not closed_by_server(s)]
            self.assertLess(sent, len(head), "the heads were never cut off")
            self.assertEqual(wait_closed(open_, 30), [])
        finally:
            stop.set()
            t.join(60)
            for s in socks:
                s.close()
        self.assertTrue(statuses)
        self.assertEqual(set(statuses), {200})


class MemoryAndConnectionLimits(h.SharedServerTestCase):
    BUDGET = 8 * MIB
    CAP = 64
    server_extra_env = {"HTTP_BODY_BUDGET": str(BUDGET), "HTTP_MAX_CONNECTIONS": str(CAP),
                        "MAX_CONNECTIONS_PER_ADDRESS": str(CAP)}  # the cap, not one address's share

    @classmethod
    def setUpClass(cls):
        under_usual_descriptor_limit(super().setUpClass)

    def folder(self) -> str:
        return proc_dir(self.server.proc.pid, os.path.realpath(self.server.binary))

    def wait_connections_gone(self):
        """Until the server has closed what earlier tests opened (its descriptors show it)."""
        if not hasattr(type(self), "quiet_descriptors"):
            self.assertEqual(ping_status(), 200)
            type(self).quiet_descriptors = open_descriptors(self.folder())
        deadline = time.monotonic() + 30
        while open_descriptors(self.folder()) > self.quiet_descriptors + 2 and time.monotonic() < deadline:
            time.sleep(0.2)

    def test_the_descriptor_limit_is_raised_to_the_hard_limit(self):
        soft, hard = resource.prlimit(self.server.proc.pid, resource.RLIMIT_NOFILE)
        self.assertEqual(soft, hard)

    def test_bodies_over_the_budget_are_refused_with_503_and_retry_after(self):
        self.wait_connections_gone()
        prefix = b'{"filename":"a.png","data":"'
        head = (b"POST /api/files/upload HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                b"Content-Length: %d\r\n\r\n" % (3 * MIB))
        whole = head + prefix + b"A" * (3 * MIB - len(prefix) - 2) + b'"}'
        holders = []
        try:
            # Two uploads of 3 MiB in progress hold 6 of the 8 MiB; a third does not fit.
            for _ in range(2):
                s = connect()
                holders.append(s)
                s.sendall(head + prefix + b"A" * 1000)
            time.sleep(0.5)
            for _ in range(3):
                answer = h.raw_exchange(whole, PORT, first_only=True)
                self.assertTrue(answer.startswith(b"HTTP/1.1 503 "), answer[:300])
                self.assertIn(b"\r\nRetry-After: 5\r\n", answer)
                self.assertIn(b'"code":14', answer)
            # Small bodies still pass, and calls without a body too.
            small = h.raw_exchange(b"POST /api/test/echo?text=a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}",
                                   PORT, first_only=True)
            self.assertTrue(small.startswith(b"HTTP/1.1 200 "), small[:300])
            self.assertEqual(ping_status(), 200)
        finally:
            for s in holders:
                s.close()
        # Once the held bodies are gone the budget has room again: the upload reaches its
        # method, which wants a token.
        self.wait_connections_gone()
        answer = h.raw_exchange(whole, PORT, first_only=True)
        self.assertTrue(answer.startswith(b"HTTP/1.1 401 "), answer[:300])

    def test_connections_over_the_cap_are_closed_at_once(self):
        self.wait_connections_gone()
        held = []
        try:
            for _ in range(self.CAP):
                s = connect()
                s.sendall(PING)
                s.recv(65536)  # served: the server counts it
                held.append(s)
            extra = [connect() for _ in range(10)]
            try:
                self.assertEqual(wait_closed(extra, 10), [])
            finally:
                for s in extra:
                    s.close()
            # The held ones still serve.
            held[0].sendall(PING)
            self.assertTrue(held[0].recv(65536).startswith(b"HTTP/1.1 200 "))
        finally:
            for s in held:
                s.close()
        self.wait_connections_gone()
        self.assertEqual(ping_status(), 200)
        self.assertIn("open connections at the limit", self.server.stderr_text())

    def test_running_out_of_descriptors_is_logged_and_survived(self):
        self.wait_connections_gone()
        pid = self.server.proc.pid
        folder = self.folder()
        soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        in_use = open_descriptors(folder)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (in_use + 8, hard))
        socks = []
        try:
            # The kernel queues them whether or not they are taken. More follow, up to a bound,
            # until the server has run out, so a busy machine or a miscount cannot hide it.
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline:
                if "cannot accept a connection" in self.server.stderr_text():
                    break
                if len(socks) < 200:
                    socks.extend(connect() for _ in range(40))
                time.sleep(0.25)
            time.sleep(1.5)
        finally:
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
            for s in socks:
                s.close()
        self.assertTrue(self.server.running())
        self.wait_connections_gone()
        self.assertEqual(ping_status(), 200)
        lines = [l for l in self.server.stderr_text().splitlines() if "cannot accept a connection" in l]
        self.assertTrue(lines, "running out of descriptors was not logged")
        self.assertIn("Too many open files", lines[0])
        # At most one a second.
        stamps = [re.match(r"^\S+ (\S+) ", l).group(1) for l in lines]
        self.assertEqual(len(stamps), len(set(stamps)), lines)


if __name__ == "__main__":
    h.main()
