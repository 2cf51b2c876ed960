"""The MCP endpoint of the real binary, driven by the official MCP TypeScript SDK client
(mcp_client.mjs) and by raw HTTP for what no well-behaved client sends. Games are set up in the
database directly: the team handlers that would create them over the API come later."""
import hashlib
import http.client
import json
import threading
import time
from pathlib import Path

import quillmoor_harness as h

HERE = Path(__file__).resolve().parent
CLIENT = HERE / "mcp_client.mjs"
URL = "http://127.0.0.1:8090/api/mcp"
DOMAIN = "https://files.quillmoor.example/"
SECRET = "mcp-integration-secret"

INSTRUCTIONS = (
    "Инструменты для игры «Quillmoor»: подключитесь к игре по ссылке (connect) — организатор выдаёт ссылку вида "
    "/team-story/{id}?password=..., — затем смотрите историю команды (get_team_story), делайте ходы (make_move) по "
    "кодам точек сценария и отвечайте на вопросы дела (submit_answers).")

# The four tools as an agent must see them, written out by hand: names, descriptions and the
# input schemas as compact JSON, member order included.
TOOLS = [
    ("connect",
     "Подключиться к игре по ссылке вида /team-story/{id}?password=... (принимаются относительные и абсолютные "
     "ссылки, в т.ч. с любым хостом — запросы по ним не выполняются, из ссылки берутся только id команды и пароль). "
     "Извлекает id команды и пароль и сразу возвращает текущую историю команды вместе с этими параметрами для "
     "последующих вызовов get_team_story/make_move.",
     '{"type":"object","properties":{"url":{"type":"string","description":"Ссылка на игру, например '
     '/team-story/10?password=crew-code-7"}},"required":["url"]}'),
    ("get_team_story",
     "Получить текущую историю команды: введение сценария (текст и аудио), видимые точки сценария (текст, двери, "
     "улики) и информацию об игре. Команда идентифицируется паролем.",
     '{"type":"object","properties":{"team_id":{"type":"number","description":"ID команды"},'
     '"password":{"type":"string","description":"Пароль команды"}},"required":["team_id","password"]}'),
    ("make_move",
     "Сделать ход команды — перейти в точку сценария по её коду. После успешного хода возвращает обновлённую "
     "историю команды. Команда идентифицируется паролем.",
     '{"type":"object","properties":{"team_id":{"type":"number","description":"ID команды"},'
     '"password":{"type":"string","description":"Пароль команды"},'
     '"code":{"type":"string","description":"Код точки сценария, в которую идёт команда"}},'
     '"required":["team_id","password","code"]}'),
    ("submit_answers",
     "Отправить ответы команды на вопросы дела (список вопросов — в истории команды через get_team_story). "
     "Работает, пока игра идёт; после завершения игры ответы изменить нельзя. После успешной отправки возвращает "
     "обновлённую историю команды. Команда идентифицируется паролем.",
     '{"type":"object","properties":{"team_id":{"type":"number","description":"ID команды"},'
     '"password":{"type":"string","description":"Пароль команды"},'
     '"answers":{"type":"array","description":"Ответы команды на вопросы дела; переданные коды перезаписываются, '
     'пустая строка очищает ответ","items":{"type":"object","properties":{"questionCode":{"type":"string",'
     '"description":"Код вопроса из истории команды"},"answer":{"type":"string","description":"Текст ответа '
     'команды"}},"required":["questionCode","answer"]}}},"required":["team_id","password","answers"]}'),
]

STORY = {
    "introduction": {"text": "Тёмная ночь", "audio": "intro.mp3"},
    "places": [
        {"code": "A1", "name": "Библиотека", "text": "Книги ([B2])", "image": "lib.png", "hidden": False,
         "applications": [{"name": "Письмо", "image": "letter.png", "file_type": "image"}],
         "doors": [{"code": "B2", "name": "Тайная дверь", "keys": []}], "keys": []},
        {"code": "B2", "name": "Подвал", "text": "Сыро", "image": "", "hidden": True, "doors": [], "keys": []},
    ],
    "questions": [{"code": "q1", "text": "Кто?", "answer": "Дворецкий"}],
}


def compact(value) -> str:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def mcp(plan: dict) -> dict:
    """What the SDK client saw when it ran plan against the server."""
    proc = h.run_node(CLIENT, input=json.dumps({"url": URL, **plan}).encode(), timeout=120)
    return json.loads(proc.stdout)


def text_of(result: dict) -> str:
    assert len(result["content"]) == 1 and result["content"][0]["type"] == "text", result
    return result["content"][0]["text"]


def raw_post(body, headers=None, method="POST"):
    """(status, headers, parsed JSON body or None) of one request on its own connection."""
    conn = http.client.HTTPConnection("127.0.0.1", 8090, timeout=60)
    try:
        all_headers = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
        all_headers.update(headers or {})
        conn.request(method, "/api/mcp", body=body if isinstance(body, (bytes, type(None))) else body.encode(),
                     headers=all_headers)
        resp = conn.getresponse()
        data = resp.read()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, json.loads(data) if data else None
    finally:
        conn.close()


def ping_ok() -> bool:
    status, _, body = raw_post('{"jsonrpc":"2.0","id":"alive","method":"ping"}')
    return status == 200 and body == {"jsonrpc": "2.0", "id": "alive", "result": {}}


class Game:
    """A scenario, a game in a given status and one team, stored directly."""

    def __init__(self, dsn: str, status: str, password: str):
        self.dsn = dsn
        self.password = password
        scenario = h.query(dsn, "INSERT INTO scenarios (name, description, scenario, status) "
                                "VALUES ('Дело', '', :'story', 'public') RETURNING id", story=compact(STORY))
        game = h.query(dsn, "INSERT INTO games (name, description, start_at, status, scenario_id) "
                            "VALUES ('Ночная игра', '', now(), :'status', :'scenario') RETURNING id",
                       status=status, scenario=scenario[0]["id"])
        self.game_id = game[0]["id"]
        team = h.query(dsn, "INSERT INTO teams (name, password, game_id) VALUES ('Сыщики', :'password', :'game') "
                            "RETURNING id", password=password, game=self.game_id)
        self.team_id = team[0]["id"]

    def moves(self) -> list[str]:
        return [r["code"] for r in h.query(self.dsn, "SELECT code FROM actions WHERE team_id = :'t' ORDER BY id",
                                           t=self.team_id)]

    def evidence(self) -> list[dict]:
        return h.query(self.dsn, "SELECT name, image, file_type, status FROM applications WHERE team_id = :'t' "
                                 "ORDER BY id", t=self.team_id)

    def answers(self) -> list[dict]:
        return h.query(self.dsn, "SELECT question_code, answer FROM team_answers WHERE team_id = :'t' "
                                 "ORDER BY question_code", t=self.team_id)


class McpTest(h.IntegrationTestCase):
    """One server with a token secret and a file domain for the whole class."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dsn = h.fresh_database("mcp")
        cls.env = h.server_env(cls.dsn, JWT_SECRET=SECRET, FILE_PREFIX_DOMAIN=DOMAIN)
        cls.shared = h.Server()
        cls.shared.start(cls.env, wait_ports=(8080, 8090))

    @classmethod
    def tearDownClass(cls):
        report = cls.shared.sanitizer_report()
        cls.shared.stop()
        super().tearDownClass()
        if report:
            raise AssertionError(f"the server reported a sanitizer error:\n{report}")

    def tearDown(self):
        self.assertTrue(self.shared.running(), self.shared.stderr_text())
        self.assertTrue(ping_ok())
        super().tearDown()

    # ------------------------------------------------------------ the SDK client

    def check_tools(self, seen: dict):
        self.assertEqual([t["name"] for t in seen["tools"]], [name for name, _, _ in TOOLS])
        raw = json.loads(seen["rawTools"])["result"]["tools"]
        for (name, description, schema), sdk, sent in zip(TOOLS, seen["tools"], raw):
            self.assertEqual(sent["name"], name)
            self.assertEqual(sent["description"], description)
            self.assertEqual(sdk["description"], description)
            self.assertEqual(compact(sent["inputSchema"]), schema, name)
            self.assertEqual(compact(sdk["inputSchema"]), schema, name)

    def test_connect_and_list_the_four_tools(self):
        seen = mcp({"listTools": True})
        self.assertNotIn("thrown", seen)
        self.assertEqual(seen["protocolVersion"], "2025-11-25")
        self.assertEqual(seen["serverVersion"], {"name": "quillmoor-mcp", "version": "0.1.0"})
        self.assertEqual(seen["instructions"], INSTRUCTIONS)
        self.assertIn("tools", seen["capabilities"])
        self.assertTrue(seen["sessionId"])
        self.check_tools(seen)
        init, *later = seen["requests"]
        self.assertEqual((init["method"], init["status"], init["sessionId"]), ("initialize", 200, None))
        self.assertEqual(init["accept"], "application/json, text/event-stream")
        by_method = {r["method"]: r for r in later}
        self.assertEqual(by_method["notifications/initialized"]["status"], 202)
        self.assertEqual(by_method[None]["http"], "GET")  # the stream the client offers to open
        self.assertEqual(by_method[None]["status"], 405)
        for r in later:
            self.assertEqual((r["sessionId"], r["protocolVersion"]), (seen["sessionId"], "2025-11-25"))

    def test_older_protocol_versions_asked_by_the_client(self):
        game = Game(self.dsn, "run", "ver-pass-1")
        for version in ("2025-03-26", "2025-06-18"):
            with self.subTest(version=version):
                seen = mcp({"version": version, "listTools": True,
                            "calls": [{"name": "get_team_story",
                                       "arguments": {"team_id": game.team_id, "password": game.password}}]})
                self.assertNotIn("thrown", seen)
                self.assertEqual(seen["protocolVersion"], version)
                self.check_tools(seen)
                self.assertFalse(seen["results"][0].get("isError"))
                self.assertEqual(json.loads(text_of(seen["results"][0]))["game"]["id"], game.game_id)
                for r in seen["requests"][1:]:
                    self.assertEqual(r["protocolVersion"], version)

    def test_a_game_played_through_the_tools(self):
        game = Game(self.dsn, "run", "crew-code-7")
        t, p = game.team_id, game.password
        seen = mcp({"calls": [
            {"name": "connect", "arguments": {"url": f"/team-story/{t}?password={p}"}},
            {"name": "connect", "arguments": {"url": f"https://anywhere.example:9/team-story/{t}?password={p}"}},
            {"name": "get_team_story", "arguments": {"team_id": str(t), "password": p}},
            {"name": "make_move", "arguments": {"team_id": t + 0.9, "password": p, "code": "A1"}},
            {"name": "make_move", "arguments": {"team_id": t, "password": p.upper(), "code": "B2"}},
            {"name": "make_move", "arguments": {"team_id": t, "password": p, "code": ""}},
            {"name": "submit_answers", "arguments": {"team_id": t, "password": p,
                                                     "answers": [{"questionCode": "q1", "answer": "Дворецкий"}]}},
            {"name": "submit_answers", "arguments": {"team_id": t, "password": p, "answers": ["q1"]}},
            {"name": "submit_answers", "arguments": {"team_id": t, "password": p,
                                                     "answers": [{"questionCode": "q9", "answer": "x"}]}},
            {"name": "connect", "arguments": {"url": f"/team-story/{t}?password="}},
            {"name": "connect", "arguments": {"url": "   "}},
            {"name": "get_team_story", "arguments": {"team_id": True, "password": p}},
        ]})
        self.assertNotIn("thrown", seen)
        r = seen["results"]
        errors = [bool(x.get("isError")) for x in r]
        self.assertEqual(errors, [False, False, False, False, True, True, False, True, True, True, True, True])

        # No moves yet: the same answer from both links, the places null.
        self.assertEqual(text_of(r[0]), text_of(r[1]))
        head, story_text = text_of(r[0]).split("\n", 1)
        self.assertEqual(head, f"Подключено к команде {t}. Пароль: {p}. История команды:")
        self.assertEqual(story_text, text_of(r[2]))
        self.assertIn('"places":null', story_text)
        story = json.loads(story_text)
        self.assertEqual(list(story), ["story", "game"])
        self.assertEqual(story["game"], {"id": game.game_id, "name": "Ночная игра", "status": "run"})
        self.assertEqual(story["story"]["introduction"], {"text": "Тёмная ночь", "audio": DOMAIN + "intro.mp3"})

        moved = json.loads(text_of(r[3]))["story"]["places"]
        self.assertEqual([pl["code"] for pl in moved], ["A1"])
        self.assertEqual(moved[0]["applications"], [{"name": "Письмо", "image": DOMAIN + "letter.png",
                                                     "file_type": "image"}])
        self.assertEqual(moved[0]["doors"], [{"code": "B2", "name": "Тайная дверь", "keys": None}])
        self.assertNotIn("([", moved[0]["text"])  # markers are not shown to teams
        self.assertEqual(text_of(r[4]), "make_move: Команда не найдена")
        self.assertEqual(text_of(r[5]), "make_move: требуется password и code")
        self.assertEqual(json.loads(text_of(r[6]))["game"]["status"], "run")
        self.assertEqual(text_of(r[7]), "submit_answers: answers[0]: ожидается объект {questionCode, answer}")
        self.assertEqual(text_of(r[8]), "submit_answers: Вопрос не найден")
        self.assertEqual(text_of(r[9]), "connect: невалидная ссылка: отсутствует query-параметр password")
        self.assertEqual(text_of(r[10]), "connect: требуется url")
        self.assertEqual(text_of(r[11]), "get_team_story: требуется team_id (число)")

        # Only the one good move, its evidence and the one good answer were stored.
        self.assertEqual(game.moves(), ["A1"])
        self.assertEqual(game.evidence(), [{"name": "Письмо", "image": "letter.png", "file_type": "image",
                                            "status": "need"}])
        self.assertEqual(game.answers(), [{"question_code": "q1", "answer": "Дворецкий"}])

    def test_connect_reads_links_as_url_parsers_do(self):
        game = Game(self.dsn, "run", "crew-code-7")
        t, p = game.team_id, game.password
        invalid = "connect: невалидная ссылка: "
        cases = [
            # (link, the answer's first line, or the whole failure)
            (f"http://a b/team-story/{t}?password={p}",
             invalid + f'parse "http://a b/team-story/{t}?password={p}": invalid character " " in host name'),
            (f"http://h:99999x/team-story/{t}?password={p}",
             invalid + f'parse "http://h:99999x/team-story/{t}?password={p}": invalid port ":99999x" after host'),
            ("http://[::1", invalid + 'parse "http://[::1": missing \']\' in host'),
            (f"/team-story/1%zz?password={p}", invalid + f'parse "/team-story/1%zz?password={p}": invalid URL escape "%zz"'),
            (f"/team-story/{t}?password={p}", None),
            (f"http://user@[::1]:8090/team-story/{t}?password={p}", None),
            (f"https://пример.рф:99999/team-story/{t}?password={p}", None),
            (f"ftp://h/team-story/{t}?password={p}#frag", None),
            (f"/team-story/{t}?password=crew%2Dcode-7", None),
        ]
        seen = mcp({"calls": [{"name": "connect", "arguments": {"url": link}} for link, _ in cases]})
        self.assertNotIn("thrown", seen)
        for (link, failure), result in zip(cases, seen["results"]):
            with self.subTest(link):
                if failure:
                    self.assertTrue(result.get("isError"))
                    self.assertEqual(text_of(result), failure)
                else:
                    self.assertFalse(result.get("isError"))
                    self.assertEqual(text_of(result).split("\n", 1)[0],
                                     f"Подключено к команде {t}. Пароль: {p}. История команды:")

    def test_answers_by_game_status(self):
        cases = [("draft", "submit_answers: Игра не начата, отвечать на вопросы нельзя"),
                 ("pause", None),
                 ("finish", "submit_answers: Игра завершена, ответы больше нельзя изменять")]
        for status, error in cases:
            with self.subTest(status=status):
                game = Game(self.dsn, status, f"status-{status}")
                seen = mcp({"calls": [
                    {"name": "submit_answers", "arguments": {"team_id": game.team_id, "password": game.password,
                                                             "answers": []}},
                    {"name": "submit_answers", "arguments": {"team_id": game.team_id, "password": game.password,
                                                             "answers": [{"questionCode": "q1"}]}},
                ]})
                for result in seen["results"]:
                    if error:
                        self.assertTrue(result["isError"])
                        self.assertEqual(text_of(result), error)
                    else:
                        self.assertFalse(result["isError"])
                        self.assertEqual(json.loads(text_of(result))["game"]["status"], status)
                self.assertEqual(game.answers(), [] if error else [{"question_code": "q1", "answer": ""}])
                # Moves are taken in every status.
                moved = mcp({"calls": [{"name": "make_move", "arguments": {
                    "team_id": game.team_id, "password": game.password, "code": "a1"}}]})
                self.assertFalse(moved["results"][0]["isError"])
                self.assertEqual(game.moves(), ["a1"])

    def test_a_forged_session_is_404_to_the_sdk_client(self):
        seen = mcp({"sessionId": "forged-session", "joinVersion": "2025-06-18", "listTools": True})
        self.assertEqual(seen["code"], 404)

    def test_a_session_is_ended_with_delete(self):
        seen = mcp({"terminate": True})
        self.assertTrue(seen["terminated"])
        self.assertEqual(seen["requests"][-1]["http"], "DELETE")
        self.assertEqual(seen["requests"][-1]["status"], 200)

    def test_a_call_that_waits_on_the_database_ends_at_its_deadline(self):
        """The team's row is locked by another session for longer than a tool may take: the move
        ends after 10 s with the deadline's error, nothing is stored, and other agents are served
        meanwhile."""
        game = Game(self.dsn, "run", "locked-pass")
        other = Game(self.dsn, "run", "free-pass")
        holder = self.hold_locks(self.dsn, f"SELECT id FROM teams WHERE id = {game.team_id} FOR UPDATE")
        seen = {}

        def move():
            seen.update(mcp({"calls": [{"name": "make_move", "arguments": {
                "team_id": game.team_id, "password": game.password, "code": "A1"}}]}))

        started = time.monotonic()
        mover = threading.Thread(target=move)
        mover.start()
        self.assertTrue(holder.wait_waiters(1, timeout=9), "the move never waited on the row")
        free = mcp({"calls": [{"name": "make_move", "arguments": {
            "team_id": other.team_id, "password": other.password, "code": "A1"}}]})
        self.assertFalse(free["results"][0]["isError"])
        self.assertTrue(mover.is_alive())
        mover.join(60)
        took = time.monotonic() - started
        result = seen["results"][0]
        self.assertTrue(result["isError"])
        self.assertEqual(text_of(result), "make_move: context deadline exceeded")
        self.assertGreaterEqual(took, 10)
        self.assertEqual(game.moves(), [])
        self.assertEqual(other.moves(), ["A1"])

    # ------------------------------------------------------------ raw HTTP

    def test_hostile_json_rpc(self):
        game = Game(self.dsn, "run", "hostile-pass")
        move = {"jsonrpc": "2.0", "method": "tools/call",
                "params": {"name": "make_move", "arguments": {"team_id": game.team_id, "password": game.password,
                                                              "code": "A1"}}}
        batch_1000 = json.dumps([{**move, "id": i} for i in range(1000)])
        cases = [
            # body, extra headers, status, JSON-RPC error code (None: no body or a result)
            ("{not json", {}, 400, -32700),
            ("", {}, 400, -32700),
            ('{"jsonrpc":"2.0","id":1,"method":"ping"', {}, 400, -32700),
            ('{"a":"\xff"}'.encode("latin-1"), {}, 400, -32700),
            (batch_1000, {}, 400, -32600),
            ("[]", {}, 400, -32600),
            (json.dumps([{**move, "id": 1}, {**move, "id": 2}]), {"MCP-Protocol-Version": "2025-06-18"}, 400, -32600),
            ('{"jsonrpc":"2.0","id":1e400,"method":"ping"}', {}, 400, -32700),
            ('{"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"}', {}, 400, -32600),
            ('{"jsonrpc":"2.0","id":1.5,"method":"ping"}', {}, 400, -32600),
            ('{"jsonrpc":"2.0","id":true,"method":"ping"}', {}, 400, -32600),
            ('{"jsonrpc":"2.0","id":[1],"method":"ping"}', {}, 400, -32600),
            ('{"jsonrpc":"2.0","id":null,"method":"ping"}', {}, 400, -32600),
            ('{"jsonrpc":2,"id":1,"method":"ping"}', {}, 400, -32600),
            ('{"jsonrpc":"2.0","id":1,"method":["ping"]}', {}, 400, -32600),
            ('{"jsonrpc":"2.0","id":1,"method":"ping","params":7}', {}, 400, -32600),
            ('[1,2,3]', {}, 200, None),
            ('"ping"', {}, 400, -32600),
            ('{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":7}}', {}, 200, -32602),
            ('{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"drop_tables"}}', {}, 200, -32602),
            ('{"jsonrpc":"2.0","id":1,"method":"tools/call","params":[]}', {}, 200, -32602),
            ('{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}}', {}, 200, -32602),
            ('{"jsonrpc":"2.0","id":1,"method":"resources/read"}', {}, 200, -32601),
            ('{"jsonrpc":"2.0","id":1,"method":"ping"}', {"Mcp-Session-Id": "00" * 16 + ".2025-06-18." + "00" * 32},
             404, -32001),
            ('{"jsonrpc":"2.0","id":1,"method":"ping"}', {"MCP-Protocol-Version": "1999-01-01"}, 400, -32000),
            ('{"jsonrpc":"2.0","id":1,"method":"ping"}', {"Content-Type": "text/plain"}, 415, -32000),
            ('{"jsonrpc":"2.0","id":1,"method":"ping"}', {"Accept": "text/event-stream"}, 406, -32000),
            ('{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}}', {}, 202, None),
            ('{"jsonrpc":"2.0","id":9,"result":{}}', {}, 202, None),
        ]
        for body, headers, status, code in cases:
            with self.subTest(body=str(body)[:80], headers=headers):
                got_status, got_headers, got = raw_post(body, headers)
                self.assertEqual(got_status, status, got)
                self.assertEqual(got_headers.get("access-control-allow-origin"), "*")
                if code is None:
                    if status == 202:
                        self.assertIsNone(got)
                    continue
                error = got["error"] if isinstance(got, dict) else None
                self.assertIsNotNone(error, got)
                self.assertEqual(error["code"], code)
                self.assertEqual(got_headers["content-type"], "application/json")
                self.assertTrue(ping_ok())
        self.assertEqual(game.moves(), [])

        # Huge ids within 64 bits come back as sent.
        for raw_id in ("9223372036854775807", "-9223372036854775808", "18446744073709551615", '"' + "i" * 5000 + '"'):
            status, _, body = raw_post('{"jsonrpc":"2.0","id":%s,"method":"ping"}' % raw_id)
            self.assertEqual(status, 200)
            self.assertEqual(compact(body["id"]), raw_id)

    def test_oversize_bodies_are_refused_unread(self):
        game = Game(self.dsn, "run", "big-pass")
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                           "params": {"name": "make_move", "arguments": {
                               "team_id": game.team_id, "password": game.password, "code": "x" * (10 << 20)}}})
        head = (f"POST /api/mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                f"Accept: application/json, text/event-stream\r\nContent-Length: {len(body)}\r\n\r\n").encode()
        answer = h.raw_exchange(head + body.encode(), 8090, first_only=True)
        self.assertTrue(answer.startswith(b"HTTP/1.1 413 "), answer[:200])
        self.assertEqual(game.moves(), [])
        # Just under the bound is served (the bulk in an argument the tool ignores: a code that
        # long is refused by the game for its own length).
        status, _, result = raw_post(json.dumps({
            "jsonrpc": "2.0", "id": 1, "method": "tools/call",
            "params": {"name": "make_move", "arguments": {
                "team_id": game.team_id, "password": game.password, "code": "A1", "note": "y" * (3 << 20)}}}))
        self.assertEqual(status, 200)
        self.assertFalse(result["result"]["isError"])
        self.assertEqual(game.moves(), ["A1"])

    def test_batches_of_protocol_2025_03_26(self):
        game = Game(self.dsn, "run", "batch-pass")
        call = lambda i, code: {"jsonrpc": "2.0", "id": i, "method": "tools/call", "params": {
            "name": "make_move", "arguments": {"team_id": game.team_id, "password": game.password, "code": code}}}
        status, _, body = raw_post(json.dumps([call(1, "A1"), {"jsonrpc": "2.0", "method": "notifications/x"},
                                               {"jsonrpc": "2.0", "id": 2, "method": 5}, call(3, "B2")]),
                                   {"MCP-Protocol-Version": "2025-03-26"})
        self.assertEqual(status, 200)
        self.assertEqual([m["id"] for m in body], [1, 2, 3])
        self.assertEqual(body[1]["error"]["code"], -32600)
        self.assertEqual(game.moves(), ["A1", "B2"])

    def test_transport_methods_and_headers(self):
        init = ('{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",'
                '"capabilities":{},"clientInfo":{"name":"raw","version":"1"}}}')
        status, headers, body = raw_post(init, {"Origin": "https://evil.example", "Host": "mcp.example.org"})
        self.assertEqual(status, 200)
        self.assertEqual(body["result"]["protocolVersion"], "2025-06-18")
        session = headers["mcp-session-id"]
        self.assertEqual(h.http_request("GET", URL, headers={"Accept": "text/event-stream"})[0], 405)
        self.assertEqual(raw_post(None, {"Mcp-Session-Id": session}, method="DELETE")[0], 200)
        self.assertEqual(raw_post(None, {"Mcp-Session-Id": session + "0"}, method="DELETE")[0], 404)
        self.assertEqual(raw_post(None, {}, method="DELETE")[0], 400)
        status, headers, _ = raw_post(None, {"Access-Control-Request-Method": "POST",
                                             "Origin": "https://agent.example"}, method="OPTIONS")
        self.assertEqual(status, 200)
        self.assertIn("Mcp-Session-Id", headers["access-control-allow-headers"])
        self.assertIn("Mcp-Session-Id", headers["access-control-expose-headers"])


class SessionsAcrossProcessesTest(h.IntegrationTestCase):
    """A session id is checked, not remembered: a second process with the same secret accepts
    the first one's sessions; one with another secret, or none, does not."""

    def session_of_a_process(self, env) -> dict:
        server = self.start_server(env, wait_ports=(8080, 8090))
        seen = mcp({"version": "2025-06-18"})
        server.stop()
        self.assertTrue(seen["sessionId"])
        return seen

    def join(self, env, seen) -> dict:
        server = self.start_server(env, wait_ports=(8080, 8090))
        try:
            return mcp({"sessionId": seen["sessionId"], "joinVersion": seen["protocolVersion"], "listTools": True,
                        "calls": [{"name": "get_team_story", "arguments": {"team_id": 1, "password": "x"}}]})
        finally:
            server.stop()

    def test_the_same_secret_serves_the_session(self):
        env = h.server_env(self.fresh_database(), JWT_SECRET=SECRET)
        seen = self.session_of_a_process(env)
        joined = self.join(env, seen)
        self.assertNotIn("thrown", joined)
        self.assertEqual([t["name"] for t in joined["tools"]], [name for name, _, _ in TOOLS])
        self.assertEqual(text_of(joined["results"][0]), "get_team_story: Команда не найдена")
        self.assertTrue(all(r["sessionId"] == seen["sessionId"] for r in joined["requests"]))
        self.assertNotIn("initialize", [r["method"] for r in joined["requests"]])

        other = self.join({**env, "JWT_SECRET": "another secret"}, seen)
        self.assertEqual(other["code"], 404)

    def test_a_deleted_session_is_ended_for_every_process(self):
        dsn = self.fresh_database()
        env = h.server_env(dsn, JWT_SECRET=SECRET)
        server = self.start_server(env, wait_ports=(8080, 8090))
        ended = mcp({"version": "2025-06-18", "terminate": True})
        kept = mcp({"version": "2025-06-18"})
        self.assertTrue(ended["terminated"], ended)
        self.assertEqual(self.join_running(ended)["code"], 404)
        server.stop()
        # One row, under the id's digest rather than the id, kept while the id could live.
        self.assertEqual(h.query(dsn, "SELECT key, expires_at BETWEEN now() + interval '23 hours' AND now() + "
                                      "interval '25 hours' AS until_the_id_dies FROM mcp_revoked_sessions"),
                         [{"key": hashlib.sha256(ended["sessionId"].encode()).hexdigest(), "until_the_id_dies": True}])

        # Another process of the same service: the ended session is unknown, the other one works.
        server = self.start_server(env, wait_ports=(8080, 8090))
        self.assertEqual(self.join_running(ended)["code"], 404)
        joined = self.join_running(kept)
        self.assertNotIn("thrown", joined)
        self.assertEqual(text_of(joined["results"][0]), "get_team_story: Команда не найдена")
        for session in (ended["sessionId"], ended["sessionId"][:-1] + "x", "forged"):
            status, _, body = raw_post(None, {"Mcp-Session-Id": session}, method="DELETE")
            self.assertEqual((status, body["error"]["code"]), (404, -32001), session)
        self.assertEqual(raw_post(None, {"Mcp-Session-Id": kept["sessionId"]}, method="DELETE")[0], 200)
        self.assertEqual(self.join_running(kept)["code"], 404)
        server.stop()

    def join_running(self, seen) -> dict:
        return mcp({"sessionId": seen["sessionId"], "joinVersion": seen["protocolVersion"], "listTools": True,
                    "calls": [{"name": "get_team_story", "arguments": {"team_id": 1, "password": "x"}}]})

    def test_without_a_secret_a_session_stays_in_its_process(self):
        env = h.server_env(self.fresh_database())
        seen = self.session_of_a_process(env)
        self.assertEqual(self.join(env, seen)["code"], 404)


if __name__ == "__main__":
    h.main()
