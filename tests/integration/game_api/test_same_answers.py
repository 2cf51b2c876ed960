"""Direct gRPC and the HTTP front give the same answers: a table of calls, each made once through
the front and once over gRPC against the same stored game, compared field by field (the front's
JSON against the gRPC message in the same JSON shape, see api_client.front_json), refusals by
HTTP status, code and message, downloads by body, media type and headers."""
import time

from google.protobuf import timestamp_pb2

import api_client as a
import quillmoor_harness as h

pb = a.pb


class SameAnswers(a.ApiTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        g = cls.grpc
        author, org = cls.accounts["author"].token, cls.accounts["organizer"].token

        def ok(rsp):
            assert rsp.get("error", "") == "", rsp
            return rsp

        cls.cover = ok(g.call("UploadFile", pb.UploadFileReq(filename="Обложка дела.png", data=a.png(2, 3)),
                              author))["filename"]
        cls.letter = ok(g.call("UploadFile", pb.UploadFileReq(filename="Письмо.pdf", data=a.PDF), author))["filename"]
        cls.sid = ok(g.call("AddScenario", pb.AddScenarioReq(name="Дело о пропаже"), author))["id"]
        ok(g.call("UpdateScenario", pb.UpdateScenarioReq(id=cls.sid, name="Дело о пропаже", description="",
                                                         image=cls.cover), author))
        ok(g.call("UpdateScenarioIntro", pb.UpdateScenarioIntroReq(
            id=cls.sid, introduction=pb.Introduction(text="Пропала брошь.\n--Где она?")), author))
        for place in (
                pb.Place(code="S1", name="Сад", text="Следы ([K2]).", hidden=True, keys=[pb.Key(name="Фонарь")],
                         applications=[pb.Application(name="След", image="https://example.org/step.jpg")]),
                pb.Place(code="K2", name="Кухня", text="Тепло.", image=cls.cover,
                         applications=[pb.Application(name="Письмо", image=cls.letter)],
                         doors=[pb.Door(code="S1", name="Чёрный ход"),
                                pb.Door(code="K3", name="Погреб", keys=[pb.Key(name="Фонарь")])])):
            ok(g.call("AddScenarioPlace", pb.AddScenarioPlaceReq(id=cls.sid, place=place), author))
        for q in (pb.Question(code="q1", text="Кто взял?", answer="Сорока"),
                  pb.Question(code="q2", text="Куда унесла?", answer="В гнездо")):
            ok(g.call("AddScenarioQuestion", pb.AddScenarioQuestionReq(id=cls.sid, question=q), author))
        ok(g.call("PublicScenario", pb.PublicScenarioReq(id=cls.sid), author))
        cls.draft = ok(g.call("AddScenario", pb.AddScenarioReq(name="Черновик"), cls.accounts["author2"].token))["id"]

        start = timestamp_pb2.Timestamp(seconds=int(time.time()) + 7200, nanos=250_000_000)
        cls.gid = ok(g.call("AddGame", pb.AddGameReq(name="Пропажа", description="Вечер", start_at=start,
                                                     scenario_id=cls.sid), org))["id"]
        cls.teams = []
        for name in ("Первые", "Вторые"):
            team = ok(g.call("AddTeam", pb.AddTeamReq(game_id=cls.gid, name=name), org))
            cls.teams.append((team["id"], team["password"]))
        ok(g.call("StartGame", pb.StartGameReq(id=cls.gid), org))
        (t1, p1), (t2, p2) = cls.teams
        for tid, pw, code in ((t1, p1, "K2"), (t1, p1, "S1"), (t2, p2, "к-2"), (t2, p2, "nowhere")):
            ok(g.call("AddTeamAction", pb.AddTeamActionReq(id=tid, password=pw, code=code)))
        ok(g.call("SubmitTeamAnswers", pb.SubmitTeamAnswersReq(id=t1, password=p1, answers=[
            pb.Answer(questionCode="q1", answer="Сорока"), pb.Answer(questionCode="q2", answer="Не знаем")])))
        ok(g.call("SetTeamAnswerScore", pb.SetTeamAnswerScoreReq(id=t1, questionCode="q1", score=2), org))
        ok(g.call("GiveTeamApplications", pb.GiveTeamApplicationsReq(id=t1, name="Письмо"), org))

    def cases(self):
        (t1, p1), (t2, p2) = self.teams
        author, author2, org = "author", "author2", "organizer"
        return [
            # name, token, method, request, kind: "ok" (error empty), "error" (a service error in the
            # answer), "refused" (a status), "download"
            ("public short form", None, "GetScenario", pb.GetScenarioReq(id=self.sid), "ok"),
            ("draft short form", None, "GetScenario", pb.GetScenarioReq(id=self.draft), "ok"),
            ("full form", author, "GetFullScenario", pb.GetScenarioReq(id=self.sid), "ok"),
            ("own list", author, "GetMyScenarios", pb.GetMyScenariosReq(), "ok"),
            ("catalogue", None, "GetScenariosCatalog", pb.GetScenariosCatalogReq(), "ok"),
            ("missing scenario", None, "GetScenario", pb.GetScenarioReq(id=987_654), "error"),
            ("not the owner", author2, "UpdateScenario", pb.UpdateScenarioReq(id=self.sid, name="x"), "error"),
            ("published again", author, "PublicScenario", pb.PublicScenarioReq(id=self.sid), "ok"),
            ("full game", org, "GetGame", pb.GetGameReq(id=self.gid), "ok"),
            ("game list", org, "GetGames", pb.GetGamesReq(), "ok"),
            ("missing game", org, "GetGame", pb.GetGameReq(id=987_654), "error"),
            ("answer sheet", org, "GetGameAnswers", pb.GetGameAnswersReq(gameId=self.gid), "ok"),
            ("story through a door", None, "GetTeamStory", pb.GetTeamStoryReq(id=t1, password=p1), "ok"),
            ("story with a lost move", None, "GetTeamStory", pb.GetTeamStoryReq(id=t2, password=p2), "ok"),
            ("wrong password", None, "GetTeamStory", pb.GetTeamStoryReq(id=t1, password=p2), "error"),
            ("team answers", None, "GetTeamAnswers", pb.GetTeamAnswersReq(id=t1, password=p1), "ok"),
            ("no answers yet", None, "GetTeamAnswers", pb.GetTeamAnswersReq(id=t2, password=p2), "ok"),
            ("unknown question", None, "SubmitTeamAnswers", pb.SubmitTeamAnswersReq(
                id=t2, password=p2, answers=[pb.Answer(questionCode="q7", answer="?")]), "error"),
            ("evidence handed over again", org, "GiveTeamApplications",
             pb.GiveTeamApplicationsReq(id=t1, name="Письмо"), "ok"),
            ("evidence unknown", org, "GiveTeamApplications", pb.GiveTeamApplicationsReq(id=t1, name="Брошь"), "error"),
            ("same score again", org, "SetTeamAnswerScore",
             pb.SetTeamAnswerScoreReq(id=t1, questionCode="q1", score=2), "ok"),
            ("same team name", org, "UpdateTeam", pb.UpdateTeamReq(id=t2, name="Вторые"), "ok"),
            ("no start time", org, "AddGame", pb.AddGameReq(name="x", scenario_id=self.sid), "refused"),
            ("start time past the clock", org, "UpdateGame", pb.UpdateGameReq(
                id=self.gid, name="x", start_at=timestamp_pb2.Timestamp(seconds=9_999_999_999)), "refused"),
            ("withdraw by an author", author, "DraftScenario", pb.DraftScenarioReq(id=self.sid), "refused"),
            ("undo by an organiser", org, "DeleteLastTeamAction", pb.DeleteLastTeamActionReq(id=t1), "refused"),
            ("no token", None, "GetGames", pb.GetGamesReq(), "refused"),
            ("bad token", "bad", "GetFullScenario", pb.GetScenarioReq(id=self.sid), "refused"),
            ("text file", author, "UploadFile", pb.UploadFileReq(filename="notes.txt", data=b"hi"), "refused"),
            ("missing file", None, "DownloadFile", pb.DownloadFileReq(filename="nothing.png"), "refused"),
            ("export by another author", author2, "DownloadScenarioArchive",
             pb.DownloadScenarioArchiveReq(id=self.sid), "refused"),
            ("empty archive", author, "UploadScenarioArchive", a.httpbody_pb2.HttpBody(), "refused"),
            ("cover file", None, "DownloadFile", pb.DownloadFileReq(filename=self.cover), "download"),
            ("letter file", None, "DownloadFile", pb.DownloadFileReq(filename=self.letter), "download"),
            ("export", author, "DownloadScenarioArchive", pb.DownloadScenarioArchiveReq(id=self.sid), "download"),
        ]

    def answer(self, client, method, request, token):
        try:
            return client.call(method, request, token=token)
        except a.ApiError as err:
            return err

    def test_the_same_answer_both_ways(self):
        for name, who, method, request, kind in self.cases():
            with self.subTest(name, method=method):
                token = self.accounts[who].token if who in self.accounts else who
                rest = self.answer(self.rest, method, request, token)
                direct = self.answer(self.grpc, method, request, token)
                want_type = {"ok": dict, "error": dict, "refused": a.ApiError, "download": a.Download}[kind]
                self.assertIsInstance(rest, want_type, rest)
                if kind == "ok":
                    self.assertEqual(rest["error"], "", rest)
                if kind == "error":
                    self.assertNotEqual(rest["error"], "", rest)
                if method == "GetGame" and kind == "ok":
                    for answer in (rest, direct):  # evidence of a team comes in no set order
                        for team in answer["game"]["teams"]:
                            team["applications"].sort(key=lambda x: x["name"])
                self.assertEqual(rest, direct)

    def test_the_stored_game_is_what_both_ways_show(self):
        # A guard for the table above: the answers compared carry the stored data, not empty shells.
        game = self.grpc.call("GetGame", pb.GetGameReq(id=self.gid), self.token("organizer"))["game"]
        (t1, _), (t2, _) = self.teams
        self.assertEqual([(t["id"], t["actionsCount"]) for t in game["teams"]], [(t2, 2), (t1, 2)])
        self.assertEqual(game["teams"][1]["applications"],
                         [{"name": "След", "image": "https://example.org/step.jpg", "file_type": "image"}])
        self.assertTrue(game["startAt"].endswith(".250Z"), game["startAt"])
        self.assertEqual(game["scenario"]["description"], "")
        story = self.rest.call("GetTeamStory", pb.GetTeamStoryReq(id=t1, password=self.teams[0][1]))["story"]
        self.assertEqual([p["code"] for p in story["places"]], ["K2", "S1"])
        self.assertEqual(story["introduction"], {"text": "Пропала брошь.\n    —Где она?", "audio": ""})
        rows = h.query(self.db, "SELECT question_code, score FROM team_answers WHERE team_id = :'t' ORDER BY 1", t=t1)
        self.assertEqual(rows, [{"question_code": "q1", "score": 2}, {"question_code": "q2", "score": None}])


if __name__ == "__main__":
    h.main()
