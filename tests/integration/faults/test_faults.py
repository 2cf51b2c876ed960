"""What clients see, what is stored and what is logged when a component behind the server fails
mid-game: PostgreSQL stopped and started again, the pool held by slow statements, the object store
gone during an upload and an archive import, the mail server gone during a sign-up."""
import base64
import io
import json
import subprocess
import threading
import time
import zipfile

import grpc
import jwt

import quillmoor_harness as h

pb, pb_grpc = h.grpc_stubs()

URL = "http://127.0.0.1:8090"
SECRET = "faults-secret"
PASSWORD = "faults-pass"
SERVICES = h.SOURCE_DIR / "scripts" / "lib" / "services.sh"
STORY = {"places": [{"code": c, "name": "Место " + c, "text": "Текст", "image": "", "hidden": False,
                     "applications": [], "doors": [], "keys": []} for c in ("A1", "B2", "C3")],
         "questions": [{"code": "q1", "text": "Кто?", "answer": "Дворецкий"}]}


def token(roles=("admin",)) -> str:
    now = int(time.time())
    return jwt.encode({"user_id": 1, "user_email": "a@example.com", "roles": list(roles), "exp": now + 600,
                       "iat": now - 5}, SECRET, algorithm="HS256")


def rest(method, path, body=None, token_=None, raw=None, content_type="application/json"):
    """(status, decoded body) of one call through the front."""
    headers = {"Content-Type": content_type}
    if token_:
        headers["Authorization"] = "Bearer " + token_
    data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
    status, _, answer = h.http_request(method, URL + path, body=data, headers=headers)
    return status, json.loads(answer)


def services(*commands: str) -> None:
    subprocess.run(["bash", "-c", f'source "{SERVICES}" && ' + " && ".join(commands)], check=True, timeout=120,
                   stdout=subprocess.DEVNULL)


class Postgres:
    """A cluster of the test's own, so that it can be stopped and started again."""

    PORT = 55433

    def __init__(self, state):
        self.state = state
        services(f"qm_pg_start '{state}' {self.PORT} --throwaway",
                 "_qm_psql -d postgres -qc 'CREATE DATABASE quillmoor'")
        self.dsn = f"postgres://postgres@127.0.0.1:{self.PORT}/quillmoor?sslmode=disable"

    def stop(self):
        services(f"qm_pg_stop_dir \"$(_qm_pg_dir '{self.state}')\"")

    def start(self):
        services(f"qm_pg_start '{self.state}' {self.PORT}")

    def remove(self):
        """Stops the cluster and removes its folder, which may lie outside the test's own (under
        /tmp when the state's path is too long for a socket)."""
        services(f"dir=\"$(_qm_pg_dir '{self.state}')\"", "qm_pg_stop_dir \"$dir\"", "rm -rf \"$dir\"")


def seed_team(dsn: str) -> int:
    scenario = h.query(dsn, "INSERT INTO scenarios (name, description, scenario, status) "
                            "VALUES ('Дело', '', :'story', 'public') RETURNING id",
                       story=json.dumps(STORY, ensure_ascii=False))[0]["id"]
    game = h.query(dsn, "INSERT INTO games (name, description, start_at, status, scenario_id) "
                        "VALUES ('Игра', '', now(), 'run', :'s') RETURNING id", s=scenario)[0]["id"]
    return h.query(dsn, "INSERT INTO teams (name, password, game_id) VALUES ('Сыщики', :'p', :'g') RETURNING id",
                   p=PASSWORD, g=game)[0]["id"]


def moves(dsn: str, team: int) -> list[str]:
    return [r["code"] for r in h.query(dsn, "SELECT code FROM actions WHERE team_id = :'t' ORDER BY id", t=team)]


class DatabaseRestart(h.IntegrationTestCase):
    def test_a_stopped_database_fails_calls_cleanly_and_the_server_recovers_by_itself(self):
        pg = Postgres(self.tmp / "pg-state")
        self.addCleanup(pg.remove)
        server = self.start_server(h.server_env(pg.dsn, JWT_SECRET=SECRET), wait_ports=(8080, 8090))
        team = seed_team(pg.dsn)
        stub = pb_grpc.QuillmoorServerStub(h.grpc_channel())
        move = lambda code: stub.AddTeamAction(pb.AddTeamActionReq(id=team, password=PASSWORD, code=code), timeout=30)
        self.assertEqual(move("A1").error, "")

        pg.stop()
        # While it is down: every call says so, over both roads, and none claims success.
        answer = move("B2")
        self.assertNotEqual(answer.error, "")
        print("a move while the database is down:", answer.error)
        print(logged(server, "database failure: grpc AddTeamAction: "))
        status, body = rest("GET", f"/api/teams/{team}/story?password={PASSWORD}")
        self.assertEqual(status, 200)
        self.assertNotEqual(body["error"], "")
        self.assertIsNone(body["story"])
        self.assertTrue(server.running())

        pg.start()
        # Back without a restart of the server: the pool makes new connections.
        deadline = time.monotonic() + 30
        while (answer := move("C3")).error and time.monotonic() < deadline:
            time.sleep(0.5)
        self.assertEqual(answer.error, "")
        self.assertEqual(moves(pg.dsn, team), ["A1", "C3"])  # the failed move left nothing
        status, body = rest("GET", f"/api/teams/{team}/story?password={PASSWORD}")
        self.assertEqual((status, body["error"]), (200, ""))
        self.assertEqual([p["code"] for p in body["story"]["places"]], ["A1", "C3"])


class PoolHeld(h.IntegrationTestCase):
    def test_calls_wait_for_a_connection_within_their_deadline_then_fail_cleanly(self):
        dsn = self.fresh_database()
        self.start_server(h.server_env(dsn + " pool_max_conns=2", JWT_SECRET=SECRET), wait_ports=(8080, 8090))
        held, free = [seed_team(dsn) for _ in range(2)], seed_team(dsn)
        # Two other sessions hold the rows of two teams, so their moves keep both connections.
        lockers = [self.hold_locks(dsn, f"SELECT id FROM teams WHERE id = {team} FOR UPDATE") for team in held]
        stub = pb_grpc.QuillmoorServerStub(h.grpc_channel())
        waiting = [stub.AddTeamAction.future(pb.AddTeamActionReq(id=t, password=PASSWORD, code="A1"), timeout=60)
                   for t in held]
        self.assertTrue(wait_until(lambda: [locker.waiters() for locker in lockers] == [1, 1]))

        started = time.monotonic()
        with self.assertRaises(grpc.RpcError) as err:
            stub.AddTeamAction(pb.AddTeamActionReq(id=free, password=PASSWORD, code="A1"), timeout=2)
        took = time.monotonic() - started
        self.assertEqual(err.exception.code(), grpc.StatusCode.DEADLINE_EXCEEDED)
        self.assertLess(took, 4)
        self.assertEqual(moves(dsn, free), [])

        for locker in lockers:
            locker.release()
        self.assertEqual([f.result().error for f in waiting], ["", ""])
        self.assertEqual(stub.AddTeamAction(pb.AddTeamActionReq(id=free, password=PASSWORD, code="B2")).error, "")
        self.assertEqual([moves(dsn, t) for t in (*held, free)], [["A1"], ["A1"], ["B2"]])


class ObjectStoreDown(h.IntegrationTestCase):
    def test_an_upload_and_an_import_fail_clearly_and_store_nothing(self):
        dsn = self.fresh_database()
        s3 = self.start_s3()
        server = self.start_server({"DATABASE_URL": dsn, **s3.env, "JWT_SECRET": SECRET}, wait_ports=(8080, 8090))
        h.execute(dsn, "INSERT INTO users (id, username, email, password_hash, roles) "
                       "VALUES (1, 'Автор', 'a@example.com', '-', '[\"author\"]')")
        author = token(("author",))
        png = b"\x89PNG\r\n\x1a\n" + bytes(64)
        status, body = rest("POST", "/api/files/upload",
                            {"filename": "map.png", "data": base64.b64encode(png).decode()}, author)
        self.assertEqual((status, body.get("file_type")), (200, "image"), body)
        stored = body["filename"]
        status, body = rest("POST", "/api/scenario", {"name": "Дело"}, author)
        scenario = body["id"]
        place = {"code": "A1", "name": "Холл", "text": "Карта", "image": stored}
        self.assertEqual(rest("POST", f"/api/scenarios/{scenario}/places", {"place": place}, author), (200, {"error": ""}))
        status, _, archive = h.http_request("GET", f"{URL}/api/scenarios/{scenario}/archive",
                                            headers={"Authorization": "Bearer " + author})
        self.assertEqual(status, 200)
        keys_before = s3.keys()

        s3.stop()
        status, body = rest("POST", "/api/files/upload",
                            {"filename": "map2.png", "data": base64.b64encode(png).decode()}, author)
        self.assertEqual((status, body["code"]), (500, 13), body)
        print("an upload while the store is down:", body["message"])
        self.assertIn("PutObject", logged(server, "object store failure: rest UploadFile: "))
        status, body = rest("POST", "/api/scenarios/archive", raw=archive, token_=author,
                            content_type="application/zip")
        self.assertEqual(status, 200)
        self.assertNotEqual(body["error"], "")
        print("an import while the store is down:", body["error"])
        # The import made no scenario that anybody can see.
        status, body = rest("GET", "/api/my-scenarios", token_=author)
        self.assertEqual([s["id"] for s in body["scenarios"]], [scenario])
        self.assertEqual(h.query(dsn, "SELECT count(*) AS n FROM scenarios WHERE NOT is_deleted"), [{"n": 1}])
        self.assertEqual(keys_before, [stored])


class MailDown(h.IntegrationTestCase):
    def test_a_sign_up_whose_letter_cannot_go_leaves_no_account(self):
        dsn = self.fresh_database()
        closed = h.free_port()
        server = self.start_server(h.server_env(dsn, JWT_SECRET=SECRET, SMTP_HOST="127.0.0.1", SMTP_PORT=str(closed),
                                       SMTP_USER="robot", SMTP_PASSWORD="pw"), wait_ports=(8080, 8090))
        status, body = rest("POST", "/api/auth/signup", {"username": "Шерлок", "email": "sherlock@example.com",
                                                          "acceptTerms": True, "acceptPrivacy": True})
        self.assertEqual(status, 200)
        self.assertTrue(body["error"].startswith("email send: "), body)
        self.assertEqual(h.query(dsn, "SELECT count(*) AS n FROM users"), [{"n": 0}])
        self.assertEqual(logged(server, "mail server failure: rest Signup: "),
                         "mail server failure: rest Signup: " + body["error"])


def logged(server, prefix: str) -> str:
    """The first log line (without its date) that starts with prefix, once it is written."""
    found = []
    wait_until(lambda: found.extend(l for l in server.log_messages() if l.startswith(prefix)) or found)
    if not found:
        raise AssertionError(f"no log line starts with {prefix!r}: {server.log_messages()}")
    return found[0]


def wait_until(check, timeout: float = 15) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.05)
    return False


if __name__ == "__main__":
    h.main()
