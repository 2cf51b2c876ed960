"""The connection limits of the gRPC port and the share of each client address on both ports, on
the real binary with small settings: the cap, one address over its share while another's calls
go on, the count behind a trusted proxy, the handshake and idle times, and accepting again once
descriptors have run out and come back. After each the process still serves."""
import os
import re
import resource
import socket
import time

import grpc

import quillmoor_harness as h
from test_hostile import ping_status, proc_dir
from test_limits import open_descriptors, raise_own_descriptor_limit, under_usual_descriptor_limit, wait_closed

pb, pb_grpc = h.grpc_stubs()

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
EMPTY_SETTINGS = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
PING = b"GET /api/test/ping HTTP/1.1\r\nHost: x\r\n\r\n"
PROXY = "127.0.0.9"


def connect_from(source: str, port: int, data: bytes = b"") -> socket.socket:
    """A connection to the server from the loopback address source."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(60)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    if data:
        s.sendall(data)
    return s


def hold(source: str, port: int, head: bytes = PING) -> socket.socket:
    """A connection that the server has taken and answered: on 8080 an HTTP/2 client that got
    the server's SETTINGS (so gRPC has it), on 8090 a kept-alive one that got head's answer."""
    s = connect_from(source, port, PREFACE + EMPTY_SETTINGS if port == 8080 else head)
    first = s.recv(65536)
    assert first, f"closed by the server ({source} to {port})"
    if port == 8090:
        assert first.startswith(b"HTTP/1.1 200 "), first[:200]
    return s


def grpc_ping(timeout: float = 10) -> None:
    """A Ping on a connection of its own."""
    with grpc.insecure_channel("127.0.0.1:8080", options=[("grpc.use_local_subchannel_pool", 1)]) as channel:
        pb_grpc.QuillmoorServerStub(channel).Ping(pb.PingReq(), timeout=timeout)


def server_connections_on_8080() -> int:
    """Established connections whose server side is port 8080, in this namespace."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                local, state = line.split()[1], line.split()[3]
                if local.endswith(":1F90") and state == "01":
                    count += 1
    return count


def grpc_connections() -> int:
    """The connections that hold a slot of the gRPC port's cap, as the server counts them."""
    deadline = time.monotonic() + 10
    while True:  # the metrics listener opens right after the service's ports
        try:
            page = h.http_request("GET", "http://127.0.0.1:9100/metrics")[2].decode()
            break
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)
    return int(re.search(r"^quillmoor_grpc_connections (\d+)", page, re.M).group(1))


def close_all(socks) -> None:
    for s in socks:
        s.close()


class ServerFixture(h.SharedServerTestCase):
    @classmethod
    def setUpClass(cls):
        # The tests hold many connections of their own.
        raise_own_descriptor_limit()
        under_usual_descriptor_limit(super().setUpClass)

    def folder(self) -> str:
        return proc_dir(self.server.proc.pid, os.path.realpath(self.server.binary))

    def wait_quiet(self):
        """Until the server has closed what earlier tests opened (its descriptors and its count
        of gRPC connections show it)."""
        deadline = time.monotonic() + 30
        while grpc_connections() > 0 and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(grpc_connections(), 0)
        if not hasattr(type(self), "quiet_descriptors"):
            grpc_ping()
            self.assertEqual(ping_status(), 200)
            time.sleep(0.5)
            type(self).quiet_descriptors = open_descriptors(self.folder())
        deadline = time.monotonic() + 30
        while open_descriptors(self.folder()) > self.quiet_descriptors + 2 and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertLessEqual(open_descriptors(self.folder()), self.quiet_descriptors + 2)


class ConnectionShares(ServerFixture):
    CAP = 30
    SHARE = 8
    server_extra_env = {"GRPC_MAX_CONNECTIONS": str(CAP), "HTTP_MAX_CONNECTIONS": str(CAP),
                        "MAX_CONNECTIONS_PER_ADDRESS": str(SHARE), "TRUSTED_PROXIES": f"{PROXY}, 192.0.2.0/24",
                        "METRICS_ADDRESS": "127.0.0.1:9100"}

    def test_connections_over_the_grpc_cap_are_closed_at_once_while_a_connected_client_calls(self):
        self.wait_quiet()
        with grpc.insecure_channel("127.0.0.1:8080", options=[("grpc.use_local_subchannel_pool", 1)]) as channel:
            stub = pb_grpc.QuillmoorServerStub(channel)
            stub.Ping(pb.PingReq(), timeout=10)  # connected: one slot
            held = []
            try:
                # The rest of the cap from four addresses, each within its share.
                for i in range(self.CAP - 1):
                    held.append(hold(f"127.0.0.{3 + i // self.SHARE}", 8080))
                extra = [connect_from("127.0.0.7", 8080, PREFACE + EMPTY_SETTINGS) for _ in range(10)]
                try:
                    self.assertEqual(wait_closed(extra, 10), [])
                finally:
                    close_all(extra)
                for _ in range(3):
                    stub.Ping(pb.PingReq(), timeout=10)
            finally:
                close_all(held)
        self.assertIn("grpc: a connection closed at accept: open connections at the limit", self.server.stderr_text())
        # The slots come back as the connections go.
        self.wait_quiet()
        grpc_ping()

    def test_one_address_over_its_share_is_refused_while_another_is_served(self):
        for port in (8080, 8090):
            with self.subTest(port=port):
                self.wait_quiet()
                held = [hold("127.0.0.2", port) for _ in range(self.SHARE)]
                try:
                    data = PREFACE + EMPTY_SETTINGS if port == 8080 else PING
                    extra = [connect_from("127.0.0.2", port, data) for _ in range(5)]
                    try:
                        self.assertEqual(wait_closed(extra, 10), [])
                    finally:
                        close_all(extra)
                    # Another address is served meanwhile, on both ports.
                    for _ in range(3):
                        grpc_ping()
                        self.assertEqual(ping_status(), 200)
                    # The held ones still serve.
                    if port == 8090:
                        held[0].sendall(PING)
                        self.assertTrue(held[0].recv(65536).startswith(b"HTTP/1.1 200 "))
                finally:
                    close_all(held)
                # Its share comes back as its connections go.
                self.wait_quiet()
                close_all([hold("127.0.0.2", port) for _ in range(self.SHARE)])
        log = self.server.stderr_text()
        self.assertIn("grpc: a connection closed at accept: its address holds its share: ", log)
        self.assertIn("http: a connection closed: its address holds its share: ", log)

    def test_behind_a_trusted_proxy_the_forwarded_address_is_counted(self):
        self.wait_quiet()

        def head(*headers) -> bytes:
            return b"GET /api/test/ping HTTP/1.1\r\nHost: x\r\n" + b"".join(b"%s\r\n" % l.encode() for l in headers) + b"\r\n"

        held = [hold(PROXY, 8090, head("X-Forwarded-For: 198.51.100.7")) for _ in range(self.SHARE)]
        try:
            cases = [
                # (name, source, headers, status)
                ("the same client again", PROXY, ["X-Forwarded-For: 198.51.100.7"], 503),
                ("its address as the last of a chain", PROXY, ["X-Forwarded-For: 203.0.113.1, 198.51.100.7"], 503),
                ("its address as IPv4-mapped IPv6", PROXY, ["X-Real-IP: ::ffff:198.51.100.7"], 503),
                ("X-Real-IP before X-Forwarded-For", PROXY,
                 ["X-Real-IP: 198.51.100.8", "X-Forwarded-For: 198.51.100.7"], 200),
                ("another client", PROXY, ["X-Forwarded-For: 198.51.100.7, 198.51.100.9"], 200),
                ("no forwarded address", PROXY, [], 200),
                ("a peer that is no proxy names that client", "127.0.0.2", ["X-Real-IP: 198.51.100.7"], 200),
            ]
            for name, source, headers, status in cases:
                with self.subTest(name):
                    with connect_from(source, 8090, head(*headers)) as s:
                        answer = s.recv(65536)
                        self.assertTrue(answer.startswith(b"HTTP/1.1 %d " % status), answer[:300])
                        if status == 503:
                            self.assertIn(b"\r\nConnection: close\r\n", answer)
                            self.assertIn(b"\r\nRetry-After: 5\r\n", answer)
            # On 8080 the proxy's connections count against the cap alone: more than a share.
            grpc_held = [hold(PROXY, 8080) for _ in range(self.SHARE + 4)]
            close_all(grpc_held)
        finally:
            close_all(held)
        self.wait_quiet()
        self.assertEqual(ping_status(), 200)


class ConnectionTimes(ServerFixture):
    CAP = 6
    server_extra_env = {"GRPC_MAX_CONNECTIONS": str(CAP), "MAX_CONNECTIONS_PER_ADDRESS": str(CAP),
                        "HTTP_HEAD_TIMEOUT": "1s", "HTTP_IDLE_TIMEOUT": "2s",
                        "METRICS_ADDRESS": "127.0.0.1:9100"}

    def test_connections_that_send_no_http2_preface_are_closed(self):
        self.wait_quiet()
        cases = [
            # (name, bytes sent)
            ("silent", b""),
            ("half the preface", PREFACE[:10]),
            ("an HTTP/1.1 request", PING),
            ("a TLS hello", b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03"),
        ]
        for name, sent in cases:
            with self.subTest(name):
                socks = [connect_from("127.0.0.1", 8080, sent) for _ in range(self.CAP - 1)]
                try:
                    self.assertEqual(wait_closed(socks, 30), [])
                finally:
                    close_all(socks)
                grpc_ping()
        self.wait_quiet()
        # Closed by the preface rule, not at accept.
        self.assertNotIn("grpc: a connection closed at accept", self.server.stderr_text())

    def test_idle_grpc_connections_are_closed_and_give_their_slots_back(self):
        self.wait_quiet()
        channels = [grpc.insecure_channel("127.0.0.1:8080", options=[("grpc.use_local_subchannel_pool", 1)])
                    for _ in range(self.CAP)]
        try:
            for channel in channels:
                pb_grpc.QuillmoorServerStub(channel).Ping(pb.PingReq(), timeout=10)
            self.assertEqual(server_connections_on_8080(), self.CAP)
            # The cap is full: one more is closed at once.
            extra = connect_from("127.0.0.1", 8080, PREFACE + EMPTY_SETTINGS)
            self.assertEqual(wait_closed([extra], 10), [])
            extra.close()
            # Idle past the idle time, every one is closed by the server.
            deadline = time.monotonic() + 30
            while server_connections_on_8080() > 0 and time.monotonic() < deadline:
                time.sleep(0.2)
            self.assertEqual(server_connections_on_8080(), 0)
        finally:
            for channel in channels:
                channel.close()
        # Their slots (and the descriptors that watched them) have come back.
        self.wait_quiet()
        for _ in range(self.CAP):
            grpc_ping()


class DescriptorExhaustion(ServerFixture):
    server_extra_env = {"METRICS_ADDRESS": "127.0.0.1:9100"}
    def test_accepting_resumes_on_both_ports_once_descriptors_are_free(self):
        for port, line in ((8080, "grpc: cannot accept a connection"), (8090, "http: cannot accept a connection")):
            with self.subTest(port=port):
                self.wait_quiet()
                pid = self.server.proc.pid
                soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
                resource.prlimit(pid, resource.RLIMIT_NOFILE, (open_descriptors(self.folder()) + 40, hard))
                socks = []
                try:
                    # Idle connections until the server has run out; more follow, up to a bound.
                    deadline = time.monotonic() + 15
                    while line not in self.server.stderr_text() and time.monotonic() < deadline:
                        if len(socks) < 400:
                            socks.extend(connect_from("127.0.0.1", port) for _ in range(40))
                        time.sleep(0.25)
                    time.sleep(1.5)
                    self.assertIn(line, self.server.stderr_text())
                    # Released by the client, under the same low limit: both ports answer within 5 s.
                    close_all(socks)
                    socks = []
                    released = time.monotonic()
                    served = {8080: False, 8090: False}
                    while not all(served.values()) and time.monotonic() < released + 5:
                        try:
                            if not served[8080]:
                                grpc_ping(timeout=1)
                                served[8080] = True
                            if not served[8090]:
                                served[8090] = ping_status() == 200
                        except (grpc.RpcError, OSError):
                            time.sleep(0.1)
                    self.assertEqual(served, {8080: True, 8090: True})
                finally:
                    close_all(socks)
                    resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
        self.assertTrue(self.server.running())
        # The lines of both ports and of the library are dated, and at most one a second each.
        lines = self.server.stderr_text().splitlines()
        for what in ("grpc: cannot accept a connection", "http: cannot accept a connection"):
            found = [l for l in lines if what in l]
            self.assertTrue(found, what)
            self.assertIn("Too many open files", found[0])
            stamps = [re.match(r"^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) ", l).group(1) for l in found]
            self.assertEqual(len(stamps), len(set(stamps)), found)
        self.assertFalse([l for l in lines if "accept4" in l], "gRPC's own acceptor logged")


if __name__ == "__main__":
    h.main()
