"""A game played by many teams at once through the cluster's haproxy (scripts/cluster), and the
check that what is stored equals a sequential replay. Used by test_cluster.py and by
bench/cluster.

Each team is one client thread; half the teams speak REST (HTTP/1.1 to haproxy's 8090), half
gRPC (HTTP/2 to its 8080, on one channel whose streams haproxy spreads over the processes).
A team's plan is a seeded list of moves, undos (DeleteLastTeamAction, with the organiser's
token) and answers, in two phases with the same rules: the first is played by every team before
the second starts, so that all processes have served calls before one of them may be killed.

A move stores its code and its evidence in one transaction (and an undo removes both in one), so
a process that dies mid-call leaves either all of the call or none of it. The client's retry
keeps the count exact:

  A call that failed after it may have reached a process (HTTP 5xx or a cut connection through
  haproxy, gRPC UNAVAILABLE/UNKNOWN/INTERNAL/DEADLINE_EXCEEDED) is in doubt. The client waits
  RETRY_SETTLE seconds (a COMMIT that the dead process had sent still completes in PostgreSQL,
  and an open transaction is rolled back once PostgreSQL sees the connection gone; both take
  milliseconds), then reads the team's story (the told story has one place per stored move)
  and resends only when the count is still the one before the call; when it is the one after,
  the first attempt committed. Any other count fails the game. Answers replace the earlier
  answer to the same question, so they are simply resent.
"""
from __future__ import annotations

import http.client
import json
import random
import re
import sys
import threading
import time
import urllib.request
from dataclasses import dataclass, field
from pathlib import Path

import quillmoor_harness as h

sys.path.insert(0, str(h.SOURCE_DIR / "examples"))
import seed_demo  # noqa: E402

# The demo scenario's places, and a code that matches none.
CODES = ["HALL", "GARDEN", "KITCHEN", "LIBRARY", "STUDY", "CELLAR", "GARAGE", "BEDROOM", "ATTIC"]
ANSWERS = {"q1": ["Садовник", "Кухарка", "Дворецкий"], "q2": ["В подвале", "В саду"], "q3": ["CELLAR", "SOS"]}
RETRY_SETTLE = 1.0
ORGANISER = "cluster.organizer@example.com"


class InDoubt(Exception):
    """The call may or may not have reached a process."""


class GameFailed(AssertionError):
    pass


@dataclass
class Op:
    kind: str  # "move", "undo", "answer"
    code: str = ""
    answers: list = field(default_factory=list)
    phase: int = 1


def plan(seed: int, ops_per_phase: int) -> list[Op]:
    rnd = random.Random(seed)
    ops: list[Op] = []
    moves = 0  # moves that stand
    for phase in (1, 2):
        for _ in range(ops_per_phase):
            roll = rnd.random()
            if roll < 0.15 and moves:
                ops.append(Op("undo", phase=phase))
                moves -= 1
            elif roll < 0.25:
                q = rnd.choice(sorted(ANSWERS))
                ops.append(Op("answer", answers=[(q, rnd.choice(ANSWERS[q]))], phase=phase))
            else:
                ops.append(Op("move", code=rnd.choice(CODES), phase=phase))
                moves += 1
    return ops


def expected_moves(ops: list[Op]) -> list[str]:
    moves: list[str] = []
    for op in ops:
        if op.kind == "move":
            moves.append(op.code)
        elif op.kind == "undo":
            moves.pop()
    return moves


def expected_answers(ops: list[Op]) -> dict[str, str]:
    answers: dict[str, str] = {}
    for op in ops:
        for q, text in op.answers:
            answers[q] = text
    return answers


def failed_dependency(error: str) -> bool:
    """Whether a service error in an answer is the database (or another dependency) failing
    rather than a refusal: refusals are user texts, in Russian; a failure is the dependency's
    own English text ("conn read: server closed the connection unexpectedly", "ERROR: cannot
    execute INSERT in a read-only transaction (SQLSTATE 25006)"). Such a call is in doubt: the
    database may have committed it before the failure was seen."""
    return bool(error) and not re.search("[а-яА-ЯёЁ]", error)


# ---------------------------------------------------------------- the two transports

class Rest:
    """REST calls on one kept-alive connection (one per team thread)."""

    def __init__(self, port: int, token: str):
        self.port, self.token, self.conn = port, token, None

    def _call(self, method: str, path: str, body=None, auth=False) -> dict:
        headers = {"Content-Type": "application/json"}
        if auth:
            headers["Authorization"] = f"Bearer {self.token}"
        try:
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
            self.conn.request(method, path, None if body is None else json.dumps(body), headers)
            response = self.conn.getresponse()
            data = response.read()
        except (OSError, http.client.HTTPException) as err:
            self.close()
            raise InDoubt(f"{method} {path}: {err!r}") from None
        if response.status >= 500:
            self.close()
            raise InDoubt(f"{method} {path}: HTTP {response.status}")
        answer = json.loads(data)
        if response.status == 200 and failed_dependency(answer.get("error", "")):
            raise InDoubt(f"{method} {path}: {answer['error']}")
        if response.status != 200 or answer.get("error"):
            raise GameFailed(f"{method} {path}: HTTP {response.status} {answer}")
        return answer

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    def move(self, team, code):
        self._call("POST", f"/api/teams/{team.id}/actions", {"password": team.password, "code": code})

    def undo(self, team):
        self._call("DELETE", f"/api/teams/{team.id}/last-actions", auth=True)

    def answer(self, team, answers):
        self._call("POST", f"/api/teams/{team.id}/answers", {"password": team.password, "answers": [
            {"questionCode": q, "answer": text} for q, text in answers]})

    def moves_stored(self, team) -> int:
        story = self._call("GET", f"/api/teams/{team.id}/story?password={team.password}")["story"]
        return len(story["places"] or [])


class Grpc:
    """gRPC calls on a channel shared by all gRPC teams."""

    DOUBT = None

    def __init__(self, channel, token: str):
        import grpc
        self.pb, pb_grpc = h.grpc_stubs()
        self.stub = pb_grpc.QuillmoorServerStub(channel)
        self.auth = [("authorization", f"Bearer {token}")]
        Grpc.DOUBT = {grpc.StatusCode.UNAVAILABLE, grpc.StatusCode.UNKNOWN, grpc.StatusCode.INTERNAL,
                      grpc.StatusCode.DEADLINE_EXCEEDED}
        self.rpc_error = grpc.RpcError

    def _call(self, name, request, auth=False):
        try:
            answer = getattr(self.stub, name)(request, timeout=60, metadata=self.auth if auth else None)
        except self.rpc_error as err:
            if err.code() in Grpc.DOUBT:
                raise InDoubt(f"{name}: {err.code()} {err.details()}") from None
            raise GameFailed(f"{name}: {err.code()} {err.details()}") from None
        if answer.error:
            raise (InDoubt if failed_dependency(answer.error) else GameFailed)(f"{name}: {answer.error}")
        return answer

    def close(self):
        pass

    def move(self, team, code):
        self._call("AddTeamAction", self.pb.AddTeamActionReq(id=team.id, password=team.password, code=code))

    def undo(self, team):
        self._call("DeleteLastTeamAction", self.pb.DeleteLastTeamActionReq(id=team.id), auth=True)

    def answer(self, team, answers):
        self._call("SubmitTeamAnswers", self.pb.SubmitTeamAnswersReq(id=team.id, password=team.password, answers=[
            self.pb.Answer(questionCode=q, answer=text) for q, text in answers]))

    def moves_stored(self, team) -> int:
        return len(self._call("GetTeamStory", self.pb.GetTeamStoryReq(id=team.id, password=team.password)).story.places)


# ---------------------------------------------------------------- playing

@dataclass
class Team:
    id: int
    password: str
    ops: list
    done: int = 0        # ops applied
    moves: int = 0       # moves that stand
    retries: int = 0     # calls resent after a doubt
    confirmed: int = 0   # calls in doubt that had committed


def _settled(action, read_moves, before: int, after: int, team: Team, deadline: float) -> None:
    """Runs a move or an undo exactly once (see the module's notes)."""
    while True:
        try:
            action()
            return
        except InDoubt:
            pass
        while True:
            if time.monotonic() > deadline:
                raise GameFailed(f"team {team.id}: no answer before the deadline")
            time.sleep(RETRY_SETTLE)
            try:
                stored = read_moves()
                break
            except InDoubt:
                continue
        if stored == after:
            team.confirmed += 1
            return
        if stored != before:
            raise GameFailed(f"team {team.id}: {stored} moves stored, expected {before} or {after}")
        team.retries += 1


def play_team(client, team: Team, phase: int, deadline: float, calls: list) -> None:
    for op in team.ops:
        if op.phase != phase:
            continue
        started = time.monotonic()
        if op.kind == "move":
            _settled(lambda: client.move(team, op.code), lambda: client.moves_stored(team),
                     team.moves, team.moves + 1, team, deadline)
            team.moves += 1
        elif op.kind == "undo":
            _settled(lambda: client.undo(team), lambda: client.moves_stored(team),
                     team.moves, team.moves - 1, team, deadline)
            team.moves -= 1
        else:
            while True:
                try:
                    client.answer(team, op.answers)
                    break
                except InDoubt:
                    if time.monotonic() > deadline:
                        raise GameFailed(f"team {team.id}: no answer before the deadline")
                    team.retries += 1
                    time.sleep(RETRY_SETTLE)
        calls.append(time.monotonic() - started)
        team.done += 1


def haproxy_stats(stats_port: int = 8404) -> dict[tuple[str, str], dict]:
    """haproxy's counters per (backend, server)."""
    with urllib.request.urlopen(f"http://127.0.0.1:{stats_port}/stats;csv", timeout=10) as r:
        lines = r.read().decode().lstrip("# ").splitlines()
    keys = lines[0].split(",")
    rows = [dict(zip(keys, line.split(","))) for line in lines[1:] if line]
    return {(r["pxname"], r["svname"]): r for r in rows if r["svname"] not in ("FRONTEND", "BACKEND")}


class Cluster:
    """The organiser's side: an account, the demo scenario, games with teams, the checks."""

    def __init__(self, database_url: str, inbox: str, http_port: int = 8090, grpc_port: int = 8080,
                 stats_port: int = 8404):
        self.db = database_url
        self.api = f"http://127.0.0.1:{http_port}"
        self.grpc_port, self.stats_port, self.http_port = grpc_port, stats_port, http_port
        password = seed_demo.mailed_password(self.api, inbox, ORGANISER)
        seed_demo.grant_roles(database_url, ORGANISER)
        self.token = self._call("POST", "/api/auth/login", {"email": ORGANISER, "password": password})["accessToken"]
        self.scenario = self._call("POST", "/api/scenarios/archive", seed_demo.build_archive.build(),
                                   "application/zip")["id"]

    def _call(self, method, path, body=None, content_type="application/json"):
        return seed_demo.call(self.api, method, path, body, getattr(self, "token", None), content_type)

    def new_game(self, name: str, teams: int) -> tuple[int, list[tuple[int, str]]]:
        game = self._call("POST", "/api/games", {"name": name, "description": "", "startAt": "2030-01-01T00:00:00Z",
                                                 "scenarioId": self.scenario})["id"]
        made = []
        for i in range(teams):
            team = self._call("POST", "/api/teams", {"gameId": game, "name": f"Команда {i + 1}"})
            made.append((team["id"], team["password"]))
        self._call("PUT", f"/api/games/{game}/start", {})
        return game, made

    def stats(self) -> dict[tuple[str, str], dict]:
        return haproxy_stats(self.stats_port)

    def play(self, teams: list[Team], on_phase2=None, timeout: float = 600) -> list[float]:
        """Plays phase 1 with every team at once, then phase 2 (on_phase2 runs beside it, given
        the list of finished ops so far); returns the latency of every call."""
        import grpc
        channel = grpc.insecure_channel(f"127.0.0.1:{self.grpc_port}")
        deadline = time.monotonic() + timeout
        calls: list[float] = []
        errors: list[BaseException] = []
        clients = [Rest(self.http_port, self.token) if i % 2 == 0 else Grpc(channel, self.token)
                   for i in range(len(teams))]

        def run(client, team, phase):
            try:
                play_team(client, team, phase, deadline, calls)
            except BaseException as err:  # reported after the join
                errors.append(err)

        try:
            for phase in (1, 2):
                threads = [threading.Thread(target=run, args=(c, t, phase)) for c, t in zip(clients, teams)]
                for t in threads:
                    t.start()
                side = None
                if phase == 2 and on_phase2 is not None:
                    side = threading.Thread(target=on_phase2, args=(teams,))
                    side.start()
                for t in threads:
                    t.join()
                if side is not None:
                    side.join()
                if errors:
                    raise errors[0]
        finally:
            for c in clients:
                c.close()
            channel.close()
        return calls

    def replay(self, name: str, plans: list[list[Op]]) -> list[int]:
        """A second game whose teams run the same plans one call after another, on one
        connection, with no process going away."""
        _, made = self.new_game(name, len(plans))
        client = Rest(self.http_port, self.token)
        deadline = time.monotonic() + 600
        for (team_id, password), ops in zip(made, plans):
            team = Team(team_id, password, ops)
            for phase in (1, 2):
                play_team(client, team, phase, deadline, [])
            assert team.retries == 0 and team.confirmed == 0
        client.close()
        return [team_id for team_id, _ in made]

    def rows(self, team_ids: list[int]) -> list[dict]:
        """What is stored for each team: its moves, evidence and answers, in their order."""
        ids = "{" + ",".join(map(str, team_ids)) + "}"

        def by_team(sql):
            found = {r["team_id"]: r["rows"] for r in h.query(self.db, sql, ids=ids)}
            return [found.get(t) or [] for t in team_ids]

        moves = by_team("SELECT team_id, json_agg(code ORDER BY id) AS rows FROM actions "
                        "WHERE team_id = ANY (:'ids'::bigint[]) GROUP BY team_id")
        evidence = by_team("SELECT team_id, json_agg(json_build_array(name, image, file_type, status) ORDER BY id) "
                           "AS rows FROM applications WHERE team_id = ANY (:'ids'::bigint[]) GROUP BY team_id")
        answers = by_team("SELECT team_id, json_agg(json_build_array(question_code, answer, score) "
                          "ORDER BY question_code) AS rows FROM team_answers "
                          "WHERE team_id = ANY (:'ids'::bigint[]) GROUP BY team_id")
        return [{"moves": m, "evidence": e, "answers": a} for m, e, a in zip(moves, evidence, answers)]


def team_events(cluster: Cluster, team_ids: list[int], timeout: float = 60) -> list[list[dict]]:
    """Each team's numbered events (their payloads) in order, once none of them waits to be
    numbered (a process that stopped leaves its own to another's sweep)."""
    ids = "{" + ",".join(map(str, team_ids)) + "}"
    deadline = time.monotonic() + timeout
    while h.query(cluster.db, "SELECT 1 AS x FROM game_events_pending WHERE team_id = ANY (:'ids'::bigint[]) LIMIT 1",
                  ids=ids):
        if time.monotonic() > deadline:
            raise GameFailed("events left unnumbered")
        time.sleep(0.5)
    rows = h.query(cluster.db, "SELECT team_id, payload FROM game_events WHERE team_id = ANY (:'ids'::bigint[]) "
                               "ORDER BY game_id, seq", ids=ids)
    found: dict[int, list[dict]] = {t: [] for t in team_ids}
    for r in rows:
        found[r["team_id"]].append(json.loads(r["payload"]))
    return [found[t] for t in team_ids]


def _event_mismatch(team: Team, played: list[dict], replayed: list[dict]) -> str | None:
    """Moves and undos are told once each, as in the plan and the replay; an answer resent after
    a doubt may be told twice."""
    def changes(events):
        return [(e["kind"], e.get("evidence")) for e in events if e["kind"] in ("move", "undo")]
    kinds = [op.kind for op in team.ops if op.kind != "answer"]
    answers = sum(1 for e in played if e["kind"] == "answers")
    planned = sum(1 for e in replayed if e["kind"] == "answers")
    if [k for k, _ in changes(played)] != kinds or changes(played) != changes(replayed):
        return f"team {team.id}: events {changes(played)}, replayed {changes(replayed)}, planned {kinds}"
    if not planned <= answers <= planned + team.retries:
        return f"team {team.id}: {answers} answer events, {planned} planned, {team.retries} resent"
    return None


def mismatches(cluster: Cluster, teams: list[Team]) -> list[str]:
    """Where the stored rows or events differ from the clients' own model (moves and answers) or
    from a sequential replay of the same plans (moves, evidence, answers and their events);
    empty when exact."""
    found = []
    stored = cluster.rows([t.id for t in teams])
    for team, rows in zip(teams, stored):
        if rows["moves"] != expected_moves(team.ops):
            found.append(f"team {team.id}: moves {rows['moves']}, planned {expected_moves(team.ops)}")
        answers = [[q, a, None] for q, a in sorted(expected_answers(team.ops).items())]
        if rows["answers"] != answers:
            found.append(f"team {team.id}: answers {rows['answers']}, planned {answers}")
    replay_ids = cluster.replay("Повтор", [t.ops for t in teams])
    replayed = cluster.rows(replay_ids)
    for team, rows, expected in zip(teams, stored, replayed):
        if rows != expected:
            found.append(f"team {team.id}: {rows} differs from the replay's {expected}")
    played_events = team_events(cluster, [t.id for t in teams])
    for team, played, replayed_events in zip(teams, played_events, team_events(cluster, replay_ids)):
        if (wrong := _event_mismatch(team, played, replayed_events)) is not None:
            found.append(wrong)
    return found


def percentile(values: list[float], p: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p * len(ordered)))] if ordered else 0.0


def after(teams_calls: int, action, record: dict):
    """An on_phase2 for Cluster.play: runs ACTION() once the teams have made TEAMS_CALLS calls,
    and notes the count just before in record["at"] (ACTION may take a while)."""

    def run(teams):
        while sum(t.done for t in teams) < teams_calls:
            time.sleep(0.01)
        record["at"] = sum(t.done for t in teams)
        action()
    return run


def kill_after(cluster: Cluster, pid: int, calls: int, record: dict):
    """An on_phase2 for Cluster.play: SIGKILLs PID once the teams have made CALLS calls, and
    notes haproxy's counters just before and the count just after."""
    import os
    import signal

    def kill():
        os.kill(pid, signal.SIGKILL)
    record["served"] = {}
    return after(calls, lambda: (record["served"].update(cluster.stats()), kill()), record)
