"""Clients that half-close their connection once their requests are sent get every answer;
clients that really leave while their call runs cancel it. On the real binary: a call is held
in PostgreSQL by a table lock that the test takes, so the server's statement can be seen
waiting, and seen to stop waiting when the call is cancelled."""
import json
import socket
import time

import quillmoor_harness as h

HOST, PORT = "127.0.0.1", 8090
LOGIN_BODY = json.dumps({"email": "nobody@example.com", "password": "secret"}).encode()
LOGIN = (b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
         b"Content-Length: " + str(len(LOGIN_BODY)).encode() + b"\r\n\r\n" + LOGIN_BODY)
PING = b"GET /api/test/ping HTTP/1.1\r\nHost: x\r\n\r\n"
ECHO = b"POST /api/test/echo?text=hi HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"
USERS_LOCKED = "LOCK TABLE users IN ACCESS EXCLUSIVE MODE"  # a log-in's statement waits on it


def answers(data: bytes) -> list:
    """The final answers in data, as (status, body); interim 1xx answers are skipped."""
    out = []
    while data:
        head, sep, rest = data.partition(b"\r\n\r\n")
        if not sep:
            raise AssertionError(f"an unfinished answer: {data[:200]!r}")
        status = int(head.split(b" ", 2)[1])
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        if status >= 200:
            out.append((status, rest[:length]))
        data = rest[length:]
    return out


def read_all(s: socket.socket) -> bytes:
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    return data


class HalfCloseAndHangUp(h.SharedServerTestCase):
    @classmethod
    def setUpClass(cls):
        super(h.SharedServerTestCase, cls).setUpClass()
        cls.dsn = h.fresh_database(cls.__name__)
        cls.server = h.Server()
        cls.server.start(h.server_env(cls.dsn), wait_ports=(8080, 8090))

    def wait_for(self, predicate, within: float) -> bool:
        deadline = time.monotonic() + within
        while time.monotonic() < deadline:
            if predicate():
                return True
            time.sleep(0.05)
        return predicate()

    def test_a_client_that_half_closes_gets_every_answer(self):
        cases = [
            # (name, requests, held by the lock, the answers' statuses and bodies)
            ("a GET", PING, False, [(200, b"{}")]),
            ("a POST with a body", ECHO, False, [(200, b'{"text":"hi"}')]),
            ("a pipelined pair", PING + ECHO, False, [(200, b"{}"), (200, b'{"text":"hi"}')]),
            ("a call still running", LOGIN, True, None),
            ("a pipelined pair, the second still running", PING + LOGIN, True, None),
        ]
        for name, requests, held, expected in cases:
            with self.subTest(name):
                lock = h.LockHolder(self.dsn, USERS_LOCKED) if held else None
                try:
                    s = socket.create_connection((HOST, PORT), timeout=60)
                    s.sendall(requests)
                    s.shutdown(socket.SHUT_WR)
                    if lock:
                        self.assertTrue(self.wait_for(lambda: lock.waiters() == 1, 30))
                        time.sleep(0.5)  # the server has read the end of the stream meanwhile
                        self.assertEqual(lock.waiters(), 1, "the call was cancelled")
                        lock.release()
                    got = answers(read_all(s))  # to the end: the server closes after the last
                    s.close()
                finally:
                    if lock:
                        lock.release()
                if expected is not None:
                    self.assertEqual(got, expected)
                else:
                    self.assertEqual([status for status, _ in got], [200] * requests.count(b"HTTP/1.1\r\n"), got)
                    self.assertIn(b'"accessToken"', got[-1][1])

    def test_a_client_that_leaves_mid_call_cancels_it(self):
        for how in ("close", "reset"):
            with self.subTest(how):
                lock = h.LockHolder(self.dsn, USERS_LOCKED)
                try:
                    s = socket.create_connection((HOST, PORT), timeout=60)
                    s.sendall(LOGIN)
                    self.assertTrue(self.wait_for(lambda: lock.waiters() == 1, 30))
                    if how == "reset":
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                    s.close()
                    # The lock is still held: only a cancel ends the wait.
                    self.assertTrue(self.wait_for(lambda: lock.waiters() == 0, 10),
                                    "the call still waits for the lock")
                finally:
                    lock.release()
        status, _ = answers(h.raw_exchange(PING, first_only=True))[0]
        self.assertEqual(status, 200)


if __name__ == "__main__":
    h.main()
