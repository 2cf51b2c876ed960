"""The web pages of the real binary. Over plain HTTP: which paths are pages, their safety
headers, caching, gzip and the asset bytes as built. In Debian's Chromium (puppeteer-core):
a game of a small scenario made from the catalogue and played by an organiser signed in with
the mailed password and two team pages on a phone (play.mjs), and the demo game that
examples/seed_demo.py seeds, played from what it prints (demo.mjs), with axe-core on every
page; and the author's studio, from a new scenario to a team's first move in a game on it
(studio.mjs). The screenshots are kept under the build folder (docs/screenshots/ holds copies for
the README)."""
import gzip
import json
import os
import re
import subprocess
import sys

import quillmoor_harness as h

sys.path.insert(0, str(h.SOURCE_DIR / "tests" / "integration" / "web"))
from web_scenario import author, png, seed, wav  # noqa: E402

BASE = "http://127.0.0.1:8090"
# Evidence is addressed through another origin than the page's, as behind a file domain: the
# pages' policy must let its pictures and sound in.
FILE_DOMAIN = "http://localhost:8090/api/files/"
HERE = h.SOURCE_DIR / "tests" / "integration" / "web"
PLAY = HERE / "play.mjs"
DEMO = HERE / "demo.mjs"
STUDIO = HERE / "studio.mjs"
SEED_DEMO = h.SOURCE_DIR / "examples" / "seed_demo.py"
ARTIFACTS = h.BUILD_DIR / "test-artifacts" / "web"
STAGED = h.BUILD_DIR / "cmd" / "quillmoor_server" / "web" / "files"
NPM = h.SOURCE_DIR / "node_modules"
ORGANISER = "organiser@example.com"
SCREENSHOTS = ("team_page_phone.png", "board_desktop.png")
POLICY = ("default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' http://localhost:8090; "
          "media-src 'self' http://localhost:8090; connect-src 'self'; object-src 'none'; base-uri 'none'; "
          "form-action 'self'; frame-ancestors 'none'")


class WebPages(h.SharedServerTestCase):
    with_mail = True
    server_extra_env = {"JWT_SECRET": "web-secret", "FILE_PREFIX_DOMAIN": FILE_DOMAIN}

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
            ("/scenarios", "studio.js"),
            ("/scenarios/56", "studio.js"),
            ("/scenarios/", None),
            ("/scenarios/56/full", None),
            ("/scenario", None),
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
        for name in names + ["uqr.js", "board.js", "organiser.js", "signin.js", "studio.js", "editor.js",
                             "storymap.js", "files.js"]:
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
        password, _, _ = seed(self.mail, self.dsn, ORGANISER)

        proc = h.run_node(PLAY, json.dumps({"base": BASE, "email": ORGANISER, "password": password,
                                            "profile": str(self.tmp / "chromium")}), timeout=240)
        out = proc.stdout.decode()
        print(out)
        summary = json.loads(out.strip().splitlines()[-1])
        # What the browser did reached the store.
        game = h.query(self.dsn, "SELECT status FROM games WHERE id = :'id'", id=summary["game"])
        self.assertEqual(game, [{"status": "finish"}])
        scores = h.query(self.dsn, "SELECT t.name, a.question_code, a.answer, a.score FROM team_answers a "
                                  "JOIN teams t ON t.id = a.team_id ORDER BY t.name, a.question_code")
        self.assertEqual(scores, [
            {"name": "Лисы", "question_code": "WHERE", "answer": "В сарае", "score": None},
            {"name": "Лисы", "question_code": "WHO", "answer": "Кухарка", "score": None},
            {"name": "Совы", "question_code": "WHERE", "answer": "В сарае", "score": 3},
            {"name": "Совы", "question_code": "WHO", "answer": "Садовник", "score": 5},
        ])


class ServerPerTest(h.IntegrationTestCase):
    def start_web_server(self, name):
        """A mail catcher, a fresh database and the server with the file domain; (mail, dsn)."""
        mail = self.start_mail("robot@example.com", "mail-pass")
        dsn = self.fresh_database(name)
        self.start_server(h.server_env(dsn, JWT_SECRET=name + "-secret", FILE_PREFIX_DOMAIN=FILE_DOMAIN, **mail.env),
                          wait_ports=(8080, 8090))
        return mail, dsn


class DemoInTheBrowser(ServerPerTest):
    """The demo as a newcomer gets it: seed_demo.py on a server with the file domain of the run
    command, the organiser's password from the letter, the links as printed."""

    def test_demo_game_played_from_what_it_prints(self):
        mail, dsn = self.start_web_server("web_demo")
        email = "demo.organizer@example.com"
        status, _, _ = h.http_request("POST", BASE + "/api/auth/signup", json.dumps(
            {"username": "Организатор", "email": email, "acceptTerms": True, "acceptPrivacy": True}),
            headers={"Content-Type": "application/json"})
        self.assertEqual(status, 200)
        password = re.search(r"Пароль: (\S+)", mail.wait_letters(1)[-1].text).group(1)
        seeded = subprocess.run(["/usr/bin/python3", str(SEED_DEMO), "--api", BASE, "--web", "",
                                 "--work", str(self.tmp / "demo")], capture_output=True, text=True, timeout=120,
                                env={**os.environ, "DATABASE_URL": dsn, "QUILLMOOR_DEMO_EMAIL": email,
                                     "QUILLMOOR_DEMO_PASSWORD": password})
        self.assertEqual(seeded.returncode, 0, seeded.stdout + seeded.stderr)
        printed = seeded.stdout
        board = re.search(r"game board\s+(\S+)", printed).group(1)
        teams = dict(re.findall(r"team (\S+) \(id \d+, password \S+\)\n\s+web page\s+(\S+)", printed))
        self.assertEqual(len(teams), 2, printed)
        self.assertTrue(board.startswith(BASE + "/games/"), printed)

        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        for name in SCREENSHOTS:
            (ARTIFACTS / name).unlink(missing_ok=True)
        proc = h.run_node(DEMO, json.dumps({"board": board, "email": email, "password": password, "teams": teams,
                                            "artifacts": str(ARTIFACTS), "profile": str(self.tmp / "chromium")}),
                          timeout=240)
        print(proc.stdout.decode())
        for name in SCREENSHOTS:
            self.assertEqual((ARTIFACTS / name).read_bytes()[:8], b"\x89PNG\r\n\x1a\n")
        game = int(board.rsplit("/", 1)[1])
        self.assertEqual(h.query(dsn, "SELECT status FROM games WHERE id = :'id'", id=game), [{"status": "finish"}])
        self.assertEqual(h.query(dsn, "SELECT t.name, a.score FROM team_answers a JOIN teams t ON t.id = a.team_id "
                                      "WHERE a.question_code = 'q1' ORDER BY t.name"),
                         [{"name": name, "score": score} for name, score in sorted(zip(teams, (5, 0)))])


class StudioInTheBrowser(ServerPerTest):
    """An author writes, checks, exports, re-imports and publishes a scenario in the studio; as
    organiser he then runs a game on it and a team makes its first move."""

    def test_scenario_written_checked_and_played(self):
        mail, dsn = self.start_web_server("web_studio")
        email = "author@example.com"
        password, _ = author(mail, dsn, email)
        files = {"picture": self.tmp / "mill.png", "audio": self.tmp / "miller.wav", "text": self.tmp / "notes.txt"}
        files["picture"].write_bytes(png(640, 480, (120, 80, 40)))
        files["audio"].write_bytes(wav(1.0))
        files["text"].write_text("не картинка")
        downloads = self.tmp / "downloads"
        downloads.mkdir()
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        (ARTIFACTS / "studio_editor.png").unlink(missing_ok=True)
        proc = h.run_node(STUDIO, json.dumps({"base": BASE, "email": email, "password": password,
                                              "profile": str(self.tmp / "chromium"), "downloads": str(downloads),
                                              "artifacts": str(ARTIFACTS),
                                              "files": {k: str(v) for k, v in files.items()}}), timeout=240)
        out = proc.stdout.decode()
        print(out)
        summary = json.loads(out.strip().splitlines()[-1])
        self.assertEqual((ARTIFACTS / "studio_editor.png").read_bytes()[:8], b"\x89PNG\r\n\x1a\n")
        # What the browser did reached the store: the written draft and its published copy, the
        # same story in each, the lantern given in the yard and the cover uploaded.
        rows = h.query(dsn, "SELECT id, status, coalesce(image, '') <> '' AS cover, scenario::jsonb AS story FROM scenarios "
                            "ORDER BY id")
        self.assertEqual([(r["id"], r["status"], r["cover"]) for r in rows],
                         [(summary["draft"], "draft", True), (summary["imported"], "public", True)])
        for r in rows:
            story = json.loads(r["story"]) if isinstance(r["story"], str) else r["story"]
            places = story["places"]
            self.assertEqual([(p["code"], p["hidden"]) for p in places],
                             [("MILL", False), ("ATTIC", True), ("YARD", False), ("WELL", False)])
            self.assertEqual(places[0]["doors"], [{"code": "ATTIC", "name": "Лестница на чердак",
                                                   "keys": [{"name": "Фонарь"}]}])
            self.assertEqual((places[2]["keys"], places[2]["doors"]), ([{"name": "Фонарь"}], []))
            self.assertEqual([a["file_type"] for a in places[0]["applications"]], ["audio"])
            self.assertTrue(story["introduction"]["audio"].endswith(".wav"))
            self.assertEqual([q["code"] for q in story["questions"]], ["WHO", "WHY"])
        moves = h.query(dsn, "SELECT a.code FROM actions a JOIN teams t ON t.id = a.team_id "
                             "WHERE t.game_id = :'game'", game=summary["game"])
        self.assertEqual(moves, [{"code": "mill"}])
        self.assertEqual(summary["team_place"], "Мельница")


if __name__ == "__main__":
    h.main()
