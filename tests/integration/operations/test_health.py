"""Health, readiness and reflection of the real binary, as probes and tools see them: /healthz and
/readyz on 8090 and grpc.health.v1.Health on 8080 follow the database (cut and restored through a
proxy) and the object store without a restart, turn not ready while the server drains, server
reflection describes the service, and the listen addresses are honoured."""
import http.client
import importlib
import json
import signal
import subprocess
import sys
import threading
import time

import grpc
from google.protobuf import descriptor_pb2, descriptor_pool

import quillmoor_harness as h

sys.path.insert(0, str(h.SOURCE_DIR / "tests" / "integration" / "operations"))
from test_shutdown import wait_until  # noqa: E402

pb, pb_grpc = h.grpc_stubs()
SERVICE = "brindle.quillmoor_server.QuillmoorServer"


def _probe_stubs():
    """health_pb2(_grpc) and reflection_pb2(_grpc), compiled from the protocols' definitions."""
    out = h.make_tmpdir("quillmoor-probe-stubs-")
    proto_dir = h.SOURCE_DIR / "tests" / "integration" / "operations" / "protos"
    proc = subprocess.run(["protoc", "-I", str(proto_dir), f"--python_out={out}", f"--grpc_python_out={out}",
                           "--plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin",
                           "health.proto", "reflection.proto"], capture_output=True, text=True, timeout=120)
    if proc.returncode != 0:
        raise AssertionError(f"protoc failed:\n{proc.stderr}")
    sys.path.insert(0, str(out))
    importlib.invalidate_caches()
    return [importlib.import_module(m) for m in ("health_pb2", "health_pb2_grpc", "reflection_pb2",
                                                 "reflection_pb2_grpc")]


hpb, hpb_grpc, rpb, rpb_grpc = _probe_stubs()
SERVING = hpb.HealthCheckResponse.SERVING
NOT_SERVING = hpb.HealthCheckResponse.NOT_SERVING


class Watch:
    """A grpc.health.v1.Health Watch stream, read on a thread of its own."""

    def __init__(self, channel, service: str):
        self.statuses = []
        self.ended = None
        self.cond = threading.Condition()
        self.call = hpb_grpc.HealthStub(channel).Watch(hpb.HealthCheckRequest(service=service))
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            for answer in self.call:
                with self.cond:
                    self.statuses.append(answer.status)
                    self.cond.notify_all()
            ended = grpc.StatusCode.OK
        except grpc.RpcError as err:
            ended = err.code()
        with self.cond:
            self.ended = ended
            self.cond.notify_all()

    def wait_for(self, status, timeout: float = 10):
        with self.cond:
            if not self.cond.wait_for(lambda: self.statuses and self.statuses[-1] == status, timeout):
                raise AssertionError(f"Watch did not send {status} in {timeout}s: {self.statuses}")

    def wait_end(self, timeout: float = 10):
        with self.cond:
            self.cond.wait_for(lambda: self.ended is not None, timeout)
            return self.ended


def check(channel, service: str = ""):
    return hpb_grpc.HealthStub(channel).Check(hpb.HealthCheckRequest(service=service), timeout=10).status


def get(path: str, port: int = 8090):
    status, headers, body = h.http_request("GET", f"http://127.0.0.1:{port}{path}", timeout=10)
    return status, headers, json.loads(body)


def within(seconds: float, fn, what: str):
    """Polls fn until it is true; how long it took, failing past seconds."""
    started = time.monotonic()
    wait_until(fn, seconds, what)
    return time.monotonic() - started


class Readiness(h.IntegrationTestCase):
    def test_readiness_follows_the_database_without_a_restart(self):
        proxy = h.PgProxy(self.fresh_database())
        self.addCleanup(proxy.close)
        server = self.start_server(h.server_env(proxy.dsn), wait_ports=(8080, 8090))
        channel = h.grpc_channel()
        self.addCleanup(channel.close)
        self.assertEqual(get("/healthz")[::2], (200, {"status": "ok"}))
        self.assertEqual(get("/readyz")[::2], (200, {"status": "ready"}))
        for service in ("", SERVICE):
            self.assertEqual(check(channel, service), SERVING, service)
        with self.assertRaises(grpc.RpcError) as err:
            check(channel, "no.such.Service")
        self.assertEqual(err.exception.code(), grpc.StatusCode.NOT_FOUND)
        watch = Watch(channel, SERVICE)
        self.addCleanup(watch.call.cancel)
        watch.wait_for(SERVING)

        proxy.cut()
        within(2, lambda: get("/readyz")[0] == 503, "/readyz not ready after the database went")
        status, headers, body = get("/readyz")
        self.assertEqual(body["status"], "not ready")
        self.assertTrue(body["reason"].startswith("database: "), body)
        self.assertNotIn("object store", body["reason"])
        self.assertEqual(headers.get("content-type"), "application/json")
        within(2, lambda: check(channel, SERVICE) == NOT_SERVING and check(channel) == NOT_SERVING,
               "gRPC health NOT_SERVING after the database went")
        watch.wait_for(NOT_SERVING, 2)
        self.assertEqual(get("/healthz")[::2], (200, {"status": "ok"}), "the process still serves")

        proxy.restore()
        within(10, lambda: get("/readyz")[0] == 200, "/readyz ready after the database came back")
        within(10, lambda: check(channel, SERVICE) == SERVING, "gRPC health SERVING again")
        watch.wait_for(SERVING)
        self.assertEqual(watch.statuses[:3], [SERVING, NOT_SERVING, SERVING], "one message per change")
        self.assertIsInstance(pb_grpc.QuillmoorServerStub(channel).Ping(pb.PingReq(), timeout=10), pb.PingRsp)
        lines = server.log_messages()
        self.assertIn("Ready again", lines)
        downs = [l for l in lines if l.startswith("Not ready: ")]
        self.assertTrue(downs and downs[0].startswith("Not ready: database: "), lines)

    def test_an_object_store_that_goes_is_named(self):
        s3 = self.start_s3()
        self.start_server({"DATABASE_URL": self.fresh_database(), **s3.env}, wait_ports=(8080, 8090))
        channel = h.grpc_channel()
        self.addCleanup(channel.close)
        self.assertEqual(get("/readyz")[0], 200)
        s3.stop()
        within(2, lambda: get("/readyz")[0] == 503, "/readyz not ready after the object store went")
        self.assertEqual(get("/readyz")[2], {"status": "not ready", "reason": "object store: failed"})
        within(2, lambda: check(channel, SERVICE) == NOT_SERVING, "gRPC health NOT_SERVING")

    def test_both_ports_say_not_ready_while_draining(self):
        dsn = self.fresh_database()
        server = self.start_server(h.server_env(dsn, SHUTDOWN_TIMEOUT="30s"), wait_ports=(8080, 8090))
        channel = h.grpc_channel()
        self.addCleanup(channel.close)
        kept = http.client.HTTPConnection("127.0.0.1", 8090, timeout=30)
        self.addCleanup(kept.close)
        kept.request("GET", "/readyz")
        self.assertEqual(kept.getresponse().read(), b'{"status":"ready"}\n')
        watch = Watch(channel, "")
        watch.wait_for(SERVING)
        # A log-in held by a lock on the users table keeps the server draining.
        locks = self.hold_locks(dsn, "LOCK TABLE users IN ACCESS EXCLUSIVE MODE")
        held = {}
        login = threading.Thread(target=lambda: held.update(answer=pb_grpc.QuillmoorServerStub(channel).Login(
            pb.LoginReq(email="nobody@example.com", password="x"), timeout=60)), daemon=True)
        login.start()
        wait_until(lambda: locks.waiters() >= 1, what="the log-in waiting on the lock")

        server.proc.send_signal(signal.SIGTERM)
        server.log_messages(holding="Received SIGTERM: shutting down, calls in flight have 30s to finish")
        watch.wait_for(NOT_SERVING)
        kept.request("GET", "/readyz")
        answer = kept.getresponse()
        self.assertEqual((answer.status, answer.getheader("Connection")), (503, "close"))
        self.assertEqual(json.loads(answer.read()), {"status": "not ready", "reason": "draining"})
        self.assertTrue(server.running())

        locks.release()
        login.join(30)
        self.assertIn("answer", held)
        self.assertEqual(server.wait_exit(20), 0, server.stderr_text())
        # The health stream did not hold the stop until the deadline.
        self.assertIsNotNone(watch.wait_end())
        lines = server.log_messages()
        self.assertFalse(any(l.startswith("Cancelling") for l in lines), lines)


def reflect(channel, **request):
    stub = rpb_grpc.ServerReflectionStub(channel)
    return next(iter(stub.ServerReflectionInfo(iter([rpb.ServerReflectionRequest(**request)]), timeout=10)))


class Reflection(h.SharedServerTestCase):
    def setUp(self):
        super().setUp()
        self.channel = h.grpc_channel()
        self.addCleanup(self.channel.close)

    def test_lists_the_service(self):
        answer = reflect(self.channel, list_services="")
        names = {s.name for s in answer.list_services_response.service}
        self.assertLessEqual({SERVICE, "grpc.health.v1.Health", "grpc.reflection.v1alpha.ServerReflection"}, names)

    def test_describes_every_method_as_the_contract_has_it(self):
        for symbol in (SERVICE, SERVICE + ".Ping"):
            with self.subTest(symbol=symbol):
                answer = reflect(self.channel, file_containing_symbol=symbol)
                files = [descriptor_pb2.FileDescriptorProto.FromString(b)
                         for b in answer.file_descriptor_response.file_descriptor_proto]
                self.assertTrue(files, answer)
                pool = descriptor_pool.DescriptorPool()
                pending = files
                while pending:  # each file after the ones it imports
                    added = [f for f in pending if all(d in {p.name for p in files if p not in pending}
                                                       for d in f.dependency)]
                    self.assertTrue(added, "a file imports one reflection did not send")
                    for f in added:
                        pool.Add(f)
                    pending = [f for f in pending if f not in added]
                got = pool.FindServiceByName(SERVICE)
                want = pb.DESCRIPTOR.services_by_name["QuillmoorServer"]
                self.assertEqual([(m.name, m.input_type.full_name, m.output_type.full_name) for m in got.methods],
                                 [(m.name, m.input_type.full_name, m.output_type.full_name) for m in want.methods])
                ping = got.methods_by_name["Ping"]
                self.assertEqual(ping.input_type.full_name, "brindle.quillmoor_server.PingReq")

    def test_the_service_still_answers_every_call_beside_reflection(self):
        self.assertIsInstance(pb_grpc.QuillmoorServerStub(self.channel).Ping(pb.PingReq(), timeout=10), pb.PingRsp)
        for method in (f"/{SERVICE}/", f"/{SERVICE}/NoSuchMethod"):
            with self.subTest(method=method):
                call = self.channel.unary_unary(method, request_serializer=None, response_deserializer=None)
                with self.assertRaises(grpc.RpcError) as err:
                    call(b"", timeout=10)
                self.assertEqual(err.exception.code(), grpc.StatusCode.UNIMPLEMENTED)


class ListenAddresses(h.IntegrationTestCase):
    def test_addresses_move_and_bind_the_ports(self):
        server = self.start_server(h.server_env(self.fresh_database(), GRPC_LISTEN_ADDRESS="127.0.0.1:9080",
                                                HTTP_LISTEN_ADDRESS="127.0.0.1:9090"), wait_ports=(9080, 9090))
        lines = server.log_messages(holding="Serving docs on http://127.0.0.1:9090/docs")
        self.assertIn("Serving gRPC on 127.0.0.1:9080", lines)
        self.assertIn("Serving gRPC-Gateway on http://127.0.0.1:9090", lines)
        self.assertEqual(get("/readyz", 9090)[0], 200)
        with h.grpc_channel(9080) as channel:
            self.assertEqual(check(channel, SERVICE), SERVING)
        for port in (9080, 9090):
            self.assertFalse(h.port_open(port, "127.0.0.2"), f"{port} open on another loopback address")
        for port in (8080, 8090):
            self.assertFalse(h.port_open(port), f"{port} open though moved")
        server.stop()
        # Without them, both ports are on every interface, as before.
        server = self.start_server(h.server_env(self.fresh_database()), wait_ports=(8080, 8090))
        for port in (8080, 8090):
            self.assertTrue(h.port_open(port, "127.0.0.2"), port)
        lines = server.log_messages(holding="Serving docs on http://0.0.0.0:8090/docs")
        self.assertIn("Serving gRPC on 0.0.0.0:8080", lines)

    def test_a_bad_address_stops_the_start(self):
        cases = [
            ("GRPC_LISTEN_ADDRESS", "localhost:8080",
             'Invalid GRPC_LISTEN_ADDRESS: "localhost:8080": the host must be an IP address (empty for every interface)'),
            ("HTTP_LISTEN_ADDRESS", ":http",
             'Invalid HTTP_LISTEN_ADDRESS: ":http": not host:port with a port from 0 to 65535'),
        ]
        for name, value, line in cases:
            with self.subTest(name=name):
                server = self.server().start(h.server_env(self.fresh_database(), **{name: value}), wait_ports=())
                self.assertEqual(server.wait_exit(30), 1, server.stderr_text())
                self.assertEqual(server.log_messages()[-1], line)
                self.assertFalse(h.port_open(8080) or h.port_open(8090))


if __name__ == "__main__":
    h.main()
