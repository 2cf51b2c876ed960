"""A database outage under load, as an operator sees it: the server reaches PostgreSQL through a
small TCP proxy of the test's own (the cluster is shared by every test), the proxy cuts every
connection and refuses new ones while 64 clients keep calling, and the log gets a few dated lines
a second that name the failure and count the calls they stand for, not one line per call. The
calls still answer 200 with the error in the answer, and the metrics count them as service
errors."""
import http.client
import json
import os
import re
import socket
import sys
import threading
import time

import quillmoor_harness as h

sys.path.insert(0, str(h.SOURCE_DIR / "tests" / "integration" / "mcp"))
from test_mcp import Game, raw_post  # noqa: E402  (the MCP tests' game in the database)

pb, pb_grpc = h.grpc_stubs()

CLIENTS = 64
LOAD_SECONDS = 4
METRICS = "http://127.0.0.1:9100/metrics"
LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d database failure: (rest|grpc|mcp) (\w+): (.+?)"
                  r"(?: \(and (\d+) more since the last such line\))?$")


class Proxy:
    """127.0.0.1:port to the test cluster's unix socket, byte for byte, until cut."""

    def __init__(self, socket_path: str):
        self.socket_path = socket_path
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.open: list[socket.socket] = []
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return  # cut
            with self.lock:  # a connection taken as the cut comes is cut too
                if self.closed:
                    client.close()
                    return
                upstream = socket.socket(socket.AF_UNIX)
                upstream.connect(self.socket_path)
                self.open += [client, upstream]
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(src: socket.socket, dst: socket.socket):
        try:
            while data := src.recv(65536):
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def cut(self):
        """Every connection is reset and the port refuses: the database is gone for the server."""
        with self.lock:
            self.closed = True
            self.listener.close()
            for s in self.open:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()
            self.open.clear()


def story_over_rest(conn: http.client.HTTPConnection, game: Game) -> tuple[int, dict]:
    conn.request("GET", f"/api/teams/{game.team_id}/story?password={game.password}")
    answer = conn.getresponse()
    return answer.status, json.loads(answer.read())


def failure_lines(server) -> list[re.Match]:
    return [m for m in map(LINE.match, server.stderr_text().splitlines()) if m]


def wait_for_line(server, transport: str, method: str, timeout: float = 15) -> re.Match | None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for m in failure_lines(server):
            if m.group(1, 2) == (transport, method):
                return m
        time.sleep(0.05)
    return None


class DatabaseOutage(h.IntegrationTestCase):
    def test_an_outage_under_load_logs_a_few_lines_a_second_that_name_it(self):
        dsn = self.fresh_database()
        host, port, user = (os.environ["QUILLMOOR_TEST_PG_HOST"], os.environ.get("QUILLMOOR_TEST_PG_PORT", "5432"),
                            os.environ.get("QUILLMOOR_TEST_PG_USER", "postgres"))
        proxy = Proxy(f"{host}/.s.PGSQL.{port}")
        self.addCleanup(proxy.cut)
        dbname = dsn.rsplit("dbname=", 1)[1]
        # A short connect timeout, so that nothing waits on the proxy for long.
        through_proxy = f"host=127.0.0.1 port={proxy.port} user={user} dbname={dbname} connect_timeout=2"
        server = self.start_server(h.server_env(through_proxy, METRICS_ADDRESS="127.0.0.1:9100"),
                                   wait_ports=(8080, 8090, 9100))
        game = Game(dsn, "run", "outage-pass-7")
        conn = http.client.HTTPConnection("127.0.0.1", 8090, timeout=30)
        self.assertEqual(story_over_rest(conn, game)[1]["error"], "")
        conn.close()
        self.assertEqual(failure_lines(server), [])

        proxy.cut()
        answers: list[tuple[int, str]] = []
        lock = threading.Lock()
        started = time.monotonic()

        def client():
            mine = []
            c = http.client.HTTPConnection("127.0.0.1", 8090, timeout=30)
            while time.monotonic() - started < LOAD_SECONDS:
                status, body = story_over_rest(c, game)
                mine.append((status, body.get("error", "")))
            c.close()
            with lock:
                answers.extend(mine)

        threads = [threading.Thread(target=client) for _ in range(CLIENTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.monotonic() - started

        # Every call said so in its answer, none claimed success.
        self.assertEqual({status for status, _ in answers}, {200})
        self.assertNotIn("", {error for _, error in answers})
        lines = failure_lines(server)
        print(f"{len(answers)} failed calls in {took:.1f} s, {len(lines)} lines; the first: {lines[0].group(0)}")
        self.assertGreater(len(answers), 10 * len(lines))
        # One line a second at most, and the first at once: a second's slack for the edges.
        self.assertLessEqual(len(lines), took + 2)
        for m in lines:
            self.assertEqual(m.group(1, 2), ("rest", "GetTeamStory"), m.group(0))
        # The lines name the failure and count the calls they stand for.
        self.assertTrue(any("failed to connect" in m.group(3) or "server closed" in m.group(3) for m in lines),
                        [m.group(0) for m in lines])
        left_out = sum(int(m.group(4) or 0) for m in lines)
        self.assertGreater(left_out, 0)
        self.assertLessEqual(len(lines) + left_out, len(answers))
        self.assertNotIn(game.password, server.stderr_text())

        # The other roads log the same, each in its own line once the second is over.
        time.sleep(1.1)
        with h.grpc_channel() as channel:
            answer = pb_grpc.QuillmoorServerStub(channel).GetTeamStory(
                pb.GetTeamStoryReq(id=game.team_id, password=game.password), timeout=30)
        self.assertNotEqual(answer.error, "")
        self.assertIsNotNone(wait_for_line(server, "grpc", "GetTeamStory"))
        time.sleep(1.1)
        status, _, body = raw_post(json.dumps({
            "jsonrpc": "2.0", "id": 1, "method": "tools/call",
            "params": {"name": "get_team_story", "arguments": {"team_id": game.team_id, "password": game.password}}}))
        self.assertEqual(status, 200)
        self.assertTrue(body["result"]["isError"], body)
        self.assertIsNotNone(wait_for_line(server, "mcp", "get_team_story"))

        # Counted apart: code 200, and a service error each.
        metrics = h.http_request("GET", METRICS)[2].decode()
        rest = '{transport="rest",method="GetTeamStory"'
        served = float(re.search(re.escape("quillmoor_requests_total" + rest + ',code="200"} ') + r"(\S+)",
                                 metrics).group(1))
        errors = float(re.search(re.escape("quillmoor_service_errors_total" + rest + "} ") + r"(\S+)",
                                 metrics).group(1))
        self.assertEqual((served, errors), (len(answers) + 1, len(answers)))


if __name__ == "__main__":
    h.main()
