"""What a PostgreSQL failover and a planned switchover cost the clients of scripts/cluster --ha,
and what synchronous replication costs every move. Run by bench/failover/run.sh.

TEAMS REST clients (one kept-alive connection each, through haproxy) make moves back to back,
each followed by its undo (both writes; a team's history stays short); every write's start, end
and outcome is noted. A failed move is not resent: the bench measures,
the integration test (tests/integration/cluster/test_cluster_ha.py) checks exactness.

  outage of a failover    from the SIGKILL of the primary's machine (pg_autoctl and PostgreSQL)
                          to the end of the first move, begun after it, that committed
  outage of a switchover  the longest time between two committed moves while
                          `pg_autoctl perform switchover` runs
  moves/s before, after   over WINDOW seconds before the event, and after the old primary is
                          back as the synchronous standby
  replication's cost      moves/s and p99 over WINDOW seconds with the standby in the write
                          quorum (synchronous) and out of it (asynchronous), alternated PAIRS
                          times
"""
from __future__ import annotations

import argparse
import sys
import threading
import time
from pathlib import Path

import quillmoor_harness as h
import cluster_game as g
from ha_tier import Tier

INBOX = "http://127.0.0.1:1081"


class Load:
    def __init__(self, cluster: g.Cluster, teams: int):
        _, made = cluster.new_game("Нагрузка", teams)
        self.moves: list[tuple[float, float, bool]] = []  # (start, end, committed)
        self.errors: list[str] = []
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self._run, args=(cluster, t), daemon=True) for t in made]
        for t in self.threads:
            t.start()

    def _run(self, cluster, made):
        client = g.Rest(cluster.http_port, cluster.token)
        team = g.Team(made[0], made[1], [])
        i = 0
        while not self.stop.is_set():
            start = time.monotonic()
            try:
                # A move, then its undo: each a write that commits, and no team's history grows
                # towards the 10,000 moves a team may have.
                if i % 2 == 0:
                    client.move(team, g.CODES[(i // 2) % len(g.CODES)])
                else:
                    client.undo(team)
                ok = True
            except Exception as err:  # noqa: BLE001  measured, not judged: the test judges
                ok = False
                if len(self.errors) < 5:
                    self.errors.append(str(err)[:200])
                time.sleep(0.05)
            self.moves.append((start, time.monotonic(), ok))
            i += 1

    def window(self, since: float, until: float) -> tuple[float, float]:
        """Moves per second and p99 latency (ms) of the moves committed in [since, until)."""
        done = [(s, e) for s, e, ok in list(self.moves) if ok and since <= e < until]
        return len(done) / (until - since), 1000 * g.percentile([e - s for s, e in done], 0.99)

    def first_commit_after(self, t: float, timeout: float = 120) -> float:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ends = [e for s, e, ok in list(self.moves) if ok and s >= t]
            if ends:
                return min(ends)
            time.sleep(0.05)
        raise AssertionError("no move committed after the event")

    def longest_gap(self, since: float, until: float) -> float:
        ends = sorted(e for s, e, ok in list(self.moves) if ok and since <= e <= until)
        return max((b - a for a, b in zip(ends, ends[1:])), default=until - since)

    def close(self):
        self.stop.set()
        for t in self.threads:
            t.join(30)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--state", type=Path, required=True)
    ap.add_argument("--teams", type=int, default=32)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--window", type=float, default=10)
    ap.add_argument("--pairs", type=int, default=3)
    args = ap.parse_args()
    tier = Tier(args.state)
    cluster = g.Cluster(tier.db, INBOX)
    load = Load(cluster, args.teams)
    w = args.window
    try:
        time.sleep(w)
        standby = next(n for n, s in tier.nodes().items() if s == "secondary")
        # Alternated, so that the machine's own drift weighs on both alike; medians of PAIRS.
        measured = {True: [], False: []}
        for _ in range(args.pairs):
            for synchronous in (True, False):
                tier.quorum(standby, synchronous)
                t0 = time.monotonic()
                time.sleep(w)
                measured[synchronous].append(load.window(t0, time.monotonic()))
        tier.quorum(standby, True)
        for synchronous, name in ((True, "synchronous"), (False, "asynchronous")):
            rates = [m[0] for m in measured[synchronous]]
            p99s = [m[1] for m in measured[synchronous]]
            print(f"{name}: {g.percentile(rates, 0.5):.0f} moves/s, p99 {g.percentile(p99s, 0.5):.1f} ms "
                  f"(medians of {args.pairs} windows of {w:.0f} s)", flush=True)

        results = {"failover": [], "switchover": []}
        for kind in ("failover", "switchover"):
            for r in range(args.rounds):
                tier.settled()
                time.sleep(w)
                before = load.window(time.monotonic() - w, time.monotonic())
                old = tier.primary()
                at = time.monotonic()
                if kind == "failover":
                    tier.crash(old)
                    at = time.monotonic()  # the kill is done: the processes are gone
                    outage = load.first_commit_after(at) - at
                else:
                    tier.switchover()
                    load.first_commit_after(time.monotonic())
                    outage = load.longest_gap(at, time.monotonic())
                tier.settled()
                time.sleep(w)
                after = load.window(time.monotonic() - w, time.monotonic())
                results[kind].append(outage)
                print(f"{kind} {r + 1}: primary {old} replaced; outage {outage:.2f} s; before {before[0]:.0f} moves/s "
                      f"(p99 {before[1]:.1f} ms), after {after[0]:.0f} moves/s (p99 {after[1]:.1f} ms)", flush=True)
        for kind, outages in results.items():
            print(f"{kind}: outage p50 {g.percentile(outages, 0.5):.2f} s, max (p99 of {len(outages)}) "
                  f"{max(outages):.2f} s", flush=True)
    finally:
        load.close()
        print("first failures seen: " + " | ".join(load.errors), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
