"""The game event streams of the real binary (one process, PostgreSQL, the S3 test server): an
organiser's stream of a game played through REST, a team's stream, resuming with Last-Event-ID,
a move whose transaction is rolled back, the refusals (the same as GetGame's and the team
methods'), CORS, heartbeats, a lost LISTEN connection, a thousand idle streams and a reader that
stops reading."""
import json
import resource
import signal
import sys
import threading
import time
import urllib.parse
import urllib.request

import quillmoor_harness as h

sys.path.insert(0, str(h.SOURCE_DIR / "tests" / "integration" / "game_api"))
import api_client as a  # noqa: E402
import sse  # noqa: E402

API = a.URL
METRICS = "http://127.0.0.1:9100/metrics"
STREAM_BUFFER = 16384
EVIDENCE = "Следы у фонтана"  # earned in GARDEN


def metric(name: str) -> float:
    with urllib.request.urlopen(METRICS, timeout=10) as r:
        for line in r.read().decode().splitlines():
            if line.startswith(name + " "):
                return float(line.split()[1])
    raise AssertionError(f"no metric {name}")


def open_descriptors(pid: int) -> int:
    import os
    return len(os.listdir(f"/proc/{pid}/fd"))


class Streams(a.ApiTestCase):
    # A thousand streams and their pinger come from one address.
    server_extra_env = {**a.ApiTestCase.server_extra_env, "MAX_CONNECTIONS_PER_ADDRESS": "10000", "EVENTS_HEARTBEAT": "1s",
                        "EVENTS_STREAM_BUFFER": str(STREAM_BUFFER), "METRICS_ADDRESS": "127.0.0.1:9100"}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.org = sse.Organiser(API, cls.accounts["author"].token, cls.accounts["organizer"].token)

    def auth(self, name="organizer") -> dict:
        return {"Authorization": "Bearer " + self.token(name)}

    def game_stream(self, game: int, **kwargs) -> sse.EventStream:
        stream = sse.EventStream(f"/api/games/{game}/events", {**self.auth(), **kwargs.pop("headers", {})}, **kwargs)
        self.addCleanup(stream.close)
        return stream

    def team_stream(self, team, **kwargs) -> sse.EventStream:
        stream = sse.EventStream(sse.team_path(team), **kwargs)
        self.addCleanup(stream.close)
        return stream

    def stored(self, game: int) -> list[dict]:
        return h.query(self.db, "SELECT seq, team_id, payload FROM game_events WHERE game_id = :'g' ORDER BY seq",
                       g=game)

    def wait_streams(self, count: int):
        deadline = time.monotonic() + 30
        while metric("quillmoor_event_streams") != count:
            self.assertLess(time.monotonic(), deadline, f"streams open: {metric('quillmoor_event_streams')}")
            time.sleep(0.05)

    def play_script(self, game, teams):
        """Every kind of change a game has, through REST; returns (kind, team) in order."""
        (a1, b1) = teams
        o = self.org
        o.state(game, "start")
        o.move(a1, "HALL")
        o.move(a1, "GARDEN")
        o.move(b1, "KITCHEN")
        o.call("POST", f"/api/teams/{a1[0]}/applications", {"name": EVIDENCE})
        o.call("DELETE", f"/api/teams/{b1[0]}/last-actions", token=self.token("author"))
        seed_demo_answer = {"password": a1[1], "answers": [{"questionCode": "q1", "answer": "Садовник"}]}
        o.call("POST", f"/api/teams/{a1[0]}/answers", seed_demo_answer, token="-")
        o.call("PUT", f"/api/teams/{a1[0]}/answers/q1/score", {"score": 5})
        o.state(game, "pause")
        o.state(game, "play")
        o.state(game, "finish")
        o.call("DELETE", f"/api/teams/{b1[0]}")
        return [("game_state", None), ("move", a1[0]), ("move", a1[0]), ("move", b1[0]),
                ("evidence_given", a1[0]), ("undo", b1[0]), ("answers", a1[0]), ("score", a1[0]),
                ("game_state", None), ("game_state", None), ("game_state", None), ("team_removed", b1[0])]

    # ------------------------------------------------------------------ what the streams carry

    def test_a_move_made_as_soon_as_the_stream_has_its_head_is_on_it(self):
        # The head goes out only once the stream's starting point is fixed: a client that acts on
        # the head never loses its own first event, even with no other subscriber of the game here.
        game, teams = self.org.new_game(teams=1)
        for i in range(20):
            stream = sse.EventStream(f"/api/games/{game}/events", self.auth())
            try:
                self.org.move(teams[0], "HALL")
                [event] = stream.events(1, timeout=10)
                self.assertEqual((event["event"], event["json"]["team"]), ("move", teams[0][0]), f"stream {i}")
            finally:
                stream.close()

    def test_no_head_before_the_streams_starting_point_is_read(self):
        # With the events table locked, the stream cannot read where it starts, so it must not
        # tell the client it is subscribed: a move made on the head would otherwise be lost.
        game, _ = self.org.new_game(teams=1)
        self.hold_locks(self.db, "LOCK TABLE game_events IN ACCESS EXCLUSIVE MODE")
        with self.assertRaises(TimeoutError):
            sse.EventStream(f"/api/games/{game}/events", self.auth(), timeout=1.5)

    def test_the_organisers_stream_carries_every_event_of_a_game_in_order(self):
        game, _ = self.org.new_game(teams=0)
        stream = self.game_stream(game)
        self.assertEqual((stream.headers["content-type"], stream.headers["cache-control"]),
                         ("text/event-stream", "no-cache"))
        self.assertNotIn("content-length", stream.headers)
        teams = [self.org.add_team(game, "Альфа"), self.org.add_team(game, "Бета")]
        expected = [("team_added", teams[0][0]), ("team_added", teams[1][0])] + self.play_script(game, teams)

        got = stream.events(len(expected))
        self.assertEqual([(e["event"], e["json"].get("team")) for e in got], expected)
        # Numbered from the game's first event on, without gaps; each frame is the stored row.
        self.assertEqual([e["id"] for e in got], list(range(1, len(expected) + 1)))
        self.assertEqual([(e["id"], e["data"]) for e in got], [(r["seq"], r["payload"]) for r in self.stored(game)])
        for e in got:
            self.assertEqual((e["json"]["id"], e["json"]["kind"], e["json"]["game"]), (e["id"], e["event"], game))
        self.assertEqual(stream.quiet(1.5), [])

    def test_a_teams_stream_carries_its_own_events_and_the_games_state(self):
        game, teams = self.org.new_game(teams=2)
        mine, other = self.team_stream(teams[0]), self.team_stream(teams[1])
        everything = self.game_stream(game)
        expected = self.play_script(game, teams)
        all_events = everything.events(len(expected))
        for stream, team in ((mine, teams[0][0]), (other, teams[1][0])):
            shown = [e for e in all_events if e["event"] == "game_state" or e["json"].get("team") == team]
            # The other team's stream ends with its own removal; both see all four state changes.
            got = stream.events(len(shown))
            self.assertEqual([(e["id"], e["data"]) for e in got], [(e["id"], e["data"]) for e in shown])
            self.assertEqual(stream.quiet(1.0), [])
        self.assertEqual(sum(1 for e in all_events if e["event"] == "game_state"), 4)

    def test_moves_made_at_once_by_many_teams_reach_every_stream_whole_and_in_order(self):
        # Events that come together go out together: each stream still gets exactly its own,
        # in order, every frame whole, however they were gathered.
        game, teams = self.org.new_game(teams=4)
        organisers = [self.game_stream(game) for _ in range(2)]
        own = {team[0]: self.team_stream(team) for team in teams}
        before = len(self.stored(game))  # the teams' additions, before the streams began
        self.org.state(game, "start")
        codes = ["HALL", "GARDEN", "KITCHEN", "NOWHERE"]

        def play(team):
            for i in range(12):
                self.org.move(team, codes[i % len(codes)])

        threads = [threading.Thread(target=play, args=(team,)) for team in teams]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        stored = self.stored(game)[before:]
        self.assertEqual(len(stored), 1 + 12 * len(teams))
        for stream in organisers:
            got = stream.events(len(stored))
            self.assertEqual([(e["id"], e["data"]) for e in got], [(r["seq"], r["payload"]) for r in stored])
        for team, stream in own.items():
            mine = [r for r in stored if r["team_id"] in (None, team)]
            got = stream.events(len(mine))
            self.assertEqual([(e["id"], e["data"]) for e in got], [(r["seq"], r["payload"]) for r in mine])
            self.assertEqual(stream.quiet(0.5), [])

    def test_a_stream_resumed_with_last_event_id_misses_nothing_and_repeats_nothing(self):
        game, teams = self.org.new_game(teams=2)
        for name, open_stream in (("organiser", lambda **kw: self.game_stream(game, **kw)),
                                  ("team", lambda **kw: self.team_stream(teams[0], **kw))):
            with self.subTest(name):
                first = open_stream()
                self.org.move(teams[0], "HALL")
                seen = first.events(1)
                first.close()
                # While it is away: events of both teams and of the game.
                self.org.move(teams[1], "HALL")
                self.org.move(teams[0], "GARDEN")
                self.org.state(game, "pause")
                self.org.move(teams[0], "KITCHEN")
                again = open_stream(headers={"Last-Event-ID": str(seen[-1]["id"])})
                self.org.move(teams[0], "LIBRARY")  # live, after the catch-up
                rows = [r for r in self.stored(game) if r["seq"] > seen[-1]["id"]]
                if name == "team":
                    rows = [r for r in rows if r["team_id"] in (None, teams[0][0])]
                got = again.events(len(rows))
                self.assertEqual([(e["id"], e["data"]) for e in got], [(r["seq"], r["payload"]) for r in rows])
                self.assertEqual(again.quiet(1.0), [])
                again.close()

    def test_a_move_rolled_back_at_commit_sends_no_event(self):
        game, teams = self.org.new_game(teams=1)
        # Fails the move's transaction at COMMIT, after its event row and NOTIFY were issued.
        h.execute(self.db, """
            CREATE OR REPLACE FUNCTION refuse_abort() RETURNS trigger LANGUAGE plpgsql AS $$
            BEGIN
              IF NEW.code = 'ABORT' THEN RAISE EXCEPTION 'refused at commit'; END IF;
              RETURN NEW;
            END $$;
            CREATE CONSTRAINT TRIGGER refuse_abort AFTER INSERT ON actions
              DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse_abort();""")
        self.addCleanup(h.execute, self.db, "DROP TRIGGER IF EXISTS refuse_abort ON actions;")
        stream = self.game_stream(game)
        self.org.move(teams[0], "HALL")
        [first] = stream.events(1)
        with self.assertRaises(sse.seed_demo.DemoError) as refused:
            self.org.move(teams[0], "ABORT")
        self.assertIn("refused at commit", str(refused.exception))
        self.assertEqual(stream.quiet(1.0), [])
        self.org.move(teams[0], "GARDEN")
        [second] = stream.events(1)
        self.assertEqual((second["id"], second["event"]), (first["id"] + 1, "move"))
        # Nothing stored for it, and no number taken: the numbers stay without gaps.
        seqs = [r["seq"] for r in self.stored(game)]
        self.assertEqual((seqs[-2:], seqs), ([first["id"], second["id"]], list(range(1, second["id"] + 1))))

    # ------------------------------------------------------------------ who may watch

    def test_refusals_are_those_of_getgame_and_the_team_calls(self):
        game, teams = self.org.new_game(teams=1)
        (team_id, password) = teams[0]
        organiser = self.auth()
        cases = [
            # (stream path, headers, the REST call it must answer like)
            (f"/api/games/{game}/events", {}, f"/api/games/{game}"),
            (f"/api/games/{game}/events", {"Authorization": "Bearer "}, f"/api/games/{game}"),
            (f"/api/games/{game}/events", {"Authorization": "Bearer not-a-token"}, f"/api/games/{game}"),
            (f"/api/games/{game}/events", self.auth("user"), f"/api/games/{game}"),
            (f"/api/games/{game + 1000}/events", organiser, f"/api/games/{game + 1000}"),
            ("/api/games/abc/events", organiser, "/api/games/abc"),
            (f"/api/teams/{team_id}/events?password=wrong", {}, f"/api/teams/{team_id}/story?password=wrong"),
            (f"/api/teams/{team_id}/events?password={password.lower()}x", {},
             f"/api/teams/{team_id}/story?password={password.lower()}x"),
            (f"/api/teams/{team_id}/events", {}, f"/api/teams/{team_id}/story"),
            (f"/api/teams/{team_id + 1000}/events?password={password}", {},
             f"/api/teams/{team_id + 1000}/story?password={password}"),
        ]
        for path, headers, rest_path in cases:
            with self.subTest(path=path, headers=headers):
                status, rest_headers, body = h.http_request("GET", API + rest_path, headers=headers)
                with self.assertRaises(sse.Refused) as caught:
                    sse.EventStream(path, headers)
                self.assertEqual((caught.exception.status, caught.exception.body), (status, body))
                self.assertEqual(caught.exception.headers.get("www-authenticate"),
                                 {k.lower(): v for k, v in rest_headers.items()}.get("www-authenticate"))
        # Known paths, other methods: as the gateway answers a known path's wrong method.
        status, _, body = h.http_request("POST", API + f"/api/games/{game}/events", b"{}", headers=organiser)
        self.assertEqual((status, json.loads(body)), (501, {"code": 12, "message": "Method Not Allowed", "details": []}))
        # Every account that GetGame lets in may watch any game (no game has an owner there),
        # as may an administrator.
        for account in ("admin", "author"):
            self.game_stream(game, headers=self.auth(account))

    def test_cors_headers_on_the_stream_and_its_preflight(self):
        game, teams = self.org.new_game(teams=1)
        status, headers, body = h.http_request("OPTIONS", API + f"/api/games/{game}/events",
                                               headers={"Origin": "http://client.example"})
        self.assertEqual((status, body), (200, b""))
        for path, extra in ((f"/api/games/{game}/events", self.auth()), (sse.team_path(teams[0]), {})):
            stream = sse.EventStream(path, {**extra, "Origin": "http://client.example"})
            self.addCleanup(stream.close)
            for name in ("Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                         "Access-Control-Allow-Headers", "Access-Control-Expose-Headers"):
                self.assertEqual(stream.headers[name.lower()], {k.lower(): v for k, v in headers.items()}[name.lower()])
            self.assertIn("Last-Event-ID", stream.headers["access-control-allow-headers"])

    # ------------------------------------------------------------------ keeping streams healthy

    def test_a_quiet_stream_gets_heartbeats(self):
        game, _ = self.org.new_game(teams=0)
        stream = self.game_stream(game)
        self.assertEqual(stream.quiet(3.5), [])
        self.assertGreaterEqual(stream.heartbeats, 2)

    def test_a_lost_listen_connection_is_made_again_and_nothing_is_missed(self):
        game, teams = self.org.new_game(teams=1)
        stream = self.game_stream(game)
        self.org.move(teams[0], "HALL")
        stream.events(1)
        # This server's alone: the cluster is shared with other tests' servers.
        listener = "application_name = 'quillmoor-listener' AND datname = current_database()"
        [killed] = h.query(self.db, f"SELECT count(pg_terminate_backend(pid)) AS n FROM pg_stat_activity WHERE {listener}")
        self.assertEqual(killed["n"], 1)
        # Made while the listener is away or just back: read from the table, in order.
        for code in ("GARDEN", "KITCHEN", "LIBRARY"):
            self.org.move(teams[0], code)
        got = stream.events(3)
        deadline = time.monotonic() + 30
        while not h.query(self.db, f"SELECT 1 AS x FROM pg_stat_activity WHERE {listener}"):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.1)
        self.org.move(teams[0], "STUDY")
        got += stream.events(1)
        rows = self.stored(game)[-4:]
        self.assertEqual([(e["id"], e["data"]) for e in got], [(r["seq"], r["payload"]) for r in rows])
        self.assertEqual(stream.quiet(1.0), [])

    def test_a_thousand_idle_streams_all_stay_live_and_are_let_go(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
        game, teams = self.org.new_game(teams=1)
        pid = self.server.proc.pid
        self.wait_streams(0)
        before = open_descriptors(pid)
        streams = []
        try:
            for i in range(1000):
                streams.append(sse.EventStream(f"/api/games/{game}/events", self.auth()) if i % 2 == 0
                               else sse.EventStream(sse.team_path(teams[0])))
            self.wait_streams(1000)
            # One descriptor per stream (the listener's connection is there already).
            self.assertLess(open_descriptors(pid) - before, 1000 + 50)
            self.org.move(teams[0], "HALL")
            for s in streams:
                [e] = s.events(1)
                self.assertEqual(e["event"], "move")
        finally:
            for s in streams:
                s.close()
        self.wait_streams(0)
        deadline = time.monotonic() + 30
        while open_descriptors(pid) > before + 10:
            self.assertLess(time.monotonic(), deadline, open_descriptors(pid))
            time.sleep(0.1)

    def test_a_reader_that_stops_reading_is_dropped_and_the_others_go_on(self):
        game, teams = self.org.new_game(teams=1)
        dropped_before = metric("quillmoor_event_streams_dropped_total")
        # A small receive window: what the server cannot send waits in its queue, not in ours.
        stalled = self.game_stream(game, rcvbuf=4096)
        reader = self.game_stream(game)
        received = []
        stop = threading.Event()

        def read():
            while not stop.is_set():
                received.extend(reader.quiet(0.2))
        thread = threading.Thread(target=read)
        thread.start()
        made = 0
        try:
            deadline = time.monotonic() + 120
            while metric("quillmoor_event_streams_dropped_total") == dropped_before:
                self.assertLess(time.monotonic(), deadline, f"not dropped after {made} events")
                for _ in range(20):
                    self.org.state(game, "pause" if made % 2 == 0 else "play")
                    made += 1
            self.assertEqual(metric("quillmoor_event_streams_dropped_total"), dropped_before + 1)
            self.wait_streams(1)
            for _ in range(5):
                self.org.state(game, "pause" if made % 2 == 0 else "play")
                made += 1
            deadline = time.monotonic() + 30
            while len(received) < made and time.monotonic() < deadline:
                time.sleep(0.05)
        finally:
            stop.set()
            thread.join()
        # The reader got every event in order; the stalled stream ends after what it was sent.
        self.assertEqual([e["id"] for e in received], [r["seq"] for r in self.stored(game)][-made:])
        self.assertEqual(len(received), made)
        self.assertTrue(stalled.wait_end(30))
        self.assertLess(len(stalled.buf), 1 << 20)


class Shutdown(h.IntegrationTestCase):
    def test_sigterm_ends_the_streams_at_once_and_the_server_exits_cleanly(self):
        sys.path.insert(0, str(h.SOURCE_DIR / "tests" / "integration" / "mcp"))
        from test_mcp import Game  # the MCP tests' game, stored directly
        dsn = self.fresh_database()
        server = self.start_server(h.server_env(dsn, SHUTDOWN_TIMEOUT="20s"), wait_ports=(8080, 8090))
        game = Game(dsn, "run", "crew-code-7")
        stream = sse.EventStream(sse.team_path((game.team_id, "crew-code-7")))
        self.addCleanup(stream.close)
        server.proc.send_signal(signal.SIGTERM)
        # The stream ends well before the calls' 20 s: its client reconnects to a process that stays.
        self.assertTrue(stream.wait_end(15))
        self.assertEqual(server.wait_exit(30), 0)


if __name__ == "__main__":
    h.main()
