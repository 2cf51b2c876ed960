"""The answers that grow with other people's data, filled to their bounds and past them on the
real binary: the catalogue, an author's scenarios, the games, a game's teams and the accounts.
Rows are made by SQL (the API would take minutes for so many at their field limits), each text at
its limit in four-byte characters, the worst a row can weigh; a few rows from before the limits,
far longer, are among them. Every list still answers 200 over REST and over gRPC (at the 65 MiB
message limit), holds its newest rows up to its cap, and stays well under the limit; the old
rows are still whole where they are read one at a time."""
import json

import api_client as a
import quillmoor_harness as h

pb = a.pb
NAME, DESCRIPTION, REFERENCE = 1000, 10000, 2048
SCENARIO_ROWS, GAME_ROWS, TEAM_ROWS, USER_ROWS = 200, 500, 1000, 1000
MESSAGE_LIMIT = 65 << 20
# Four bytes of UTF-8 a character.
WIDE = "U&'\\+01F600'"
OLD_DESCRIPTION = 20 << 20  # a row stored before the limits, 2,000 times over


def wide(n: int) -> str:
    return f"repeat({WIDE}, {n})"


class ListBounds(a.ApiTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        author = cls.accounts["author"].id
        h.execute(cls.db, f"UPDATE users SET username = {wide(NAME)} WHERE id = :'a'", a=author)
        # Past the cap, the oldest first; the two newest are rows from before the limits.
        h.execute(cls.db, f"INSERT INTO scenarios (name, description, image, status, author_id, created_at) "
                          f"SELECT {wide(NAME)}, {wide(DESCRIPTION)}, repeat('i', {REFERENCE}), 'public', :'a', "
                          f"now() - make_interval(secs => 1000 - i) FROM generate_series(1, {SCENARIO_ROWS + 10}) i",
                  a=author)
        h.execute(cls.db, f"INSERT INTO scenarios (name, description, status, author_id, created_at) "
                          f"SELECT 'old ' || i, repeat('d', {OLD_DESCRIPTION}), 'public', :'a', now() + i * "
                          f"interval '1 second' FROM generate_series(1, 2) i", a=author)
        [cls.old] = h.query(cls.db, "SELECT id FROM scenarios WHERE name = 'old 2'")
        [scenario] = h.query(cls.db, "SELECT min(id) AS id FROM scenarios")
        h.execute(cls.db, f"INSERT INTO games (name, description, start_at, scenario_id, created_at) "
                          f"SELECT {wide(NAME)}, {wide(DESCRIPTION)}, now(), :'s', now() - make_interval(secs => i) "
                          f"FROM generate_series(1, {GAME_ROWS + 10}) i", s=scenario["id"])
        h.execute(cls.db, f"INSERT INTO games (name, description, start_at, scenario_id) "
                          f"VALUES ('old', repeat('d', {OLD_DESCRIPTION}), now(), :'s')", s=scenario["id"])
        [cls.game] = h.query(cls.db, "SELECT id FROM games WHERE name = 'old'")
        h.execute(cls.db, f"INSERT INTO teams (name, password, game_id, created_at) "
                          f"SELECT {wide(NAME)}, 'pw' || i, :'g', now() - make_interval(secs => i) "
                          f"FROM generate_series(1, {TEAM_ROWS + 10}) i", g=cls.game["id"])
        h.execute(cls.db, f"INSERT INTO users (username, email, password_hash, roles, created_at) "
                          f"SELECT {wide(NAME)} || i, 'u' || i || '@bounds.example', 'x', '[\"user\"]', "
                          f"now() - make_interval(secs => i) FROM generate_series(1, {USER_ROWS + 10}) i")
        cls.big_grpc = a.Grpc()  # the harness's channel takes answers up to the 65 MiB limit

    @classmethod
    def tearDownClass(cls):
        cls.big_grpc.close()
        super().tearDownClass()

    def answer(self, method, request, list_of, token=None):
        """The answer over REST, with its size in bytes; over gRPC it lists the same rows."""
        status, _, raw = h.http_request("GET", a.URL + PATHS[method](request),
                                        headers={"Authorization": "Bearer " + token} if token else {}, timeout=120)
        self.assertEqual(status, 200, raw[:300])
        self.assertLess(len(raw), MESSAGE_LIMIT // 2)
        rest = json.loads(raw)
        over_grpc = self.big_grpc.call(method, request, token)
        self.assertEqual([r["id"] for r in list_of(over_grpc)], [r["id"] for r in list_of(rest)])
        return rest, len(raw)

    def test_the_catalogue_at_its_bounds(self):
        rsp, size = self.answer("GetScenariosCatalog", pb.GetScenariosCatalogReq(), SCENARIOS)
        rows = rsp["scenarios"]
        self.assertEqual((rsp["error"], len(rows)), ("", SCENARIO_ROWS))
        # Newest first: the two old rows, then the newest of the rest.
        self.assertEqual([r["name"] for r in rows[:2]], ["old 2", "old 1"])
        self.assertEqual(rows[0]["description"], "d" * DESCRIPTION)
        for r in rows[2:]:
            self.assertEqual((len(r["name"]), len(r["description"])), (NAME, DESCRIPTION))
            self.assertEqual(len(r["author"]["username"]), NAME)
            self.assertIsNone(r["story"])
        print(f"catalogue at its bounds: {len(rows)} rows, {size} bytes of JSON")
        # The author's own list has the same cap.
        mine, _ = self.answer("GetMyScenarios", pb.GetMyScenariosReq(), SCENARIOS, self.token("author"))
        self.assertEqual(len(mine["scenarios"]), SCENARIO_ROWS)
        # An old row is still whole on its own.
        one = self.grpc.call("GetScenario", pb.GetScenarioReq(id=self.old["id"]))
        self.assertEqual(len(one["scenario"]["description"]), OLD_DESCRIPTION)

    def test_games_teams_and_accounts_at_their_bounds(self):
        games, _ = self.answer("GetGames", pb.GetGamesReq(), lambda r: r["games"], self.token("organizer"))
        self.assertEqual(len(games["games"]), GAME_ROWS)
        self.assertEqual(games["games"][0]["description"], "d" * DESCRIPTION)
        self.assertEqual(len(games["games"][1]["description"]), DESCRIPTION)
        game, _ = self.answer("GetGame", pb.GetGameReq(id=self.game["id"]), lambda r: r["game"]["teams"],
                              self.token("organizer"))
        self.assertEqual(len(game["game"]["teams"]), TEAM_ROWS)
        self.assertEqual(game["game"]["teams"][0]["password"], "pw1")  # the newest
        self.assertEqual(len(game["game"]["description"]), OLD_DESCRIPTION)  # one game: whole
        users, _ = self.answer("GetUsers", pb.GetUsersReq(), lambda r: r["users"], self.token("admin"))
        self.assertEqual(len(users["users"]), USER_ROWS)


def SCENARIOS(rsp):
    return rsp["scenarios"]


PATHS = {
    "GetScenariosCatalog": lambda r: "/api/catalog",
    "GetMyScenarios": lambda r: "/api/my-scenarios",
    "GetGames": lambda r: "/api/games",
    "GetGame": lambda r: f"/api/games/{r.id}",
    "GetUsers": lambda r: "/api/users",
}


if __name__ == "__main__":
    h.main()
