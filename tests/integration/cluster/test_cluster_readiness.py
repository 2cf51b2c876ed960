"""haproxy (scripts/cluster) checks the processes' readiness: a process whose database
connections are cut (a proxy in front of PostgreSQL that refuses that process's address alone)
is taken out of both backends while the others serve, and is put back once the database is
there again, without a restart."""
import time

import quillmoor_harness as h
import cluster_game as g
import test_cluster  # its cluster helpers; its test is not imported by name, so it does not run here

SUBNET = "10.208.0"  # scripts/cluster's default: the bridge is .1, server i is .(10 + i)
BACKENDS = ("rest", "grpc")


def statuses() -> dict[tuple[str, str], str]:
    return {key: row["status"] for key, row in g.haproxy_stats().items()}


def wait_for(want: dict, timeout: float = 30) -> None:
    deadline = time.monotonic() + timeout
    while (now := statuses()) != want:
        if time.monotonic() > deadline:
            raise AssertionError(f"haproxy: {now}, not {want} after {timeout}s")
        time.sleep(0.2)


class ClusterReadiness(h.IntegrationTestCase):
    start_cluster = test_cluster.ClusterTest.start_cluster
    stop_cluster = test_cluster.ClusterTest.stop_cluster

    def test_a_process_that_loses_its_database_is_taken_out_and_returns(self):
        db = h.fresh_database("cluster")
        # On every address of this namespace, so that the servers reach it on the bridge.
        proxy = h.PgProxy(db, host=f"{SUBNET}.1", listen="0.0.0.0")
        self.addCleanup(proxy.close)
        self.start_cluster(db=db, database_url=proxy.dsn)
        servers = [f"s{i}" for i in (1, 2, 3)]
        every_up = {(b, s): "UP" for b in BACKENDS for s in servers}
        wait_for(every_up)

        proxy.cut(f"{SUBNET}.12")
        wait_for({**every_up, **{(b, "s2"): "DOWN" for b in BACKENDS}})
        # The calls go on, to the processes that are ready.
        pb, pb_grpc = h.grpc_stubs()
        with h.grpc_channel() as channel:
            stub = pb_grpc.QuillmoorServerStub(channel)
            for _ in range(6):
                self.assertIsInstance(stub.Ping(pb.PingReq(), timeout=10), pb.PingRsp)
        for _ in range(6):
            status, _, body = h.http_request("GET", "http://127.0.0.1:8090/readyz", timeout=10)
            self.assertEqual(status, 200, body)

        proxy.restore()
        wait_for(every_up)


if __name__ == "__main__":
    h.main()
