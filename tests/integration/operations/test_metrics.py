"""The metrics listener of the real binary: off unless METRICS_ADDRESS names it; a scrape after
calls of each transport counts each call once, where it entered (a REST call is not counted again
as the gRPC call the front makes for it), and apart the calls whose answer carried a service
error, in the Prometheus text format, with the build and the standard process series."""
import json
import math
import re
import socket
import sys
import time

import quillmoor_harness as h

sys.path.insert(0, str(h.SOURCE_DIR / "tests" / "integration" / "mcp"))
from test_mcp import Game, raw_post  # noqa: E402  (the MCP tests' game in the database)

pb, pb_grpc = h.grpc_stubs()

METRICS = "http://127.0.0.1:9100/metrics"
REST = "http://127.0.0.1:8090"
SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{((?:[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*",?)*)\})? '
                    r'(\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)"')


def parse(text: str) -> tuple[dict, dict]:
    """(samples by (name, frozenset of labels), family types by name) of an exposition; every
    line must be a comment, HELP, TYPE or a sample, and each family's TYPE comes before it."""
    samples, types = {}, {}
    for line in text.splitlines():
        if line.startswith("# HELP "):
            continue
        if line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ")
            assert name not in types, f"two TYPE lines for {name}"
            types[name] = kind
            continue
        m = SAMPLE.match(line)
        assert m, f"not a sample line: {line!r}"
        name, labels, value = m.groups()
        family = re.sub(r"_(bucket|sum|count)$", "", name) if name not in types else name
        assert family in types, f"{name} before its TYPE line"
        key = (name, frozenset(LABEL.findall(labels or "")))
        assert key not in samples, f"sample written twice: {line}"
        samples[key] = float(value)
    return samples, types


def requests(samples, transport, method, code):
    return samples.get(("quillmoor_requests_total",
                        frozenset({("transport", transport), ("method", method), ("code", code)})), 0)


class Metrics(h.IntegrationTestCase):
    def test_each_call_is_counted_once_where_it_entered(self):
        dsn = self.fresh_database()
        launched = time.time()
        server = self.start_server(h.server_env(dsn, METRICS_ADDRESS="127.0.0.1:9100"), wait_ports=(8080, 8090, 9100))
        self.assertIn("Serving metrics on http://127.0.0.1:9100/metrics", server.log_messages())
        game = Game(dsn, "run", "crew-code-7")

        with h.grpc_channel() as channel:
            stub = pb_grpc.QuillmoorServerStub(channel)
            stub.Ping(pb.PingReq())
            stub.Ping(pb.PingReq())
            # A guess at the front's mark is no mark: still a direct call.
            stub.Ping(pb.PingReq(), metadata=[("quillmoor-relay", "0" * 32)])
            self.assertEqual(stub.Echo(pb.EchoReq(text="эхо")).text, "эхо")
        for _ in range(2):
            self.assertEqual(h.http_request("GET", REST + "/api/test/ping")[0], 200)
        self.assertEqual(h.http_request("POST", REST + "/api/test/echo", '{"text":"x"}')[0], 200)
        # A wrong password: 200, with the service's error in the answer.
        status, _, story = h.http_request("GET", REST + f"/api/teams/{game.team_id}/story?password=wrong")
        self.assertEqual(status, 200)
        self.assertNotEqual(json.loads(story)["error"], "")
        self.assertEqual(h.http_request("GET", REST + "/api/no/such/route")[0], 404)
        self.assertEqual(h.http_request("GET", REST + "/docs/")[0], 200)  # not an API call
        calls = [
            ("make_move", {"team_id": game.team_id, "password": game.password, "code": "A1"}),
            ("get_team_story", {"team_id": game.team_id, "password": "wrong"}),
            ("no_such_tool", {}),
        ]
        for i, (tool, arguments) in enumerate(calls):
            status, _, _ = raw_post(json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                                                "params": {"name": tool, "arguments": arguments}}))
            self.assertEqual(status, 200)

        # An answer leaves before its request's pass is dropped, so the last one may still be
        # inside for a moment.
        deadline = time.monotonic() + 10
        while True:
            status, headers, body = h.http_request("GET", METRICS)
            # The move's event is numbered right after it, on a connection of its own for a moment.
            idle = 'quillmoor_pg_connections{state="in_use"} 0\n'
            if ("quillmoor_http_requests_in_flight 0\n" in body.decode() and idle in body.decode()
                    or time.monotonic() > deadline):
                break
            time.sleep(0.02)
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/plain; version=0.0.4; charset=utf-8")
        samples, types = parse(body.decode())

        self.assertEqual(types["quillmoor_requests_total"], "counter")
        self.assertEqual(types["quillmoor_request_duration_seconds"], "histogram")
        counted = {(dict(labels)["transport"], dict(labels)["method"], dict(labels)["code"]): n
                   for (name, labels), n in samples.items() if name == "quillmoor_requests_total"}
        self.assertEqual(counted, {
            ("grpc", "Ping", "OK"): 3,
            ("grpc", "Echo", "OK"): 1,
            ("rest", "Ping", "200"): 2,
            ("rest", "Echo", "200"): 1,
            ("rest", "GetTeamStory", "200"): 1,
            ("rest", "unknown", "404"): 1,
            ("mcp", "make_move", "ok"): 1,
            ("mcp", "get_team_story", "tool_error"): 1,
            ("mcp", "unknown", "-32602"): 1,
        })

        # Service errors, counted apart for every method called: the REST answer with an error
        # and the tool's failure; none elsewhere.
        self.assertEqual(types["quillmoor_service_errors_total"], "counter")
        service_errors = {(dict(labels)["transport"], dict(labels)["method"]): n
                          for (name, labels), n in samples.items() if name == "quillmoor_service_errors_total"}
        self.assertEqual(service_errors, {(t, m): 0 for t, m, _ in counted} | {
            ("rest", "GetTeamStory"): 1, ("mcp", "get_team_story"): 1})

        # One histogram per method called: cumulative buckets ending in +Inf = _count.
        for transport, method, n in [("grpc", "Ping", 3), ("rest", "Ping", 2), ("mcp", "make_move", 1)]:
            with self.subTest(transport=transport, method=method):
                series = {("transport", transport), ("method", method)}
                buckets = sorted(((float(dict(labels)["le"]), v) for (name, labels), v in samples.items()
                                  if name == "quillmoor_request_duration_seconds_bucket" and series < labels))
                self.assertEqual(buckets[-1], (math.inf, n))
                self.assertEqual([v for _, v in buckets], sorted(v for _, v in buckets))
                self.assertEqual(samples[("quillmoor_request_duration_seconds_count", frozenset(series))], n)
                self.assertGreater(samples[("quillmoor_request_duration_seconds_sum", frozenset(series))], 0)

        gauges = {name: kind for name, kind in types.items() if kind == "gauge"}
        self.assertEqual(set(gauges), {"quillmoor_pg_connections", "quillmoor_pg_connections_max", "quillmoor_pg_waiting",
                                       "quillmoor_worker_queue_length", "quillmoor_grpc_connections", "quillmoor_http_requests_in_flight",
                                       "quillmoor_event_streams", "quillmoor_build_info", "process_resident_memory_bytes",
                                       "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                                       "process_start_time_seconds"})
        # Every counter is named as one.
        counters = {name for name, kind in types.items() if kind == "counter"}
        self.assertEqual(counters, {"quillmoor_requests_total", "quillmoor_service_errors_total",
                                    "quillmoor_event_streams_dropped_total", "process_cpu_seconds_total"})
        # Idle now: no connection in use, nothing waiting; the calls above left connections open.
        self.assertEqual(samples[("quillmoor_pg_connections", frozenset({("state", "in_use")}))], 0)
        self.assertGreaterEqual(samples[("quillmoor_pg_connections", frozenset({("state", "idle")}))], 1)
        self.assertGreaterEqual(samples[("quillmoor_pg_connections_max", frozenset())], 1)
        self.assertEqual(samples[("quillmoor_pg_waiting", frozenset())], 0)
        for pool in ("grpc", "mcp"):
            self.assertEqual(samples[("quillmoor_worker_queue_length", frozenset({("pool", pool)}))], 0)
        self.assertEqual(samples[("quillmoor_http_requests_in_flight", frozenset())], 0)
        self.assertEqual((samples[("quillmoor_event_streams", frozenset())],
                          samples[("quillmoor_event_streams_dropped_total", frozenset())]), (0, 0))
        # The build: one series, its version that of the tree, 1.
        build = [labels for name, labels in samples if name == "quillmoor_build_info"]
        self.assertEqual(len(build), 1)
        self.assertRegex(dict(build[0])["version"], r"^[0-9A-Za-z][0-9A-Za-z._+~-]*$")
        self.assertEqual(samples[("quillmoor_build_info", build[0])], 1)
        # The process as /proc tells it: this server's own descriptors, memory, start and CPU.
        process = lambda name: samples[(name, frozenset())]
        pid = server.proc.pid
        self.assertEqual(process("process_max_fds"), int(open(f"/proc/{pid}/limits").read().split("Max open files")[1].split()[0]))
        self.assertGreater(process("process_open_fds"), 5)
        self.assertLess(process("process_open_fds"), process("process_max_fds"))
        self.assertGreater(process("process_resident_memory_bytes"), 1 << 20)
        self.assertGreater(process("process_virtual_memory_bytes"), process("process_resident_memory_bytes"))
        self.assertGreater(process("process_cpu_seconds_total"), 0)
        # Boot time is in whole seconds: a second's slack either way.
        self.assertTrue(launched - 1 <= process("process_start_time_seconds") <= time.time() + 1,
                        (launched, process("process_start_time_seconds")))

        # A scrape changes no count; other paths and methods of the listener.
        again = parse(h.http_request("GET", METRICS)[2].decode())[0]
        self.assertEqual({k: v for k, v in again.items() if k[0].startswith("quillmoor_request")},
                         {k: v for k, v in samples.items() if k[0].startswith("quillmoor_request")})
        self.assertEqual(h.http_request("GET", "http://127.0.0.1:9100/other")[0], 404)
        self.assertEqual(h.http_request("POST", METRICS, "x")[0], 405)

    def test_an_address_that_cannot_be_served_ends_the_start(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 9100))
            taken.listen(1)
            for address, line in [("127.0.0.1:9100", "listen tcp 127.0.0.1:9100: bind: address already in use"),
                                  ("127.0.0.1", None)]:
                with self.subTest(address=address):
                    server = self.server().start(h.server_env(self.fresh_database(), METRICS_ADDRESS=address),
                                                 wait_ports=())
                    self.assertEqual(server.wait_exit(60), 1, server.stderr_text())
                    last = server.log_messages()[-1]
                    if line:
                        self.assertEqual(last, line)
                    else:
                        self.assertIn("127.0.0.1", last)
                    self.assertNotIn("Serving metrics", server.stderr_text())

    def test_without_the_setting_nothing_listens(self):
        self.start_server(h.server_env(self.fresh_database()), wait_ports=(8080, 8090))
        self.assertFalse(h.port_open(9100))
        self.assertEqual(h.http_request("GET", REST + "/metrics")[0], 404)


if __name__ == "__main__":
    h.main()
