"""Hostile clients against the real binary: requests built to break the process or the callers
it shares the gRPC connection with. After each one a Ping on a second connection must answer
200 from the same, still running, process."""
import http.client
import json
import os
import re
import resource
import socket
import threading
import time

import quillmoor_harness as h

HOST, PORT = "127.0.0.1", 8090
KIB, MIB = 1024, 1024 * 1024


def ping_status(headers=(), conn=None) -> int:
    """The status of a Ping with these (name, value) pairs as its headers."""
    own = conn is None
    conn = conn or http.client.HTTPConnection(HOST, PORT, timeout=60)
    try:
        conn.putrequest("GET", "/api/test/ping")
        for name, value in headers:
            conn.putheader(name, value)
        conn.endheaders()
        resp = conn.getresponse()
        resp.read()
        return resp.status
    finally:
        if own:
            conn.close()


def first_answer(request: bytes) -> bytes:
    return h.raw_exchange(request, PORT, first_only=True)


def status_of(answer: bytes) -> int | None:
    if not answer.startswith(b"HTTP/1.1 "):
        return None
    return int(answer[9:12])


def chunked(trailer: bytes) -> bytes:
    return (b"POST /api/test/echo?text=a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
            b"2\r\n{}\r\n0\r\n" + trailer + b"\r\n")


def proc_dir(pid: int, binary: str) -> str:
    """The /proc folder of the process that is PID in this pid namespace: /proc may belong to
    the namespace above (tests/integration/run_isolated does not mount its own)."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/status") as f:
                nspid = next((l.split()[1:] for l in f if l.startswith("NSpid:")), [])
            if nspid and int(nspid[-1]) == pid and os.readlink(f"/proc/{entry}/exe") == binary:
                return f"/proc/{entry}"
        except (OSError, ValueError):
            continue
    raise AssertionError(f"no /proc entry for pid {pid}")


def memory_kib(folder: str, field: str) -> int:
    with open(f"{folder}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} in {folder}/status")


class HostileRequests(h.SharedServerTestCase):
    def assertStillServing(self):
        self.assertTrue(self.server.running(), self.server.stderr_text()[-3000:])
        self.assertEqual(ping_status(), 200)

    def test_oversize_heads_and_trailers_are_refused_alone(self):
        big = b"a" * 65_534
        cases = [
            # (name, request, status)
            ("value of 65,534 bytes", b"GET /api/test/ping HTTP/1.1\r\nHost: x\r\nX-Big: " + big + b"\r\n\r\n", 431),
            ("name of 65,534 bytes", b"GET /api/test/ping HTTP/1.1\r\nHost: x\r\nX" + big + b": 1\r\n\r\n", 431),
            ("100 KB Grpc-Metadata- header",
             b"GET /api/test/ping HTTP/1.1\r\nHost: x\r\nGrpc-Metadata-Trace: " + b"t" * (100 * KIB) + b"\r\n\r\n", 431),
            ("900 KB header", b"GET /api/test/ping HTTP/1.1\r\nHost: x\r\nCookie: " + b"c" * (900 * KIB) + b"\r\n\r\n", 431),
            ("many fields over the head limit",
             b"GET /api/test/ping HTTP/1.1\r\nHost: x\r\n" + b"X-A: 0123456789\r\n" * 5000 + b"\r\n", 431),
            ("2 MB trailer", chunked(b"X-Trailer: " + b"t" * (2 * MIB) + b"\r\n"), 431),
            ("trailer field of 65,534 bytes", chunked(b"X-Trailer: " + big + b"\r\n"), 431),
            ("trailer fields over the head limit", chunked(b"X-T: 0123456789abcdef\r\n" * 4000), 431),
            ("1 MB chunk extension",
             b"POST /api/test/echo?text=a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
             b"2;ext=" + b"e" * MIB + b"\r\n{}\r\n0\r\n\r\n", 400),
            # Within the front's limits, even where the metadata outgrows gRPC's default 8 KB.
            ("60 KB cookie", b"GET /api/test/ping HTTP/1.1\r\nHost: x\r\nCookie: " + b"c" * (60 * KIB) + b"\r\n\r\n", 200),
            ("40 KB authorization (sent on twice)",
             b"GET /api/test/ping HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + b"t" * (40 * KIB) + b"\r\n\r\n", 200),
            ("small trailer", chunked(b"X-Trailer: fine\r\n"), 200),
            # A head within the limit whose metadata would not fit the gRPC connection's limit.
            ("metadata over the connection's limit", b"GET /api/test/ping HTTP/1.1\r\nHost: x\r\n" + b"Via: v\r\n" * 7000 + b"\r\n", 431),
        ]
        for name, request, status in cases:
            with self.subTest(name):
                answer = first_answer(request)
                self.assertEqual(status_of(answer), status, answer[:300])
                if status != 200:
                    record = json.loads(answer.split(b"\r\n\r\n", 1)[1])
                    self.assertIsInstance(record["message"], str)
                    self.assertEqual(record["details"], [])
                self.assertStillServing()

    def test_a_chunked_body_sent_byte_by_byte_is_read(self):
        # Beast's chunk parser asserts on the last chunk handed over in pieces of under 5 bytes.
        head = b"POST /api/test/echo?text=a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        for body in (b"0\r\nX-T: 1\r\n\r\n", b"0\r\n\r\n"):
            with self.subTest(body=body):
                with socket.create_connection((HOST, PORT), timeout=60) as s:
                    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    s.sendall(head)
                    for i in range(len(body)):
                        s.sendall(body[i:i + 1])
                        time.sleep(0.005)
                    answer = s.recv(65536)
                self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer[:300])
                self.assertStillServing()

    def test_one_offending_request_among_64_innocent_ones_hurts_none_of_them(self):
        offences = [
            # (headers, status): a 9 KB cookie is served; metadata over the limit is refused alone
            ([("Cookie", "s=" + "c" * (9 * KIB))], 200),
            ([("Via", "v")] * 7000, 431),
        ]
        for headers, want in offences:
            with self.subTest(offence=headers[0][0], status=want):
                innocent: list[int] = []
                offending: list[int] = []
                start = threading.Barrier(65)

                def innocent_client():
                    conn = http.client.HTTPConnection(HOST, PORT, timeout=60)
                    try:
                        start.wait()
                        for _ in range(10):
                            innocent.append(ping_status([("User-Agent", "innocent")], conn))
                    except OSError as err:
                        innocent.append(f"error: {err}")
                    finally:
                        conn.close()

                def offender():
                    start.wait()
                    for _ in range(10):
                        offending.append(ping_status(headers))

                threads = [threading.Thread(target=innocent_client) for _ in range(64)]
                threads.append(threading.Thread(target=offender))
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(120)
                self.assertEqual(len(innocent), 640)
                self.assertEqual({s for s in innocent}, {200})
                self.assertEqual(offending, [want] * 10)
                self.assertStillServing()

    def address_space_limit(self, room: int) -> str:
        """Limits the server's address space to what it has mapped now plus ROOM bytes, until the
        test ends; returns its /proc folder. The server has served a call before, as a running
        one has: its gRPC connection is up."""
        self.assertStillServing()
        pid = self.server.proc.pid
        folder = proc_dir(pid, os.path.realpath(self.server.binary))
        soft, hard = resource.prlimit(pid, resource.RLIMIT_AS)
        resource.prlimit(pid, resource.RLIMIT_AS, (memory_kib(folder, "VmSize") * 1024 + room, hard))
        self.addCleanup(resource.prlimit, pid, resource.RLIMIT_AS, (soft, hard))
        return folder

    def test_a_body_whose_memory_cannot_be_had_fails_alone(self):
        folder = proc_dir(self.server.proc.pid, os.path.realpath(self.server.binary))
        with open(f"{folder}/maps") as f:
            if "libasan" in f.read():
                self.skipTest("AddressSanitizer ends the process on a failed allocation instead of "
                              "throwing std::bad_alloc; run with a build without it")
        self.address_space_limit(48 * MIB)
        data = b"A" * (80_000_000 - len(b'{"filename":"a.png","data":""}'))
        body = b'{"filename":"a.png","data":"' + data + b'"}'
        answer = first_answer(b"POST /api/files/upload HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                              b"Content-Length: %d\r\n\r\n" % len(body) + body)
        self.assertEqual(status_of(answer), 503, answer[:300])
        self.assertStillServing()

    def test_declared_bodies_take_memory_only_as_bytes_arrive(self):
        # 200 connections that declare a 65 MiB upload (within its limit) and send 1 KB of it,
        # under an address-space limit of 1 GiB above what the process has mapped now: memory
        # reserved from the declared lengths would need 13 GiB.
        folder = self.address_space_limit(1024 * MIB)
        before = memory_kib(folder, "VmSize")
        head = (b"POST /api/files/upload HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                b"Content-Length: 68157440\r\n\r\n")
        conns = []
        try:
            for _ in range(200):
                s = socket.create_connection((HOST, PORT), timeout=60)
                conns.append(s)
                s.sendall(head + b'{"filename":"a.png","data":"' + b"A" * 994)
            time.sleep(1)  # the server reads what was sent
            self.assertStillServing()
            grown_mib = (memory_kib(folder, "VmSize") - before) / 1024
            self.assertLess(grown_mib, 512, f"the address space grew by {grown_mib:.0f} MiB")
        finally:
            for s in conns:
                s.close()
        self.assertStillServing()

    def test_invalid_utf8_from_grpc_clients_is_logged_dated_and_rarely(self):
        import grpc
        channel = h.grpc_channel()
        self.addCleanup(channel.close)
        # Echo's text field (1) holding bytes that are no UTF-8: protobuf's parser logs each one.
        echo = channel.unary_unary("/brindle.quillmoor_server.QuillmoorServer/Echo")
        before = len(self.server.stderr_text())
        start = time.monotonic()
        for _ in range(200):
            try:
                echo(b"\x0a\x02\xff\xfe", timeout=30)
            except grpc.RpcError as err:
                self.assertNotEqual(err.code(), grpc.StatusCode.UNAVAILABLE, err)
        elapsed = time.monotonic() - start
        self.assertStillServing()
        lines = self.server.stderr_text()[before:].splitlines()
        dated = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
        self.assertEqual([l for l in lines if not dated.match(l)], [])
        protobuf = [l for l in lines if " protobuf: " in l]
        self.assertTrue(protobuf, "the parser's complaint is not logged at all")
        self.assertIn("invalid UTF-8", protobuf[0])
        # At most one a second (and one at once), whatever the number of calls.
        self.assertLessEqual(len(protobuf), elapsed + 2, protobuf)


if __name__ == "__main__":
    h.main()
