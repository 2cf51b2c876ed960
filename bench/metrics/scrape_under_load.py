"""Scrapes the real server's metrics while 64 clients call it over REST, gRPC and MCP (answers
that succeed, answers that carry a service error, refusals), and hands each scrape to
`promtool check metrics`. Run by check_scrape.sh inside namespaces of its own."""
import http.client
import json
import subprocess
import sys
import threading
import time

import quillmoor_harness as h

sys.path.insert(0, str(h.SOURCE_DIR / "tests" / "integration" / "mcp"))
from test_mcp import Game, raw_post  # noqa: E402

pb, pb_grpc = h.grpc_stubs()
CLIENTS, SECONDS, SCRAPES = 64, 6, 5
METRICS = "http://127.0.0.1:9100/metrics"


def main() -> int:
    dsn = h.fresh_database("scrape")
    server = h.Server().start(h.server_env(dsn, METRICS_ADDRESS="127.0.0.1:9100"), wait_ports=(8080, 8090, 9100))
    game = Game(dsn, "run", "scrape-pass-7")
    stop = time.monotonic() + SECONDS
    calls = [0] * CLIENTS

    def rest(i):
        c = http.client.HTTPConnection("127.0.0.1", 8090, timeout=30)
        paths = [f"/api/teams/{game.team_id}/story?password={game.password}",
                 f"/api/teams/{game.team_id}/story?password=wrong", "/api/test/ping", "/api/no/such/route"]
        while time.monotonic() < stop:
            c.request("GET", paths[calls[i] % len(paths)])
            c.getresponse().read()
            calls[i] += 1

    def grpc_calls(i):
        with h.grpc_channel() as channel:
            stub = pb_grpc.QuillmoorServerStub(channel)
            while time.monotonic() < stop:
                stub.GetTeamStory(pb.GetTeamStoryReq(id=game.team_id, password="wrong" if calls[i] % 2 else game.password))
                calls[i] += 1

    def mcp(i):
        while time.monotonic() < stop:
            raw_post(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {
                "name": "get_team_story", "arguments": {"team_id": game.team_id, "password": game.password}}}))
            calls[i] += 1

    roles = [rest] * 40 + [grpc_calls] * 16 + [mcp] * 8
    threads = [threading.Thread(target=role, args=(i,)) for i, role in enumerate(roles)]
    for t in threads:
        t.start()
    failed = 0
    for n in range(SCRAPES):
        time.sleep(SECONDS / (SCRAPES + 1))
        status, _, body = h.http_request("GET", METRICS)
        checked = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True)
        verdict = "ok" if checked.returncode == 0 else "FAILED"
        print(f"scrape {n + 1}: {status}, {len(body)} bytes, {sum(calls)} calls so far: promtool {verdict}")
        sys.stdout.write((checked.stdout + checked.stderr).decode())
        failed += checked.returncode != 0 or status != 200
    for t in threads:
        t.join()
    server.stop()
    print(f"{sum(calls)} calls by {CLIENTS} clients; {SCRAPES - failed} of {SCRAPES} scrapes pass promtool")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
