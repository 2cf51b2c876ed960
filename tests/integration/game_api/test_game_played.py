"""A whole game played by the API of the real binary, with PostgreSQL and the S3 test server:
once through the HTTP front and once over direct gRPC, with the same steps and the same checks.
An author writes a scenario place by place with uploaded files, publishes, exports and
re-imports it; an organiser runs a game of two teams from draft to finish and reset; the teams
move, read their stories and answer. The stored rows are checked where they are the point."""
import io
import json
import re
import time
import zipfile

from google.protobuf import timestamp_pb2

import api_client as a
import quillmoor_harness as h

pb = a.pb

NAME = "Тайна особняка"
HEX_NAME = r"[0-9a-f]{32}"


class GamePlayed(a.ApiTestCase):
    def ok(self, rsp: dict) -> dict:
        self.assertEqual(rsp.get("error", ""), "", rsp)
        return rsp

    # ------------------------------------------------------------ the author

    def upload(self, c, filename: str, data: bytes, kind: str, mime: str, base: str, ext: str) -> str:
        rsp = self.ok(c.call("UploadFile", pb.UploadFileReq(filename=filename, data=data), self.token("author")))
        self.assertEqual(rsp["file_type"], kind)
        name = rsp["filename"]
        self.assertRegex(name, rf"^{base}_{HEX_NAME}\{ext}$")
        self.assertEqual(self.s3.get(name), (data, mime))
        return name

    def write_scenario(self, c):
        """The scenario of the game, written call by call; returns (id, file names)."""
        tok = self.token("author")
        files = {
            "cover": self.upload(c, "Обложка.png", a.png(2, 2), "image", "image/png", "oblozhka", ".png"),
            "letter": self.upload(c, "Письмо.pdf", a.PDF, "pdf", "application/pdf", "pismo", ".pdf"),
            "key": self.upload(c, "Ключ от сейфа.PNG", a.png(), "image", "image/png", "klyuch_ot_seyfa", ".png"),
            "audio": self.upload(c, "Вступление.mp3", a.MP3, "audio", "audio/mpeg", "vstuplenie", ".mp3"),
        }
        sid = self.ok(c.call("AddScenario", pb.AddScenarioReq(name=NAME), tok))["id"]
        [row] = h.query(self.db, "SELECT author_id, status, description, scenario FROM scenarios WHERE id = :'id'",
                        id=sid)
        self.assertEqual(row, {"author_id": self.accounts["author"].id, "status": "draft", "description": None,
                               "scenario": "{}"})
        # Nobody needs a token to read it, and the short form has no description yet.
        short = self.ok(c.call("GetScenario", pb.GetScenarioReq(id=sid)))["scenario"]
        self.assertNotIn("description", short)
        self.assertEqual((short["image"], short["story"], short["status"]), (a.DOMAIN + "question.png", None, "draft"))

        self.ok(c.call("UpdateScenario", pb.UpdateScenarioReq(id=sid, name=NAME, description="Старый дом на холме.",
                                                              image=files["cover"]), tok))
        self.ok(c.call("UpdateScenarioIntro", pb.UpdateScenarioIntroReq(
            id=sid, introduction=pb.Introduction(text="Ночь.\nДождь.", audio=files["audio"])), tok))

        # Each new place goes first: H1, then B2, then a place to delete, then A1.
        places = [
            pb.Place(code="H1", name="Тайник", text="Сейф за картиной.", hidden=True,
                     applications=[pb.Application(name="Ключ от сейфа", image=files["key"], file_type="image")],
                     keys=[pb.Key(name="Ключ")]),
            pb.Place(code="B2", name="Кабнет", text="Стол.", doors=[pb.Door(code="A1", name="Назад",
                                                                            keys=[pb.Key(name="Ключ")])]),
            pb.Place(code="X9", name="Черновик"),
            # The image comes back as the URL a client read; it is stored as the storage name.
            pb.Place(code="A1", name="  --Прихожая", text="Пыльно. ([B2])\n--Кто здесь?",
                     image=a.DOMAIN + files["cover"],
                     applications=[pb.Application(name="Письмо", image=files["letter"])],
                     doors=[pb.Door(code="H1", name="Тайная дверь"), pb.Door(code="B2", name="Кабинет")]),
        ]
        for place in places:
            self.ok(c.call("AddScenarioPlace", pb.AddScenarioPlaceReq(id=sid, place=place), tok))
        self.assertEqual(c.call("AddScenarioPlace", pb.AddScenarioPlaceReq(id=sid, place=pb.Place(code="A1")), tok),
                         {"error": "Такой код точки уже существует"})
        fixed = pb.Place(code="B2", name="Кабинет", text="Стол.",
                         doors=[pb.Door(code="A1", name="Назад", keys=[pb.Key(name="Ключ")])])
        self.ok(c.call("UpdateScenarioPlace", pb.UpdateScenarioPlaceReq(id=sid, code="B2", place=fixed), tok))
        self.ok(c.call("DeleteScenarioPlace", pb.DeleteScenarioPlaceReq(id=sid, code="X9"), tok))

        for q in (pb.Question(code="q1", text="Кто виноват?", answer="Дворецкий"),
                  pb.Question(code="q2", text="Чем?", answer="Ножом"),
                  pb.Question(code="q3", text="Лишний?", answer="Да")):
            self.ok(c.call("AddScenarioQuestion", pb.AddScenarioQuestionReq(id=sid, question=q), tok))
        self.ok(c.call("UpdateScenarioQuestion", pb.UpdateScenarioQuestionReq(
            id=sid, code="q2", question=pb.Question(code="q2", text="Чем открыли сейф?", answer="Ключом\nиз тайника")),
            tok))
        self.ok(c.call("DeleteScenarioQuestion", pb.DeleteScenarioQuestionReq(id=sid, code="q3"), tok))

        # The stored story: storage names, formatted texts, the file type worked out.
        [row] = h.query(self.db, "SELECT scenario, description, image FROM scenarios WHERE id = :'id'", id=sid)
        self.assertEqual((row["description"], row["image"]), ("Старый дом на холме.", files["cover"]))
        stored = json.loads(row["scenario"])
        self.assertEqual(stored["introduction"], {"text": "Ночь.\n    Дождь.", "audio": files["audio"]})
        self.assertEqual([p["code"] for p in stored["places"]], ["A1", "B2", "H1"])
        first = stored["places"][0]
        self.assertEqual((first["name"], first["text"], first["image"]),
                         ("—Прихожая", "Пыльно. ([B2])\n    —Кто здесь?", files["cover"]))
        self.assertEqual(first["applications"], [{"name": "Письмо", "image": files["letter"], "file_type": "pdf"}])
        self.assertEqual(stored["places"][1]["name"], "Кабинет")
        self.assertEqual(stored["questions"], [
            {"code": "q1", "text": "Кто виноват?", "answer": "Дворецкий"},
            {"code": "q2", "text": "Чем открыли сейф?", "answer": "Ключом\n    из тайника"}])
        return sid, files

    def check_full_view(self, c, sid, files):
        full = self.ok(c.call("GetFullScenario", pb.GetScenarioReq(id=sid), self.token("author")))["scenario"]
        self.assertEqual((full["name"], full["description"], full["image"], full["status"]),
                         (NAME, "Старый дом на холме.", a.DOMAIN + files["cover"], "draft"))
        self.assertEqual(full["author"]["id"], self.accounts["author"].id)
        story = full["story"]
        self.assertEqual(story["introduction"], {"text": "Ночь.\n    Дождь.", "audio": a.DOMAIN + files["audio"]})
        self.assertEqual(story["places"][0], {
            "code": "A1", "name": "—Прихожая", "text": "Пыльно. ([B2])\n    —Кто здесь?",
            "image": a.DOMAIN + files["cover"], "hidden": False,
            "applications": [{"name": "Письмо", "image": a.DOMAIN + files["letter"], "file_type": "pdf"}],
            "doors": [{"code": "H1", "name": "Тайная дверь", "keys": []}, {"code": "B2", "name": "Кабинет", "keys": []}],
            "keys": []})
        self.assertEqual(story["places"][2]["applications"],
                         [{"name": "Ключ от сейфа", "image": a.DOMAIN + files["key"], "file_type": "image"}])
        self.assertEqual([q["answer"] for q in story["questions"]], ["Дворецкий", "Ключом\n    из тайника"])
        return full

    def publish_export_import(self, c, sid, files, full):
        tok = self.token("author")
        self.ok(c.call("PublicScenario", pb.PublicScenarioReq(id=sid), tok))
        [row] = h.query(self.db, "SELECT status, published_at IS NOT NULL AS published FROM scenarios WHERE id = :'id'",
                        id=sid)
        self.assertEqual(row, {"status": "public", "published": True})
        catalog = self.ok(c.call("GetScenariosCatalog", pb.GetScenariosCatalogReq()))["scenarios"]
        listed = [s for s in catalog if s["id"] == sid]
        self.assertEqual(len(listed), 1, catalog)
        self.assertEqual((listed[0]["status"], listed[0]["story"]), ("public", None))
        self.assertIsNotNone(listed[0]["publishedAt"])
        mine = self.ok(c.call("GetMyScenarios", pb.GetMyScenariosReq(), tok))["scenarios"]
        self.assertIn(sid, [s["id"] for s in mine])

        archive = c.call("DownloadScenarioArchive", pb.DownloadScenarioArchiveReq(id=sid), tok)
        self.assertEqual(archive.content_type, "application/zip")
        self.assertEqual(archive.disposition, 'attachment; filename="tayna_osobnyaka.zip"')
        with zipfile.ZipFile(io.BytesIO(archive.data)) as z:
            names = z.namelist()
            document = json.loads(z.read("scenario.json"))
            packed = {n: z.read(n) for n in names if n != "scenario.json"}
        # The cover and the first place share one file, so one entry.
        self.assertEqual(names, ["scenario.json"] + sorted("images/" + files[k] for k in files))
        self.assertEqual(packed["images/" + files["letter"]], a.PDF)
        self.assertEqual((document["version"], document["name"], document["description"], document["image"]),
                         (1, NAME, "Старый дом на холме.", "images/" + files["cover"]))
        self.assertEqual(document["story"]["places"][0]["image"], "images/" + files["cover"])

        # Back in: a new draft of the importing author whose files are fresh copies.
        if c.name == "rest":
            rsp = c.call("UploadScenarioArchive", a.httpbody_pb2.HttpBody(), tok,
                         body=archive.data, headers={"Content-Type": "application/zip"})
            self.assertEqual(list(rsp), ["id", "check"])  # the raw-body codec leaves out the empty error
            # The check of the copy: the doors between the two open places are needless, since
            # typing a code is enough to enter either.
            self.assertEqual([(f["kind"], f["code"]) for f in rsp["check"]["findings"]],
                             [("needless_door", "A1"), ("needless_door", "B2")])
        else:
            rsp = self.ok(c.call("UploadScenarioArchive", a.httpbody_pb2.HttpBody(data=archive.data), tok))
        copy_id = rsp["id"]
        self.assertNotEqual(copy_id, sid)
        copy = self.ok(c.call("GetFullScenario", pb.GetScenarioReq(id=copy_id), tok))["scenario"]
        self.assertEqual((copy["status"], copy["author"]["id"]), ("draft", self.accounts["author"].id))
        renamed = {}

        def new_name(url, old_key):
            self.assertTrue(url.startswith(a.DOMAIN), url)
            name = url[len(a.DOMAIN):]
            self.assertRegex(name, rf"^{HEX_NAME}\.(png|pdf|mp3)$")
            self.assertEqual(renamed.setdefault(old_key, name), name)  # one file, one new name
            return a.DOMAIN + files[old_key]

        copy["image"] = new_name(copy["image"], "cover")
        story = copy["story"]
        story["introduction"]["audio"] = new_name(story["introduction"]["audio"], "audio")
        story["places"][0]["image"] = new_name(story["places"][0]["image"], "cover")
        story["places"][0]["applications"][0]["image"] = new_name(story["places"][0]["applications"][0]["image"],
                                                                  "letter")
        story["places"][2]["applications"][0]["image"] = new_name(story["places"][2]["applications"][0]["image"],
                                                                  "key")
        self.assertEqual(story, full["story"])
        self.assertEqual((copy["name"], copy["description"], copy["image"]), (NAME, full["description"], full["image"]))
        self.assertEqual(set(renamed.values()) & set(files.values()), set())
        body, _ = self.s3.get(renamed["letter"])
        self.assertEqual(body, a.PDF)

        # The copy is a draft, so its author may delete it: it leaves the author's list and can no
        # longer be changed, but still reads.
        self.ok(c.call("DeleteScenario", pb.DeleteScenarioReq(id=copy_id), tok))
        self.assertEqual(self.rows("SELECT is_deleted FROM scenarios WHERE id = :'id'", id=copy_id),
                         [{"is_deleted": True}])
        mine = self.ok(c.call("GetMyScenarios", pb.GetMyScenariosReq(), tok))["scenarios"]
        self.assertIn(sid, [s["id"] for s in mine])
        self.assertNotIn(copy_id, [s["id"] for s in mine])
        self.assertEqual(c.call("UpdateScenario", pb.UpdateScenarioReq(id=copy_id, name="x"), tok),
                         {"error": "Сценарий не найден"})
        self.assertEqual(self.ok(c.call("GetScenario", pb.GetScenarioReq(id=copy_id)))["scenario"]["id"], copy_id)

    # ------------------------------------------------------------ the organiser and the teams

    def game_view(self, c, gid) -> dict:
        return self.ok(c.call("GetGame", pb.GetGameReq(id=gid), self.token("organizer")))["game"]

    def story_of(self, c, team) -> dict:
        rsp = self.ok(c.call("GetTeamStory", pb.GetTeamStoryReq(id=team["id"], password=team["password"])))
        return rsp

    def move(self, c, team, code):
        self.assertEqual(c.call("AddTeamAction", pb.AddTeamActionReq(id=team["id"], password=team["password"],
                                                                     code=code)), {"error": ""})

    def submit(self, c, team, answers) -> dict:
        return c.call("SubmitTeamAnswers", pb.SubmitTeamAnswersReq(
            id=team["id"], password=team["password"],
            answers=[pb.Answer(questionCode=q, answer=t) for q, t in answers]))

    def rows(self, sql, **params):
        return h.query(self.db, sql, **params)

    def play(self, c):
        sid, files = self.write_scenario(c)
        full = self.check_full_view(c, sid, files)
        self.publish_export_import(c, sid, files, full)

        org = self.token("organizer")
        start = timestamp_pb2.Timestamp(seconds=int(time.time()) // 60 * 60 + 3600)
        gid = self.ok(c.call("AddGame", pb.AddGameReq(name="Вечер в особняке", description="Для двух команд",
                                                      start_at=start, scenario_id=sid), org))["id"]
        listed = [g for g in self.ok(c.call("GetGames", pb.GetGamesReq(), org))["games"] if g["id"] == gid]
        self.assertEqual(listed, [{"id": gid, "name": "Вечер в особняке", "description": "Для двух команд",
                                   "startAt": start.ToJsonString(), "status": "draft", "scenario": None,
                                   "teams": []}])
        teams = []
        for name in ("Сыщики", "Совы"):
            rsp = self.ok(c.call("AddTeam", pb.AddTeamReq(game_id=gid, name=name), org))
            self.assertRegex(rsp["password"], r"^[A-Za-z0-9]{12}$")
            teams.append({"id": rsp["id"], "password": rsp["password"], "name": name})
        t1, t2 = teams
        self.ok(c.call("UpdateTeam", pb.UpdateTeamReq(id=t2["id"], name="Ночные совы"), org))
        self.assertEqual(self.rows("SELECT name, password, creator_id, status FROM teams WHERE game_id = :'g' "
                                   "ORDER BY id", g=gid),
                         [{"name": "Сыщики", "password": t1["password"], "creator_id": self.accounts["organizer"].id,
                           "status": "active"},
                          {"name": "Ночные совы", "password": t2["password"],
                           "creator_id": self.accounts["organizer"].id, "status": "active"}])

        self.assertEqual(self.submit(c, t1, [("q1", "Рано")]), {"error": "Игра не начата, отвечать на вопросы нельзя"})
        self.ok(c.call("StartGame", pb.StartGameReq(id=gid), org))
        game = self.game_view(c, gid)
        self.assertEqual(game["status"], "run")
        self.assertIn("startedAt", game)
        self.assertNotIn("endedAt", game)

        # Team 1 goes in and through the secret door; team 2 gets lost, then finds the study.
        self.move(c, t1, "a-1")
        story = self.story_of(c, t1)
        self.assertEqual(story["story"]["introduction"], {"text": "Ночь.\n    Дождь.", "audio": a.DOMAIN + files["audio"]})
        self.assertEqual(story["story"]["questions"], [{"code": "q1", "text": "Кто виноват?", "answer": ""},
                                                       {"code": "q2", "text": "Чем открыли сейф?", "answer": ""}])
        self.assertEqual(story["story"]["places"], [{
            "code": "A1", "name": "—Прихожая", "text": "Пыльно. \n    —Кто здесь?", "image": a.DOMAIN + files["cover"],
            "hidden": False, "applications": [{"name": "Письмо", "image": a.DOMAIN + files["letter"],
                                               "file_type": "pdf"}],
            "doors": [{"code": "H1", "name": "Тайная дверь", "keys": []}, {"code": "B2", "name": "Кабинет", "keys": []}],
            "keys": []}])
        game_part = story["game"]
        self.assertEqual((game_part["id"], game_part["status"], game_part["scenario"], game_part["teams"]),
                         (gid, "run", None, []))
        self.move(c, t1, "H1")
        places = self.story_of(c, t1)["story"]["places"]
        self.assertEqual([(p["code"], p["doors"]) for p in places], [("A1", []), ("H1", [])])
        self.assertEqual(places[1]["applications"], [{"name": "Ключ от сейфа", "image": a.DOMAIN + files["key"],
                                                      "file_type": "image"}])
        self.assertEqual(self.rows("SELECT code FROM actions WHERE team_id = :'t' ORDER BY id", t=t1["id"]),
                         [{"code": "a-1"}, {"code": "H1"}])
        self.assertEqual(self.rows("SELECT name, image, file_type, status FROM applications WHERE team_id = :'t' "
                                   "ORDER BY id", t=t1["id"]),
                         [{"name": "Письмо", "image": files["letter"], "file_type": "pdf", "status": "need"},
                          {"name": "Ключ от сейфа", "image": files["key"], "file_type": "image", "status": "need"}])

        self.move(c, t2, "zz")
        self.move(c, t2, "B2")
        places = self.story_of(c, t2)["story"]["places"]
        self.assertEqual(places[0], {"code": "zz", "name": "Не найдено", "text": "Такой точки не существует.",
                                     "image": "", "hidden": False, "applications": [], "doors": [], "keys": []})
        self.assertEqual((places[1]["code"], places[1]["doors"]), ("B2", []))  # the door needs the key
        # A password in other letter case is no password; nothing is stored.
        self.assertEqual(c.call("AddTeamAction", pb.AddTeamActionReq(id=t2["id"], password=t2["password"].swapcase(),
                                                                     code="A1")), {"error": "Команда не найдена"})
        self.assertEqual(len(self.rows("SELECT id FROM actions WHERE team_id = :'t'", t=t2["id"])), 2)

        self.ok(self.submit(c, t1, [("q1", "Дворецкий"), ("q2", "Ножом")]))
        self.ok(self.submit(c, t2, [("q1", "Садовник")]))
        self.ok(self.submit(c, t2, []))
        self.assertEqual(self.submit(c, t2, [("q2", "x"), ("q9", "y")]), {"error": "Вопрос не найден"})
        self.assertEqual(c.call("GetTeamAnswers", pb.GetTeamAnswersReq(id=t1["id"], password=t1["password"])),
                         {"error": "", "answers": [{"questionCode": "q1", "answer": "Дворецкий"},
                                                   {"questionCode": "q2", "answer": "Ножом"}]})

        # The organiser's view: teams newest first, moves counted, evidence still to hand over.
        game = self.game_view(c, gid)
        self.assertEqual((game["scenario"]["id"], game["scenario"]["story"], game["scenario"]["image"]),
                         (sid, None, a.DOMAIN + files["cover"]))
        self.assertEqual([(t["id"], t["name"], t["password"], t["actionsCount"]) for t in game["teams"]],
                         [(t2["id"], "Ночные совы", t2["password"], 2), (t1["id"], "Сыщики", t1["password"], 2)])
        self.assertEqual(sorted(x["name"] for x in game["teams"][1]["applications"]), ["Ключ от сейфа", "Письмо"])
        self.assertEqual(game["teams"][0]["applications"], [])

        self.ok(c.call("GiveTeamApplications", pb.GiveTeamApplicationsReq(id=t1["id"], name="Письмо"), org))
        self.assertEqual(c.call("GiveTeamApplications", pb.GiveTeamApplicationsReq(id=t1["id"], name="Нет такой"), org),
                         {"error": "Улика не найдена"})
        self.assertEqual(self.game_view(c, gid)["teams"][1]["applications"],
                         [{"name": "Ключ от сейфа", "image": a.DOMAIN + files["key"], "file_type": "image"}])

        # Undoing team 1's last move takes the evidence it earned with it.
        self.ok(c.call("DeleteLastTeamAction", pb.DeleteLastTeamActionReq(id=t1["id"]), self.token("author")))
        self.assertEqual(self.rows("SELECT code FROM actions WHERE team_id = :'t'", t=t1["id"]), [{"code": "a-1"}])
        self.assertEqual(self.rows("SELECT name, status FROM applications WHERE team_id = :'t'", t=t1["id"]),
                         [{"name": "Письмо", "status": "done"}])
        self.assertEqual(len(self.story_of(c, t1)["story"]["places"][0]["doors"]), 2)

        for team, code, score in ((t1, "q1", 3), (t1, "q2", 0), (t2, "q1", 1)):
            self.ok(c.call("SetTeamAnswerScore", pb.SetTeamAnswerScoreReq(id=team["id"], questionCode=code, score=score),
                           org))
        self.ok(c.call("SetTeamAnswerScore", pb.SetTeamAnswerScoreReq(id=t2["id"], questionCode="q1"), org))
        sheet = self.ok(c.call("GetGameAnswers", pb.GetGameAnswersReq(gameId=gid), org))
        self.assertEqual(sheet["questions"], [{"code": "q1", "text": "Кто виноват?", "answer": "Дворецкий"},
                                              {"code": "q2", "text": "Чем открыли сейф?",
                                               "answer": "Ключом\n    из тайника"}])
        self.assertEqual(sheet["teams"], [
            {"team": {"id": t2["id"], "name": "Ночные совы", "status": "active", "password": t2["password"],
                      "actionsCount": 0, "applications": []},
             "answers": [{"questionCode": "q1", "answer": "Садовник"}, {"questionCode": "q2", "answer": ""}]},
            {"team": {"id": t1["id"], "name": "Сыщики", "status": "active", "password": t1["password"],
                      "actionsCount": 0, "applications": []},
             "answers": [{"questionCode": "q1", "answer": "Дворецкий", "score": 3},
                         {"questionCode": "q2", "answer": "Ножом", "score": 0}]}])

        # Pause still takes answers; finish does not; reset keeps what the teams did.
        self.ok(c.call("PauseGame", pb.PauseGameReq(id=gid), org))
        self.assertEqual(self.game_view(c, gid)["status"], "pause")
        self.ok(self.submit(c, t2, [("q2", "Ключом")]))
        self.ok(c.call("PlayGame", pb.PlayGameReq(id=gid), org))
        self.assertEqual(self.game_view(c, gid)["status"], "run")
        self.ok(c.call("FinishGame", pb.FinishGameReq(id=gid), org))
        game = self.game_view(c, gid)
        self.assertEqual(game["status"], "finish")
        self.assertIn("endedAt", game)
        self.assertEqual(self.submit(c, t1, [("q1", "Поздно")]),
                         {"error": "Игра завершена, ответы больше нельзя изменять"})
        self.ok(c.call("ResetGame", pb.ResetGameReq(id=gid), org))
        game = self.game_view(c, gid)
        self.assertEqual(game["status"], "draft")
        self.assertNotIn("startedAt", game)
        self.assertNotIn("endedAt", game)
        self.assertEqual(self.rows("SELECT status, started_at, ended_at FROM games WHERE id = :'g'", g=gid),
                         [{"status": "draft", "started_at": None, "ended_at": None}])
        self.assertEqual(self.rows("SELECT t.name, a.question_code, a.answer, a.score FROM team_answers a "
                                   "JOIN teams t ON t.id = a.team_id WHERE t.game_id = :'g' ORDER BY 1, 2", g=gid),
                         [{"name": "Ночные совы", "question_code": "q1", "answer": "Садовник", "score": None},
                          {"name": "Ночные совы", "question_code": "q2", "answer": "Ключом", "score": None},
                          {"name": "Сыщики", "question_code": "q1", "answer": "Дворецкий", "score": 3},
                          {"name": "Сыщики", "question_code": "q2", "answer": "Ножом", "score": 0}])
        self.assertEqual(len(self.rows("SELECT a.id FROM actions a JOIN teams t ON t.id = a.team_id "
                                       "WHERE t.game_id = :'g'", g=gid)), 3)

        # Edited, a team removed with what it did, then the game itself.
        later = timestamp_pb2.Timestamp(seconds=start.seconds + 86400)
        self.ok(c.call("UpdateGame", pb.UpdateGameReq(id=gid, name="Второй вечер", description="", start_at=later,
                                                      scenario_id=sid), org))
        game = self.game_view(c, gid)
        self.assertEqual((game["name"], game["description"], game["startAt"]), ("Второй вечер", "", later.ToJsonString()))
        self.ok(c.call("DeleteTeam", pb.DeleteTeamReq(id=t2["id"]), org))
        self.assertEqual([t["id"] for t in self.game_view(c, gid)["teams"]], [t1["id"]])
        self.assertEqual(self.rows("SELECT count(*) AS n FROM team_answers WHERE team_id = :'t'", t=t2["id"]), [{"n": 0}])
        self.assertEqual(c.call("GetTeamStory", pb.GetTeamStoryReq(id=t2["id"], password=t2["password"])),
                         {"error": "Команда не найдена", "story": None, "game": None})
        self.ok(c.call("DeleteGame", pb.DeleteGameReq(id=gid), org))
        self.assertEqual(c.call("GetGame", pb.GetGameReq(id=gid), org), {"error": "Игра не найдена", "game": None})
        self.assertEqual(self.rows("SELECT count(*) AS n FROM teams WHERE game_id = :'g'", g=gid), [{"n": 0}])

    def test_a_whole_game_through_the_front(self):
        self.play(self.rest)

    def test_a_whole_game_over_grpc(self):
        self.play(self.grpc)


if __name__ == "__main__":
    h.main()
