"""What the front answers itself, on the real binary: the Host rule of HTTP/1.1, a head over
64 KiB, a body over the message limit, a body under the upload rate, values quoted in errors,
and the idle and head times of a kept-alive connection. Every answer carries the CORS headers;
after each the process still serves."""
import json
import socket
import time

import quillmoor_harness as h
from test_http_front import CORS

PING = b"GET /api/test/ping HTTP/1.1\r\nHost: x\r\n\r\n"


def parse(raw: bytes):
    """(status line, headers with lower-case names, body) of the first answer in raw."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return lines[0], headers, body


def exchange(request: bytes):
    return parse(h.raw_exchange(request, first_only=True))


def ping_ok() -> bool:
    return exchange(PING)[0] == "HTTP/1.1 200 OK"


class Refusals(h.SharedServerTestCase):
    server_extra_env = {"HTTP_MIN_UPLOAD_RATE": "1024", "HTTP_HEAD_TIMEOUT": "1s"}

    def assertRefused(self, raw: bytes, status: str, code: int, message: str):
        line, headers, body = parse(raw)
        self.assertEqual(line, status)
        for name, value in CORS.items():
            self.assertEqual(headers.get(name), value, name)
        self.assertEqual(headers.get("connection"), "close")
        self.assertEqual(json.loads(body), {"code": code, "message": message, "details": []})

    def test_the_host_rule(self):
        cases = [
            # (head lines after the request line, the refusal's message or None: served)
            (b"", "missing required Host header"),
            (b"Host: a\r\nHost: b\r\n", "too many Host headers"),
            (b"Host: a b\r\n", "malformed Host header"),
            (b"Host: a:80x\r\n", "malformed Host header"),
            (b"Host: [::1\r\n", "malformed Host header"),
            (b"Host: a/b\r\n", "malformed Host header"),
            (b"Host: localhost:8090\r\n", None),
            (b"Host: [::1]:8090\r\n", None),
            (b"Host: xn--e1aybc.example\r\n", None),
        ]
        for extra, message in cases:
            with self.subTest(extra):
                raw = h.raw_exchange(b"GET /api/test/ping HTTP/1.1\r\n" + extra + b"Connection: close\r\n\r\n")
                if message:
                    self.assertRefused(raw, "HTTP/1.1 400 Bad Request", 3, message)
                else:
                    self.assertEqual(parse(raw)[0], "HTTP/1.1 200 OK")
        # HTTP/1.0 may leave Host out; an absolute-form target names the host itself.
        self.assertEqual(exchange(b"GET /api/test/ping HTTP/1.0\r\n\r\n")[0], "HTTP/1.0 200 OK")
        line, _, body = exchange(b"POST http://elsewhere:1/api/test/echo?text=abs HTTP/1.1\r\nHost: x\r\n"
                                 b"Content-Length: 0\r\n\r\n")
        self.assertEqual((line, json.loads(body)), ("HTTP/1.1 200 OK", {"text": "abs"}))
        self.assertRefused(h.raw_exchange(b"GET http://elsewhere/api/test/ping HTTP/1.1\r\n\r\n"),
                           "HTTP/1.1 400 Bad Request", 3, "missing required Host header")
        self.assertTrue(ping_ok())

    def test_a_head_over_64_kib(self):
        raw = h.raw_exchange(b"GET /api/test/ping HTTP/1.1\r\nHost: x\r\nX-Big: " + b"v" * 70_000 + b"\r\n\r\n")
        self.assertRefused(raw, "HTTP/1.1 431 Request Header Fields Too Large", 3, "request header fields too large")
        self.assertTrue(ping_ok())

    def test_a_body_over_the_message_limit(self):
        over = 68_157_440 + 1
        cases = [
            # (request line, declared length, answer)
            (b"PUT /api/scenarios/1 HTTP/1.1", over,
             ("HTTP/1.1 429 Too Many Requests",
              {"code": 8, "message": f"Received message larger than max ({over} vs. 68157440)", "details": []})),
            (b"POST /api/test/echo HTTP/1.1", over + 99,
             ("HTTP/1.1 429 Too Many Requests",
              {"code": 8, "message": f"Received message larger than max ({over + 99} vs. 68157440)", "details": []})),
            # The upload routes keep their own limit and text.
            (b"POST /api/scenarios/archive HTTP/1.1", 33_554_433,
             ("HTTP/1.1 413 Payload Too Large", {"error": "файл слишком большой (лимит 64 МБ)"})),
        ]
        for line, length, (status, record) in cases:
            with self.subTest(line):
                got_line, headers, body = exchange(line + b"\r\nHost: x\r\nContent-Type: application/json\r\n"
                                                   + b"Content-Length: %d\r\n\r\n{" % length)
                self.assertEqual((got_line, json.loads(body)), (status, record))
                self.assertEqual(headers.get("access-control-allow-origin"), "*")
        self.assertTrue(ping_ok())

    def test_a_body_under_the_upload_rate_is_answered_408(self):
        with socket.create_connection(("127.0.0.1", 8090), timeout=60) as s:
            s.sendall(b"POST /api/test/echo?text=a HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n{")
            raw = b""
            while chunk := s.recv(65536):
                raw += chunk
        self.assertRefused(raw, "HTTP/1.1 408 Request Timeout", 4, "request body arrived too slowly")
        self.assertTrue(ping_ok())

    def test_quoted_values_are_cut(self):
        tok = "x" * 300
        cases = [
            # (request, the message of the 400 answer)
            (b"GET /api/users/" + b"9" * 5000 + b" HTTP/1.1",
             'type mismatch, parameter: id, error: parsing "' + "9" * 256 + '"…: value out of range'),
            (b"GET /api/users/" + b"%D1%8F" * 3000 + b"1 HTTP/1.1",
             'type mismatch, parameter: id, error: parsing "' + "я" * 128 + '"…: invalid syntax'),
            (b"POST /api/files/upload HTTP/1.1", '(data): invalid value "' + "!" * 256 + '…" for type TYPE_BYTES'),
            (b"GET /api/test/ping HTTP/1.1\r\nGrpc-Timeout: " + tok.encode(), "invalid grpc-timeout: " + "x" * 256 + "…"),
        ]
        for line, message in cases:
            with self.subTest(line[:40]):
                body = b'{"filename":"a.png","data":"' + b"!" * 5_000_000 + b'"}' if b"upload" in line else b""
                got_line, _, answer = exchange(line + b"\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
                self.assertEqual(got_line.split(" ")[1], "400")
                self.assertEqual(json.loads(answer)["message"], message)


class KeptAliveTimes(h.SharedServerTestCase):
    server_extra_env = {"HTTP_IDLE_TIMEOUT": "1s", "HTTP_HEAD_TIMEOUT": "20s"}

    def answered(self, s: socket.socket) -> bytes:
        s.settimeout(60)
        return s.recv(65536)

    def test_silence_after_an_answer_ends_at_the_idle_time(self):
        with socket.create_connection(("127.0.0.1", 8090)) as s:
            s.sendall(PING)
            self.assertTrue(self.answered(s).startswith(b"HTTP/1.1 200 "))
            started = time.monotonic()
            self.assertEqual(self.answered(s), b"")  # closed by the server
            # The idle time alone (1 s), not the idle and head times together (21 s).
            self.assertLess(time.monotonic() - started, 15)

    def test_a_begun_head_has_the_head_time_from_its_first_byte(self):
        with socket.create_connection(("127.0.0.1", 8090)) as s:
            s.sendall(PING)
            self.assertTrue(self.answered(s).startswith(b"HTTP/1.1 200 "))
            s.sendall(PING[:5])
            time.sleep(3)  # past the idle time
            s.sendall(PING[5:])
            self.assertTrue(self.answered(s).startswith(b"HTTP/1.1 200 "))


if __name__ == "__main__":
    h.main()
