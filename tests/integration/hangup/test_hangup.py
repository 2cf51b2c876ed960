"""A call's end reaches its statements: a move waiting on a team row that another session holds
is cancelled in PostgreSQL when the client hangs up (REST or direct gRPC) or when its deadline
passes, long before the row is free, and stores nothing."""
import json
import socket
import time

import grpc

import quillmoor_harness as h

pb, pb_grpc = h.grpc_stubs()

STORY = {"places": [{"code": "A1", "name": "Холл", "text": "Пусто", "image": "", "hidden": False,
                     "applications": [], "doors": [], "keys": []}], "questions": []}
PASSWORD = "hangup-pass"


class Hangup(h.SharedServerTestCase):
    server_extra_env = {"JWT_SECRET": "hangup-secret"}

    def make_team(self, dsn: str) -> int:
        scenario = h.query(dsn, "INSERT INTO scenarios (name, description, scenario, status) "
                                "VALUES ('Дело', '', :'story', 'public') RETURNING id",
                           story=json.dumps(STORY, ensure_ascii=False))[0]["id"]
        game = h.query(dsn, "INSERT INTO games (name, description, start_at, status, scenario_id) "
                            "VALUES ('Игра', '', now(), 'run', :'s') RETURNING id", s=scenario)[0]["id"]
        return h.query(dsn, "INSERT INTO teams (name, password, game_id) VALUES ('Сыщики', :'p', :'g') "
                            "RETURNING id", p=PASSWORD, g=game)[0]["id"]

    def test_the_end_of_a_call_cancels_its_statement(self):
        dsn = self.dsn
        body = json.dumps({"password": PASSWORD, "code": "A1"}).encode()

        def rest_hangs_up(team):
            s = socket.create_connection(("127.0.0.1", 8090))
            s.sendall(f"POST /api/teams/{team}/actions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
            return s.close

        def grpc_hangs_up(team):
            channel = h.grpc_channel()
            future = pb_grpc.QuillmoorServerStub(channel).AddTeamAction.future(
                pb.AddTeamActionReq(id=team, password=PASSWORD, code="A1"), wait_for_ready=True)

            def cancel():
                future.cancel()
                channel.close()
            cancel.probe = lambda: f"done={future.done()} " + (
                (repr(future.exception()) if future.exception() else f"answered {future.result()}")
                if future.done() else "")
            return cancel

        def grpc_deadline(team):
            channel = h.grpc_channel()
            future = pb_grpc.QuillmoorServerStub(channel).AddTeamAction.future(
                pb.AddTeamActionReq(id=team, password=PASSWORD, code="A1"), timeout=8, wait_for_ready=True)

            def done():  # holds the future: a dropped one cancels its call
                self.assertEqual(future.exception().code(), grpc.StatusCode.DEADLINE_EXCEEDED)
                channel.close()
            return done

        cases = [("REST, client hangs up", rest_hangs_up, True), ("gRPC, call cancelled", grpc_hangs_up, True),
                 ("gRPC, deadline 8 s", grpc_deadline, False)]
        for name, start, hang_up in cases:
            with self.subTest(name):
                team = self.make_team(dsn)
                holder = self.hold_locks(dsn, f"SELECT id FROM teams WHERE id = {team} FOR UPDATE")
                end = start(team)
                probe = getattr(end, "probe", lambda: "")
                self.assertTrue(holder.wait_waiters(1, timeout=10), "the move never waited on the row; the sessions: "
                                + json.dumps(h.query(dsn, "SELECT state, wait_event_type, wait_event, left(query, 80) "
                                                          "AS query FROM pg_stat_activity WHERE datname = "
                                                          "current_database() AND pid <> pg_backend_pid()"),
                                             ensure_ascii=False) + "; the call: " + probe())
                if hang_up:
                    time.sleep(0.3)
                    end()
                # The holder sleeps for a minute; the wait must be gone well before.
                self.assertTrue(holder.wait_waiters(0, timeout=15), "the statement kept waiting after the call ended")
                self.assertTrue(holder.held(), "the holder let go first: nothing was shown")
                if not hang_up:
                    end()
                holder.release()
                time.sleep(0.2)
                self.assertEqual(h.query(dsn, "SELECT count(*) AS n FROM actions WHERE team_id = :'t'", t=team),
                                 [{"n": 0}])
        # The server is still whole: a move of a free team goes through.
        team = self.make_team(dsn)
        self.assertEqual(pb_grpc.QuillmoorServerStub(h.grpc_channel()).AddTeamAction(
            pb.AddTeamActionReq(id=team, password=PASSWORD, code="A1")).error, "")


if __name__ == "__main__":
    h.main()
