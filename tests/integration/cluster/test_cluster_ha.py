"""Three server processes behind haproxy on PostgreSQL under pg_auto_failover (scripts/cluster
--ha: a primary with a synchronous standby): a game of 200 teams moving, undoing and answering
while the primary is killed with SIGKILL (every process of its machine: pg_autoctl and
PostgreSQL), and another while the monitor performs a planned switchover. The servers are not
restarted. Afterwards every team's moves, evidence, answers and events equal the clients' model
and a sequential replay (cluster_game.py), the organiser's event stream, followed through it all
and resumed with Last-Event-ID whenever it broke, carries every stored event once, in order,
and the old primary is back as the standby."""
import sys
import threading
import time

import quillmoor_harness as h
import cluster_game as g
from ha_tier import Tier
import test_cluster

sys.path.insert(0, str(h.SOURCE_DIR / "tests" / "integration" / "game_events"))
import sse  # noqa: E402

TEAMS = 200
OPS_PER_PHASE = 8
INBOX = "http://127.0.0.1:1081"


class Follower:
    """The organiser's stream of a game through haproxy, on a thread of its own: whenever it
    ends or breaks, it is opened again with the last id seen as Last-Event-ID."""

    def __init__(self, game: int, token: str):
        self.path, self.token = f"/api/games/{game}/events", token
        self.seen: list[tuple[int, str]] = []
        self.resumed = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.is_set():
            # From the game's first event on, then from the last one seen.
            headers = {"Authorization": f"Bearer {self.token}",
                       "Last-Event-ID": str(self.seen[-1][0] if self.seen else 0)}
            try:
                stream = sse.EventStream(self.path, headers, timeout=10)
            except (OSError, AssertionError, sse.Refused):
                time.sleep(0.5)
                continue
            try:
                while not self.stopping.is_set() and not stream.ended:
                    self.seen += [(e["id"], e["data"]) for e in stream.quiet(0.5)]
            except (OSError, ValueError):
                pass
            finally:
                stream.close()
            self.resumed += 1

    def wait_for(self, count: int, timeout: float = 60) -> list[tuple[int, str]]:
        deadline = time.monotonic() + timeout
        while len(self.seen) < count and time.monotonic() < deadline:
            time.sleep(0.2)
        self.stopping.set()
        self.thread.join(30)
        return self.seen


class HaClusterTest(h.IntegrationTestCase):
    start_cluster = test_cluster.ClusterTest.start_cluster
    stop_cluster = test_cluster.ClusterTest.stop_cluster

    def setUp(self):
        super().setUp()
        # A killed node comes back after scripts/cluster's CLUSTER_PG_RESTART_DELAY (10 s), when
        # the monitor has replaced it, as a machine that was down for a while would.
        self.state = self.start_cluster(ha=True)
        self.tier = Tier(self.state)

    def with_primary(self, read):
        """READ(), again once the tier has settled when it found no node taking writes (the tier
        failing over once more on a loaded machine)."""
        for _ in range(5):
            try:
                return read()
            except AssertionError as err:
                if "psql failed" not in str(err):
                    raise
                self.tier.settled()
        return read()

    def play_through(self, name: str, act) -> None:
        """A game of TEAMS teams whose second phase runs ACT(old primary) a third of the way in;
        then the checks of the module's note."""
        cluster = g.Cluster(self.db, INBOX)
        game, made = cluster.new_game(name, TEAMS)
        plans = [g.plan(seed, OPS_PER_PHASE) for seed in range(TEAMS)]
        teams = [g.Team(team_id, password, ops) for (team_id, password), ops in zip(made, plans)]
        follower = Follower(game, cluster.token)
        old = self.tier.primary()
        since = self.tier.now()
        phase1 = sum(1 for ops in plans for op in ops if op.phase == 1)
        phase2 = sum(len(ops) for ops in plans) - phase1
        done = {}
        cluster.play(teams, on_phase2=g.after(phase1 + phase2 // 3, lambda: act(old), done))
        self.assertLess(done["at"], phase1 + phase2 - TEAMS)
        print(f"{name}: {old} lost after {done['at']} of {phase1 + phase2} calls; resent "
              f"{sum(t.retries for t in teams)}, found committed {sum(t.confirmed for t in teams)}", flush=True)

        # The tier settles first: on a loaded machine the monitor, whose checks are tuned to
        # seconds, may fail over once more, which moves the primary again and loses nothing.
        self.tier.settled()
        # Nothing acknowledged lost, nothing twice: rows and events against the model and a replay.
        self.assertEqual(self.with_primary(lambda: g.mismatches(cluster, teams)), [])
        stored = self.with_primary(lambda: h.query(
            self.db, "SELECT seq, payload FROM game_events WHERE game_id = :'g' ORDER BY seq", g=game))
        self.assertEqual([r["seq"] for r in stored], list(range(1, len(stored) + 1)))
        seen = follower.wait_for(len(stored))
        self.assertEqual(seen, [(r["seq"], r["payload"]) for r in stored])
        print(f"{name}: the stream carried {len(seen)} events, opened again {follower.resumed} times", flush=True)
        # The other node took over, and the old primary came back as its standby (a later
        # failover may have made it the primary again since).
        new = "node2" if old == "node1" else "node1"
        self.assertTrue(self.tier.was(new, "primary", since), self.tier.nodes())
        self.assertTrue(self.tier.was(old, "secondary", since), self.tier.nodes())

    def test_a_game_of_200_teams_stays_exact_when_the_primary_is_killed(self):
        self.play_through("Отказ", self.tier.crash)

    def test_a_game_of_200_teams_stays_exact_through_a_switchover(self):
        self.play_through("Переключение", lambda old: self.tier.switchover())


if __name__ == "__main__":
    h.main()
