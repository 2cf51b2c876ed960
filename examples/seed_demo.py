#!/usr/bin/env python3
"""Seeds a demo game on a running server, the way an organiser would, and prints how to play it.

    seed_demo.py --api URL --web URL --work DIR [--inbox URL] [--server BIN]

1. The organiser account: signed up over the API, its password read from the letter in the
   local mail catcher (maildev's web API at --inbox); an account that exists already gets a new
   password by letter instead. Without --inbox the account is QUILLMOOR_DEMO_EMAIL with
   QUILLMOOR_DEMO_PASSWORD (signed up by the operator, who read the letter).
2. Its roles "organizer" and "author": no API call grants a role without an administrator, so
   this is the operator's step, `quillmoor_server roles grant` on DATABASE_URL (--server BIN,
   else QUILLMOOR_SERVER_BIN, else the run command's build).
3. Over the API: log in, import the scenario archive built from examples/quillmoor_manor (a
   scenario the import's check finds anything in stops the demo, with the findings), create a
   game with two teams and start it.

The links it prints are on --web (APP_BASE_URL) when that is an http(s) address, as the server
takes it for its letters; else on the server itself (--api).

Standard library only, besides the server binary.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import re
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "quillmoor_manor"))
import build_archive  # noqa: E402

ORGANISER_EMAIL = "demo.organizer@example.com"
ORGANISER_NAME = "Организатор"
TEAMS = ("Сыщики", "Понятые")
FIRST_MOVE = "HALL"
ROLES = ("organizer", "author")
DEFAULT_SERVER = os.environ.get("QUILLMOOR_SERVER_BIN") or \
    str(HERE.parent / "build" / "release" / "cmd" / "quillmoor_server" / "quillmoor_server")


class DemoError(Exception):
    pass


def base_url(web: str, api: str) -> str:
    """Where the pages are: APP_BASE_URL as the server reads it (trimmed, without a trailing
    "/", only an http(s) address), else the server itself."""
    web = web.strip().rstrip("/")
    return web if re.match(r"^https?://", web) else api


def call(api: str, method: str, path: str, body=None, token: str | None = None,
         content_type: str = "application/json", timeout: float = 30) -> dict:
    """One API call; a refusal (non-200) or a service error (the `error` field) is a DemoError."""
    data = body if isinstance(body, bytes) or body is None else json.dumps(body).encode()
    headers = {"Content-Type": content_type} if data is not None else {}
    if token:
        headers["Authorization"] = f"Bearer {token}"
    request = urllib.request.Request(api + path, data=data, method=method, headers=headers)
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            answer = json.loads(response.read() or b"{}")
    except urllib.error.HTTPError as err:
        raise DemoError(f"{method} {path}: HTTP {err.code} {err.read().decode(errors='replace')}") from None
    if answer.get("error"):
        raise DemoError(f"{method} {path}: {answer['error']}")
    return answer


def wait_ready(api: str, timeout: float = 120) -> None:
    deadline = time.monotonic() + timeout
    while True:
        try:
            call(api, "GET", "/api/test/ping", timeout=5)
            return
        except (OSError, DemoError) as err:
            if time.monotonic() > deadline:
                raise DemoError(f"the server did not answer at {api}: {err}") from None
            time.sleep(0.2)


def letters_to(inbox: str, address: str) -> list[dict]:
    with urllib.request.urlopen(inbox + "/email", timeout=10) as response:
        letters = json.loads(response.read())
    return [l for l in letters if any(t.get("address", "").lower() == address for t in l.get("to", []))]


def mailed_password(api: str, inbox: str, address: str) -> str:
    """Signs the account up (or, when it exists, asks for a new password) and returns the
    password from the letter that arrives."""
    seen = {l["id"] for l in letters_to(inbox, address)}
    try:
        call(api, "POST", "/api/auth/signup", {"username": ORGANISER_NAME, "email": address,
                                               "acceptTerms": True, "acceptPrivacy": True})
    except DemoError:
        # Most likely an earlier demo signed it up: a fresh password by letter, then.
        call(api, "POST", "/api/auth/refresh-password", {"email": address})
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        fresh = [l for l in letters_to(inbox, address) if l["id"] not in seen]
        if fresh:
            found = re.search(r"Пароль: (\S+)", fresh[-1].get("text") or "")
            if not found:
                raise DemoError(f"no password in the letter to {address}")
            return found.group(1)
        time.sleep(0.2)
    raise DemoError(f"no letter to {address} arrived in {inbox}")


def grant_roles(database_url: str, address: str, server: str = DEFAULT_SERVER) -> None:
    for role in ROLES:
        proc = subprocess.run([server, "roles", "grant", address, role], text=True, capture_output=True,
                              timeout=60, env={**os.environ, "DATABASE_URL": database_url})
        if proc.returncode != 0:
            raise DemoError(f"granting the role {role} failed: {proc.stderr.strip()}")


def seed(args) -> None:
    api = args.api.rstrip("/")
    web = base_url(args.web, api)
    wait_ready(api)
    if args.inbox:
        email = ORGANISER_EMAIL
        password = mailed_password(api, args.inbox.rstrip("/"), email)
    else:
        email, password = os.environ["QUILLMOOR_DEMO_EMAIL"].strip().lower(), os.environ["QUILLMOOR_DEMO_PASSWORD"]
    grant_roles(os.environ["DATABASE_URL"], email, args.server)
    token = call(api, "POST", "/api/auth/login", {"email": email, "password": password})["accessToken"]

    work = Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    archive = work / "quillmoor_manor.zip"
    archive.write_bytes(build_archive.build())
    imported = call(api, "POST", "/api/scenarios/archive", archive.read_bytes(), token,
                    content_type="application/zip")
    findings = (imported.get("check") or {}).get("findings") or []
    if findings:
        raise DemoError(f"the scenario check of {archive} has findings; fix examples/quillmoor_manor:\n" +
                        "\n".join(f"  {f.get('kind')} {f.get('code', '')}: {f.get('message')}" for f in findings))
    scenario_id = imported["id"]
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    game_id = call(api, "POST", "/api/games", {
        "name": "Демо: тайна особняка", "description": "Демонстрационная игра на две команды",
        "startAt": now.isoformat().replace("+00:00", "Z"), "scenarioId": scenario_id}, token)["id"]
    teams = []
    for name in TEAMS:
        team = call(api, "POST", "/api/teams", {"gameId": game_id, "name": name}, token)
        teams.append((name, team["id"], team["password"]))
    call(api, "PUT", f"/api/games/{game_id}/start", {}, token)

    print(f"\nDemo game {game_id} (scenario {scenario_id}, archive {archive}) is running.")
    print(f"  organiser      {email}  password: {password}")
    print(f"                 web page     {web}/")
    print(f"                 game board   {web}/games/{game_id}")
    print(f"                 log in: curl -s -X POST {api}/api/auth/login -H 'Content-Type: application/json'"
          f" -d '{json.dumps({'email': email, 'password': password})}'")
    for name, team_id, team_password in teams:
        link = f"/team-story/{team_id}?password={urllib.parse.quote(team_password, safe='')}"
        print(f"  team {name} (id {team_id}, password {team_password})")
        print(f"    web page     {web}{link}")
        print(f"    MCP agent    endpoint {api}/api/mcp, connect link {api}{link}")
    name, team_id, team_password = teams[0]
    print(f"  a move of team {name}, then its story:")
    print(f"    curl -s -X POST {api}/api/teams/{team_id}/actions -H 'Content-Type: application/json'"
          f" -d '{json.dumps({'password': team_password, 'code': FIRST_MOVE})}'")
    print(f"    curl -s '{api}/api/teams/{team_id}/story?password={urllib.parse.quote(team_password, safe='')}'")
    print(flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--api", required=True, help="the server's HTTP address")
    parser.add_argument("--web", default=os.environ.get("APP_BASE_URL", ""),
                        help="the web pages' address (APP_BASE_URL; the server's own when not an http(s) address)")
    parser.add_argument("--work", required=True, help="folder for the built archive")
    parser.add_argument("--inbox", default="", help="maildev's web address")
    parser.add_argument("--server", default=DEFAULT_SERVER, help="the server binary, for its role commands")
    try:
        seed(parser.parse_args())
    except DemoError as err:
        sys.exit(f"demo: {err}")


if __name__ == "__main__":
    main()
