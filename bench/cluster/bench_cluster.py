"""One round of the cluster game (tests/integration/cluster/cluster_game.py) on a running
scripts/cluster, with its figures: calls a second, latency p50/p99, calls resent after a doubt,
how haproxy spread them, and whether the stored rows equal a sequential replay.

    bench_cluster.py --db DSN --state DIR [--teams 200] [--ops 8] [--kill]

--kill SIGKILLs server 2 a third of the way into the second phase."""
import argparse
import time
from pathlib import Path

import cluster_game as g


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--db", required=True)
    parser.add_argument("--state", required=True)
    parser.add_argument("--inbox", default="http://127.0.0.1:1081")
    parser.add_argument("--teams", type=int, default=200)
    parser.add_argument("--ops", type=int, default=8, help="operations per team and phase")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--kill", action="store_true")
    args = parser.parse_args()

    cluster = g.Cluster(args.db, args.inbox)
    _, made = cluster.new_game("Нагрузка", args.teams)
    plans = [g.plan(args.seed * 100003 + i, args.ops) for i in range(args.teams)]
    teams = [g.Team(team_id, password, ops) for (team_id, password), ops in zip(made, plans)]
    before = cluster.stats()
    killed: dict = {}
    on_phase2 = None
    if args.kill:
        total = sum(len(p) for p in plans)
        phase1 = sum(1 for p in plans for op in p if op.phase == 1)
        pid = int((Path(args.state) / "server-2.pid").read_text())
        on_phase2 = g.kill_after(cluster, pid, phase1 + (total - phase1) // 3, killed)
    started = time.monotonic()
    calls = cluster.play(teams, on_phase2=on_phase2)
    wall = time.monotonic() - started
    after = cluster.stats()
    spread = {f"{b}/{s}": int(after[(b, s)]["hrsp_2xx"]) - int(before[(b, s)]["hrsp_2xx"]) for b, s in sorted(after)}
    wrong = g.mismatches(cluster, teams)
    print(f"teams {args.teams}, calls {len(calls)} in {wall:.2f}s: {len(calls) / wall:.0f} calls/s, "
          f"p50 {1000 * g.percentile(calls, 0.5):.1f} ms, p99 {1000 * g.percentile(calls, 0.99):.1f} ms; "
          f"resent {sum(t.retries for t in teams)}, found committed {sum(t.confirmed for t in teams)}"
          + (f"; server 2 killed after {killed['at']} calls" if args.kill else ""))
    print(f"  answered (2xx) per process: {spread}")
    print(f"  rows equal the sequential replay: {'yes' if not wrong else 'NO: ' + '; '.join(wrong[:5])}")
    if wrong:
        raise SystemExit(1)


if __name__ == "__main__":
    main()
