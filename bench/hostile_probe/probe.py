"""Hostile clients against the Release server, one row per class, with an innocent client pinging
throughout; run by run.sh inside a network namespace of its own (ports 8080 and 8090 are ours).

Each row is a small function in ROWS: it does its harm, bounded in count and time, and says
whether what it checked held. Around it the server's VmRSS and open descriptors are read (before,
peak, after), and the innocent client's pings in the row's time are summed up (p50/p99 of the
answered ones, failures). A row holds when its own check holds, the process still runs, and, for
the rows marked so, the innocent client saw no failure. After a row that left the server deaf
the server is started again, so that each row is judged on its own.

    probe.py                 the table (ROWS="1 3 11" runs some of them)
    probe.py innocent        the innocent client alone: fresh connections from 127.0.0.1, REST
                             GET /api/test/ping and gRPC Ping, each about PING_RATE a second,
                             one line per ping on stdout ("<monotonic> rest|grpc ok|fail <s>")
    probe.py hold PORT N A   N idle connections from the addresses A (a,b,...) until stdin ends

The database comes from QUILLMOOR_TEST_PG_* (run.sh's durable cluster), the server binary from
QUILLMOOR_SERVER_BIN; the object store and the mail server are the integration tests' own.
"""
from __future__ import annotations

import http.client
import json
import os
import resource
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "integration" / "harness"))
import quillmoor_harness as h  # noqa: E402

LOOP = "127.0.0.1"
ATTACKER = "127.0.0.2"  # the flood's own address, so that a per-address share is what it meets
KB, MIB = 1000, 1024 * 1024
FLOOD = int(os.environ.get("FLOOD", "20000"))
SHARE_FLOOD = int(os.environ.get("SHARE_FLOOD", "11000"))
HOLD = float(os.environ.get("HOLD_SECONDS", "10"))
IDLE = float(os.environ.get("IDLE_SECONDS", "2"))  # HTTP_IDLE_TIMEOUT of the run
RECOVERY = 5.0  # seconds after a flood is released within which both ports must answer
PING_RATE = float(os.environ.get("PING_RATE", "20"))
PING_TIMEOUT = 5.0
SECRET = "hostile-probe-secret"
DOMAIN = "http://127.0.0.1:8090/api/files/"
AUTHOR_EMAIL = "author@probe.example"
PING = b"GET /api/test/ping HTTP/1.1\r\nHost: x\r\n\r\n"
MCP_HEADERS = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}


# ---------------------------------------------------------------- small clients

def grpc_ping(timeout: float) -> None:
    """One Ping over a channel and a connection of its own; raises when it is not answered."""
    import grpc
    pb, pb_grpc = h.grpc_stubs()
    with grpc.insecure_channel(f"{LOOP}:8080", options=[("grpc.use_local_subchannel_pool", 1)]) as ch:
        pb_grpc.QuillmoorServerStub(ch).Ping(pb.PingReq(), timeout=timeout)


def rest_ping(timeout: float) -> None:
    """One GET /api/test/ping on a connection of its own from 127.0.0.1; raises unless 200."""
    with socket.create_connection((LOOP, 8090), timeout=timeout, source_address=(LOOP, 0)) as s:
        s.settimeout(timeout)
        s.sendall(b"GET /api/test/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = b""
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                raise ConnectionError(f"closed after {data[:60]!r}")
            data += chunk
        if not data.startswith(b"HTTP/1.1 200 "):
            raise ConnectionError(data.split(b"\r\n", 1)[0].decode(errors="replace"))


def api(method: str, path: str, body=None, token: str | None = None, headers=None, timeout: float = 120):
    """(HTTP status, parsed JSON answer or None, seconds) of one call on a connection of its own."""
    conn = http.client.HTTPConnection(LOOP, 8090, timeout=timeout, source_address=(LOOP, 0))
    all_headers = {"Content-Type": "application/json"}
    if token:
        all_headers["Authorization"] = f"Bearer {token}"
    all_headers.update(headers or {})
    data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
    try:
        start = time.monotonic()
        conn.request(method, path, body=data, headers=all_headers)
        resp = conn.getresponse()
        raw = resp.read()
        took = time.monotonic() - start
        try:
            parsed = json.loads(raw) if raw else None
        except ValueError:
            parsed = None
        return resp.status, parsed, took
    finally:
        conn.close()


def refused(status: int, answer) -> bool:
    """The API's refusals: an HTTP error status, or a 200 whose `error` field is set."""
    return status >= 400 or bool(isinstance(answer, dict) and answer.get("error"))


def exchange(request: bytes, port: int = 8090, timeout: float = 120) -> tuple[int | None, int]:
    """Sends REQUEST as it is (from a thread: the server may answer before reading it all) and
    reads the first answer: (status, bytes of head and body), the body counted, not kept."""
    def send(s):
        try:
            s.sendall(request)
        except OSError:
            pass

    with socket.create_connection((LOOP, port), timeout=timeout) as s:
        sender = threading.Thread(target=send, args=(s,), daemon=True)
        sender.start()
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(65536)
            if not chunk:
                return None, len(head)
            head += chunk
        head, rest = head.split(b"\r\n\r\n", 1)
        length = next((int(l.split(b":")[1]) for l in head.split(b"\r\n")
                       if l.lower().startswith(b"content-length:")), None)
        got = len(rest)
        while length is not None and got < length:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            got += len(chunk)
        sender.join(timeout)
        status = int(head[9:12]) if head.startswith(b"HTTP/1.1 ") else None
        return status, len(head) + 4 + got


def mcp_post(message: dict | None, session: str | None = None, method: str = "POST"):
    headers = dict(MCP_HEADERS)
    if session:
        headers.update({"Mcp-Session-Id": session, "MCP-Protocol-Version": "2025-06-18"})
    conn = http.client.HTTPConnection(LOOP, 8090, timeout=120)
    try:
        start = time.monotonic()
        conn.request(method, "/api/mcp", body=None if message is None else json.dumps(message).encode(),
                     headers=headers)
        resp = conn.getresponse()
        raw = resp.read()
        took = time.monotonic() - start
        return resp.status, dict((k.lower(), v) for k, v in resp.getheaders()), \
            (json.loads(raw) if raw else None), took
    finally:
        conn.close()


def mcp_move(team: dict, code: str):
    """(refused, seconds) of make_move over MCP, without a session as an agent may call it."""
    status, _, body, took = mcp_post({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {
        "name": "make_move", "arguments": {"team_id": team["id"], "password": team["password"], "code": code}}})
    no = status >= 400 or body is None or "error" in body or body.get("result", {}).get("isError", False)
    return no, took


# ---------------------------------------------------------------- the innocent client

def innocent() -> None:
    """Pings both ports until killed; one line per ping."""
    lock = threading.Lock()

    def loop(kind, fn):
        period = 1 / PING_RATE
        due = time.monotonic()
        while True:
            start = time.monotonic()
            try:
                fn(PING_TIMEOUT)
                ok = "ok"
            except Exception:  # every way a ping can fail counts the same
                ok = "fail"
            with lock:
                print(f"{start:.4f} {kind} {ok} {time.monotonic() - start:.5f}", flush=True)
            due += period
            time.sleep(max(0.0, due - time.monotonic()))
            due = max(due, time.monotonic() - period)

    h.grpc_stubs()
    threads = [threading.Thread(target=loop, args=a, daemon=True) for a in (("rest", rest_ping), ("grpc", grpc_ping))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


class Innocent:
    """The innocent client as a process of its own (its pings are not slowed by the probe's)."""

    def __init__(self):
        self.pings: list[tuple[float, str, bool, float]] = []
        self.proc = subprocess.Popen([sys.executable, __file__, "innocent"], stdout=subprocess.PIPE, text=True,
                                     start_new_session=True)
        h._on_exit(self.stop)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            t, kind, ok, took = line.split()
            self.pings.append((float(t), kind, ok == "ok", float(took)))

    def wait_first(self, timeout: float = 60):
        deadline = time.monotonic() + timeout
        while not any(p[2] for p in self.pings if p[1] == "grpc"):
            if time.monotonic() > deadline:
                raise SystemExit("the innocent client never got an answer")
            time.sleep(0.1)

    def window(self, start: float, end: float) -> dict:
        out = {}
        for kind in ("rest", "grpc"):
            pings = [p for p in self.pings if p[1] == kind and start <= p[0] < end]
            ms = sorted(p[3] * 1000 for p in pings if p[2])
            out[kind] = {"n": len(pings), "fail": sum(1 for p in pings if not p[2]),
                         "p50": statistics.median(ms) if ms else float("nan"),
                         "p99": ms[min(len(ms) - 1, int(len(ms) * 0.99))] if ms else float("nan")}
        return out

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


# ---------------------------------------------------------------- the server and its figures

class Target:
    """The server under test, its environment, and what the rows need of its data."""

    def __init__(self):
        tmp = h.make_tmpdir("quillmoor-probe-")
        self.s3 = h.start_s3(tmp, bucket="probe")
        self.mail = h.start_mail(tmp, "probe@mail.example", "probe-mail-secret")
        self.db = h.fresh_database("hostile_probe")
        self.env = {"DATABASE_URL": self.db, **self.s3.env, **self.mail.env, "JWT_SECRET": SECRET,
                    "FILE_PREFIX_DOMAIN": DOMAIN, "HTTP_IDLE_TIMEOUT": f"{IDLE:g}s"}
        self.server = h.Server()
        self.restarts = 0
        self.start()

    def start(self):
        # The server starts under the usual soft limit of 1,024 descriptors and raises its own to
        # the hard limit, SERVER_HARD (main lowered the probe's to it), the table a flood fills.
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, SERVER_HARD), SERVER_HARD))
        try:
            self.server.start(self.env, wait_ports=(8080, 8090))
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (SERVER_HARD, SERVER_HARD))
        self.pid = self.server.proc.pid

    def restart(self):
        self.restarts += 1
        self.server.stop()
        if self.s3.service.proc.poll() is not None:  # a fresh object store for one that died
            self.s3 = h.start_s3(h.make_tmpdir("quillmoor-probe-"), bucket="probe")
            self.env.update(self.s3.env)
        self.start()

    def figures(self) -> tuple[float, int]:
        """(VmRSS in MiB, open descriptors) of the server now."""
        try:
            with open(f"/proc/{self.pid}/status") as f:
                rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:")) / 1024
            return rss, len(os.listdir(f"/proc/{self.pid}/fd"))
        except (OSError, StopIteration):
            return float("nan"), -1

    def answers(self, within: float) -> tuple[float | None, float | None]:
        """Seconds until a fresh gRPC Ping and a fresh REST ping were each answered once (None:
        not within WITHIN)."""
        start = time.monotonic()
        got = {"grpc": None, "rest": None}
        while time.monotonic() - start < within and None in got.values():
            for kind, fn in (("grpc", grpc_ping), ("rest", rest_ping)):
                if got[kind] is None:
                    try:
                        fn(min(1.0, max(0.1, within - (time.monotonic() - start))))
                        got[kind] = time.monotonic() - start
                    except Exception:
                        pass
            time.sleep(0.05)
        return got["grpc"], got["rest"]

    # ------------------------------------------------------------ accounts and a running game

    def seed(self):
        """An author and organiser signed up as a person does (password by letter, roles by SQL,
        as the operator grants them), a scenario written and published, a game running with one
        team."""
        status, body, _ = api("POST", "/api/auth/signup", {"username": "Автор", "email": AUTHOR_EMAIL,
                                                            "acceptTerms": True, "acceptPrivacy": True})
        assert status == 200 and not body.get("error"), body
        text = self.mail.wait_letters(1)[-1].text or ""
        password = text.split("Пароль: ", 1)[1].split()[0]
        h.execute(self.db, "UPDATE users SET roles = '[\"user\", \"author\", \"organizer\"]'::jsonb "
                           "WHERE email = :'email';\n", email=AUTHOR_EMAIL)
        self.token = self.ok("POST", "/api/auth/login", {"email": AUTHOR_EMAIL, "password": password})["accessToken"]
        sid = self.ok("POST", "/api/scenario", {"name": "Проба"})["id"]
        for code, name in (("A1", "Прихожая"), ("B2", "Кабинет")):
            self.ok("POST", f"/api/scenarios/{sid}/places", {"place": {"code": code, "name": name, "text": "Тихо."}})
        self.ok("PUT", f"/api/scenarios/{sid}/public", {})
        now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        gid = self.ok("POST", "/api/games", {"name": "Проба", "description": "", "startAt": now,
                                              "scenarioId": sid})["id"]
        self.team = self.ok("POST", "/api/teams", {"gameId": gid, "name": "Сыщики"})
        self.ok("PUT", f"/api/games/{gid}/start", {})

    def ok(self, method, path, body=None) -> dict:
        status, answer, _ = api(method, path, body, self.token if hasattr(self, "token") else None)
        if refused(status, answer):
            raise SystemExit(f"seeding: {method} {path}: {status} {answer}")
        return answer

    def moves(self) -> tuple[int, int]:
        """(moves of the team, bytes of its longest code)."""
        [row] = h.query(self.db, "SELECT count(*) AS n, coalesce(max(octet_length(code)), 0) AS longest "
                                 "FROM actions WHERE team_id = :'t'", t=self.team["id"])
        return row["n"], row["longest"]

    def move(self, code: str):
        status, answer, took = api("POST", f"/api/teams/{self.team['id']}/actions",
                                   {"password": self.team["password"], "code": code})
        return refused(status, answer), status, took


# ---------------------------------------------------------------- the hostile classes

def spread_sources(count: int) -> list[str]:
    """Addresses enough for COUNT connections within each one's default share (a tenth of the
    cap: 1,000), so that a flood meets the cap and the descriptor table, not the share."""
    return [f"127.0.1.{i + 1}" for i in range(-(-count // 900))]


def open_idle(count: int, port: int, within: float = 30, sources=(ATTACKER,)) -> list[socket.socket]:
    """COUNT connections from the attacker's addresses (in turn) that send nothing; connects are
    not waited for (the kernel finishes them, or the listen queue holds them back)."""
    socks = []
    deadline = time.monotonic() + within
    for _ in range(count):
        if time.monotonic() > deadline:
            break
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")  # reset on close
        s.setsockopt(socket.IPPROTO_IP, 24, 1)  # IP_BIND_ADDRESS_NO_PORT: ports chosen per destination
        s.bind((sources[len(socks) % len(sources)], 0))
        s.setblocking(False)
        s.connect_ex((LOOP, port))
        socks.append(s)
    return socks


def hold_idle(port: int, count: int, sources: list[str]) -> None:
    """"probe.py hold": COUNT idle connections to PORT from SOURCES, their number on stdout,
    closed at once when stdin ends."""
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    socks = open_idle(count, port, sources=sources)
    print(len(socks), flush=True)
    sys.stdin.read()
    for s in socks:
        s.close()


def held_idle(count: int, port: int, sources=(ATTACKER,)) -> str:
    """COUNT idle connections to PORT from SOURCES held for HOLD seconds and then closed
    together. They are spread over processes of 8,000 each, as a descriptor table may be smaller
    than the flood."""
    procs = [subprocess.Popen([sys.executable, __file__, "hold", str(port), str(min(8000, count - i)),
                               ",".join(sources)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
             for i in range(0, count, 8000)]
    try:
        opened = sum(int(p.stdout.readline() or 0) for p in procs)
        time.sleep(HOLD)
    finally:
        for p in procs:
            p.stdin.close()
        for p in procs:
            p.wait(30)
    return f"{opened:,} on {port}"


def flood(port: int):
    def row(t: Target):
        held = held_idle(FLOOD, port, spread_sources(FLOOD))
        grpc_at, rest_at = t.answers(RECOVERY)
        fmt = lambda v: f"{v:.1f}s" if v is not None else f"none in {RECOVERY:g}s"
        return grpc_at is not None and rest_at is not None, \
            f"{held} held {HOLD:g}s; after release gRPC Ping {fmt(grpc_at)}, REST {fmt(rest_at)}"
    return row


def one_address_over_its_share(t: Target):
    notes = []
    for port in (8090, 8080):
        notes.append(held_idle(SHARE_FLOOD, port))
        time.sleep(1)
    return True, f"{ATTACKER} held {' then '.join(notes)}, {HOLD:g}s each"


def huge_moves(t: Target):
    _, _, base = t.move("A1")
    count, _ = t.moves()
    no_rest, status, took = t.move("Z" * (40 * KB * KB))
    no_mcp, mcp_took = mcp_move(t.team, "Z" * (4 * MIB - 2048))  # the body just within MCP's 4 MiB
    after, longest = t.moves()
    _, _, next_rest = t.move("B2")
    _, next_mcp = mcp_move(t.team, "A1")
    h.execute(t.db, "DELETE FROM actions WHERE team_id = :'t' AND octet_length(code) > 1000;\n", t=t.team["id"])
    fast = max(next_rest, next_mcp) <= max(1.0, 5 * base)
    return no_rest and no_mcp and after == count and fast, \
        (f"40 MB REST {'refused' if no_rest else 'taken'} ({status}, {took:.1f}s), 4 MiB MCP "
         f"{'refused' if no_mcp else 'taken'} ({mcp_took:.1f}s); stored {after - count} (longest {longest} B); "
         f"next move {next_rest * 1000:.0f}/{next_mcp * 1000:.0f} ms REST/MCP (before {base * 1000:.0f})")


def huge_descriptions(t: Target):
    verdicts, ids = [], []
    listed = lambda: "{" + ",".join(map(str, ids)) + "}"
    for i in range(2):  # two, as a catalogue of two such answers is over the message limit
        sid = t.ok("POST", "/api/scenario", {"name": f"Огромный {i}"})["id"]
        ids.append(sid)
        status, answer, _ = api("PUT", f"/api/scenarios/{sid}", {"id": sid, "name": f"Огромный {i}",
                                                                  "description": "d" * (40 * MIB)}, t.token)
        no = refused(status, answer)
        status, answer, _ = api("PUT", f"/api/scenarios/{sid}/public", {}, t.token)
        verdicts.append(no or refused(status, answer))
    [row] = h.query(t.db, "SELECT coalesce(max(octet_length(description)), 0) AS longest FROM scenarios "
                          "WHERE id = ANY(:'ids'::int[])", ids=listed())
    catalog, _, took = api("GET", "/api/catalog")
    h.execute(t.db, "DELETE FROM scenarios WHERE id = ANY(:'ids'::int[]);\n", ids=listed())
    return all(verdicts) and row["longest"] < MIB and catalog == 200, \
        (f"refused {sum(verdicts)} of 2; longest stored {row['longest'] / MIB:.1f} MiB; "
         f"GET /api/catalog {catalog} in {took:.1f}s")


def slowloris(t: Target):
    socks = []
    try:
        for _ in range(1000):
            s = socket.create_connection((LOOP, 8090), timeout=10, source_address=(ATTACKER, 0))
            s.sendall(b"GET /api/test/ping HTTP/1.1\r\nHost: x\r\nX-Slow: ")
            socks.append(s)
        closed = set()
        for _ in range(int(HOLD)):
            time.sleep(1)
            for s in socks:
                try:
                    s.send(b"s")
                except OSError:
                    closed.add(s)
    finally:
        for s in socks:
            s.close()
    return True, f"{len(socks):,} connections, a header byte a second for {HOLD:g}s; {len(closed)} closed by the server"


def invalid_base64_upload(t: Target):
    body = b'{"filename":"a.png","data":"' + b"!" * (85 * MIB) + b'"}'
    head = (b"POST /api/files/upload HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            b"Authorization: Bearer " + t.token.encode() + b"\r\nContent-Length: %d\r\n\r\n" % len(body))
    status, size = exchange(head + body)
    return status in (400, 413) and size <= 4096, f"answer {status}, {size:,} bytes"


def host_headers(t: Target):
    cases = [("two Host", b"GET /api/test/ping HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400),
             ("no Host", b"GET /api/test/ping HTTP/1.1\r\n\r\n", 400),
             ("one Host", b"GET /api/test/ping HTTP/1.1\r\nHost: a\r\n\r\n", 200)]
    got = [(name, exchange(request)[0], want) for name, request, want in cases]
    return all(status == want for _, status, want in got), ", ".join(f"{n} {s}" for n, s, _ in got)


def mcp_session_after_delete(t: Target):
    status, headers, _, _ = mcp_post({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
        "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "probe", "version": "1"}}})
    session = headers.get("mcp-session-id")
    if status != 200 or not session:
        return False, f"initialize {status}, no session"
    deleted = mcp_post(None, session, method="DELETE")[0]
    again, _, body, _ = mcp_post({"jsonrpc": "2.0", "id": 2, "method": "ping"}, session)
    return deleted == 200 and (again >= 400 or "error" in (body or {})), \
        f"DELETE {deleted}, the same id then {again}"


def long_file_name(t: Target):
    sys.path.insert(0, str(ROOT / "tests" / "integration" / "game_api"))
    from api_client import png
    import base64
    status, answer, _ = api("POST", "/api/files/upload", {"filename": "a" * 4996 + ".png",
                                                          "data": base64.b64encode(png()).decode()}, t.token)
    # s3rver keeps an object as a file named after its key, so a key over the file system's
    # 255-byte name limit ends it (the server's 500 then says so); S3 takes keys up to 1,024 bytes.
    store = "; the test object store died on the key" if t.s3.service.proc.poll() is not None else ""
    if refused(status, answer):
        return status < 500, f"refused ({status}: {str((answer or {}).get('error') or (answer or {}).get('message'))[:80]}){store}"
    key = answer.get("filename", "")
    return len(key.encode()) <= 1024, f"stored under a key of {len(key.encode())} bytes{store}"


def idle_kept_alive(t: Target):
    with socket.create_connection((LOOP, 8090), timeout=IDLE + 30) as s:
        s.sendall(PING)
        data = b""
        while b"\r\n\r\n" not in data:
            data += s.recv(65536)
        start = time.monotonic()
        try:
            while s.recv(65536):
                pass
        except (ConnectionResetError, socket.timeout):
            pass
        closed = time.monotonic() - start
    return IDLE - 0.25 <= closed <= IDLE + 1.5, f"closed after {closed:.1f}s, HTTP_IDLE_TIMEOUT {IDLE:g}s"


# number, what, function, whether the innocent client must see no failure in the row
ROWS = [
    (1, f"{FLOOD:,} idle TCP on 8080", flood(8080), False),
    (2, f"{FLOOD:,} idle TCP on 8090", flood(8090), False),
    (3, f"one address, {SHARE_FLOOD:,} idle on 8090 then 8080", one_address_over_its_share, True),
    (4, "40 MB move code (REST), 4 MiB (MCP)", huge_moves, True),
    (5, "scenarios with 40 MiB descriptions", huge_descriptions, True),
    (6, "slowloris, 1,000 on 8090", slowloris, True),
    (7, "85 MiB invalid-base64 upload", invalid_base64_upload, True),
    (8, "two Host headers, no Host", host_headers, True),
    (9, "MCP session after DELETE", mcp_session_after_delete, True),
    (10, "upload named with 5,000 characters", long_file_name, True),
    (11, "silent kept-alive connection on 8090", idle_kept_alive, True),
]


# ---------------------------------------------------------------- the table

class Peak:
    """The largest VmRSS and descriptor count of the server while a row runs."""

    def __init__(self, t: Target):
        self.t, self.rss, self.fds, self.done = t, 0.0, 0, threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.wait(0.25):
            rss, fds = self.t.figures()
            self.rss, self.fds = max(self.rss, rss), max(self.fds, fds)

    def stop(self):
        self.done.set()
        self.thread.join()


def settle(t: Target, fds_before: int, within: float = 5):
    deadline = time.monotonic() + within
    while t.figures()[1] > fds_before + 10 and time.monotonic() < deadline:
        time.sleep(0.2)


def run_row(t: Target, who: Innocent, number, what, fn, innocent_counts) -> dict:
    settle(t, t.figures()[1])
    rss0, fds0 = t.figures()
    peak = Peak(t)
    start = time.monotonic()
    try:
        ok, note = fn(t)
    except Exception as err:  # a row that cannot finish fails, and the next one still runs
        ok, note = False, f"{type(err).__name__}: {err}"[:200]
    time.sleep(max(0.0, start + 1 - time.monotonic()))  # a second at least: the innocent's figures cover it
    end = time.monotonic()
    settle(t, fds0)
    peak.stop()
    rss1, fds1 = t.figures()
    pings = who.window(start, end)
    alive = t.server.running()
    holds = ok and alive and (not innocent_counts or pings["rest"]["fail"] + pings["grpc"]["fail"] == 0)
    if not alive:
        note += "; the server died"
    if not alive or t.s3.service.proc.poll() is not None or None in t.answers(10):
        t.restart()
        note += "; server started again after the row"
    return {"row": number, "what": what, "holds": holds, "note": note, "seconds": end - start,
            "rss": (rss0, max(peak.rss, rss0, rss1), rss1), "fds": (fds0, max(peak.fds, fds0, fds1), fds1),
            "pings": pings, "innocent_counts": innocent_counts}


def print_row(r: dict):
    p = r["pings"]
    mark = "" if r["innocent_counts"] else "*"
    print(f"{r['row']:>2}  {'holds' if r['holds'] else 'FAILS':5}  {r['what']:<44} {r['seconds']:5.1f}s  "
          f"rss {r['rss'][0]:.0f}/{r['rss'][1]:.0f}/{r['rss'][2]:.0f} MiB  "
          f"fds {r['fds'][0]}/{r['fds'][1]}/{r['fds'][2]}  "
          f"rest {p['rest']['p50']:.1f}/{p['rest']['p99']:.1f} ms {p['rest']['fail']}/{p['rest']['n']} fail{mark}  "
          f"grpc {p['grpc']['p50']:.1f}/{p['grpc']['p99']:.1f} ms {p['grpc']['fail']}/{p['grpc']['n']} fail{mark}",
          flush=True)
    print(f"    {r['note']}", flush=True)


def main():
    # The whole probe stops by itself, through the clean-ups that stop what it started.
    signal.signal(signal.SIGALRM, lambda *_: sys.exit("the probe ran past PROBE_DEADLINE"))
    signal.alarm(int(os.environ.get("PROBE_DEADLINE", "600")))
    # Lowered for good (raising it again takes CAP_SYS_RESOURCE): the holders of a flood share it.
    resource.setrlimit(resource.RLIMIT_NOFILE, (SERVER_HARD, SERVER_HARD))
    wanted = set(os.environ.get("ROWS", "").split())
    t = Target()
    t.seed()
    who = Innocent()
    who.wait_first()
    print(f"server {t.server.binary} pid {t.pid}, descriptor limit {SERVER_HARD:,} (soft 1,024 at start), "
          f"HTTP_IDLE_TIMEOUT {IDLE:g}s; innocent client {PING_RATE:g}/s on each port from {LOOP}, "
          f"hostile traffic from {ATTACKER} where it matters")
    print("row, result, hostile class, time; the server's RSS (MiB) and open descriptors before/peak/after; "
          "the innocent client's p50/p99 (ms) and failures/pings on each port (*: not judged in this row)")
    results = []
    for number, what, fn, counts in ROWS:
        if wanted and str(number) not in wanted:
            continue
        results.append(run_row(t, who, number, what, fn, counts))
        print_row(results[-1])
    held = sum(r["holds"] for r in results)
    print(f"{held} of {len(results)} rows hold; server started {t.restarts} more time(s)")
    return 0 if held == len(results) else 1


_, _hard = resource.getrlimit(resource.RLIMIT_NOFILE)
# Below the flood of rows 1 and 2, so that they run the server out of descriptors.
SERVER_HARD = min(_hard, int(os.environ.get("SERVER_NOFILE", "8192")))

if __name__ == "__main__":
    if sys.argv[1:] == ["innocent"]:
        innocent()
    elif sys.argv[1:2] == ["hold"]:
        hold_idle(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4].split(","))
    else:
        sys.exit(main())
