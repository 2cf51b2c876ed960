"""The web pages of the real binary. Over plain HTTP: which paths are pages, their safety
headers, caching, gzip and the asset bytes as built. In Debian's Chromium (puppeteer-core,
play.mjs): a game played end to end by an organiser signed in with the mailed password and two
team pages on a phone, with axe-core on every page; the browser's screenshots are kept under
the build folder (docs/screenshots/ holds copies for the README)."""
import gzip
import json
import re
import sys

import quillmoor_harness as h

sys.path.insert(0, str(h.SOURCE_DIR / "tests" / "integration" / "web"))
from web_scenario import seed  # noqa: E402

BASE = "http://127.0.0.1:8090"
# Evidence is addressed through another origin than the page's, as behind a file domain: the
# pages' policy must let its pictures and sound in.
FILE_DOMAIN = "http://localhost:8090/api/files/"
PLAY = h.SOURCE_DIR / "tests" / "integration" / "web" / "play.mjs"
ARTIFACTS = h.BUILD_DIR / "test-artifacts" / "web"
STAGED = h.BUILD_DIR / "cmd" / "quillmoor_server" / "web" / "files"
NPM = h.SOURCE_DIR / "node_modules"
ORGANISER = "organiser@example.com"
POLICY = ("default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' http://localhost:8090; "
          "media-src 'self' http://localhost:8090; connect-src 'self'; object-src 'none'; base-uri 'none'; "
          "form-action 'self'; frame-ancestors 'none'")


class WebPages(h.IntegrationTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tmp_class = h.make_tmpdir("quillmoor-web-")
        cls.mail = h.start_mail(cls.tmp_class, "robot@example.com", "mail-pass")
        cls.db = h.fresh_database(cls.__name__)
        cls.server = h.Server()
        cls.server.start(h.server_env(cls.db, JWT_SECRET="web-secret", FILE_PREFIX_DOMAIN=FILE_DOMAIN,
                                      **cls.mail.env), wait_ports=(8080, 8090))

    @classmethod
    def tearDownClass(cls):
        report = cls.server.sanitizer_report()
        cls.server.stop()
        cls.mail.stop()
        super().tearDownClass()
        if report:
            raise AssertionError(f"the server reported a sanitizer error:\n{report}")

    def page_assets(self, path="/team-story/1"):
        status, _, body = h.http_request("GET", BASE + path)
        self.assertEqual(status, 200)
        return re.findall(r'(?:href|src)="(/app/[^"]+)"', body.decode())

    def test_pages_and_their_headers(self):
        cases = [
            # (path, the page's entry module or None for the plain 404)
            ("/", "organiser.js"),
            ("/games/12", "organiser.js"),
            ("/team-story/34", "team.js"),
            ("/team-story/34?password=Ab3dE5gH7jK9", "team.js"),
            ("/team-story/", None),
            ("/team-story/x1", None),
            ("/team-story/34/x", None),
            ("/games", None),
            ("/games/1.5", None),
            ("/index.html", None),
            ("/app", None),
            ("/nothing", None),
        ]
        for path, entry in cases:
            with self.subTest(path=path):
                status, headers, body = h.http_request("GET", BASE + path)
                if entry is None:
                    self.assertEqual((status, body), (404, b"404 page not found\n"))
                    continue
                self.assertEqual(status, 200)
                self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
                self.assertEqual(headers["cache-control"], "no-cache")
                self.assertEqual(headers["content-security-policy"], POLICY)
                self.assertEqual(headers["x-content-type-options"], "nosniff")
                self.assertEqual(headers["referrer-policy"], "no-referrer")
                page = body.decode()
                self.assertIn('<html lang="ru">', page)
                # Scripts only by address, never inline; the entry module of this page.
                scripts = re.findall(r"<script([^>]*)>(.*?)</script>", page, re.S)
                self.assertEqual([(re.search(r'src="/app/[0-9a-f]{12}/([^"]+)"', a).group(1), text)
                                  for a, text in scripts], [(entry, "")])
        # What was there before the pages keeps its answer.
        self.assertEqual(h.http_request("GET", BASE + "/docs/")[0], 200)
        self.assertEqual(h.http_request("GET", BASE + "/swagger/doc.json")[0], 200)
        self.assertEqual(h.http_request("GET", BASE + "/api/test/ping")[0], 200)
        self.assertEqual(h.http_request("POST", BASE + "/")[0], 405)

    def test_assets_as_built_cached_and_gzipped(self):
        assets = self.page_assets()
        names = [a.rsplit("/", 1)[1] for a in assets]
        self.assertEqual(sorted(names), sorted(["icon.svg", "app.css", "preact.js", "hooks.js", "htm.js",
                                                "view.js", "api.js", "team.js"]))
        version = assets[0].split("/")[2]
        npm = {"preact.js": NPM / "preact" / "dist" / "preact.module.js", "htm.js": NPM / "htm" / "dist" / "htm.module.js",
               "uqr.js": NPM / "uqr" / "dist" / "index.mjs"}
        types = {"js": "text/javascript; charset=utf-8", "css": "text/css; charset=utf-8", "svg": "image/svg+xml"}
        for name in names + ["uqr.js", "board.js", "organiser.js"]:
            with self.subTest(name=name):
                plain = (STAGED / name).read_bytes()
                if name in npm:
                    self.assertEqual(plain, npm[name].read_bytes())
                status, headers, body = h.http_request("GET", f"{BASE}/app/{version}/{name}")
                self.assertEqual((status, body), (200, plain))
                self.assertEqual(headers["content-type"], types[name.rsplit(".", 1)[1]])
                self.assertEqual(headers["cache-control"], "public, max-age=31536000, immutable")
                self.assertEqual(headers["content-security-policy"], POLICY)
                self.assertEqual(headers["x-content-type-options"], "nosniff")
                self.assertNotIn("content-encoding", headers)
                status, headers, body = h.http_request("GET", f"{BASE}/app/{version}/{name}",
                                                       headers={"Accept-Encoding": "br, gzip;q=0.8"})
                self.assertEqual(status, 200)
                self.assertEqual(headers.get("content-encoding"), "gzip")
                self.assertEqual(headers["vary"], "Accept-Encoding")
                self.assertEqual(gzip.decompress(body), plain)
        # hooks.js points its import of "preact" at the served file: no bare module names left.
        self.assertIn(b'from"./preact.js"', (STAGED / "hooks.js").read_bytes())
        refused = [
            ("gzip;q=0", None), ("identity", None), ("GZIP", "gzip"), ("*", "gzip"),
        ]
        for accept, encoding in refused:
            with self.subTest(accept=accept):
                _, headers, _ = h.http_request("GET", f"{BASE}/app/{version}/preact.js",
                                               headers={"Accept-Encoding": accept})
                self.assertEqual(headers.get("content-encoding"), encoding)
        for path in (f"/app/{version}/page.html", f"/app/{version}/preact.js.gz", f"/app/{version}/nothing.js",
                     f"/app/000000000000/preact.js", f"/app/{version}", "/app/preact.js"):
            with self.subTest(path=path):
                status, headers, body = h.http_request("GET", BASE + path)
                self.assertEqual((status, body), (404, b"404 page not found\n"))
                self.assertEqual(headers["content-security-policy"], POLICY)

    def test_game_played_in_the_browser(self):
        password, _, _ = seed(self.mail, self.db, ORGANISER)

        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        proc = h.run_node(PLAY, json.dumps({"base": BASE, "email": ORGANISER, "password": password,
                                            "artifacts": str(ARTIFACTS), "profile": str(self.tmp / "chromium")}),
                          timeout=240)
        out = proc.stdout.decode()
        print(out)
        summary = json.loads(out.strip().splitlines()[-1])
        # What the browser did reached the store.
        game = h.query(self.db, "SELECT status FROM games WHERE id = :'id'", id=summary["game"])
        self.assertEqual(game, [{"status": "finish"}])
        scores = h.query(self.db, "SELECT t.name, a.question_code, a.answer, a.score FROM team_answers a "
                                  "JOIN teams t ON t.id = a.team_id ORDER BY t.name, a.question_code")
        self.assertEqual(scores, [
            {"name": "Лисы", "question_code": "WHERE", "answer": "В сарае", "score": None},
            {"name": "Лисы", "question_code": "WHO", "answer": "Кухарка", "score": None},
            {"name": "Совы", "question_code": "WHERE", "answer": "В сарае", "score": 3},
            {"name": "Совы", "question_code": "WHO", "answer": "Садовник", "score": 5},
        ])
        for name in ("team_page_phone.png", "board_desktop.png"):
            self.assertEqual((ARTIFACTS / name).read_bytes()[:8], b"\x89PNG\r\n\x1a\n")


if __name__ == "__main__":
    h.main()
