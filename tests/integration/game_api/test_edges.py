"""The edge cases of the scenario, file, archive, game, team and play calls, each table run
through the HTTP front and over direct gRPC against the real binary: who passes which level, the
argument checks, how service errors come back (inside the answer or as a status), the archive's
file name and the download headers, optional fields present-but-empty against absent."""
import base64
import io
import json
import zipfile

from google.protobuf import timestamp_pb2

import api_client as a
import quillmoor_harness as h

pb = a.pb
DENIED = (403, "permission denied")
NOT_OWNER = "Сценарий принадлежит другому пользователю"
NO_START = (400, "startAt must not be nil")
OUT_OF_RANGE = "Время вне допустимого диапазона (0001-01-01 — 9999-12-31)"
CLOCK_RANGE = "Время начала вне допустимого диапазона (1677-09-22 — 2262-04-11)"


def zip_of(entries: dict) -> bytes:
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries.items():
            z.writestr(name, data)
    return out.getvalue()


def archive(name: str, story: dict, files: dict | None = None, **extra) -> bytes:
    document = {"version": 1, "name": name, **extra, "story": story}
    return zip_of({"scenario.json": json.dumps(document, ensure_ascii=False), **(files or {})})


def start_at(seconds: int, nanos: int = 0):
    return timestamp_pb2.Timestamp(seconds=seconds, nanos=nanos)


NOON = start_at(1_800_000_000)


class Edges(a.ApiTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        g, tok = cls.grpc, cls.accounts["author"].token
        cls.sid = g.call("AddScenario", pb.AddScenarioReq(name="Тайна особняка"), tok)["id"]
        g.call("AddScenarioPlace", pb.AddScenarioPlaceReq(id=cls.sid, place=pb.Place(
            code="A1", name="Вход", applications=[pb.Application(name="Фото", image="photo.png")])), tok)
        g.call("AddScenarioQuestion", pb.AddScenarioQuestionReq(id=cls.sid, question=pb.Question(
            code="q1", text="Кто?", answer="Он")), tok)
        org = cls.accounts["organizer"].token
        cls.gid = g.call("AddGame", pb.AddGameReq(name="Игра", start_at=NOON, scenario_id=cls.sid), org)["id"]
        team = g.call("AddTeam", pb.AddTeamReq(game_id=cls.gid, name="Команда"), org)
        cls.team = (team["id"], team["password"])

    def scenario_count(self) -> int:
        return len(h.query(self.db, "SELECT id FROM scenarios"))

    def new_scenario(self, name="Черновик", owner="author") -> int:
        return self.grpc.call("AddScenario", pb.AddScenarioReq(name=name), self.token(owner))["id"]

    def new_game(self):
        """A draft game of the class's scenario with one team: (game id, team id, password)."""
        org = self.token("organizer")
        gid = self.grpc.call("AddGame", pb.AddGameReq(name="Своя игра", start_at=NOON, scenario_id=self.sid), org)["id"]
        team = self.grpc.call("AddTeam", pb.AddTeamReq(game_id=gid, name="Своя команда"), org)
        return gid, team["id"], team["password"]

    def check(self, client, method, request, want, token=None, **kwargs):
        """WANT is ("error", text) for an answer whose error field holds text, or (http, message)
        for a refusal."""
        if want[0] == "error":
            rsp = client.call(method, request, token=token, **kwargs)
            self.assertEqual(rsp.get("error", ""), want[1], rsp)
        else:
            self.assertRefused(client, method, request, *want, token=token, **kwargs)

    def test_levels(self):
        gid, team_id, _ = self.new_game()
        public = self.new_scenario("Опубликованный")
        self.grpc.call("PublicScenario", pb.PublicScenarioReq(id=public), self.token("author"))
        cases = [
            # Admin passes the author, organiser and admin levels alike.
            ("admin", "AddScenario", pb.AddScenarioReq(name="От админа"), ("error", "")),
            ("admin", "GetMyScenarios", pb.GetMyScenariosReq(), ("error", "")),
            ("admin", "GetFullScenario", pb.GetScenarioReq(id=self.sid), ("error", "")),
            ("admin", "UpdateScenarioIntro", pb.UpdateScenarioIntroReq(id=self.sid), ("error", "")),
            ("admin", "DeleteLastTeamAction", pb.DeleteLastTeamActionReq(id=team_id), ("error", "Ход не найден")),
            ("admin", "GetGames", pb.GetGamesReq(), ("error", "")),
            ("admin", "StartGame", pb.StartGameReq(id=gid), ("error", "")),
            ("admin", "GiveTeamApplications", pb.GiveTeamApplicationsReq(id=team_id, name="Нет"),
             ("error", "Улика не найдена")),
            ("admin", "DraftScenario", pb.DraftScenarioReq(id=public), ("error", "")),
            ("admin", "GetUsers", pb.GetUsersReq(), ("error", "")),
            # An author is an organiser too, but no admin.
            ("author", "GetGame", pb.GetGameReq(id=gid), ("error", "")),
            ("author", "DeleteLastTeamAction", pb.DeleteLastTeamActionReq(id=team_id), ("error", "Ход не найден")),
            ("author", "DraftScenario", pb.DraftScenarioReq(id=public), DENIED),
            # An organiser runs games, but may not undo a move or write scenarios.
            ("organizer", "PauseGame", pb.PauseGameReq(id=gid), ("error", "")),
            ("organizer", "GiveTeamApplications", pb.GiveTeamApplicationsReq(id=team_id, name="Нет"),
             ("error", "Улика не найдена")),
            ("organizer", "DeleteLastTeamAction", pb.DeleteLastTeamActionReq(id=team_id), DENIED),
            ("organizer", "AddScenario", pb.AddScenarioReq(name="x"), DENIED),
            ("organizer", "UploadFile", pb.UploadFileReq(filename="a.png", data=a.png()), DENIED),
            ("organizer", "GetFullScenario", pb.GetScenarioReq(id=self.sid), DENIED),
            # A plain user: the level is tested before the start time is looked at.
            ("user", "AddGame", pb.AddGameReq(name="x", scenario_id=self.sid), DENIED),
            ("user", "UpdateGame", pb.UpdateGameReq(id=gid, name="x"), DENIED),
            ("user", "GetGames", pb.GetGamesReq(), DENIED),
            ("user", "DownloadScenarioArchive", pb.DownloadScenarioArchiveReq(id=self.sid), DENIED),
            ("organizer", "AddGame", pb.AddGameReq(name="x", scenario_id=self.sid), NO_START),
            ("organizer", "UpdateGame", pb.UpdateGameReq(id=gid, name="x"), NO_START),
            ("admin", "AddGame", pb.AddGameReq(name="x", scenario_id=self.sid), NO_START),
            (None, "AddGame", pb.AddGameReq(name="x", scenario_id=self.sid),
             (401, "authorization token is not provided")),
        ]
        games_before = h.query(self.db, "SELECT count(*) AS n FROM games")
        for client in self.both():
            for who, method, request, want in cases:
                with self.subTest(who=who, method=method):
                    self.check(client, method, request, want, token=who and self.token(who))
        self.assertEqual(h.query(self.db, "SELECT count(*) AS n FROM games"), games_before)
        self.assertEqual(h.query(self.db, "SELECT name, status FROM games WHERE id = :'g'", g=gid),
                         [{"name": "Своя игра", "status": "pause"}])

    def test_start_times_outside_the_held_range_are_refused(self):
        org = self.token("organizer")
        cases = [
            # seconds, nanos, None when accepted or the message of the refusal
            (-9_223_286_400, 0, None),  # 1677-09-22
            (9_223_372_036, 854_775_999, None),  # the last microsecond of the nanosecond clock, in 2262
            (9_223_372_036, 854_776_000, CLOCK_RANGE),
            (-9_223_372_800, 0, CLOCK_RANGE),  # 1677-09-21, before the clock's first nanosecond
            (-62_135_596_800, 0, CLOCK_RANGE),  # 0001-01-01
            (253_402_300_799, 0, CLOCK_RANGE),  # 9999-12-31
            (-62_135_596_801, 0, OUT_OF_RANGE),
            (253_402_300_800, 0, OUT_OF_RANGE),
            (0, -1, OUT_OF_RANGE),
            (0, 1_000_000_000, OUT_OF_RANGE),
            (2**63 - 1, 0, OUT_OF_RANGE),
        ]
        for client in self.both():
            for seconds, nanos, refusal in cases:
                with self.subTest(seconds=seconds, nanos=nanos):
                    when = start_at(seconds, nanos)
                    add = pb.AddGameReq(name="Граница", start_at=when, scenario_id=self.sid)
                    update = pb.UpdateGameReq(id=self.gid, name="Игра", start_at=when, scenario_id=self.sid)
                    if refusal is None:
                        gid = client.call("AddGame", add, org)["id"]
                        [row] = h.query(self.db, "SELECT extract(epoch FROM start_at)::text AS s FROM games "
                                                 "WHERE id = :'g'", g=gid)
                        self.assertEqual(row["s"], f"{seconds}.{nanos // 1000:06d}")
                    elif refusal == OUT_OF_RANGE and client is self.rest:
                        # The front's JSON cannot write such a time; its text is refused on the way in.
                        continue
                    else:
                        self.assertRefused(client, "AddGame", add, 400, refusal, token=org)
                        self.assertRefused(client, "UpdateGame", update, 400, refusal, token=org)
        for text in ("0000-12-31T23:59:59Z", "10000-01-01T00:00:00Z"):
            with self.subTest(text=text):
                with self.assertRaises(a.ApiError) as caught:
                    self.rest.call("AddGame", pb.AddGameReq(), org, body=json.dumps(
                        {"name": "Граница", "startAt": text, "scenarioId": self.sid}).encode())
                self.assertEqual((caught.exception.http, caught.exception.code), (400, 3))
        self.assertEqual(h.query(self.db, "SELECT count(*) AS n FROM games WHERE name = 'Граница'"), [{"n": 4}])
        self.assertEqual(h.query(self.db, "SELECT name FROM games WHERE id = :'g'", g=self.gid), [{"name": "Игра"}])

    def test_archive_file_names(self):
        cases = [("Тайна особняка", "tayna_osobnyaka.zip"), ("!!! ???", "scenario.zip"), ("Ъ", "scenario.zip"),
                 ('Дом "7"\r\n и сад', "dom_7_i_sad.zip")]
        for client in self.both():
            for name, file_name in cases:
                with self.subTest(name=name):
                    sid = self.new_scenario(name)
                    got = client.call("DownloadScenarioArchive", pb.DownloadScenarioArchiveReq(id=sid),
                                      self.token("author"))
                    self.assertEqual((got.content_type, got.disposition),
                                     ("application/zip", f'attachment; filename="{file_name}"'))
                    with zipfile.ZipFile(io.BytesIO(got.data)) as z:
                        self.assertEqual(json.loads(z.read("scenario.json"))["name"], name)
        # The browser may read the header across origins.
        _, headers, _ = h.http_request("GET", f"{a.URL}/api/scenarios/{self.sid}/archive",
                                       headers={"Authorization": "Bearer " + self.token("author")})
        self.assertIn("Content-Disposition", headers["access-control-expose-headers"])

    def test_an_authors_unknown_sign_up_time_is_the_zero_point(self):
        # A scenario's author carries its id and name only: its time is 0001-01-01, not the epoch.
        tok = self.accounts["author"].token
        calls = [("GetScenario", pb.GetScenarioReq(id=self.sid), lambda r: r["scenario"]),
                 ("GetFullScenario", pb.GetScenarioReq(id=self.sid), lambda r: r["scenario"]),
                 ("GetMyScenarios", pb.GetMyScenariosReq(), lambda r: r["scenarios"][0])]
        for method, request, scenario in calls:
            with self.subTest(method):
                author = scenario(self.rest.call(method, request, tok))["author"]
                self.assertEqual(author["createdAt"], "0001-01-01T00:00:00Z")
                self.assertEqual(author["username"], "author")
                rsp = getattr(self.grpc.stub, method)(request, metadata=[("authorization", "Bearer " + tok)],
                                                       timeout=60)
                got = rsp.scenario if method != "GetMyScenarios" else rsp.scenarios[0]
                self.assertTrue(got.author.HasField("created_at"))
                self.assertEqual((got.author.created_at.seconds, got.author.created_at.nanos), (-62135596800, 0))

    def test_other_authors_scenario(self):
        sid = self.new_scenario("Чужой")
        other = self.token("author2")
        for client in self.both():
            # Edits answer the owner rule inside the answer; the archive answers it as a status.
            self.check(client, "UpdateScenario", pb.UpdateScenarioReq(id=sid, name="Моё"), ("error", NOT_OWNER), other)
            self.check(client, "AddScenarioPlace", pb.AddScenarioPlaceReq(id=sid, place=pb.Place(code="Z")),
                       ("error", NOT_OWNER), other)
            self.check(client, "DownloadScenarioArchive", pb.DownloadScenarioArchiveReq(id=sid), (403, NOT_OWNER),
                       other)
            self.check(client, "DownloadScenarioArchive", pb.DownloadScenarioArchiveReq(id=999_999),
                       (404, "Сценарий не найден"), other)
            self.check(client, "UpdateScenario", pb.UpdateScenarioReq(id=999_999, name="x"),
                       ("error", "Сценарий не найден"), other)
            # Any author reads any full scenario; an admin may also export and change it.
            self.check(client, "GetFullScenario", pb.GetScenarioReq(id=sid), ("error", ""), other)
            got = client.call("DownloadScenarioArchive", pb.DownloadScenarioArchiveReq(id=sid), self.token("admin"))
            self.assertEqual(got.disposition, 'attachment; filename="chuzhoy.zip"')
        self.check(self.grpc, "UpdateScenario", pb.UpdateScenarioReq(id=sid, name="Исправлен админом"), ("error", ""),
                   self.token("admin"))
        self.assertEqual(h.query(self.db, "SELECT name, author_id FROM scenarios WHERE id = :'id'", id=sid),
                         [{"name": "Исправлен админом", "author_id": self.accounts["author"].id}])

    def test_the_path_wins_over_the_body(self):
        mine, other = self.new_scenario("По пути"), self.new_scenario("Из тела")
        rsp = self.rest.call("UpdateScenario", pb.UpdateScenarioReq(id=mine), self.token("author"),
                             body=json.dumps({"id": other, "name": "Переименован"}).encode())
        self.assertEqual(rsp, {"error": ""})
        self.assertEqual(h.query(self.db, "SELECT id, name FROM scenarios WHERE id IN (:'a', :'b') ORDER BY id",
                                 a=mine, b=other), [{"id": mine, "name": "Переименован"}, {"id": other, "name": "Из тела"}])

    def test_draft_scenario_is_for_admins(self):
        for client in self.both():
            sid = self.new_scenario("На публикацию")
            self.check(client, "PublicScenario", pb.PublicScenarioReq(id=sid), ("error", ""), self.token("author"))
            self.check(client, "DraftScenario", pb.DraftScenarioReq(id=sid), DENIED, self.token("author"))
            # The owner may not delete it either, once it is public.
            self.check(client, "DeleteScenario", pb.DeleteScenarioReq(id=sid),
                       ("error", "Опубликованный сценарий нельзя снять с публикации или удалить: "
                                 "исключительное право отчуждено Оператору"), self.token("author"))
            self.assertEqual(h.query(self.db, "SELECT status FROM scenarios WHERE id = :'id'", id=sid),
                             [{"status": "public"}])
            self.check(client, "DraftScenario", pb.DraftScenarioReq(id=sid), ("error", ""), self.token("admin"))
            self.assertEqual(h.query(self.db, "SELECT status FROM scenarios WHERE id = :'id'", id=sid),
                             [{"status": "draft"}])

    def test_story_edits_without_their_part(self):
        sid = self.new_scenario("Без частей")
        tok = self.token("author")
        cases = [
            ("AddScenarioPlace", pb.AddScenarioPlaceReq(id=sid), (400, "place must not be nil")),
            ("UpdateScenarioPlace", pb.UpdateScenarioPlaceReq(id=sid, code="A1"), (400, "place must not be nil")),
            ("AddScenarioQuestion", pb.AddScenarioQuestionReq(id=sid), (400, "question must not be nil")),
            ("UpdateScenarioQuestion", pb.UpdateScenarioQuestionReq(id=sid, code="q1"),
             (400, "question must not be nil")),
            # An empty place and an empty question are there; their empty codes store nothing.
            ("AddScenarioPlace", pb.AddScenarioPlaceReq(id=sid, place=pb.Place()), ("error", "")),
            ("AddScenarioQuestion", pb.AddScenarioQuestionReq(id=sid, question=pb.Question()), ("error", "")),
            # Without an introduction, or with an empty one, the story has none.
            ("UpdateScenarioIntro", pb.UpdateScenarioIntroReq(id=sid, introduction=pb.Introduction()), ("error", "")),
            ("UpdateScenarioIntro", pb.UpdateScenarioIntroReq(id=sid), ("error", "")),
        ]
        for client in self.both():
            for method, request, want in cases:
                with self.subTest(method=method, request=str(request)):
                    self.check(client, method, request, want, tok)
        [row] = h.query(self.db, "SELECT scenario FROM scenarios WHERE id = :'id'", id=sid)
        self.assertEqual(json.loads(row["scenario"]), {"places": []})

    def test_archive_uploads(self):
        tok = self.token("author")
        before = self.scenario_count()
        empty = "пустое тело запроса"
        for client in self.both():
            self.check(client, "UploadScenarioArchive", a.httpbody_pb2.HttpBody(), (400, empty), tok)
        for content_type in ("application/zip", "application/octet-stream", "application/x-zip-compressed"):
            with self.subTest(content_type=content_type):
                # The raw-body codec writes the refusal too, without its empty details.
                status, _, body = h.http_request("POST", a.URL + "/api/scenarios/archive", body=b"",
                                                 headers={"Content-Type": content_type, "Authorization": "Bearer " + tok})
                self.assertEqual((status, json.loads(body)), (400, {"code": 3, "message": empty}))
        self.check(self.rest, "UploadScenarioArchive", a.httpbody_pb2.HttpBody(), (400, empty), tok, body=b"{}")
        self.assertEqual(self.scenario_count(), before)
        # Over gRPC the handler itself holds the archive limit.
        self.check(self.grpc, "UploadScenarioArchive", a.httpbody_pb2.HttpBody(data=b"x" * (33_554_432 + 1)),
                   (400, "архив больше максимального размера (33554432 байт)"), tok)
        # A broken archive is the service's error, inside the answer.
        for client in self.both():
            rsp = client.call("UploadScenarioArchive", a.httpbody_pb2.HttpBody(data=b"not a zip"), tok)
            self.assertTrue(rsp["error"].startswith("не удалось открыть архив: "), rsp)
        self.assertEqual(self.scenario_count(), before)

        # The raw body gets an answer without zero fields; JSON of the HttpBody gets all of them
        # (the scenario check finds nothing in this story, so its member is left out too).
        good = archive("Из архива", {"places": [{"code": "1", "name": "Вход"}]})
        raw = self.rest.call("UploadScenarioArchive", a.httpbody_pb2.HttpBody(), tok, body=good,
                             headers={"Content-Type": "application/zip"})
        self.assertEqual(list(raw), ["id"])
        as_json = self.rest.call("UploadScenarioArchive", a.httpbody_pb2.HttpBody(data=good), tok)
        self.assertEqual(as_json, {"error": "", "id": as_json["id"]})
        self.assertEqual(self.scenario_count(), before + 2)

    def test_archive_names_flagged_utf8_with_a_control_character(self):
        # zipfile flags a non-ASCII name as UTF-8; the ZIP reader refuses such a name with \x01.
        tok = self.token("author")
        bad = "images/Я\x01"
        place = {"code": "1", "name": "Вход", "image": "images/p.png"}
        cases = [
            ("an unused entry is skipped", archive("Из архива", {"places": [place]}, {"images/p.png": a.png(), bad: b"x"}),
             ""),
            ("a used entry is an invalid name", archive("Из архива", {"places": [{**place, "image": bad}]}, {bad: b"x"}),
             'недопустимое имя записи в архиве: "images/Я\\x01"'),
        ]
        for client in self.both():
            for what, data, error in cases:
                with self.subTest(what):
                    before = self.scenario_count()
                    rsp = client.call("UploadScenarioArchive", a.httpbody_pb2.HttpBody(data=data), tok)
                    self.assertEqual(rsp["error"], error)
                    self.assertEqual(self.scenario_count(), before + (0 if error else 1))

    def test_uploads_refused_by_name_or_content(self):
        tok = self.token("author")
        keys = self.s3.keys()
        cases = [
            ("notes.txt", b"plain notes", (400, "недопустимое расширение файла (разрешены pdf, jpg, jpeg, png, gif, "
                                                "webp, mp3, ogg, wav)")),
            ("photo.pdf", a.png(), (400, "содержимое файла не соответствует разрешённым типам (pdf, изображения "
                                         "или аудио)")),
            ("page.png", b"<html><body>x</body></html>", (400, "содержимое файла не соответствует разрешённым "
                                                                "типам (pdf, изображения или аудио)")),
            ("№.png", a.png(), (400, "пустое имя файла")),
            ("empty.png", b"", (400, "пустые данные файла")),
        ]
        for client in self.both():
            for filename, data, want in cases:
                with self.subTest(filename=filename):
                    self.check(client, "UploadFile", pb.UploadFileReq(filename=filename, data=data), want, tok)
        self.assertEqual(self.s3.keys(), keys)

    def test_an_upload_over_64_mib(self):
        tok = self.token("author")
        big = a.png()[:16].ljust(67_108_864 + 1, b"\0")
        keys = self.s3.keys()
        self.check(self.grpc, "UploadFile", pb.UploadFileReq(filename="big.png", data=big),
                   (429, "файл слишком большой (лимит 64 МБ)"), tok)
        # The body fits the front's limit, so the handler's refusal becomes the front's 413 answer.
        body = b'{"filename":"big.png","data":"' + base64.b64encode(big) + b'"}'
        self.assertLess(len(body), 89_480_536)
        status, headers, answer = h.http_request("POST", a.URL + "/api/files/upload", body=body, headers={
            "Content-Type": "application/json", "Authorization": "Bearer " + tok}, timeout=120)
        self.assertEqual((status, answer), (413, "{\"error\":\"файл слишком большой (лимит 64 МБ)\"}\n".encode()))
        self.assertEqual(headers["content-type"], "application/json")
        self.assertEqual(self.s3.keys(), keys)

    def test_a_draft_is_read_without_its_story_by_anybody(self):
        sid = self.new_scenario("Только черновик")
        for client in self.both():
            for token in (None, "garbage", self.token("user")):
                with self.subTest(token=token):
                    rsp = client.call("GetScenario", pb.GetScenarioReq(id=sid), token)
                    self.assertEqual(rsp["error"], "")
                    self.assertEqual((rsp["scenario"]["id"], rsp["scenario"]["status"], rsp["scenario"]["story"]),
                                     (sid, "draft", None))
            self.assertEqual(client.call("GetScenario", pb.GetScenarioReq(id=999_999)),
                             {"error": "Сценарий не найден", "scenario": None})

    def test_present_but_empty_description_is_kept_and_absent_left_out(self):
        absent = self.new_scenario("Без описания")
        empty = self.new_scenario("С пустым описанием")
        self.grpc.call("UpdateScenario", pb.UpdateScenarioReq(id=empty, name="С пустым описанием", description=""),
                       self.token("author"))
        self.assertEqual(h.query(self.db, "SELECT description FROM scenarios WHERE id IN (:'a', :'b') ORDER BY id",
                                 a=absent, b=empty), [{"description": None}, {"description": ""}])
        _, _, body = h.http_request("GET", f"{a.URL}/api/scenarios/{absent}")
        self.assertNotIn(b'"description"', body)
        _, _, body = h.http_request("GET", f"{a.URL}/api/scenarios/{empty}")
        self.assertIn(b'"description":""', body.replace(b" ", b""))
        for client in self.both():
            self.assertNotIn("description", client.call("GetScenario", pb.GetScenarioReq(id=absent))["scenario"])
            self.assertEqual(client.call("GetScenario", pb.GetScenarioReq(id=empty))["scenario"]["description"], "")
        direct = self.grpc.stub.GetScenario(pb.GetScenarioReq(id=absent))
        self.assertFalse(direct.scenario.HasField("description"))

    def test_wrong_team_password(self):
        team_id, password = self.team
        for client in self.both():
            for name, tid, pw in (("wrong password", team_id, password + "x"), ("upper case", team_id, password.upper()),
                                  ("no password", team_id, ""), ("wrong id", team_id + 1000, password),
                                  # 64-bit ids pass unchanged: one that is the team's id in its low 32 bits is
                                  # another team.
                                  ("id past 32 bits", team_id + 2**32, password), ("largest id", 2**63 - 1, password),
                                  ("negative id", -team_id, password)):
                with self.subTest(name):
                    self.assertEqual(client.call("GetTeamStory", pb.GetTeamStoryReq(id=tid, password=pw)),
                                     {"error": "Команда не найдена", "story": None, "game": None})
                    self.assertEqual(client.call("GetTeamAnswers", pb.GetTeamAnswersReq(id=tid, password=pw)),
                                     {"error": "Команда не найдена", "answers": []})
        # The right one, for contrast: a story without places yet.
        rsp = self.rest.call("GetTeamStory", pb.GetTeamStoryReq(id=team_id, password=password))
        self.assertEqual((rsp["error"], rsp["story"]["places"], rsp["game"]["id"]), ("", [], self.gid))

    def test_a_team_id_in_the_body_as_number_or_text(self):
        _, team_id, password = self.new_game()
        for given in (team_id, str(team_id)):
            with self.subTest(given=given):
                rsp = self.rest.call("SubmitTeamAnswers", pb.SubmitTeamAnswersReq(id=team_id), body=json.dumps(
                    {"id": given, "password": password, "answers": []}).encode())
                self.assertEqual(rsp, {"error": "Игра не начата, отвечать на вопросы нельзя"})

    def test_set_team_answer_score_without_a_score_clears_it(self):
        org = self.token("organizer")
        team_id = self.team[0]

        def score():
            return h.query(self.db, "SELECT score FROM team_answers WHERE team_id = :'t' AND question_code = 'q1'",
                           t=team_id)

        path_only = pb.SetTeamAnswerScoreReq(id=team_id, questionCode="q1")
        for client, empty_body in ((self.rest, {"body": b""}), (self.rest, {"body": b"{}"}), (self.grpc, {})):
            with self.subTest(transport=client.name, **{k: repr(v) for k, v in empty_body.items()}):
                self.check(client, "SetTeamAnswerScore", pb.SetTeamAnswerScoreReq(id=team_id, questionCode="q1",
                                                                                   score=5), ("error", ""), org)
                self.assertEqual(score(), [{"score": 5}])
                self.check(client, "SetTeamAnswerScore", path_only, ("error", ""), org, **empty_body)
                self.assertEqual(score(), [{"score": None}])
                zero = {"body": b'{"score":0}'} if empty_body else {}
                self.check(client, "SetTeamAnswerScore", pb.SetTeamAnswerScoreReq(id=team_id, questionCode="q1",
                                                                                   score=0), ("error", ""), org, **zero)
                self.assertEqual(score(), [{"score": 0}])
        # Scoring an unanswered question leaves an empty answer; an unknown code is refused.
        self.assertEqual(h.query(self.db, "SELECT answer FROM team_answers WHERE team_id = :'t'", t=team_id),
                         [{"answer": ""}])
        self.check(self.rest, "SetTeamAnswerScore", pb.SetTeamAnswerScoreReq(id=team_id, questionCode="q9", score=1),
                   ("error", "Вопрос не найден"), org)

    def test_downloads_carry_the_stored_type_and_nosniff(self):
        uploaded = self.grpc.call("UploadFile", pb.UploadFileReq(filename="Снимок.png", data=a.png(3, 1)),
                                  self.token("author"))["filename"]
        html = b"<!DOCTYPE html><html><script>alert(document.cookie)</script></html>"
        sid = self.grpc.call("UploadScenarioArchive", a.httpbody_pb2.HttpBody(data=archive(
            "Страница", {"places": [{"code": "P1", "name": "Стр", "text": "", "image": "images/page.html",
                                     "hidden": False, "doors": [], "keys": []}]},
            {"images/page.html": html})), self.token("author"))["id"]
        story = self.grpc.call("GetFullScenario", pb.GetScenarioReq(id=sid), self.token("author"))["scenario"]["story"]
        html_name = story["places"][0]["image"][len(a.DOMAIN):]
        self.assertRegex(html_name, r"^[0-9a-f]{32}\.html$")
        for client in self.both():
            got = client.call("DownloadFile", pb.DownloadFileReq(filename=uploaded))
            self.assertEqual(got, a.Download("image/png", a.png(3, 1), {"x-content-type-options": "nosniff"}))
            # Stored markup never comes back as a page.
            got = client.call("DownloadFile", pb.DownloadFileReq(filename=html_name))
            self.assertEqual(got, a.Download("application/octet-stream", html, {"x-content-type-options": "nosniff"}))
            self.check(client, "DownloadFile", pb.DownloadFileReq(filename="missing.png"), (404, "файл не найден"))
        # A name that would leave the bucket names no file; the front refuses such a path itself.
        for name in ("..", "../quillmoor/" + uploaded, "./" + uploaded, "a/../" + uploaded):
            with self.subTest(name=name):
                self.check(self.grpc, "DownloadFile", pb.DownloadFileReq(filename=name), (404, "файл не найден"))
                with self.assertRaises(a.ApiError) as caught:
                    self.rest.call("DownloadFile", pb.DownloadFileReq(filename=name))
                self.assertIn(caught.exception.http, (400, 404))
        # The URL a scenario hands out is the front's download route.
        status, headers, body = h.http_request("GET", story["places"][0]["image"])
        self.assertEqual((status, headers["content-type"], body), (200, "application/octet-stream", html))


if __name__ == "__main__":
    h.main()
