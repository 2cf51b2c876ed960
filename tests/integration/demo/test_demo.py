"""A newcomer's first run: `./scripts/run --demo` in a fresh state folder brings up the local
services and the server, seeds a game, and what it prints works as printed: the curl lines
make a move and read the story, the MCP link plays through the official MCP TypeScript SDK
client, and the organiser's password logs in. The demo scenario has no findings of the
scenario check, and a team that types only the codes it is told plays it through; the seeding
stops at a scenario with findings. Without --demo nothing is seeded.

The run command starts its own PostgreSQL, object store and mail catcher here, inside this
script's network namespace; it is given the test tree's binary, so it installs and builds
nothing."""
import contextlib
import io
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import urllib.parse
from pathlib import Path
from unittest import mock

import quillmoor_harness as h

RUN = h.SOURCE_DIR / "scripts" / "run"
BUILD_ARCHIVE = h.SOURCE_DIR / "examples" / "quillmoor_manor" / "build_archive.py"
sys.path.insert(0, str(h.SOURCE_DIR / "examples"))
import seed_demo  # noqa: E402
import build_archive  # noqa: E402  (seed_demo puts its folder on the path)

API = "http://127.0.0.1:8090"
# What the run command serves on when APP_BASE_URL is not given.
OWN_BASE = "http://localhost:8090"
# A door plate, as the demo's introduction tells: the code of a place in capital Latin letters.
PLATE = re.compile(r"\b[A-Z][A-Z0-9]{2,}\b")
NOT_FOUND = "Не найдено"
MCP_CLIENT = h.SOURCE_DIR / "tests" / "integration" / "mcp" / "mcp_client.mjs"
# The namespaces of run_isolated keep the machine's /proc, in which the run command would not
# find its own services by pid to stop them: it gets a /proc of this pid namespace.
OWN_PROC = ["unshare", "--mount", "--mount-proc", "--"]
# What the run command starts inside this namespace when nothing is configured.
LOCAL_DATABASE = "postgres://postgres@127.0.0.1:55433/quillmoor"


class RunCommand:
    """scripts/run with a state folder of its own; its output gathered as it comes."""

    def __init__(self, state: Path, *args: str, env: dict | None = None):
        given = env or {}
        env = {k: v for k, v in os.environ.items()
               if not re.match(r"^(DATABASE_URL|SMTP_|S3_|JWT_SECRET|APP_BASE_URL|FILE_PREFIX_DOMAIN)", k)}
        env.update(QUILLMOOR_STATE_DIR=str(state), QUILLMOOR_SERVER_BIN=os.environ["QUILLMOOR_SERVER_BIN"], **given)
        self.proc = subprocess.Popen([*OWN_PROC, str(RUN), *args], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        self.lines: list[str] = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.append(raw.decode(errors="replace").rstrip("\n"))

    def text(self) -> str:
        return "\n".join(self.lines)

    def wait_for(self, pattern: str, timeout: float = 180) -> re.Match:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = re.search(pattern, self.text(), re.M)
            if found:
                return found
            if self.proc.poll() is not None and not self._reader.is_alive():
                break
            time.sleep(0.1)
        raise AssertionError(f"no {pattern!r} in the run command's output "
                             f"(exit {self.proc.poll()}):\n{self.text()}")

    def stop(self) -> int:
        """TERM, as Ctrl-C would: the run command stops the server and its services."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(60)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            return self.proc.wait()


def shell(line: str) -> dict:
    """Runs a printed command line as a user would paste it, and parses its JSON answer."""
    proc = subprocess.run(["bash", "-c", line], capture_output=True, text=True, timeout=60)
    if proc.returncode != 0:
        raise AssertionError(f"{line}\nfailed ({proc.returncode}): {proc.stderr}")
    return json.loads(proc.stdout)


def printed_teams(out: str) -> list[tuple]:
    """(name, id, password, web page, MCP endpoint, connect link) of each team the demo prints."""
    return re.findall(r"^  team (\S+) \(id (\d+), password (\S+)\)\n    web page +(\S+)\n"
                      r"    MCP agent +endpoint (\S+), connect link (\S+)$", out, re.M)


def printed_pages(out: str) -> tuple:
    """The organiser's sign-in page and the game's board, as the demo prints them."""
    return re.search(r"^ {17}web page +(\S+)\n {17}game board +(\S+)$", out, re.M).groups()


class Team:
    """A team that plays by REST, as its web page does: a move, then the story it is told."""

    def __init__(self, team_id: str, password: str):
        self.id, self.password = team_id, password
        self.typed: list[str] = []

    def story(self) -> dict:
        query = urllib.parse.urlencode({"password": self.password})
        status, _, body = h.http_request("GET", f"{API}/api/teams/{self.id}/story?{query}")
        answer = json.loads(body)
        assert status == 200 and answer["error"] == "", answer
        return answer["story"]

    def move(self, code: str) -> dict:
        """Types CODE; returns the place the story tells for it."""
        status, _, body = h.http_request("POST", f"{API}/api/teams/{self.id}/actions", json.dumps(
            {"password": self.password, "code": code}), {"Content-Type": "application/json"})
        assert (status, json.loads(body)) == (200, {"error": ""}), body
        self.typed.append(code)
        places = self.story()["places"]
        assert len(places) == len(self.typed), places
        return places[-1]


def doors_of(place: dict) -> list[dict]:
    return place.get("doors") or []


class Detective:
    """Plays the demo from what it is told and nothing else: the door plates in the texts it
    reads (the introduction's and the places'), typed again and again since a key found later
    may show a door at a place seen before, and each door listed, gone through at once (a door
    opens only on the move right after its place). Stops when a round teaches it nothing."""

    def __init__(self, team: Team):
        self.team = team
        self.plates: list[str] = []      # codes read in texts, in the order first read
        self.first_told: dict[str, int] = {}  # code -> number of moves typed when first told
        self.reached: dict[str, dict] = {}    # stored code -> the place as first told
        self.through: set[str] = set()   # door codes gone through
        self.refused: list[str] = []

    def learn(self, code: str, plate: bool) -> None:
        self.first_told.setdefault(code, len(self.team.typed))
        if plate and code not in self.plates:
            self.plates.append(code)

    def visit(self, code: str) -> dict:
        place = self.team.move(code)
        if place["name"] == NOT_FOUND:
            self.refused.append(code)
            return place
        self.reached.setdefault(place["code"], place)
        for plate in PLATE.findall(place["text"]):
            self.learn(plate, True)
        for door in doors_of(place):
            self.learn(door["code"], False)
        return place

    def play(self, rounds: int = 6) -> None:
        for plate in PLATE.findall(self.team.story()["introduction"]["text"]):
            self.learn(plate, True)
        for _ in range(rounds):
            before = (len(self.first_told), len(self.reached), len(self.through))
            for code in list(self.plates):
                place = self.visit(code)
                while fresh := [d for d in doors_of(place) if d["code"] not in self.through]:
                    self.through.add(fresh[0]["code"])
                    place = self.visit(fresh[0]["code"])
            if (len(self.first_told), len(self.reached), len(self.through)) == before:
                return
        raise AssertionError(f"still learning after {rounds} rounds: {self.team.typed}")


class DemoTest(h.IntegrationTestCase):
    def start(self, *args: str, env: dict | None = None) -> RunCommand:
        run = RunCommand(self.tmp / "state", *args, env=env)
        self.addCleanup(self.check_stopped, run)
        return run

    def check_stopped(self, run: RunCommand):
        status = run.stop()
        text = run.text()
        for marker in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"):
            self.assertNotIn(marker, text)
        # TERM ends the run command with 143 after it stopped everything.
        self.assertIn(status, (143, 0), text)

    def test_demo_prints_links_that_play(self):
        run = self.start("--demo")
        run.wait_for(r"^    curl -s '.*/story\?password=.*'$")
        out = run.text()
        game_id, archive = re.search(r"^Demo game (\d+) \(scenario \d+, archive (\S+)\) is running\.$", out, re.M).groups()
        game_id = int(game_id)
        # The archive is built from the sources, the same bytes every time.
        subprocess.run(["/usr/bin/python3", str(BUILD_ARCHIVE), str(self.tmp / "again.zip")], check=True)
        self.assertEqual(Path(archive).read_bytes(), (self.tmp / "again.zip").read_bytes())
        [email, password] = re.search(r"^  organiser +(\S+)  password: (\S+)$", out, re.M).groups()
        teams = printed_teams(out)
        self.assertEqual(len(teams), 2, out)
        # APP_BASE_URL is not given: the pages are on the server itself.
        self.assertEqual(printed_pages(out), (f"{OWN_BASE}/", f"{OWN_BASE}/games/{game_id}"))
        for _, team_id, team_password, web, _, link in teams:
            self.assertEqual(web, f"{OWN_BASE}/team-story/{team_id}?password={team_password}")
            self.assertTrue(link.endswith(f"/team-story/{team_id}?password={team_password}"), link)
        [move_line, story_line] = re.findall(r"^    (curl -s .*)$", out, re.M)[-2:]
        login_line = re.search(r"^ +log in: (curl .*)$", out, re.M).group(1)

        # The first team, through the two printed curl lines.
        self.assertEqual(shell(move_line), {"error": ""})
        story = shell(story_line)
        self.assertEqual(story["error"], "")
        self.assertEqual(story["game"]["status"], "run")
        self.assertEqual([p["code"] for p in story["story"]["places"]], ["HALL"])
        self.assertEqual(story["story"]["places"][0]["name"], "Прихожая")

        # The second team, by an agent: the SDK client connects with the printed link, moves.
        _, second_id, second_password, _, endpoint, link = teams[1]
        seen = json.loads(h.run_node(MCP_CLIENT, input=json.dumps({"url": endpoint, "calls": [
            {"name": "connect", "arguments": {"url": link}},
            {"name": "make_move", "arguments": {"team_id": int(second_id), "password": second_password,
                                                "code": "GARDEN"}},
        ]}).encode(), timeout=120).stdout)
        self.assertNotIn("thrown", seen, seen)
        connected, moved = seen["results"]
        self.assertFalse(connected.get("isError"), connected)
        self.assertTrue(connected["content"][0]["text"].startswith(f"Подключено к команде {second_id}."))
        self.assertFalse(moved.get("isError"), moved)
        told = json.loads(moved["content"][0]["text"])
        self.assertEqual([p["code"] for p in told["story"]["places"]], ["GARDEN"])
        self.assertEqual([a["name"] for a in told["story"]["places"][0]["applications"]], ["Следы у фонтана"])

        # The organiser: the printed password logs in, and the game shows both teams' moves.
        token = shell(login_line)["accessToken"]
        self.assertTrue(token)
        # The scenario check of the import, with the real store behind it: nothing to fix.
        status, _, body = h.http_request("POST", f"{API}/api/scenarios/archive", Path(archive).read_bytes(),
                                         {"Authorization": f"Bearer {token}", "Content-Type": "application/zip"})
        self.assertEqual(status, 200, body)
        imported = json.loads(body)
        self.assertEqual(imported.get("error", ""), "", imported)
        self.assertNotIn("check", imported)
        status, _, body = h.http_request("GET", f"http://127.0.0.1:8090/api/games/{game_id}",
                                         headers={"Authorization": f"Bearer {token}"})
        self.assertEqual(status, 200, body)
        game = json.loads(body)["game"]
        self.assertEqual(game["status"], "run")
        self.assertEqual(sorted((t["name"], t["actionsCount"]) for t in game["teams"]),
                         sorted([(teams[0][0], 1), (teams[1][0], 1)]))
        self.assertEqual(email, "demo.organizer@example.com")
        self.assertTrue(password)

    def test_a_team_plays_the_demo_through_from_what_it_is_told(self):
        run = self.start("--demo")
        run.wait_for(r"^    curl -s '.*/story\?password=.*'$")
        [(_, first_id, first_password, *_), (_, second_id, second_password, *_)] = printed_teams(run.text())
        places = build_archive.scenario()["story"]["places"]
        by_code = {p["code"]: p for p in places}
        # The key door of the scenario, its place and the place that gives its key.
        [(holder, key_door)] = [(p, d) for p in places for d in p["doors"] if d["keys"]]
        [giver] = [p for p in places if {k["name"] for k in p["keys"]} >= {k["name"] for k in key_door["keys"]}]
        study = by_code[key_door["code"]]
        self.assertTrue(study["hidden"])
        self.assertTrue(any(p["hidden"] for p in places if p is not study))

        detective = Detective(Team(first_id, first_password))
        detective.play()
        typed = detective.team.typed
        # Every place, hidden ones too, reached by codes read in the story; no code read leads nowhere.
        self.assertEqual(sorted(detective.reached), sorted(by_code), typed)
        self.assertEqual(detective.refused, [], typed)
        # A hidden place opens right after the place whose door leads there: the study after
        # the hall, the cellar after the library.
        for code, place in by_code.items():
            if place["hidden"]:
                at = typed.index(code)
                self.assertGreater(at, 0, typed)
                self.assertIn(code, [d["code"] for d in by_code[typed[at - 1]]["doors"]], typed)
        # The study's code is told only once the team holds the key: the hall, typed before
        # the garden, listed no door.
        key_at = typed.index(giver["code"])
        self.assertLess(typed.index(holder["code"]), key_at, typed)
        self.assertGreater(detective.first_told[study["code"]], key_at, typed)
        told = Team(first_id, first_password).story()["places"]
        # Every piece of evidence reached the team, each file as the archive has it.
        files = {name: draw() for name, draw in build_archive.FILES.items()}
        evidence = {a["name"]: a for p in told for a in p.get("applications") or []}
        wanted = {a["name"]: a["image"] for p in places for a in p.get("applications", [])}
        self.assertEqual(sorted(evidence), sorted(wanted))
        self.assertEqual(sorted({a["file_type"] for a in evidence.values()}), ["audio", "image", "pdf"])
        for name, given in evidence.items():
            status, _, body = h.http_request("GET", given["image"])
            self.assertEqual((status, body == files[wanted[name]]), (200, True), name)

        # A team that has not been to the garden: the study's code, typed first, is not found,
        # and the hall lists no door to it.
        other = Team(second_id, second_password)
        refused = other.move(study["code"])
        self.assertEqual((refused["name"], refused["text"]), (NOT_FOUND, "Такой точки не существует."))
        self.assertEqual(doors_of(other.move(holder["code"])), [])

    def test_the_seeding_stops_at_a_scenario_with_findings(self):
        run = self.start("--demo")
        run.wait_for(r"^    curl -s '.*/story\?password=.*'$")
        # The study not hidden: the door to it is needless, and the check says so.
        document = build_archive.scenario()
        places = document["story"]["places"]
        [(holder, key_door)] = [(p, d) for p in places for d in p["doors"] if d["keys"]]
        [study] = [p for p in places if p["code"] == key_door["code"]]
        study["hidden"] = False
        build = build_archive.build
        argv = ["seed_demo.py", "--api", API, "--web", "", "--work", str(self.tmp / "seed"),
                "--inbox", "http://localhost:1080"]
        out = io.StringIO()
        with contextlib.redirect_stdout(out), self.assertRaises(SystemExit) as stopped, \
                mock.patch.object(seed_demo.build_archive, "build", lambda: build(document)), \
                mock.patch.dict(os.environ, DATABASE_URL=LOCAL_DATABASE), mock.patch.object(sys, "argv", argv):
            seed_demo.main()
        message = stopped.exception.code
        self.assertIsInstance(message, str)  # printed to stderr, exit status 1
        self.assertRegex(message, r"^demo: the scenario check of .* has findings")
        self.assertRegex(message, rf"\n  needless_door {holder['code']}: .*«{study['code']}»")
        self.assertEqual(out.getvalue(), "")
        # No game was made for it: only the run command's own.
        self.assertEqual(h.query(LOCAL_DATABASE, "SELECT count(*) AS n FROM games"), [{"n": 1}])

    def test_demo_again_on_the_same_state_mails_a_new_password(self):
        first = self.start("--demo")
        first.wait_for(r"^    curl -s '.*/story\?password=.*'$")
        first.stop()
        again = self.start("--demo")
        again.wait_for(r"^    curl -s '.*/story\?password=.*'$")
        [old, new] = [re.search(r"^  organiser +\S+  password: (\S+)$", run.text(), re.M).group(1)
                      for run in (first, again)]
        self.assertNotEqual(old, new)
        logins = {}
        for password in (old, new):
            status, _, body = h.http_request("POST", "http://127.0.0.1:8090/api/auth/login", json.dumps(
                {"email": "demo.organizer@example.com", "password": password}), {"Content-Type": "application/json"})
            logins[password] = (status, bool(json.loads(body)["accessToken"]))
        self.assertEqual(logins, {old: (200, False), new: (200, True)})
        games = re.findall(r"^Demo game (\d+) ", first.text() + "\n" + again.text(), re.M)
        self.assertEqual(len(set(games)), 2, games)

    def test_demo_links_are_on_app_base_url_when_it_is_given(self):
        # Taken as the server takes it: trimmed, without the trailing "/".
        run = self.start("--demo", env={"APP_BASE_URL": " https://play.example.com/quest/ "})
        run.wait_for(r"^    curl -s '.*/story\?password=.*'$")
        out = run.text()
        game_id = re.search(r"^Demo game (\d+) ", out, re.M).group(1)
        base = "https://play.example.com/quest"
        self.assertEqual(printed_pages(out), (f"{base}/", f"{base}/games/{game_id}"))
        teams = printed_teams(out)
        self.assertEqual(len(teams), 2, out)
        for _, team_id, team_password, web, endpoint, link in teams:
            self.assertEqual(web, f"{base}/team-story/{team_id}?password={team_password}")
            # The agent talks to the server, wherever the pages are.
            self.assertEqual((endpoint, link), (f"{API}/api/mcp", f"{API}/team-story/{team_id}?password={team_password}"))

    def test_demo_with_a_mail_server_of_ones_own_needs_the_account(self):
        run = RunCommand(self.tmp / "state", "--demo", env={"SMTP_HOST": "mail.example.com", "SMTP_PORT": "465"})
        self.assertEqual(run.proc.wait(60), 2, run.text())
        run.wait_for(r"^--demo: mail goes to mail\.example\.com, .* set QUILLMOOR_DEMO_EMAIL and "
                     r"QUILLMOOR_DEMO_PASSWORD$")
        self.assertFalse((self.tmp / "state").exists())

    def test_without_demo_nothing_is_seeded(self):
        run = self.start()
        run.wait_for(r"^Ctrl-C stops everything\.$")
        deadline = time.monotonic() + 60
        while not h.port_open(8090):
            self.assertLess(time.monotonic(), deadline, run.text())
            time.sleep(0.1)
        for table in ("users", "scenarios", "games", "teams"):
            self.assertEqual(h.query(LOCAL_DATABASE, f"SELECT count(*) AS n FROM {table}"), [{"n": 0}], table)

    def test_the_run_command_serves_this_machine_alone_unless_told(self):
        cases = [
            ({}, {8080: False, 8090: False}, ("127.0.0.1:8080", "127.0.0.1:8090")),
            ({"HTTP_LISTEN_ADDRESS": ":8090"}, {8080: False, 8090: True}, ("127.0.0.1:8080", ":8090")),
        ]
        for given, elsewhere, printed in cases:
            with self.subTest(given=given):
                run = self.start(env=given)
                run.wait_for(r"^Ctrl-C stops everything\.$")
                self.assertIn(f"  gRPC          {printed[0]} (GRPC_LISTEN_ADDRESS)", run.lines)
                self.assertIn(f"  HTTP          {printed[1]} (HTTP_LISTEN_ADDRESS)", run.lines)
                deadline = time.monotonic() + 60
                while not (h.port_open(8080) and h.port_open(8090)):
                    self.assertLess(time.monotonic(), deadline, run.text())
                    time.sleep(0.1)
                # Another loopback address stands for another interface of the machine.
                self.assertEqual({port: h.port_open(port, "127.0.0.2") for port in elsewhere}, elsewhere)
                self.assertEqual(run.stop(), 143, run.text())


if __name__ == "__main__":
    h.main()
