"""Seeds a started game on the web pages test's scenario and runs lighthouse.mjs on its team
page, its board and the scenario's editor, ROUNDS times (see run.sh); prints each run, the medians, and fails when a goal
is missed."""
import json
import os
import statistics
import sys

import quillmoor_harness as h
from web_scenario import BASE, rest, seed

EMAIL = "bench.organiser@example.com"
LIGHTHOUSE = h.SOURCE_DIR / "bench" / "web_pages" / "lighthouse.mjs"
GOAL_SCORE = 95
GOAL_BYTES = 100 * 1024
CATEGORIES = ("performance", "accessibility", "best-practices")


def main() -> int:
    tmp = h.make_tmpdir("quillmoor-web-bench-")
    mail = h.start_mail(tmp, "robot@example.com", "mail-pass")
    dsn = h.fresh_database("web_bench")
    h.Server().start(h.server_env(dsn, JWT_SECRET="bench-secret", FILE_PREFIX_DOMAIN=BASE + "/api/files/",
                                  **mail.env), wait_ports=(8080, 8090))
    password, token, scenario = seed(mail, dsn, EMAIL)
    game = rest("POST", "/api/games", {"name": "Замер страниц", "description": "", "scenarioId": scenario,
                                       "startAt": "2030-01-01T10:00:00Z"}, token=token)["id"]
    team = rest("POST", "/api/teams", {"gameId": game, "name": "Совы"}, token=token)
    rest("PUT", f"/api/games/{game}/start", {}, token=token)
    for code in ("PORCH", "GARDEN"):
        rest("POST", f"/api/teams/{team['id']}/actions", {"password": team["password"], "code": code})

    runs = []
    for i in range(int(os.environ.get("ROUNDS", "3"))):
        out = h.run_node(LIGHTHOUSE, json.dumps({
            "team": f"{BASE}/team-story/{team['id']}?password={team['password']}",
            "board": f"{BASE}/games/{game}", "editor": f"{BASE}/scenarios/{scenario}", "signin": f"{BASE}/", "email": EMAIL, "password": password,
            "profile": str(tmp / f"chromium-{i}")}), timeout=240)
        run = json.loads(out.stdout.decode().strip().splitlines()[-1])
        print(f"run {i + 1}: {json.dumps(run, ensure_ascii=False)}", flush=True)
        runs.append(run)

    failed = False
    for page in ("team", "board", "editor"):
        for cat in CATEGORIES:
            score = statistics.median(r[page]["scores"][cat] for r in runs)
            ok = score >= GOAL_SCORE
            failed |= not ok
            print(f"{page:6} {cat:15} {score:5.0f}  (goal >= {GOAL_SCORE}) {'ok' if ok else 'MISSED'}")
    sent = statistics.median(r["team"]["before_story_bytes"] for r in runs)
    total = statistics.median(r["team"]["total_bytes"] for r in runs)
    ok = sent <= GOAL_BYTES
    failed |= not ok
    print(f"team page before the first story: {sent / 1024:.1f} KB sent (goal <= {GOAL_BYTES // 1024} KB) "
          f"{'ok' if ok else 'MISSED'}; everything it loaded: {total / 1024:.1f} KB")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
