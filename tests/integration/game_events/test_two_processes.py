"""Two server processes on one database (scripts/cluster, each process in a network namespace
of its own): a stream attached to one process carries the moves made through the other, in
order and exactly as stored, for an organiser's stream and a team's."""
import sys
import time
import urllib.parse

import quillmoor_harness as h

sys.path.insert(0, str(h.SOURCE_DIR / "tests" / "integration" / "cluster"))
import cluster_game as g  # noqa: E402
import test_cluster  # noqa: E402
import sse  # noqa: E402

SUBNET = "10.208.0"  # the cluster's default: server i listens on SUBNET.(10+i)


class TwoProcesses(h.IntegrationTestCase):
    start_cluster = test_cluster.ClusterTest.start_cluster
    stop_cluster = test_cluster.ClusterTest.stop_cluster

    def test_a_stream_on_one_process_carries_the_moves_made_through_the_other(self):
        self.start_cluster(servers=2)
        cluster = g.Cluster(self.db, test_cluster.INBOX)
        game, teams = cluster.new_game("Два процесса", 2)
        a_host, b_host = f"{SUBNET}.11", f"{SUBNET}.12"
        b_api = f"http://{b_host}:8090"
        on_a = sse.EventStream(f"/api/games/{game}/events", {"Authorization": "Bearer " + cluster.token}, host=a_host)
        team_on_a = sse.EventStream(f"/api/teams/{teams[0][0]}/events?password={urllib.parse.quote(teams[0][1])}",
                                    host=a_host)
        on_b = sse.EventStream(f"/api/games/{game}/events", {"Authorization": "Bearer " + cluster.token}, host=b_host)
        for s in (on_a, team_on_a, on_b):
            self.addCleanup(s.close)
        before = self.max_seq(game)
        for code in ("HALL", "GARDEN", "KITCHEN"):
            for team in teams:
                g.seed_demo.call(b_api, "POST", f"/api/teams/{team[0]}/actions", {"password": team[1], "code": code})
        g.seed_demo.call(b_api, "PUT", f"/api/games/{game}/pause", {}, cluster.token)

        rows = [r for r in self.stored(game) if r["seq"] > before]
        self.assertEqual(len(rows), 7)
        for stream, shown in ((on_a, rows), (on_b, rows),
                              (team_on_a, [r for r in rows if r["team_id"] in (None, teams[0][0])])):
            got = stream.events(len(shown))
            self.assertEqual([(e["id"], e["data"]) for e in got], [(r["seq"], r["payload"]) for r in shown])
            self.assertEqual(stream.quiet(1.0), [])

    def stored(self, game):
        return h.query(self.db, "SELECT seq, team_id, payload FROM game_events WHERE game_id = :'g' ORDER BY seq",
                       g=game)

    def max_seq(self, game):
        rows = self.stored(game)
        return rows[-1]["seq"] if rows else 0


if __name__ == "__main__":
    h.main()
