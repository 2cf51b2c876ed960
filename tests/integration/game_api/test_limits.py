"""What is too long or too much to store, refused by the real binary over REST, direct gRPC and
MCP (the official SDK client) with nothing stored: every scenario field, a whole story (edits and
archives), a move's code, a team's moves and told story, an answer, an upload's name; a game's
teams, a story's questions, a team's answers together and its evidence waiting to be handed. Each limit
is met once at its value (stored) and once one character over (refused); texts are Russian
letters, two bytes each, so that a limit in characters is not taken for one in bytes."""
import json
from pathlib import Path

from google.protobuf import timestamp_pb2

import api_client as a
import quillmoor_harness as h

pb = a.pb
MCP_CLIENT = Path(__file__).resolve().parent.parent / "mcp" / "mcp_client.mjs"
MCP_URL = a.URL + "/api/mcp"

CODE, NAME, DESCRIPTION, TEXT, ANSWER, REFERENCE, FILE_NAME = 256, 1000, 10000, 100000, 10000, 2048, 200
MOVES = 10000
STORY_BYTES = 8 << 20
TOLD_STORY_BYTES = 32 << 20
GAME_TEAMS, STORY_QUESTIONS = 250, 50
TEAM_ANSWER_BYTES, TEAM_EVIDENCE_BYTES, EVIDENCE_ROW_BYTES = 40 << 10, 128 << 10, 32
NOON = timestamp_pb2.Timestamp(seconds=1_800_000_000)


def at(n: int) -> str:
    return "ж" * n


def over(n: int) -> str:
    return "ж" * (n + 1)


def too_long(what: str, n: int) -> str:
    return f"{what} длиннее {n} символов"


def mcp(calls: list) -> list:
    """The SDK client's results of calls, in order."""
    proc = h.run_node(MCP_CLIENT, input=json.dumps({"url": MCP_URL, "calls": calls}).encode(), timeout=180)
    seen = json.loads(proc.stdout)
    assert "thrown" not in seen, seen
    return seen["results"]


def mcp_error(result: dict) -> str:
    assert result.get("isError") and len(result["content"]) == 1, result
    return result["content"][0]["text"]


class Limits(a.ApiTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        g, tok = cls.grpc, cls.accounts["author"].token
        cls.sid = g.call("AddScenario", pb.AddScenarioReq(name="Тайна особняка"), tok)["id"]
        g.call("AddScenarioPlace", pb.AddScenarioPlaceReq(id=cls.sid, place=pb.Place(code="A1", name="Вход")), tok)
        g.call("AddScenarioQuestion", pb.AddScenarioQuestionReq(id=cls.sid, question=pb.Question(
            code="q1", text="Кто?", answer="Он")), tok)

    def scenario_row(self, sid: int) -> dict:
        [row] = h.query(self.db, "SELECT name, description, image, scenario FROM scenarios WHERE id = :'id'", id=sid)
        return row

    def scenario_count(self) -> int:
        return h.query(self.db, "SELECT count(*) AS n FROM scenarios")[0]["n"]

    def running_team(self, scenario: int | None = None):
        """A team of a new running game of the scenario: (team id, password)."""
        org = self.token("organizer")
        gid = self.grpc.call("AddGame", pb.AddGameReq(name="Игра", start_at=NOON, scenario_id=scenario or self.sid),
                             org)["id"]
        self.assertEqual(self.grpc.call("StartGame", pb.StartGameReq(id=gid), org)["error"], "")
        team = self.grpc.call("AddTeam", pb.AddTeamReq(game_id=gid, name="Сыщики"), org)
        return team["id"], team["password"]

    def moves(self, team: int) -> int:
        return h.query(self.db, "SELECT count(*) AS n FROM actions WHERE team_id = :'t'", t=team)[0]["n"]

    def assertMoveRefused(self, team: int, password: str, code: str, refusal: str):
        """The move refused over REST, gRPC and MCP alike."""
        for client in self.both():
            rsp = client.call("AddTeamAction", pb.AddTeamActionReq(id=team, password=password, code=code))
            self.assertEqual(rsp["error"], refusal)
        [result] = mcp([{"name": "make_move", "arguments": {"team_id": team, "password": password, "code": code}}])
        self.assertEqual(mcp_error(result), "make_move: " + refusal)

    def answers(self, team: int) -> list:
        return h.query(self.db, "SELECT question_code, answer FROM team_answers WHERE team_id = :'t'", t=team)

    def test_scenario_fields_over_their_limits_store_nothing(self):
        sid, tok = self.sid, self.token("author")

        def place(**fields):
            return pb.Place(**{"code": "B2", "name": "Зал", **fields})

        def add_place(**fields):
            return "AddScenarioPlace", pb.AddScenarioPlaceReq(id=sid, place=place(**fields))

        cases = [
            ("AddScenario", pb.AddScenarioReq(name=over(NAME)), too_long("Название сценария", NAME)),
            ("UpdateScenario", pb.UpdateScenarioReq(id=sid, name=over(NAME)), too_long("Название сценария", NAME)),
            ("UpdateScenario", pb.UpdateScenarioReq(id=sid, name="Тайна", description=over(DESCRIPTION)),
             too_long("Описание сценария", DESCRIPTION)),
            ("UpdateScenario", pb.UpdateScenarioReq(id=sid, name="Тайна", image="a" * (REFERENCE + 1)),
             too_long("Ссылка на файл", REFERENCE)),
            (*add_place(code=over(CODE)), too_long("Код точки", CODE)),
            (*add_place(name=over(NAME)), too_long("Название точки", NAME)),
            (*add_place(text=over(TEXT)), too_long("Текст точки", TEXT)),
            (*add_place(image=over(REFERENCE)), too_long("Ссылка на файл", REFERENCE)),
            (*add_place(doors=[pb.Door(code=over(CODE), name="Дверь")]), too_long("Код двери", CODE)),
            (*add_place(doors=[pb.Door(code="A1", name=over(NAME))]), too_long("Название двери", NAME)),
            (*add_place(doors=[pb.Door(code="A1", keys=[pb.Key(name=over(NAME))])]), too_long("Название ключа", NAME)),
            (*add_place(keys=[pb.Key(name=over(NAME))]), too_long("Название ключа", NAME)),
            (*add_place(applications=[pb.Application(name=over(NAME), image="a.png")]),
             too_long("Название улики", NAME)),
            ("UpdateScenarioPlace", pb.UpdateScenarioPlaceReq(id=sid, code="A1", place=place(text=over(TEXT))),
             too_long("Текст точки", TEXT)),
            ("UpdateScenarioIntro", pb.UpdateScenarioIntroReq(id=sid, introduction=pb.Introduction(text=over(TEXT))),
             too_long("Текст введения", TEXT)),
            ("AddScenarioQuestion", pb.AddScenarioQuestionReq(id=sid, question=pb.Question(code=over(CODE))),
             too_long("Код вопроса", CODE)),
            ("AddScenarioQuestion", pb.AddScenarioQuestionReq(id=sid, question=pb.Question(
                code="q2", text=over(TEXT))), too_long("Текст вопроса", TEXT)),
            ("UpdateScenarioQuestion", pb.UpdateScenarioQuestionReq(id=sid, code="q1", question=pb.Question(
                code="q1", answer=over(TEXT))), too_long("Ответ на вопрос", TEXT)),
        ]
        before, count = self.scenario_row(sid), self.scenario_count()
        for client in self.both():
            for method, request, message in cases:
                with self.subTest(method=method, message=message):
                    rsp = client.call(method, request, tok)
                    self.assertEqual(rsp["error"], message)
        self.assertEqual(self.scenario_row(sid), before)
        self.assertEqual(self.scenario_count(), count)

        # At the limits everything is stored, letters and all.
        fresh = self.grpc.call("AddScenario", pb.AddScenarioReq(name=at(NAME)), tok)["id"]
        full = place(code=at(CODE), name=at(NAME), text=at(TEXT), image="a" * REFERENCE,
                     doors=[pb.Door(code=at(CODE), name=at(NAME), keys=[pb.Key(name=at(NAME))])],
                     applications=[pb.Application(name=at(NAME), image="b.png")])
        for client in self.both():
            client_sid = fresh if client is self.rest else self.grpc.call(
                "AddScenario", pb.AddScenarioReq(name="Второй"), tok)["id"]
            rsp = client.call("UpdateScenario", pb.UpdateScenarioReq(id=client_sid, name=at(NAME),
                                                                     description=at(DESCRIPTION)), tok)
            self.assertEqual(rsp["error"], "")
            self.assertEqual(client.call("AddScenarioPlace", pb.AddScenarioPlaceReq(id=client_sid, place=full),
                                         tok)["error"], "")
            row = self.scenario_row(client_sid)
            self.assertEqual((len(row["name"]), len(row["description"])), (NAME, DESCRIPTION))
            [stored] = json.loads(row["scenario"])["places"]
            self.assertEqual((len(stored["code"]), len(stored["text"])), (CODE, TEXT))

    def test_a_story_may_not_grow_past_its_size(self):
        tok = self.token("author")
        sid = self.grpc.call("AddScenario", pb.AddScenarioReq(name="Толстая"), tok)["id"]
        # Four bytes a character: each place holds about 400 KB, so some twenty fit in 8 MiB.
        big = "😀" * TEXT
        refused = None
        for i in range(40):
            client = self.rest if i % 2 else self.grpc
            rsp = client.call("AddScenarioPlace", pb.AddScenarioPlaceReq(id=sid, place=pb.Place(
                code=f"P{i}", text=big)), tok)
            if rsp["error"]:
                refused = (i, rsp["error"])
                break
        self.assertIsNotNone(refused, "the story never reached its size")
        self.assertEqual(refused[1], "История сценария больше 8 МиБ")
        stored = self.scenario_row(sid)["scenario"].encode()
        self.assertLessEqual(len(stored), STORY_BYTES)
        self.assertGreater(len(stored), STORY_BYTES - 2 * len(big.encode()))
        self.assertEqual(len(json.loads(stored)["places"]), refused[0])
        # The other transport is refused the same, and a smaller story is still saved.
        other = self.grpc if refused[0] % 2 else self.rest
        self.assertEqual(other.call("AddScenarioPlace", pb.AddScenarioPlaceReq(id=sid, place=pb.Place(
            code="X", text=big)), tok)["error"], refused[1])
        self.assertEqual(self.grpc.call("DeleteScenarioPlace", pb.DeleteScenarioPlaceReq(id=sid, code="P0"),
                                        tok)["error"], "")

    def test_archives_over_a_limit_store_nothing(self):
        tok = self.token("author")
        picture = a.png()
        cases = [
            (a.archive(over(NAME), {"places": []}), too_long("Название сценария", NAME)),
            (a.archive("Дело", {"places": [{"code": "A", "name": over(NAME), "image": "images/p.png"}]},
                     {"images/p.png": picture}), too_long("Название точки", NAME)),
            (a.archive("Дело", {"places": [{"code": "A"}], "questions": [{"code": "q", "answer": over(TEXT)}]}),
             too_long("Ответ на вопрос", TEXT)),
            # Every field within its limit, the whole over 8 MiB: found once the files are stored,
            # which are then removed.
            (a.archive("Дело", {"places": [{"code": f"P{i}", "text": "😀" * TEXT, "image": "images/p.png"}
                                         for i in range(22)]}, {"images/p.png": picture}),
             "История сценария больше 8 МиБ"),
            (a.archive("Дело", {"places": [{"code": "A", "image": "images/p." + "x" * 1000}]},
                     {"images/p." + "x" * 1000: picture}),
             # the quoted name is cut to its first 256 bytes, the cut marked after the quote
             'не удалось сохранить изображение "' + ("images/p." + "x" * 1000)[:256] + '"…: Имя файла в архиве '
             "слишком длинное: ключ в хранилище больше 200 байт"),
        ]
        count, keys = self.scenario_count(), self.s3.keys()
        for client in self.both():
            for data, message in cases:
                with self.subTest(message=message):
                    rsp = client.call("UploadScenarioArchive", a.httpbody_pb2.HttpBody(data=data), tok)
                    self.assertEqual(rsp["error"], message)
        self.assertEqual(self.scenario_count(), count)
        self.assertEqual(self.s3.keys(), keys)

    def test_a_move_code_and_an_answer_over_their_limits(self):
        team, password = self.running_team()
        for client in self.both():
            rsp = client.call("AddTeamAction", pb.AddTeamActionReq(id=team, password=password, code=over(CODE)))
            self.assertEqual(rsp["error"], too_long("Код хода", CODE))
            rsp = client.call("SubmitTeamAnswers", pb.SubmitTeamAnswersReq(id=team, password=password, answers=[
                pb.Answer(questionCode="q1", answer=over(ANSWER))]))
            self.assertEqual(rsp["error"], too_long("Ответ команды", ANSWER))
        results = mcp([
            {"name": "make_move", "arguments": {"team_id": team, "password": password, "code": over(CODE)}},
            {"name": "submit_answers", "arguments": {"team_id": team, "password": password, "answers": [
                {"questionCode": "q1", "answer": over(ANSWER)}]}},
        ])
        self.assertEqual(mcp_error(results[0]), "make_move: " + too_long("Код хода", CODE))
        self.assertEqual(mcp_error(results[1]), "submit_answers: " + too_long("Ответ команды", ANSWER))
        self.assertEqual(self.moves(team), 0)
        self.assertEqual(self.answers(team), [])

        # At the limits both are stored, over each transport.
        for client in self.both():
            self.assertEqual(client.call("AddTeamAction", pb.AddTeamActionReq(
                id=team, password=password, code=at(CODE)))["error"], "")
            self.assertEqual(client.call("SubmitTeamAnswers", pb.SubmitTeamAnswersReq(
                id=team, password=password, answers=[pb.Answer(questionCode="q1", answer=at(ANSWER))]))["error"], "")
        results = mcp([{"name": "make_move", "arguments": {"team_id": team, "password": password, "code": at(CODE)}}])
        self.assertFalse(results[0].get("isError"), results[0])
        self.assertEqual(self.moves(team), 3)
        self.assertEqual(self.answers(team), [{"question_code": "q1", "answer": at(ANSWER)}])

    def test_a_team_makes_at_most_its_moves(self):
        team, password = self.running_team()
        # All but one of them stored directly; the last one through the API.
        h.execute(self.db, "INSERT INTO actions (team_id, code) SELECT :'t', 'A1' FROM generate_series(1, :'n')",
                  t=team, n=MOVES - 1)
        self.assertEqual(self.grpc.call("AddTeamAction", pb.AddTeamActionReq(id=team, password=password,
                                                                            code="A1"))["error"], "")
        self.assertMoveRefused(team, password, "A1", f"Команда уже сделала {MOVES} ходов, больше нельзя")
        self.assertEqual(self.moves(team), MOVES)
        # The story of all of them still reads.
        story = self.rest.call("GetTeamStory", pb.GetTeamStoryReq(id=team, password=password))
        self.assertEqual((story["error"], len(story["story"]["places"])), ("", MOVES))

    def test_a_told_story_stays_under_its_size(self):
        tok = self.token("author")
        sid = self.grpc.call("AddScenario", pb.AddScenarioReq(name="Длинная точка"), tok)["id"]
        big = "😀" * TEXT  # 400,000 bytes, told again at every move there
        self.assertEqual(self.grpc.call("AddScenarioPlace", pb.AddScenarioPlaceReq(id=sid, place=pb.Place(
            code="BIG", text=big)), tok)["error"], "")
        team, password = self.running_team(sid)
        fit = TOLD_STORY_BYTES // len(big.encode())
        h.execute(self.db, "INSERT INTO actions (team_id, code) SELECT :'t', 'BIG' FROM generate_series(1, :'n')",
                  t=team, n=fit - 1)
        self.assertEqual(self.grpc.call("AddTeamAction", pb.AddTeamActionReq(id=team, password=password,
                                                                            code="BIG"))["error"], "")
        refusal = "История команды стала бы больше 32 МиБ, ход не сделан"
        for client in self.both():
            rsp = client.call("AddTeamAction", pb.AddTeamActionReq(id=team, password=password, code="BIG"))
            self.assertEqual(rsp["error"], refusal)
        self.assertEqual(self.moves(team), fit)
        for client in self.both():
            story = client.call("GetTeamStory", pb.GetTeamStoryReq(id=team, password=password))
            self.assertEqual((story["error"], len(story["story"]["places"])), ("", fit))

    def test_upload_names_keep_the_stored_key_within_the_store(self):
        tok = self.token("author")
        keys = self.s3.keys()
        message = too_long("Имя файла", FILE_NAME)
        for client in self.both():
            for name in ("ж" * 5000 + ".png", over(FILE_NAME - 4) + ".png", "a" * 1100 + ".png"):
                with self.subTest(transport=client.name, length=len(name)):
                    self.assertRefused(client, "UploadFile", pb.UploadFileReq(filename=name, data=a.png()), 400,
                                       message, token=tok)
        self.assertEqual(self.s3.keys(), keys)
        # The longest name, every letter the longest transliteration ("щ" is "sch"): stored, its
        # key cut to what a store that keeps objects as files takes.
        for client in self.both():
            rsp = client.call("UploadFile", pb.UploadFileReq(filename="щ" * (FILE_NAME - 4) + ".png",
                                                             data=a.png()), tok)
            self.assertEqual(rsp["error"], "")
            self.assertLessEqual(len(rsp["filename"].encode()), 200)
            self.assertTrue(rsp["filename"].startswith("sch" * 54 + "_"), rsp["filename"])
            self.assertIn(rsp["filename"], self.s3.keys())

    def story_with_questions(self, n: int) -> int:
        """A new scenario whose story holds n questions, stored directly."""
        sid = self.grpc.call("AddScenario", pb.AddScenarioReq(name="Много вопросов"), self.token("author"))["id"]
        story = {"places": [{"code": "A1"}], "questions": [{"code": f"q{i}", "text": "Кто?"} for i in range(n)]}
        h.execute(self.db, "UPDATE scenarios SET scenario = :'s' WHERE id = :'id'", s=json.dumps(story), id=sid)
        return sid

    def questions(self, sid: int) -> list:
        return [q["code"] for q in json.loads(self.scenario_row(sid)["scenario"])["questions"]]

    def test_a_game_takes_at_most_its_teams(self):
        org = self.token("organizer")
        gid = self.grpc.call("AddGame", pb.AddGameReq(name="Большая игра", start_at=NOON, scenario_id=self.sid),
                             org)["id"]
        h.execute(self.db, "INSERT INTO teams (name, password, game_id) SELECT 'Команда ' || i, 'pw', :'g' "
                           "FROM generate_series(1, :'n') i", g=gid, n=GAME_TEAMS - 1)
        last = self.grpc.call("AddTeam", pb.AddTeamReq(game_id=gid, name="Последняя"), org)
        self.assertEqual((last["error"], bool(last["password"])), ("", True))
        for client in self.both():
            rsp = client.call("AddTeam", pb.AddTeamReq(game_id=gid, name="Лишняя"), org)
            self.assertEqual(rsp["error"], f"В игре уже {GAME_TEAMS} команд, больше нельзя")
            self.assertFalse(rsp.get("password"))
        [n] = h.query(self.db, "SELECT count(*) AS n FROM teams WHERE game_id = :'g'", g=gid)
        self.assertEqual(n["n"], GAME_TEAMS)
        # The full view lists them all.
        game = self.grpc.call("GetGame", pb.GetGameReq(id=gid), org)
        self.assertEqual(len(game["game"]["teams"]), GAME_TEAMS)

    def test_a_story_takes_at_most_its_questions(self):
        tok, refusal = self.token("author"), f"В истории сценария может быть не больше {STORY_QUESTIONS} вопросов"
        full = self.story_with_questions(STORY_QUESTIONS)
        before = self.scenario_row(full)
        for client in self.both():
            rsp = client.call("AddScenarioQuestion", pb.AddScenarioQuestionReq(id=full, question=pb.Question(
                code="лишний", text="Зачем?")), tok)
            self.assertEqual(rsp["error"], refusal)
        self.assertEqual(self.scenario_row(full), before)
        # One below the cap a question is still added.
        self.assertEqual(self.grpc.call("DeleteScenarioQuestion", pb.DeleteScenarioQuestionReq(id=full, code="q0"),
                                        tok)["error"], "")
        self.assertEqual(self.rest.call("AddScenarioQuestion", pb.AddScenarioQuestionReq(id=full, question=pb.Question(
            code="последний")), tok)["error"], "")
        self.assertEqual(len(self.questions(full)), STORY_QUESTIONS)
        # An archive of one question too many stores nothing.
        data = a.archive("Дело", {"places": [{"code": "A"}],
                                  "questions": [{"code": f"q{i}"} for i in range(STORY_QUESTIONS + 1)]})
        count = self.scenario_count()
        for client in self.both():
            rsp = client.call("UploadScenarioArchive", a.httpbody_pb2.HttpBody(data=data), tok)
            self.assertEqual(rsp["error"], refusal)
        self.assertEqual(self.scenario_count(), count)

        # A story stored with more before the cap keeps them: edited, not grown, and its games' sheets read.
        old = self.story_with_questions(STORY_QUESTIONS + 10)
        self.assertEqual(self.grpc.call("UpdateScenarioQuestion", pb.UpdateScenarioQuestionReq(
            id=old, code="q1", question=pb.Question(code="q1", text="Кто же?")), tok)["error"], "")
        self.assertEqual(self.rest.call("AddScenarioQuestion", pb.AddScenarioQuestionReq(id=old, question=pb.Question(
            code="ещё")), tok)["error"], refusal)
        self.assertEqual(len(self.questions(old)), STORY_QUESTIONS + 10)
        team, password = self.running_team(old)
        [gid] = h.query(self.db, "SELECT game_id FROM teams WHERE id = :'t'", t=team)
        sheet = self.rest.call("GetGameAnswers", pb.GetGameAnswersReq(gameId=gid["game_id"]), self.token("organizer"))
        self.assertEqual((sheet["error"], len(sheet["questions"])), ("", STORY_QUESTIONS + 10))

    def test_a_team_answers_within_its_budget(self):
        team, password = self.running_team(self.story_with_questions(5))
        quarter = "😀" * (TEAM_ANSWER_BYTES // 4 // 4)  # four bytes a character
        full = [pb.Answer(questionCode=f"q{i}", answer=quarter) for i in range(4)]
        self.assertEqual(self.grpc.call("SubmitTeamAnswers", pb.SubmitTeamAnswersReq(
            id=team, password=password, answers=full))["error"], "")
        stored = self.answers(team)
        self.assertEqual(sum(len(r["answer"].encode()) for r in stored), TEAM_ANSWER_BYTES)
        refusal = f"Ответы команды вместе заняли бы больше {TEAM_ANSWER_BYTES >> 10} КиБ, ответы не сохранены"
        # One byte more, and a text replaced by a longer one.
        over_cases = ([pb.Answer(questionCode="q4", answer="a")],
                      [pb.Answer(questionCode="q0", answer=quarter + "a")])
        for client in self.both():
            for answers in over_cases:
                rsp = client.call("SubmitTeamAnswers", pb.SubmitTeamAnswersReq(id=team, password=password,
                                                                               answers=answers))
                self.assertEqual(rsp["error"], refusal)
        [result] = mcp([{"name": "submit_answers", "arguments": {"team_id": team, "password": password, "answers": [
            {"questionCode": "q4", "answer": "a"}]}}])
        self.assertEqual(mcp_error(result), "submit_answers: " + refusal)
        self.assertEqual(self.answers(team), stored)
        # What takes the room of another answer fits.
        [result] = mcp([{"name": "submit_answers", "arguments": {"team_id": team, "password": password, "answers": [
            {"questionCode": "q0", "answer": ""}, {"questionCode": "q4", "answer": quarter}]}}])
        self.assertFalse(result.get("isError"), result)
        self.assertEqual(sum(len(r["answer"].encode()) for r in self.answers(team)), TEAM_ANSWER_BYTES)

    def test_a_team_holds_evidence_within_its_budget(self):
        tok = self.token("author")
        sid = self.grpc.call("AddScenario", pb.AddScenarioReq(name="Улики"), tok)["id"]
        for code in ("E1", "E2"):
            self.assertEqual(self.grpc.call("AddScenarioPlace", pb.AddScenarioPlaceReq(id=sid, place=pb.Place(
                code=code, applications=[pb.Application(name="Фото " + code, image="photo.png")])), tok)["error"], "")
        team, password = self.running_team(sid)
        # What a piece weighs: its name, stored reference and kind, the file domain, the framing.
        piece = len("Фото E1".encode()) + len("photo.png") + len("image") + len(a.DOMAIN) + EVIDENCE_ROW_BYTES
        waiting = TEAM_EVIDENCE_BYTES - piece - len(a.DOMAIN) - EVIDENCE_ROW_BYTES
        h.execute(self.db, "INSERT INTO applications (name, image, file_type, team_id) "
                           "VALUES (repeat('x', :'n'), '', '', :'t')", n=waiting, t=team)
        # Exactly at the budget: the first piece is earned.
        self.assertEqual(self.grpc.call("AddTeamAction", pb.AddTeamActionReq(id=team, password=password,
                                                                            code="E1"))["error"], "")
        evidence = h.query(self.db, "SELECT name, status FROM applications WHERE team_id = :'t' ORDER BY id", t=team)
        self.assertEqual(len(evidence), 2)
        self.assertMoveRefused(team, password, "E2", f"Невыданные улики команды заняли бы больше "
                                                     f"{TEAM_EVIDENCE_BYTES >> 10} КиБ, ход не сделан")
        self.assertEqual(self.moves(team), 1)
        self.assertEqual(h.query(self.db, "SELECT name, status FROM applications WHERE team_id = :'t' ORDER BY id",
                                 t=team), evidence)
        # A move that earns nothing is still made; evidence handed over makes room.
        self.assertEqual(self.rest.call("AddTeamAction", pb.AddTeamActionReq(id=team, password=password,
                                                                            code="E1"))["error"], "")
        self.assertEqual(self.rest.call("GiveTeamApplications", pb.GiveTeamApplicationsReq(
            id=team, name="x" * waiting), self.token("organizer"))["error"], "")
        self.assertEqual(self.rest.call("AddTeamAction", pb.AddTeamActionReq(id=team, password=password,
                                                                            code="E2"))["error"], "")
        self.assertEqual(self.moves(team), 3)


if __name__ == "__main__":
    h.main()
