"""A newcomer's first run: `./scripts/run --demo` in a fresh state folder brings up the local
services and the server, seeds a game, and what it prints works as printed: the curl lines
make a move and read the story, the MCP link plays through the official MCP TypeScript SDK
client, and the organiser's password logs in. Without --demo nothing is seeded.

The run command starts its own PostgreSQL, object store and mail catcher here, inside this
script's network namespace; it is given the test tree's binary, so it installs and builds
nothing."""
import json
import os
import re
import signal
import subprocess
import threading
import time
from pathlib import Path

import quillmoor_harness as h

RUN = h.SOURCE_DIR / "scripts" / "run"
BUILD_ARCHIVE = h.SOURCE_DIR / "examples" / "quillmoor_manor" / "build_archive.py"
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


class DemoTest(h.IntegrationTestCase):
    def start(self, *args: str) -> RunCommand:
        run = RunCommand(self.tmp / "state", *args)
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
        teams = re.findall(r"^  team (\S+) \(id (\d+), password (\S+)\)\n    web client +(\S+)\n"
                           r"    MCP agent +endpoint (\S+), connect link (\S+)$", out, re.M)
        self.assertEqual(len(teams), 2, out)
        for _, team_id, team_password, web, _, link in teams:
            self.assertTrue(web.endswith(f"/team-story/{team_id}?password={team_password}"), web)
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
        status, _, body = h.http_request("GET", f"http://127.0.0.1:8090/api/games/{game_id}",
                                         headers={"Authorization": f"Bearer {token}"})
        self.assertEqual(status, 200, body)
        game = json.loads(body)["game"]
        self.assertEqual(game["status"], "run")
        self.assertEqual(sorted((t["name"], t["actionsCount"]) for t in game["teams"]),
                         sorted([(teams[0][0], 1), (teams[1][0], 1)]))
        self.assertEqual(email, "demo.organizer@example.com")
        self.assertTrue(password)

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


if __name__ == "__main__":
    h.main()
