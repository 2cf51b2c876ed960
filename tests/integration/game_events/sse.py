"""A text/event-stream client over a plain socket (so that a test can stop reading, shrink its
receive buffer or drop the connection), and the organiser's side of a game played over REST."""
from __future__ import annotations

import json
import select
import socket
import sys
import time
import urllib.parse

import quillmoor_harness as h

sys.path.insert(0, str(h.SOURCE_DIR / "examples"))
import seed_demo  # noqa: E402
import build_archive  # noqa: E402


class Refused(Exception):
    def __init__(self, status: int, headers: dict, body: bytes):
        super().__init__(f"HTTP {status}: {body[:200]!r}")
        self.status, self.headers, self.body = status, headers, body

    def json(self):
        return json.loads(self.body)


class EventStream:
    """GET PATH as an event stream. Raises Refused when the answer is no stream."""

    def __init__(self, path: str, headers: dict | None = None, host: str = "127.0.0.1", port: int = 8090,
                 rcvbuf: int | None = None, timeout: float = 30):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(timeout)
        self.sock.connect((host, port))
        head = f"GET {path} HTTP/1.1\r\nHost: {host}\r\nAccept: text/event-stream\r\n"
        for k, v in (headers or {}).items():
            head += f"{k}: {v}\r\n"
        self.sock.sendall((head + "\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError(f"connection closed before the head: {self.buf!r}")
            self.buf += chunk
        raw, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = raw.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split(" ")[1])
        self.headers = {}
        for line in lines[1:]:
            k, v = line.split(":", 1)
            self.headers[k.strip().lower()] = v.strip()
        self.heartbeats = 0
        self.ended = False
        if self.status != 200 or not self.headers.get("content-type", "").startswith("text/event-stream"):
            length = int(self.headers.get("content-length", "0"))
            while len(self.buf) < length:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                self.buf += chunk
            self.sock.close()
            raise Refused(self.status, self.headers, self.buf[:length])

    def _frame(self) -> dict | None:
        """The next whole frame in the buffer, comments counted and skipped."""
        while b"\n\n" in self.buf:
            raw, self.buf = self.buf.split(b"\n\n", 1)
            frame: dict = {}
            for line in raw.decode().split("\n"):
                if line.startswith(":"):
                    self.heartbeats += 1
                    continue
                key, _, value = line.partition(":")
                value = value[1:] if value.startswith(" ") else value
                if key == "data":
                    frame["data"] = frame["data"] + "\n" + value if "data" in frame else value
                else:
                    frame[key] = value
            if frame:
                frame["id"] = int(frame["id"])
                frame["json"] = json.loads(frame["data"])
                return frame
        return None

    def _fill(self, deadline: float) -> bool:
        """Reads more; False at the end of the stream."""
        left = deadline - time.monotonic()
        if left <= 0:
            return True
        ready, _, _ = select.select([self.sock], [], [], left)
        if not ready:
            return True
        try:
            chunk = self.sock.recv(65536)
        except (ConnectionResetError, TimeoutError):
            chunk = b""
        if not chunk:
            self.ended = True
            return False
        self.buf += chunk
        return True

    def events(self, count: int, timeout: float = 30) -> list[dict]:
        """Exactly the next COUNT events (fails when fewer come within TIMEOUT)."""
        got = []
        deadline = time.monotonic() + timeout
        while len(got) < count:
            frame = self._frame()
            if frame:
                got.append(frame)
                continue
            if not self._fill(deadline) or time.monotonic() >= deadline:
                break
        if len(got) < count:
            raise AssertionError(f"{len(got)} of {count} events came: {got}")
        return got

    def quiet(self, seconds: float) -> list[dict]:
        """Every event that comes within SECONDS (none is what a test usually wants)."""
        got = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            frame = self._frame()
            if frame:
                got.append(frame)
            elif not self._fill(deadline):
                break
        return got

    def wait_end(self, timeout: float = 30) -> bool:
        """Reads (and drops) until the server ends the stream; False if it did not in time."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            while self._frame():
                pass
            if not self._fill(deadline):
                return True
        return False

    def close(self):
        self.sock.close()


class Organiser:
    """A game on the demo scenario and the organiser's REST calls (seed_demo.call raises on any
    refusal or service error)."""

    def __init__(self, api: str, author_token: str, organiser_token: str):
        self.api, self.author, self.token = api, author_token, organiser_token
        self.scenario = self.call("POST", "/api/scenarios/archive", build_archive.build(), token=author_token,
                                  content_type="application/zip")["id"]

    def call(self, method, path, body=None, token=None, content_type="application/json"):
        return seed_demo.call(self.api, method, path, body, token or self.token, content_type)

    def new_game(self, teams: int = 2) -> tuple[int, list[tuple[int, str]]]:
        game = self.call("POST", "/api/games", {"name": "Игра", "description": "", "startAt": "2030-01-01T00:00:00Z",
                                                "scenarioId": self.scenario})["id"]
        return game, [self.add_team(game, f"Команда {i + 1}") for i in range(teams)]

    def add_team(self, game: int, name: str) -> tuple[int, str]:
        team = self.call("POST", "/api/teams", {"gameId": game, "name": name})
        return int(team["id"]), team["password"]

    def move(self, team: tuple[int, str], code: str, api: str | None = None):
        seed_demo.call(api or self.api, "POST", f"/api/teams/{team[0]}/actions", {"password": team[1], "code": code})

    def state(self, game: int, op: str):
        self.call("PUT", f"/api/games/{game}/{op}", {})


def team_path(team: tuple[int, str]) -> str:
    return f"/api/teams/{team[0]}/events?password={urllib.parse.quote(team[1])}"
