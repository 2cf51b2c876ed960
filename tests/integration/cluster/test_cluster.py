"""Three server processes behind haproxy (scripts/cluster), each in a network namespace of its
own, on one PostgreSQL and one object store: a game of 200 teams whose moves, undos and answers
go through haproxy over REST and gRPC and land on all three processes, one process killed with
SIGKILL mid-game, and afterwards every team's rows equal those of a sequential replay of the
same plans. How the clients retry so that the check stays exact: cluster_game.py. And gRPC moves
held in flight on every process while one is killed: none comes back as a refused stream."""
import json
import os
import signal
import subprocess
import time
from pathlib import Path

import quillmoor_harness as h
import cluster_game as g

CLUSTER = h.SOURCE_DIR / "scripts" / "cluster"
TEAMS = 200
OPS_PER_PHASE = 8
INBOX = "http://127.0.0.1:1081"
# Moves held per process: fewer than a process's pool (pool_max_conns=6), so each holds a
# connection and waits on its team's row.
HELD_PER_SERVER = 5
REFUSED = "RST_STREAM with error code 7"
MCP_CLIENT = h.SOURCE_DIR / "tests" / "integration" / "mcp" / "mcp_client.mjs"


class ClusterTest(h.IntegrationTestCase):
    def start_cluster(self, servers: int = 3, db: str | None = None, database_url: str | None = None,
                      ha: bool = False, env: dict | None = None) -> Path:
        """The cluster on DB (default a fresh database), which the servers reach at DATABASE_URL
        (default DB itself); with HA, on the cluster's own primary and standby (self.db is then
        the multi-host string the servers get)."""
        state = self.tmp / "cluster"
        environ = {k: v for k, v in os.environ.items() if not k.startswith(("SMTP_", "S3_", "DATABASE_URL"))}
        environ.update(QUILLMOOR_STATE_DIR=str(state), QUILLMOOR_SERVER_BIN=os.environ["QUILLMOOR_SERVER_BIN"],
                       **(env or {}))
        if ha:
            environ["CLUSTER_POOL_OPTIONS"] = "pool_max_conns=6"
        else:
            self.db = db or h.fresh_database("cluster")
            environ["DATABASE_URL"] = (database_url or self.db) + " pool_max_conns=6"
        log = open(self.tmp / "cluster.log", "wb")
        # A /proc of this pid namespace (run_isolated keeps the machine's), in which the cluster
        # finds its processes by pid, and whose pids this test can signal.
        proc = subprocess.Popen(["unshare", "--mount", "--mount-proc", "--", str(CLUSTER), "--servers", str(servers)]
                                + (["--ha"] if ha else []), env=environ, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(self.stop_cluster, proc, log, state)
        deadline = time.monotonic() + (300 if ha else 120)
        while not (state / "ready").exists():
            if proc.poll() is not None or time.monotonic() > deadline:
                self.fail(f"the cluster did not come up:\n{(self.tmp / 'cluster.log').read_text()}")
            time.sleep(0.2)
        if ha:
            self.db = (state / "database_url").read_text().strip()
        return state

    def stop_cluster(self, proc, log, state: Path):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(60)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        log.close()
        for server_log in sorted(state.glob("server-*.log")):
            text = server_log.read_text(errors="replace")
            for marker in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"):
                self.assertNotIn(marker, text, server_log.name)

    def test_a_game_of_200_teams_stays_exact_when_a_process_is_killed(self):
        state = self.start_cluster()
        cluster = g.Cluster(self.db, INBOX)
        _, made = cluster.new_game("Кластер", TEAMS)
        plans = [g.plan(seed, OPS_PER_PHASE) for seed in range(TEAMS)]
        teams = [g.Team(team_id, password, ops) for (team_id, password), ops in zip(made, plans)]
        victim = int((state / "server-2.pid").read_text())
        phase1 = sum(1 for ops in plans for op in ops if op.phase == 1)
        phase2 = sum(len(ops) for ops in plans) - phase1
        killed = {}
        cluster.play(teams, on_phase2=g.kill_after(cluster, victim, phase1 + phase2 // 3, killed))

        # The first phase reached every process on both fronts; then the victim went down.
        self.assertLess(killed["at"], phase1 + phase2)
        for backend in ("rest", "grpc"):
            for server in ("s1", "s2", "s3"):
                self.assertGreater(int(killed["served"][(backend, server)]["hrsp_2xx"]), 0, (backend, server))
        deadline = time.monotonic() + 30
        while [cluster.stats()[(b, "s2")]["status"] for b in ("rest", "grpc")] != ["DOWN", "DOWN"]:
            self.assertLess(time.monotonic(), deadline, cluster.stats())
            time.sleep(0.2)
        after = cluster.stats()
        self.assertEqual([after[(b, s)]["status"] for b in ("rest", "grpc") for s in ("s1", "s3")], ["UP"] * 4)
        print(f"killed server 2 after {killed['at']} of {phase1 + phase2} calls; resent "
              f"{sum(t.retries for t in teams)}, found committed {sum(t.confirmed for t in teams)}; served "
              f"{ {k: v['hrsp_2xx'] for k, v in killed['served'].items()} }", flush=True)
        # Calls were cut mid-way and settled by the clients.
        self.assertGreater(sum(t.retries + t.confirmed for t in teams), 0)

        # Nothing lost, nothing twice: the client's own model, and a sequential replay.
        self.assertEqual(g.mismatches(cluster, teams), [])
        self.assertTrue(any(rows["evidence"] for rows in cluster.rows([t.id for t in teams])))

        # An agent's MCP session spans the processes that are left: its requests alternate
        # between them, and each accepts the session id that another one issued.
        before = cluster.stats()
        team = teams[0]
        seen = json.loads(h.run_node(MCP_CLIENT, input=json.dumps({"url": "http://127.0.0.1:8090/api/mcp", "calls": [
            {"name": "connect", "arguments": {"url": f"/team-story/{team.id}?password={team.password}"}},
            {"name": "make_move", "arguments": {"team_id": team.id, "password": team.password, "code": "GARAGE"}},
            {"name": "get_team_story", "arguments": {"team_id": team.id, "password": team.password}},
        ]}).encode(), timeout=120).stdout)
        self.assertNotIn("thrown", seen, seen)
        self.assertEqual([r.get("isError", False) for r in seen["results"]], [False] * 3, seen)
        told = json.loads(seen["results"][2]["content"][0]["text"])
        self.assertEqual([p["code"] for p in told["story"]["places"]][-1], "GARAGE")
        after = cluster.stats()
        for server in ("s1", "s3"):
            self.assertGreater(int(after[("rest", server)]["hrsp_2xx"]), int(before[("rest", server)]["hrsp_2xx"]))

    def test_grpc_moves_on_a_killed_process_are_never_refused_streams(self):
        """REFUSED_STREAM promises that the stream was not processed, so clients and proxies may
        resend it; a move that reached a process must never come back so. Each round holds one
        gRPC move per team in flight on every process that is left (their teams' rows locked
        from psql), lets them go and kills one process at once, so that its moves die before,
        during and after their commit."""
        import grpc
        pb, pb_grpc = h.grpc_stubs()
        state = self.start_cluster()
        cluster = g.Cluster(self.db, INBOX)
        channel = grpc.insecure_channel("127.0.0.1:8080")
        self.addCleanup(channel.close)
        stub = pb_grpc.QuillmoorServerStub(channel)
        seen = []  # (committed, status code, details) of every move
        for round_, (victim, live) in enumerate([("s2", ["s1", "s2", "s3"]), ("s3", ["s1", "s3"])]):
            _, teams = cluster.new_game(f"Обрыв {round_ + 1}", HELD_PER_SERVER * len(live))
            ids = ",".join(str(team_id) for team_id, _ in teams)
            holder = self.hold_locks(self.db, f"SELECT count(*) FROM (SELECT id FROM teams WHERE id IN ({ids}) "
                                              "FOR UPDATE) t")
            self.assertEqual(holder.output, [str(len(teams))])
            calls = [stub.AddTeamAction.future(pb.AddTeamActionReq(id=team_id, password=password, code="HALL"),
                                               timeout=60) for team_id, password in teams]
            # Every move has reached a process and waits on its row there.
            deadline = time.monotonic() + 30
            while not (sum(int(cluster.stats()[("grpc", s)]["scur"]) for s in live) == len(teams) and
                       holder.waiters() == len(teams)):
                self.assertLess(time.monotonic(), deadline, cluster.stats())
                time.sleep(0.05)
            holder.let_go()  # the kill must follow at once, so the session ends later
            os.kill(int((state / f"server-{victim[1]}.pid").read_text()), signal.SIGKILL)
            time.sleep(g.RETRY_SETTLE)  # a COMMIT the dead process had sent completes
            stored = {r["team_id"] for r in h.query(self.db, f"SELECT DISTINCT team_id FROM actions "
                                                             f"WHERE team_id IN ({ids})")}
            for (team_id, _), call in zip(teams, calls):
                failed = call.exception(timeout=60)
                seen.append((team_id in stored, failed.code() if failed else grpc.StatusCode.OK,
                             failed.details() if failed else ""))
            deadline = time.monotonic() + 30
            while cluster.stats()[("grpc", victim)]["status"] != "DOWN":
                self.assertLess(time.monotonic(), deadline, cluster.stats())
                time.sleep(0.2)

        tally = {}
        for committed, code, details in seen:
            key = (("committed" if committed else "not stored"), code.name, details)
            tally[key] = tally.get(key, 0) + 1
        print("moves in flight on a killed process: " + "; ".join(f"{n} {k}" for k, n in sorted(tally.items())),
              flush=True)
        self.assertEqual([s for s in seen if REFUSED in s[2]], [])
        # An answered move is stored; one cut off is in doubt (the stream ends without a status:
        # UNKNOWN "Stream removed"), committed or not.
        self.assertEqual([s for s in seen if s[1] == grpc.StatusCode.OK and not s[0]], [])
        cut = [s for s in seen if s[1] != grpc.StatusCode.OK]
        self.assertGreater(len(cut), 0)
        self.assertEqual([s for s in cut if s[1] not in (grpc.StatusCode.UNKNOWN, grpc.StatusCode.UNAVAILABLE)], [])


if __name__ == "__main__":
    h.main()
