"""Stopping the real binary with SIGTERM and SIGINT: calls in flight (held by locks that another
database session keeps, a real slow path) finish or are cancelled within SHUTDOWN_TIMEOUT, new
calls are refused on both ports, the process exits with 0; a second signal exits at once with 1."""
import http.client
import json
import signal
import socket
import sys
import threading
import time

import grpc

import quillmoor_harness as h

sys.path.insert(0, str(h.SOURCE_DIR / "tests" / "integration" / "mcp"))
from test_mcp import Game, raw_post  # noqa: E402  (the MCP tests' game in the database)

pb, pb_grpc = h.grpc_stubs()


def wait_until(check, timeout: float = 30, what: str = "condition"):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not reached in {timeout}s")
        time.sleep(0.05)


class InFlight:
    """One call of each transport, each on a thread of its own, all held by the locks: a direct
    gRPC log-in, a REST log-in, an MCP move. outcome[name] is what the caller saw."""

    def __init__(self, game: Game):
        self.outcome = {}
        calls = {"grpc": self._grpc, "rest": self._rest, "mcp": lambda: self._mcp(game)}
        self.threads = [threading.Thread(target=self._run, args=(name, fn), daemon=True) for name, fn in calls.items()]
        for t in self.threads:
            t.start()

    def _run(self, name, fn):
        try:
            self.outcome[name] = fn()
        except Exception as exc:  # what the caller saw, judged by the test
            self.outcome[name] = exc

    @staticmethod
    def _grpc():
        with h.grpc_channel() as channel:
            return pb_grpc.QuillmoorServerStub(channel).Login(
                pb.LoginReq(email="nobody@example.com", password="x"), timeout=60)

    @staticmethod
    def _rest():
        return h.http_request("POST", "http://127.0.0.1:8090/api/auth/login",
                              json.dumps({"email": "nobody@example.com", "password": "x"}),
                              {"Content-Type": "application/json"}, timeout=60)

    @staticmethod
    def _mcp(game):
        return raw_post(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {
            "name": "make_move", "arguments": {"team_id": game.team_id, "password": game.password, "code": "A1"}}}))

    def join(self, timeout: float = 60):
        for t in self.threads:
            t.join(timeout)
        assert not any(t.is_alive() for t in self.threads), f"calls still waiting: {self.outcome}"
        return self.outcome


class Shutdown(h.IntegrationTestCase):
    def start(self, **extra):
        self.dsn = self.fresh_database()
        return self.start_server(h.server_env(self.dsn, **extra), wait_ports=(8080, 8090))

    def hold_calls(self, server):
        """A game, the locks, and one call of each transport waiting on them."""
        game = Game(self.dsn, "run", "crew-code-7")
        # Another session holds the users table and the team's row: log-ins and its moves wait.
        locks = self.hold_locks(self.dsn, "LOCK TABLE users IN ACCESS EXCLUSIVE MODE",
                                f"SELECT id FROM teams WHERE id = {game.team_id} FOR UPDATE")
        calls = InFlight(game)
        wait_until(lambda: locks.waiters() >= 3, what="three calls waiting on the locks")
        return game, locks, calls

    def test_an_idle_server_stops_at_once(self):
        for sig, name in [(signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT")]:
            with self.subTest(signal=name):
                server = self.start()
                server.proc.send_signal(sig)
                self.assertEqual(server.wait_exit(10), 0, server.stderr_text())
                lines = server.log_messages()
                self.assertIn(f"Received {name}: shutting down, calls in flight have 20s to finish", lines)
                self.assertEqual(lines[-1], "Server stopped")
                self.assertFalse(any(l.startswith("Cancelling") for l in lines), lines)

    def test_calls_in_flight_finish_and_new_calls_are_refused(self):
        server = self.start(SHUTDOWN_TIMEOUT="30s")
        # Connections opened before the signal, kept alive.
        kept = http.client.HTTPConnection("127.0.0.1", 8090, timeout=30)
        kept.request("GET", "/api/test/ping")
        self.assertEqual(kept.getresponse().read(), b"{}")
        channel = h.grpc_channel()
        self.addCleanup(channel.close)
        stub = pb_grpc.QuillmoorServerStub(channel)
        stub.Ping(pb.PingReq(), timeout=10)
        game, locks, calls = self.hold_calls(server)

        server.proc.send_signal(signal.SIGTERM)
        server.log_messages(holding="Received SIGTERM: shutting down, calls in flight have 30s to finish")
        # Neither port takes connections; calls on open connections are refused.
        wait_until(lambda: not h.port_open(8090) and not h.port_open(8080), 10, "both ports closed")
        kept.request("GET", "/api/test/ping")
        refused = kept.getresponse()
        self.assertEqual(refused.status, 503)
        self.assertEqual(refused.getheader("Connection"), "close")
        self.assertEqual(json.loads(refused.read()), {"code": 14, "message": "the server is shutting down", "details": []})
        kept.close()
        with self.assertRaises(grpc.RpcError) as err:
            stub.Ping(pb.PingReq(), timeout=10)
        self.assertEqual(err.exception.code(), grpc.StatusCode.UNAVAILABLE)

        time.sleep(1)  # the calls are still held, and the server waits for them
        self.assertTrue(server.running())
        self.assertEqual(calls.outcome, {})
        locks.release()
        outcome = calls.join()
        self.assertEqual(server.wait_exit(20), 0, server.stderr_text())

        # Each call got its ordinary answer.
        self.assertIsInstance(outcome["grpc"], pb.LoginRsp, outcome)
        self.assertNotEqual(outcome["grpc"].error, "")
        status, _, body = outcome["rest"]
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["error"], outcome["grpc"].error)
        status, _, answer = outcome["mcp"]
        self.assertEqual(status, 200, answer)
        self.assertFalse(answer["result"]["isError"], answer)
        self.assertEqual(game.moves(), ["A1"])
        lines = server.log_messages()
        self.assertFalse(any(l.startswith("Cancelling") for l in lines), lines)
        self.assertEqual(lines[-1], "Server stopped")

    def test_calls_still_running_at_the_timeout_are_cancelled(self):
        server = self.start(SHUTDOWN_TIMEOUT="2s")
        game, locks, calls = self.hold_calls(server)
        signalled = time.monotonic()
        server.proc.send_signal(signal.SIGTERM)
        self.assertEqual(server.wait_exit(20), 0, server.stderr_text())
        took = time.monotonic() - signalled
        self.assertGreaterEqual(took, 2)
        outcome = calls.join()
        # The locks are still held, yet no statement of the server waits on them any more: the
        # cancelled calls cancelled their statements (a backend whose client merely went away
        # would go on waiting).
        self.assertEqual(locks.waiters(), 0)
        locks.release()
        self.assertEqual(game.moves(), [])

        # A status of the server's own, sent as a trailer: never a reset of the stream (which a
        # client or proxy might take for "not processed" and retry).
        self.assertIsInstance(outcome["grpc"], grpc.RpcError, outcome)
        self.assertEqual((outcome["grpc"].code(), outcome["grpc"].details()),
                         (grpc.StatusCode.UNAVAILABLE, "the server is stopping: the call may have completed"))
        rest = outcome["rest"]
        self.assertTrue(isinstance(rest, OSError) or rest[0] != 200, rest)
        status, _, answer = outcome["mcp"]
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["result"]["content"][0]["text"], "make_move: context canceled")
        lines = server.log_messages()
        self.assertIn("Cancelling the calls still running after 2s", lines)
        self.assertEqual(lines[-1], "Server stopped")

    def test_a_second_signal_exits_at_once(self):
        server = self.start(SHUTDOWN_TIMEOUT="60s")
        _, locks, calls = self.hold_calls(server)
        server.proc.send_signal(signal.SIGTERM)
        server.log_messages(holding="Received SIGTERM: shutting down, calls in flight have 60s to finish")
        server.proc.send_signal(signal.SIGINT)
        self.assertEqual(server.wait_exit(10), 1, server.stderr_text())
        self.assertEqual(server.log_messages()[-1], "Received SIGINT again: exiting at once")
        locks.release()
        calls.join()

    def test_a_signal_during_start_up_exits_at_once(self):
        # A database that takes the connection and never answers holds the start in its probe.
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen(8)
            port = silent.getsockname()[1]
            server = self.server().start(h.server_env(f"host=127.0.0.1 port={port} user=x dbname=x connect_timeout=60"),
                                         wait_ports=())
            conn, _ = silent.accept()
            with conn:
                server.proc.send_signal(signal.SIGTERM)
                self.assertEqual(server.wait_exit(10), 1, server.stderr_text())
        self.assertEqual(server.log_messages()[-1], "Received SIGTERM during start-up: exiting")


if __name__ == "__main__":
    h.main()
