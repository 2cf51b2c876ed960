"""The database tier of scripts/cluster --ha as its tests and benches see it: the monitor's view
of the nodes (a node's state is "?" while it moves between its reported state and its goal), and
the acts on them: a crash of a node's machine, a planned switchover, the standby in the write
quorum or out of it."""
from __future__ import annotations

import subprocess
import time
from pathlib import Path

import quillmoor_harness as h


class Tier:
    """The monitor's view of the nodes, and the acts on them."""

    def __init__(self, state: Path):
        self.state = state
        self.monitor = (state / "monitor_url").read_text().strip()

    def nodes(self) -> dict[str, str]:
        rows = h.query(self.monitor, "SELECT nodename, reportedstate::text AS r, goalstate::text AS g "
                                     "FROM pgautofailover.node")
        return {r["nodename"]: r["r"] if r["r"] == r["g"] else "?" for r in rows}

    def primary(self) -> str:
        return next(n for n, s in self.nodes().items() if s == "primary")

    def settled(self, timeout: float = 180):
        """Until one node is the primary and the other its standby; on a timeout, the nodes' last
        errors in the failure."""
        deadline = time.monotonic() + timeout
        while sorted((now := self.nodes()).values()) != ["primary", "secondary"]:
            if time.monotonic() > deadline:
                logs = {n: [line for line in (self.state / f"pg-{n}.log").read_text(errors="replace").splitlines()
                            if "ERROR" in line or "FATAL" in line][-12:] for n in now}
                raise AssertionError(f"the nodes did not settle: {now}; their logs: {logs}")
            time.sleep(0.2)

    def now(self) -> str:
        """The monitor's clock, for was()."""
        return h.query(self.monitor, "SELECT now()::text AS t")[0]["t"]

    def was(self, node: str, state: str, since: str) -> bool:
        """Whether the monitor has seen node in state (reported and goal) since the time given."""
        rows = h.query(self.monitor, "SELECT count(*) AS n FROM pgautofailover.event WHERE nodename = :'n'"
                                     " AND reportedstate::text = :'s' AND goalstate::text = :'s'"
                                     " AND eventtime > :'t'::timestamptz", n=node, s=state, t=since)
        return rows[0]["n"] > 0

    def crash(self, node: str):
        subprocess.run(["bash", "-c", f'source "{h.SOURCE_DIR}/scripts/lib/pg_ha.sh"; qm_ha_crash "$0"',
                        (self.state / f"pg-{node}.pid").read_text().strip()], check=True, timeout=30)

    def switchover(self):
        subprocess.run(["pg_autoctl", "perform", "switchover", "--monitor", self.monitor], check=True,
                       capture_output=True, timeout=180)

    def quorum(self, standby: str, synchronous: bool):
        """The standby in the write quorum or out of it; waits until the primary applies it."""
        h.query(self.monitor, "SELECT 1 AS x FROM pgautofailover.set_node_replication_quorum("
                              "'default', :'node', :'on')", node=standby, on="true" if synchronous else "false")
        deadline = time.monotonic() + 60
        while True:
            names = h.query(self.db, "SELECT current_setting('synchronous_standby_names') AS s")[0]["s"]
            if (names != "") == synchronous:
                return
            if time.monotonic() > deadline:
                raise AssertionError(f"synchronous_standby_names stays {names!r}")
            time.sleep(0.2)

    @property
    def db(self) -> str:
        return (self.state / "database_url").read_text().strip()
