"""The scenario check of the real binary, through the HTTP front and over direct gRPC: an author
checks a broken scenario, fixes it place by place with the ordinary edits and sees the findings
go away one by one; who may check is who may read the scenario whole; an archive import answers
the findings of the new scenario, and a clean one answers none (the member is left out)."""

import api_client as a
import quillmoor_harness as h

pb = a.pb
DENIED = (403, "permission denied")

# The broken scenario, in its stored order (AddScenarioPlace puts each new place first), and
# what the check finds in it, in that order.
FINDINGS = [
    ("door_to_nowhere", "СТАРТ"),
    ("missing_file", "ХОЛЛ"),
    ("unreachable_place", "ТАЙНИК"),
    ("duplicate_code", "А1"),  # Cyrillic А: typed, it reaches the Latin A1 above it
    ("unanswered_question", "q1"),
]


archive = a.archive


def place(code, name="", **fields):
    return pb.Place(code=code, name=name or code.title(), text="Текст", **fields)


class ScenarioCheck(a.ApiTestCase):
    def findings(self, client, sid: int, who: str = "author") -> list:
        """(kind, code) of each finding of CheckScenario, in order; the answer carries nothing
        else."""
        rsp = client.call("CheckScenario", pb.CheckScenarioReq(id=sid), self.token(who))
        self.assertEqual(set(rsp), {"error", "findings"}, rsp)
        self.assertEqual(rsp["error"], "", rsp)
        for finding in rsp["findings"]:
            self.assertEqual(set(finding), {"kind", "code", "message"}, finding)
            self.assertTrue(finding["message"], finding)
        return [(f["kind"], f["code"]) for f in rsp["findings"]]

    def ok(self, rsp: dict) -> dict:
        self.assertEqual(rsp.get("error", ""), "", rsp)
        return rsp

    def broken_scenario(self, client, photo: str) -> int:
        """A scenario of "author" with each fault of FINDINGS; photo is a stored file."""
        tok = self.token("author")
        sid = self.ok(client.call("AddScenario", pb.AddScenarioReq(name="Сломанный сценарий"), tok))["id"]
        for p in [place("А1", "Копия"),
                  place("A1", "Кабинет"),
                  place("ТАЙНИК", hidden=True),
                  place("ХОЛЛ", image="missing-photo.png",
                        applications=[pb.Application(name="Фото", image=a.DOMAIN + photo)]),
                  place("СТАРТ", doors=[pb.Door(code="НИКУДА", name="Дверь в никуда")])]:
            self.ok(client.call("AddScenarioPlace", pb.AddScenarioPlaceReq(id=sid, place=p), tok))
        for q in [pb.Question(code="q1", text="Кто?"), pb.Question(code="q2", text="Где?", answer="В саду")]:
            self.ok(client.call("AddScenarioQuestion", pb.AddScenarioQuestionReq(id=sid, question=q), tok))
        return sid

    def upload_photo(self, client) -> str:
        rsp = client.call("UploadFile", pb.UploadFileReq(filename="photo.png", data=a.png()), self.token("author"))
        return rsp["filename"]

    def test_an_author_fixes_a_broken_scenario_place_by_place(self):
        tok = self.token("author")
        for client in self.both():
            photo = self.upload_photo(client)
            sid = self.broken_scenario(client, photo)
            self.assertEqual(self.findings(client, sid), FINDINGS)

            def update_place(code, p):
                self.ok(client.call("UpdateScenarioPlace", pb.UpdateScenarioPlaceReq(id=sid, code=code, place=p), tok))

            hall = dict(applications=[pb.Application(name="Фото", image=a.DOMAIN + photo)])
            fixes = [
                # The door to nowhere goes.
                lambda: update_place("СТАРТ", place("СТАРТ")),
                # The hall shows the uploaded photo, by the address the full view gives.
                lambda: update_place("ХОЛЛ", place("ХОЛЛ", image=a.DOMAIN + photo, **hall)),
                # A door of the hall opens the hidden place.
                lambda: update_place("ХОЛЛ", place("ХОЛЛ", image=a.DOMAIN + photo,
                                                   doors=[pb.Door(code="ТАЙНИК", name="За портретом")], **hall)),
                # The look-alike code gets a code of its own.
                lambda: update_place("А1", place("Б2", "Копия")),
                lambda: self.ok(client.call("UpdateScenarioQuestion", pb.UpdateScenarioQuestionReq(
                    id=sid, code="q1", question=pb.Question(code="q1", text="Кто?", answer="Дворецкий")), tok)),
            ]
            for done, fix in enumerate(fixes, start=1):
                with self.subTest(fixed=FINDINGS[done - 1]):
                    fix()
                    self.assertEqual(self.findings(client, sid), FINDINGS[done:])
            self.assertEqual(client.call("CheckScenario", pb.CheckScenarioReq(id=sid), tok),
                             {"error": "", "findings": []})
            # Stored under its storage name, read back as its address.
            full = self.ok(client.call("GetFullScenario", pb.GetScenarioReq(id=sid), tok))["scenario"]
            self.assertEqual([p["image"] for p in full["story"]["places"] if p["code"] == "ХОЛЛ"], [a.DOMAIN + photo])

    def test_who_may_check_is_who_may_read_the_scenario_whole(self):
        photo = self.upload_photo(self.grpc)
        sid = self.broken_scenario(self.grpc, photo)
        gone = self.broken_scenario(self.grpc, photo)
        self.ok(self.grpc.call("DeleteScenario", pb.DeleteScenarioReq(id=gone), self.token("author")))
        cases = [
            # caller, scenario, what both the check and the full view answer
            ("author", sid, ("error", "")),
            ("author2", sid, ("error", "")),  # any author reads any scenario whole
            ("admin", sid, ("error", "")),
            ("author", gone, ("error", "")),  # a deleted scenario is still read whole
            ("author", 999_999, ("error", "Сценарий не найден")),
            ("organizer", sid, DENIED),
            ("user", sid, DENIED),
            (None, sid, (401, "authorization token is not provided")),
        ]
        for client in self.both():
            for who, scenario, want in cases:
                with self.subTest(who=who, scenario=scenario):
                    token = self.token(who) if who else None
                    for method, request in (("GetFullScenario", pb.GetScenarioReq(id=scenario)),
                                            ("CheckScenario", pb.CheckScenarioReq(id=scenario))):
                        if want[0] == "error":
                            rsp = client.call(method, request, token)
                            self.assertEqual(rsp["error"], want[1], (method, rsp))
                        else:
                            self.assertRefused(client, method, request, *want, token=token)
            # Every reader sees the same findings.
            for who in ("author", "author2", "admin"):
                self.assertEqual(self.findings(client, sid, who), FINDINGS)
            self.assertEqual(self.findings(client, gone), FINDINGS)
        # A failed answer carries the error and no findings.
        self.assertEqual(self.rest.call("CheckScenario", pb.CheckScenarioReq(id=999_999), self.token("author")),
                         {"error": "Сценарий не найден", "findings": []})

    def test_an_archive_import_answers_the_findings_of_the_new_scenario(self):
        tok = self.token("author")
        broken = archive("Сломанный архив", {
            "places": [
                {"code": "1", "name": "Вход", "image": "images/a.png", "doors": [{"code": "нет"}]},
                {"code": "2", "name": "Чулан", "hidden": True},
            ],
            "questions": [{"code": "q1", "text": "Кто?"}],
        }, {"images/a.png": a.png()})
        clean = archive("Чистый архив", {
            "places": [{"code": "1", "name": "Вход", "image": "images/a.png", "doors": [{"code": "2"}]},
                       {"code": "2", "name": "Чулан", "hidden": True}],
            "questions": [{"code": "q1", "text": "Кто?", "answer": "Он"}],
        }, {"images/a.png": a.png()})
        want = [("door_to_nowhere", "1"), ("unreachable_place", "2"), ("unanswered_question", "q1")]

        def imported(rsp):
            self.assertEqual(rsp.get("error", ""), "", rsp)
            return rsp["id"], [(f["kind"], f["code"]) for f in rsp.get("check", {}).get("findings", [])]

        answers = {}
        for client in self.both():
            answers[client.name + " broken"] = client.call("UploadScenarioArchive", a.httpbody_pb2.HttpBody(data=broken), tok)
            answers[client.name + " clean"] = client.call("UploadScenarioArchive", a.httpbody_pb2.HttpBody(data=clean), tok)
        # The raw body gets its answer from the raw-body codec, which writes only what is set.
        answers["raw broken"] = self.rest.call("UploadScenarioArchive", a.httpbody_pb2.HttpBody(), tok, body=broken,
                                               headers={"Content-Type": "application/zip"})
        answers["raw clean"] = self.rest.call("UploadScenarioArchive", a.httpbody_pb2.HttpBody(), tok, body=clean,
                                              headers={"Content-Type": "application/zip"})
        for name, rsp in answers.items():
            with self.subTest(answer=name):
                sid, findings = imported(rsp)
                if name.endswith("clean"):
                    self.assertNotIn("check", rsp)
                    self.assertEqual(set(rsp), {"id"} if name.startswith("raw") else {"error", "id"})
                    self.assertEqual(self.findings(self.grpc, sid), [])
                else:
                    self.assertEqual(list(rsp["check"]), ["findings"])
                    self.assertEqual(findings, want)
                    # The same as a check of the new scenario, message for message.
                    check = self.grpc.call("CheckScenario", pb.CheckScenarioReq(id=sid), tok)
                    self.assertEqual(rsp["check"]["findings"], check["findings"])
        # A broken archive still makes its scenario: the findings are advice, not a refusal.
        self.assertEqual(len(h.query(self.db, "SELECT id FROM scenarios WHERE name = 'Сломанный архив'")), 3)


if __name__ == "__main__":
    h.main()
