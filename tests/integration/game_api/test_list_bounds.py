"""The answers that grow with other people's data, filled to their bounds and past them on the
real binary: the catalogue, an author's scenarios, the games, a game's teams and the accounts.
Rows are made by SQL (the API would take minutes for so many at their field limits), each text at
its limit in four-byte characters, the worst a row can weigh; a few rows from before the limits,
far longer, are among them. Every list still answers 200 over REST and over gRPC (at the 65 MiB
message limit), holds its newest rows up to its cap, and stays well under the limit; the old
rows are still whole where they are read one at a time. A game at its own bounds (its teams, each
with its evidence and answers at their budgets, a story of its questions at their limits) still
answers its full view and its answer sheet the same way."""
import json

import api_client as a
import quillmoor_harness as h

pb = a.pb
NAME, DESCRIPTION, REFERENCE = 1000, 10000, 2048
SCENARIO_ROWS, GAME_ROWS, TEAM_ROWS, USER_ROWS = 200, 500, 1000, 1000
MESSAGE_LIMIT = 65 << 20
GAME_TEAMS, STORY_QUESTIONS, CODE = 250, 50, 256
TEAM_ANSWER_BYTES, TEAM_EVIDENCE_BYTES, EVIDENCE_ROW_BYTES = 40 << 10, 128 << 10, 32
STORY_BYTES = 8 << 20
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

    def test_a_game_at_its_bounds_and_its_answer_sheet(self):
        # The story: its questions at their limits, as much of the story's size as they can take.
        # Rows older than the other lists' rows, so that those lists stay as they are.
        text = ((STORY_BYTES - 8192) // STORY_QUESTIONS - 4 * CODE - 64) // 8
        code = f"lpad(i::text, 2, '0') || {wide(CODE - 2)}"
        story = (f"(SELECT json_build_object('places', json_build_array(), 'questions', json_agg(json_build_object("
                 f"'code', {code}, 'text', {wide(text)}, 'answer', {wide(text)}) ORDER BY i))::text "
                 f"FROM generate_series(0, {STORY_QUESTIONS - 1}) i)")
        author = self.accounts["author"].id
        [scenario] = h.query(self.db, "INSERT INTO scenarios (name, description, image, author_id, scenario, created_at) "
                                      f"VALUES ({wide(NAME)}, {wide(DESCRIPTION)}, repeat('i', {REFERENCE}), :'a', "
                                      f"{story}, now() - interval '1 day') "
                                      "RETURNING id, octet_length(scenario) AS bytes", a=author)
        self.assertLessEqual(scenario["bytes"], STORY_BYTES)
        [game] = h.query(self.db, f"INSERT INTO games (name, description, start_at, status, scenario_id, created_at) VALUES "
                                  f"({wide(NAME)}, {wide(DESCRIPTION)}, now(), 'run', :'s', now() - interval '1 day') "
                                  "RETURNING id",
                         s=scenario["id"])
        gid = game["id"]
        h.execute(self.db, f"INSERT INTO teams (name, password, game_id) SELECT {wide(NAME)}, 'pw' || i, :'g' "
                           f"FROM generate_series(1, {GAME_TEAMS}) i", g=gid)
        # Each team: its evidence not yet handed over as close to its budget as whole rows at
        # their limits come, the file domain counted; its answers at their budget in four answers.
        row = 4 * NAME + REFERENCE + len("image") + len(a.DOMAIN.encode()) + EVIDENCE_ROW_BYTES
        rows = TEAM_EVIDENCE_BYTES // row
        h.execute(self.db, f"INSERT INTO applications (name, image, file_type, team_id) "
                           f"SELECT {wide(NAME)}, repeat('i', {REFERENCE}), 'image', t.id FROM teams t, "
                           f"generate_series(1, {rows}) WHERE t.game_id = :'g'", g=gid)
        each = TEAM_ANSWER_BYTES // 4 // 4
        h.execute(self.db, f"INSERT INTO team_answers (team_id, question_code, answer) "
                           f"SELECT t.id, {code}, {wide(each)} FROM teams t, generate_series(0, 3) i "
                           f"WHERE t.game_id = :'g'", g=gid)

        org = self.token("organizer")
        full, size = self.answer("GetGame", pb.GetGameReq(id=gid), lambda r: r["game"]["teams"], org)
        teams = full["game"]["teams"]
        self.assertEqual((full["error"], len(teams)), ("", GAME_TEAMS))
        for t in teams:
            self.assertEqual(len(t["applications"]), rows)
            self.assertEqual(len(t["applications"][0]["name"]), NAME)
        print(f"game view at its bounds: {GAME_TEAMS} teams of {rows} pieces of evidence, {size} bytes of JSON")

        sheet, size = self.answer("GetGameAnswers", pb.GetGameAnswersReq(gameId=gid),
                                  lambda r: [t["team"] for t in r["teams"]], org)
        self.assertEqual((sheet["error"], len(sheet["questions"]), len(sheet["teams"])),
                         ("", STORY_QUESTIONS, GAME_TEAMS))
        for t in sheet["teams"]:
            self.assertEqual(len(t["answers"]), STORY_QUESTIONS)
            self.assertEqual(sum(len(x["answer"].encode()) for x in t["answers"]), TEAM_ANSWER_BYTES)
        print(f"answer sheet at its bounds: {GAME_TEAMS} teams × {STORY_QUESTIONS} questions, {size} bytes of JSON")


def SCENARIOS(rsp):
    return rsp["scenarios"]


PATHS = {
    "GetScenariosCatalog": lambda r: "/api/catalog",
    "GetMyScenarios": lambda r: "/api/my-scenarios",
    "GetGames": lambda r: "/api/games",
    "GetGame": lambda r: f"/api/games/{r.id}",
    "GetGameAnswers": lambda r: f"/api/games/{r.gameId}/answers",
    "GetUsers": lambda r: "/api/users",
}


if __name__ == "__main__":
    h.main()
