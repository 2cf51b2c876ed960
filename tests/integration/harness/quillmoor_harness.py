"""Integration-test harness: real services and the real server binary, one test script per
network namespace (tests/integration/run_isolated), so every script has ports 8080 and 8090 of
its own and scripts run in parallel.

What a test gets:
  fresh_database(hint)           a new empty PostgreSQL database (reached through the unix
                                 socket of the cluster that scripts/test started), dropped at exit
  start_s3(tmpdir)               s3rver with Signature V4 checks, in this namespace
  server_env(database_url)       what a server needs to come up: the database and the S3_*
                                 variables of one object store shared by the script
  start_mail(tmpdir, user, pw)   an implicit-TLS SMTP server with AUTH PLAIN, in this namespace
  LockHolder(dsn, *locks)        a psql session of its own that holds row or table locks until
                                 released; tells which statements wait on it (by its pid)
  Server                         the server binary with exactly the environment a test gives
  grpc_stubs()                   Python stubs generated from proto/main.proto at test time
  IntegrationTestCase            a TestCase whose helpers stop what they start after each test
  SharedServerTestCase           the same, with one server for all tests of the class
  raw_exchange(request)          bytes sent as they are to port 8090, and what comes back

Settings come from the environment that CTest sets: QUILLMOOR_SOURCE_DIR, QUILLMOOR_BUILD_DIR,
QUILLMOOR_SERVER_BIN, and QUILLMOOR_TEST_PG_HOST / _PORT / _USER from scripts/test.
Standard library only; runs on /usr/bin/python3 (Debian's grpcio and protobuf belong to it).
"""

from __future__ import annotations

import atexit
import base64
import faulthandler
import importlib
import json
import os
import re
import secrets
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
from pathlib import Path

SOURCE_DIR = Path(os.environ.get("QUILLMOOR_SOURCE_DIR") or Path(__file__).resolve().parents[3])
BUILD_DIR = Path(os.environ.get("QUILLMOOR_BUILD_DIR") or SOURCE_DIR / "build" / "test")
HARNESS_DIR = Path(__file__).resolve().parent
SERVICES_DIR = SOURCE_DIR / "scripts" / "services"
NODE = shutil.which("node") or "/usr/bin/node"

# Environment passed through to the server besides what a test gives: where programs are, and
# how the sanitizers of the test build report.
_PASSED_THROUGH = ("PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "ASAN_SYMBOLIZER_PATH")
_SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")

# ---------------------------------------------------------------- clean-up at exit

_exit_cleanups: list = []


def _run_exit_cleanups() -> None:
    while _exit_cleanups:
        fn = _exit_cleanups.pop()
        try:
            fn()
        except Exception as exc:  # clean-up goes on; a failure here must not hide the rest
            print(f"harness: clean-up failed: {exc}", file=sys.stderr)


atexit.register(_run_exit_cleanups)


def _on_exit(fn) -> None:
    _exit_cleanups.append(fn)


def _terminated(signum, _frame):
    # Turn TERM (CTest time-out, a stopped run) into a normal exit so the clean-ups run.
    raise SystemExit(128 + signum)


signal.signal(signal.SIGTERM, _terminated)


def make_tmpdir(prefix: str = "quillmoor-test-") -> Path:
    """A fresh folder, removed at exit."""
    path = Path(tempfile.mkdtemp(prefix=prefix))
    _on_exit(lambda: shutil.rmtree(path, ignore_errors=True))
    return path


# ---------------------------------------------------------------- small helpers

def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port: int, host: str = "127.0.0.1") -> bool:
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


def run_node(script, *args, input: bytes | None = None, env: dict | None = None,
             timeout: float = 60) -> subprocess.CompletedProcess:
    """Runs a node script (it must live inside the repository, so that its imports find
    node_modules) and fails with its stderr when it exits non-zero."""
    full_env = dict(os.environ)
    if env:
        full_env.update({k: str(v) for k, v in env.items()})
    proc = subprocess.run([NODE, "--no-warnings", str(script), *map(str, args)], input=input,
                          env=full_env, capture_output=True, timeout=timeout)
    if proc.returncode != 0:
        raise AssertionError(f"node {Path(script).name} failed ({proc.returncode}):\n"
                             f"{proc.stderr.decode(errors='replace')}")
    return proc


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


_opener = urllib.request.build_opener(_NoRedirect)


def http_request(method: str, url: str, body: bytes | str | None = None,
                 headers: dict | None = None, timeout: float = 30):
    """Plain HTTP call; returns (status, headers as a lower-cased dict, body bytes) whatever
    the status. Redirects are answers like any other, not followed."""
    if isinstance(body, str):
        body = body.encode()
    req = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    try:
        with _opener.open(req, timeout=timeout) as resp:
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    except urllib.error.HTTPError as err:
        return err.code, {k.lower(): v for k, v in err.headers.items()}, err.read()


def rest(method: str, path: str, body=None, token: str | None = None, headers: dict | None = None,
         base: str = "http://127.0.0.1:8090"):
    """(status, decoded JSON answer) of one JSON call through the HTTP front, with a bearer
    TOKEN if given."""
    all_headers = {"Content-Type": "application/json", **(headers or {})}
    if token:
        all_headers["Authorization"] = "Bearer " + token
    data = None if body is None else json.dumps(body).encode()
    status, _, raw = http_request(method, base + path, body=data, headers=all_headers)
    return status, json.loads(raw)


def raw_exchange(request: bytes, port: int = 8090, first_only: bool = False, timeout: float = 60) -> bytes:
    """Sends the bytes as they are (from a thread of their own: the server may answer and stop
    reading before the end) and returns everything the server sends until it closes, or (with
    first_only) its first complete answer, head and Content-Length body."""
    def send(s):
        try:
            s.sendall(request)
        except OSError:
            pass  # the server answered and closed before reading everything

    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        sender = threading.Thread(target=send, args=(s,), daemon=True)
        sender.start()
        out = b""
        while True:
            if first_only and b"\r\n\r\n" in out:
                head, body = out.split(b"\r\n\r\n", 1)
                length = [int(l.split(b":")[1]) for l in head.split(b"\r\n")
                          if l.lower().startswith(b"content-length:")]
                if length and len(body) >= length[0]:
                    break
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            out += chunk
        sender.join(timeout)
        return out


class _Service:
    """A helper process started by the harness: stopped at exit, log kept in a file."""

    def __init__(self, name: str, argv: list, env: dict, log_path: Path):
        self.name = name
        self.log_path = log_path
        self._log = open(log_path, "wb")
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self._log,
                                     start_new_session=True)
        _on_exit(self.stop)
        self.port = self._read_port()

    def _read_port(self, timeout: float = 30) -> int:
        # The launchers print "listening <port>" once they accept connections.
        deadline = time.monotonic() + timeout
        line = b""
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.1)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 256)
                if not chunk:
                    break
                line += chunk
                m = re.search(rb"listening (\d+)\n", line)
                if m:
                    return int(m.group(1))
            elif self.proc.poll() is not None:
                break
        self.stop()
        raise AssertionError(f"{self.name} did not start:\n{self.log_text()}")

    def log_text(self) -> str:
        try:
            return self.log_path.read_text(errors="replace")
        except OSError:
            return ""

    def stop(self) -> None:
        _stop_process(self.proc)
        self.proc.stdout.close()
        self._log.close()


def _stop_process(proc: subprocess.Popen | None, grace: float = 5) -> None:
    if proc is None or proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()


# ---------------------------------------------------------------- PostgreSQL

def _pg_settings() -> tuple[str, str, str]:
    host = os.environ.get("QUILLMOOR_TEST_PG_HOST")
    if not host:
        raise AssertionError("QUILLMOOR_TEST_PG_HOST is not set: run the tests with scripts/test, "
                             "which starts the test PostgreSQL")
    return host, os.environ.get("QUILLMOOR_TEST_PG_PORT", "5432"), \
        os.environ.get("QUILLMOOR_TEST_PG_USER", "postgres")


def _kv(value: str) -> str:
    # Keyword/value connection strings quote values with spaces, quotes or backslashes.
    if value and not re.search(r"[\s'\\]", value):
        return value
    return "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"


def _psql(args: list, dsn: str | None = None, input: str | None = None) -> str:
    if dsn is None:
        host, port, user = _pg_settings()
        dsn = f"host={_kv(host)} port={port} user={_kv(user)} dbname=postgres"
    proc = subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-At", "-d", dsn, *args],
                          input=input, capture_output=True, text=True, timeout=60,
                          env={**os.environ, "PGCONNECT_TIMEOUT": "10"})
    if proc.returncode != 0:
        raise AssertionError(f"psql failed: {proc.stderr.strip()}")
    return proc.stdout


def fresh_database(name_hint: str = "test") -> str:
    """Creates a new empty database with a unique name and returns its DATABASE_URL in the
    keyword/value form (host = the cluster's socket folder). Dropped at exit."""
    host, port, user = _pg_settings()
    hint = re.sub(r"[^a-z0-9_]+", "_", name_hint.lower()).strip("_")[:40] or "test"
    name = f"qm_{hint}_{secrets.token_hex(4)}"
    _psql(["-c", f'CREATE DATABASE "{name}"'])
    _on_exit(lambda: drop_database(name))
    return f"host={_kv(host)} port={port} user={_kv(user)} dbname={name}"


def drop_database(name: str) -> None:
    _psql(["-c", f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)'])


def query(dsn: str, sql: str, **params) -> list[dict]:
    """Runs one statement that returns rows (SELECT, or DML with RETURNING) and returns them as
    dicts of JSON values. Parameters are psql variables, written :'name' in the SQL for a
    quoted text (psql quotes them safely)."""
    args = []
    for key, value in params.items():
        args += ["-v", f"{key}={value}"]
    wrapped = f"WITH q AS ({sql.strip().rstrip(';')}) SELECT coalesce(json_agg(q), '[]') FROM q;\n"
    out = _psql(args, dsn=dsn, input=wrapped)
    return json.loads(out)


def execute(dsn: str, sql: str, **params) -> None:
    """Runs SQL that returns nothing of interest (DDL, several statements)."""
    args = []
    for key, value in params.items():
        args += ["-v", f"{key}={value}"]
    _psql(args, dsn=dsn, input=sql)


class LockHolder:
    """A psql session of its own that takes locks (statements such as "SELECT id FROM teams
    WHERE id = 7 FOR UPDATE" or "LOCK TABLE users") inside an open transaction and keeps them
    until let_go() or release(); release() also ends its backend (pg_terminate_backend of its
    pid), so no lock outlives the test. Its backend is known by its pid, never by the text it
    runs. `output` holds what the lock statements printed."""

    def __init__(self, dsn: str, *locks: str, timeout: float = 30):
        self.dsn, self.pid, self.output, self._let_go = dsn, None, [], False
        self.proc = subprocess.Popen(["psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-d", dsn],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env={**os.environ, "PGCONNECT_TIMEOUT": "10"})
        _on_exit(self.release)
        statements = "".join(lock.strip().rstrip(";") + ";\n" for lock in locks)
        self.proc.stdin.write(f"SELECT 'pid ' || pg_backend_pid();\nBEGIN;\n{statements}SELECT 'held';\n")
        self.proc.stdin.flush()
        while line := self.proc.stdout.readline():
            line = line.rstrip("\n")
            if line == "held":
                break
            if self.pid is None and line.startswith("pid "):
                self.pid = int(line[4:])
            else:
                self.output.append(line)
        else:
            why = self.proc.stderr.read().strip()
            self.release()
            raise AssertionError(f"the locks were not taken: {why}")
        # The statements came back; seen from outside, its own backend holds them.
        deadline = time.monotonic() + timeout
        while not self.held():
            if time.monotonic() > deadline:
                self.release()
                raise AssertionError(f"backend {self.pid} never held its locks")
            time.sleep(0.05)

    def held(self) -> bool:
        """Whether its backend holds a lock beyond a plain read (a row or a table lock) now."""
        return self.pid is not None and query(
            self.dsn, "SELECT count(*) AS n FROM pg_locks WHERE pid = :'pid'::int AND granted "
                      "AND locktype = 'relation' AND mode <> 'AccessShareLock'", pid=self.pid)[0]["n"] > 0

    def waiters(self, like: str = "%") -> int:
        """How many statements (whose text is LIKE `like`) wait on a lock its backend holds."""
        return query(self.dsn, "SELECT count(*) AS n FROM pg_stat_activity WHERE datname = current_database() "
                               "AND wait_event_type = 'Lock' AND :'pid'::int = ANY(pg_blocking_pids(pid)) "
                               "AND query LIKE :'like'", pid=self.pid, like=like)[0]["n"]

    def wait_waiters(self, count: int = 1, like: str = "%", timeout: float = 30) -> bool:
        """Waits until exactly `count` statements wait on it; False after `timeout`."""
        deadline = time.monotonic() + timeout
        while self.waiters(like) != count:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True

    def let_go(self) -> None:
        """Ends its transaction: the locks go at once, as a COMMIT would free them. The session
        itself stays until release()."""
        if self.proc is None or self._let_go or self.proc.poll() is not None:
            return
        self._let_go = True
        try:
            self.proc.stdin.write("ROLLBACK;\nSELECT 'let go';\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            return
        while (line := self.proc.stdout.readline()) and line.rstrip("\n") != "let go":
            pass

    def release(self) -> None:
        """Lets go, then ends its backend and its psql; once. The backend ends itself, from
        outside only if its psql is gone or stuck."""
        if self.proc is None:
            return
        self.let_go()
        proc, self.proc = self.proc, None
        ended = False
        if proc.poll() is None:
            try:
                proc.stdin.write("SELECT pg_terminate_backend(pg_backend_pid());\n")
                proc.stdin.close()
                proc.wait(10)
                ended = True
            except (BrokenPipeError, subprocess.TimeoutExpired):
                proc.kill()
                proc.wait()
        if not ended and self.pid is not None:
            query(self.dsn, "SELECT count(pg_terminate_backend(pid, 10000)) AS n FROM pg_stat_activity "
                            "WHERE pid = :'pid'::int", pid=self.pid)
        proc.stdout.close()
        proc.stderr.close()


class PgProxy:
    """A TCP port in front of the test PostgreSQL's unix socket (DSN: a fresh_database one) that
    can be cut, for every client or for some client addresses: their connections are closed and
    new ones closed at once, as when the database's host goes away for them; then restored.
    `dsn` is the same database through the proxy, reached at HOST."""

    def __init__(self, dsn: str, host: str = "127.0.0.1", listen: str = "127.0.0.1"):
        kv = dict(part.split("=", 1) for part in dsn.split())
        self.target = f"{kv['host']}/.s.PGSQL.{kv['port']}"
        self.listener = socket.create_server((listen, 0), backlog=128)
        self.port = self.listener.getsockname()[1]
        self.dsn = f"host={host} port={self.port} user={kv['user']} dbname={kv['dbname']}"
        self.lock = threading.Lock()
        self.cut_for = set()  # client addresses, "*" for every client
        self.conns = []       # (client address, socket), both ends of each pair
        threading.Thread(target=self._accept, daemon=True).start()
        _on_exit(self.close)

    def cut(self, *addresses: str) -> None:
        """Cuts ADDRESSES, or every client when none is named."""
        with self.lock:
            self.cut_for |= set(addresses) or {"*"}
            gone = [sock for peer, sock in self.conns if self._is_cut(peer)]
            self.conns = [(peer, sock) for peer, sock in self.conns if not self._is_cut(peer)]
        for sock in gone:
            self._shut(sock)

    def restore(self) -> None:
        with self.lock:
            self.cut_for.clear()

    def close(self) -> None:
        self.cut()
        self._shut(self.listener)

    def _is_cut(self, peer: str) -> bool:
        return "*" in self.cut_for or peer in self.cut_for

    @staticmethod
    def _shut(sock) -> None:
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        sock.close()

    def _accept(self) -> None:
        while True:
            try:
                client, (peer, *_) = self.listener.accept()
            except OSError:
                return
            with self.lock:
                refused = self._is_cut(peer)
            upstream = socket.socket(socket.AF_UNIX)
            try:
                if refused:
                    raise OSError("cut")
                upstream.connect(self.target)
            except OSError:
                self._shut(client)
                upstream.close()
                continue
            with self.lock:
                self.conns += [(peer, client), (peer, upstream)]
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(a, b) -> None:
        try:
            while data := a.recv(65536):
                b.sendall(data)
        except OSError:
            pass
        for sock in (a, b):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


# ---------------------------------------------------------------- local CA, object store, mail

def make_ca(folder: Path) -> Path:
    """The local CA of scripts/lib/services.sh in FOLDER; returns the CA certificate's path."""
    folder = Path(folder)
    subprocess.run(["bash", "-c", 'source "$1" && qm_make_ca "$2"', "make_ca",
                    str(SOURCE_DIR / "scripts" / "lib" / "services.sh"), str(folder)],
                   check=True, timeout=60)
    return folder / "ca.pem"


class S3Client:
    """Reads and writes a bucket with the AWS SDK for JavaScript, given the server's S3_*
    variables (S3_HOST, S3_USER, S3_PASSWORD, S3_BUCKET)."""

    def __init__(self, env: dict):
        self.env = dict(env)

    def _call(self, *args) -> dict:
        out = run_node(HARNESS_DIR / "s3_client.mjs", *args, env=self.env)
        return json.loads(out.stdout)

    def get(self, key: str):
        """(content bytes, content type) of the object KEY, or None when there is none."""
        res = self._call("get", key)
        if not res["found"]:
            return None
        return base64.b64decode(res["base64"]), res["contentType"]

    def put(self, key: str, data: bytes, content_type: str = "application/octet-stream") -> None:
        with tempfile.NamedTemporaryFile() as f:
            f.write(data)
            f.flush()
            self._call("put", key, f.name, content_type)

    def keys(self) -> list[str]:
        return self._call("list")["keys"]

    def create_bucket(self) -> None:
        self._call("create-bucket")


class S3(S3Client):
    """s3rver started by start_s3; `env` holds the server's S3_* variables."""

    def __init__(self, folder: Path, user: str, password: str, bucket: str):
        folder.mkdir(parents=True, exist_ok=True)
        env = {**os.environ, "S3_ACCESS_KEY": user, "S3_SECRET_KEY": password}
        self.service = _Service("s3rver", [NODE, "--no-warnings", str(SERVICES_DIR / "s3_server.mjs"),
                                           "--directory", str(folder / "data"),
                                           "--address", "127.0.0.1", "--port", "0"],
                                env, folder / "s3rver.log")
        self.port = self.service.port
        super().__init__({"S3_HOST": f"http://127.0.0.1:{self.port}", "S3_USER": user,
                          "S3_PASSWORD": password, "S3_BUCKET": bucket})

    def stop(self) -> None:
        self.service.stop()


def start_s3(tmpdir, user: str = "S3RVER", password: str = "S3RVER",
             bucket: str = "quillmoor") -> S3:
    """s3rver on a free port of this namespace, buckets under TMPDIR/s3. The bucket itself is
    not made: the server creates it at start."""
    return S3(Path(tmpdir) / "s3", user, password, bucket)


_shared_s3: S3 | None = None


def shared_s3() -> S3:
    """One object store for the whole script, started on first use and stopped at exit."""
    global _shared_s3
    if _shared_s3 is None:
        _shared_s3 = start_s3(make_tmpdir("quillmoor-s3-"))
    return _shared_s3


def server_env(database_url: str, **extra) -> dict:
    """The environment a server needs to come up: DATABASE_URL and the shared object store's
    S3_* variables (the server creates its bucket at start), plus EXTRA."""
    return {"DATABASE_URL": database_url, **shared_s3().env, **extra}


class Letter:
    """One accepted letter: the bytes as received, the SMTP envelope and mailparser's view."""

    def __init__(self, raw: bytes, envelope: dict, parsed: dict):
        self.raw = raw
        self.envelope = envelope
        self.parsed = parsed

    def __getattr__(self, name):
        try:
            return self.parsed[name]
        except KeyError:
            raise AttributeError(name) from None

    def __repr__(self):
        return f"Letter(subject={self.parsed.get('subject')!r}, to={self.envelope.get('rcptTo')!r})"


class Mail:
    """The test mail server started by start_mail. `env` holds the server's SMTP_* variables
    and SSL_CERT_FILE (the local CA)."""

    def __init__(self, folder: Path, user: str, password: str, refuse_rcpt=(), close_on_quit=False):
        folder.mkdir(parents=True, exist_ok=True)
        self.ca_file = make_ca(folder / "ca")
        self.dir = folder / "letters"
        argv = [NODE, "--no-warnings", str(SERVICES_DIR / "smtp_sink.mjs"), "--host", "127.0.0.1",
                "--port", "0", "--user", user, "--dir", str(self.dir),
                "--cert", str(folder / "ca" / "server.pem"), "--key", str(folder / "ca" / "server.key")]
        for address in refuse_rcpt:
            argv += ["--refuse-rcpt", address]
        if close_on_quit:
            argv.append("--close-on-quit")
        self.service = _Service("smtp sink", argv, {**os.environ, "SMTP_SINK_PASSWORD": password},
                                folder / "smtp_sink.log")
        self.port = self.service.port
        self.env = {"SMTP_HOST": "localhost", "SMTP_PORT": str(self.port), "SMTP_USER": user,
                    "SMTP_PASSWORD": password, "SSL_CERT_FILE": str(self.ca_file)}

    def _files(self) -> list[Path]:
        if not self.dir.exists():
            return []
        return sorted(self.dir.glob("*.eml"), key=lambda p: int(p.stem))

    def letters(self) -> list[Letter]:
        files = self._files()
        if not files:
            return []
        parsed = json.loads(run_node(HARNESS_DIR / "read_mail.mjs", *files).stdout)
        return [Letter(f.read_bytes(), json.loads(f.with_suffix(".json").read_text()), p)
                for f, p in zip(files, parsed)]

    def wait_letters(self, count: int = 1, timeout: float = 30) -> list[Letter]:
        """Waits until at least COUNT letters arrived and returns all of them."""
        deadline = time.monotonic() + timeout
        while len(self._files()) < count:
            if time.monotonic() > deadline:
                raise AssertionError(f"expected {count} letter(s), got {len(self._files())}; "
                                     f"mail server log:\n{self.service.log_text()}")
            time.sleep(0.05)
        return self.letters()

    def stop(self) -> None:
        self.service.stop()


def start_mail(tmpdir, user: str, password: str, refuse_rcpt=(), close_on_quit: bool = False) -> Mail:
    """An implicit-TLS SMTP server on a free port of this namespace that takes AUTH PLAIN for
    USER/PASSWORD only. REFUSE_RCPT addresses get 550 at RCPT TO; CLOSE_ON_QUIT drops the
    connection at QUIT without a reply."""
    return Mail(Path(tmpdir) / "mail", user, password, refuse_rcpt, close_on_quit)


# ---------------------------------------------------------------- the server

def server_binary() -> str:
    return str(os.environ.get("QUILLMOOR_SERVER_BIN") or BUILD_DIR / "cmd" / "quillmoor_server" / "quillmoor_server")


class Server:
    """The server binary. `workdir` is its working folder (empty: write a .env there before
    start to test one). Stopped at exit at the latest."""

    def __init__(self, binary=None, workdir=None):
        self.binary = str(binary or server_binary())
        self.workdir = Path(workdir) if workdir else make_tmpdir("quillmoor-server-")
        self.proc: subprocess.Popen | None = None
        self._files = []
        _on_exit(self.stop)

    def start(self, env: dict, wait_ports=(8080,), timeout: float = 60) -> "Server":
        """Starts the binary with exactly ENV (plus PATH and the sanitizer settings) and waits
        until each of WAIT_PORTS accepts connections."""
        if self.proc is not None and self.proc.poll() is None:
            raise AssertionError("server already running")
        full_env = {k: os.environ[k] for k in _PASSED_THROUGH if k in os.environ}
        full_env.update({k: str(v) for k, v in env.items()})
        self._close_files()
        stdout = open(self.workdir / "stdout.log", "wb")
        stderr = open(self.workdir / "stderr.log", "wb")
        self._files = [stdout, stderr]
        self.proc = subprocess.Popen([self.binary], cwd=self.workdir, env=full_env,
                                     stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                                     start_new_session=True)
        for port in wait_ports:
            self.wait_port(port, timeout)
        return self

    def wait_port(self, port: int, timeout: float = 30) -> None:
        deadline = time.monotonic() + timeout
        while not port_open(port):
            if self.proc.poll() is not None:
                raise AssertionError(f"server exited with status {self.proc.returncode} before port "
                                     f"{port} opened; stderr:\n{self.stderr_text()}")
            if time.monotonic() > deadline:
                raise AssertionError(f"port {port} not open after {timeout}s; stderr:\n"
                                     f"{self.stderr_text()}")
            time.sleep(0.05)

    def wait_exit(self, timeout: float = 30) -> int:
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"server still running after {timeout}s; stderr:\n"
                                 f"{self.stderr_text()}") from None

    def running(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def port_open(self, port: int) -> bool:
        return port_open(port)

    def stderr_text(self) -> str:
        return self._read("stderr.log")

    def log_messages(self, holding: str | None = None, timeout: float = 30) -> list[str]:
        """The log lines without their date and time; with HOLDING, once one of them is HOLDING
        (a port opens just before its line is written), or as they are after TIMEOUT."""
        deadline = time.monotonic() + timeout
        while True:
            lines = [l.split(" ", 2)[2] for l in self.stderr_text().splitlines() if l.count(" ") >= 2]
            if holding is None or holding in lines or time.monotonic() > deadline:
                return lines
            time.sleep(0.02)

    def stdout_text(self) -> str:
        return self._read("stdout.log")

    def _read(self, name: str) -> str:
        try:
            return (self.workdir / name).read_text(errors="replace")
        except OSError:
            return ""

    def sanitizer_report(self) -> str | None:
        """The first sanitizer report in the server's stderr, if any."""
        text = self.stderr_text()
        for marker in _SANITIZER_MARKERS:
            i = text.find(marker)
            if i >= 0:
                return text[max(0, text.rfind("\n", 0, i)):][:4000]
        return None

    def stop(self) -> None:
        _stop_process(self.proc)
        self._close_files()

    def _close_files(self) -> None:
        for f in self._files:
            f.close()
        self._files = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def run_command(args: list, env: dict, cwd, timeout: float = 60) -> subprocess.CompletedProcess:
    """The server binary run with ARGS (one of its commands rather than the server) in CWD with
    exactly ENV (plus PATH and the sanitizer settings): its exit status, stdout and stderr as
    text. Fails on a sanitizer report."""
    full_env = {k: os.environ[k] for k in _PASSED_THROUGH if k in os.environ}
    full_env.update({k: str(v) for k, v in env.items()})
    proc = subprocess.run([server_binary(), *args], cwd=cwd, env=full_env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=timeout)
    for marker in _SANITIZER_MARKERS:
        if marker in proc.stderr:
            raise AssertionError(f"{args} reported a sanitizer error:\n{proc.stderr[:4000]}")
    return proc


# ---------------------------------------------------------------- gRPC

_stubs = None


def grpc_stubs():
    """(main_pb2, main_pb2_grpc) generated from proto/ with the system protoc and
    grpc_python_plugin into a temporary folder, once per process."""
    global _stubs
    if _stubs is None:
        out = make_tmpdir("quillmoor-stubs-")
        proto_dir = SOURCE_DIR / "proto"
        protos = sorted(str(p.relative_to(proto_dir)) for p in proto_dir.rglob("*.proto"))
        plugin = shutil.which("grpc_python_plugin") or "/usr/bin/grpc_python_plugin"
        proc = subprocess.run(["protoc", "-I", str(proto_dir), "-I", "/usr/include",
                               f"--python_out={out}", f"--grpc_python_out={out}",
                               f"--plugin=protoc-gen-grpc_python={plugin}", *protos],
                              capture_output=True, text=True, timeout=120)
        if proc.returncode != 0:
            raise AssertionError(f"protoc failed:\n{proc.stderr}")
        sys.path.insert(0, str(out))
        importlib.invalidate_caches()
        _stubs = (importlib.import_module("main_pb2"), importlib.import_module("main_pb2_grpc"))
    return _stubs


def grpc_channel(port: int = 8080):
    """An insecure channel to the server with its 65 MiB message limit."""
    import grpc
    limit = 68_157_440
    return grpc.insecure_channel(f"127.0.0.1:{port}", options=[
        ("grpc.max_send_message_length", limit), ("grpc.max_receive_message_length", limit)])


# ---------------------------------------------------------------- headless Chromium

def _chromium(url: str, extra: list, timeout: float, budget_ms: int) -> bytes:
    """Runs headless Chromium on URL with a fresh profile after its scripts ran; its stdout."""
    profile = make_tmpdir("quillmoor-chromium-")
    argv = [shutil.which("chromium") or "/usr/bin/chromium", "--headless", "--disable-gpu",
            "--no-first-run", "--disable-background-networking", "--disable-component-update",
            "--disable-sync", f"--user-data-dir={profile}", f"--virtual-time-budget={budget_ms}",
            *extra, url]
    if os.geteuid() == 0:
        argv.insert(1, "--no-sandbox")
    proc = subprocess.run(argv, capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)
    if proc.returncode != 0:
        raise AssertionError(f"chromium failed ({proc.returncode}):\n"
                             f"{proc.stderr.decode(errors='replace')[-3000:]}")
    return proc.stdout


def chromium_dom(url: str, timeout: float = 60, budget_ms: int = 10000) -> str:
    """The page at URL as Chromium's DOM after scripts ran (headless, fresh profile)."""
    return _chromium(url, ["--dump-dom"], timeout, budget_ms).decode(errors="replace")


def chromium_screenshot(url: str, path, size=(1280, 2400), timeout: float = 90,
                        budget_ms: int = 10000) -> None:
    """A PNG of the page at URL after its scripts ran (headless, fresh profile)."""
    _chromium(url, ["--hide-scrollbars", f"--window-size={size[0]},{size[1]}",
                    f"--screenshot={path}"], timeout, budget_ms)


# ---------------------------------------------------------------- unittest glue

class IntegrationTestCase(unittest.TestCase):
    """A TestCase whose helpers stop what they start when the test ends, and which fails a test
    whose server printed a sanitizer report."""

    def setUp(self):
        super().setUp()
        self.tmp = Path(tempfile.mkdtemp(prefix="quillmoor-test-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def fresh_database(self, name_hint: str | None = None) -> str:
        return fresh_database(name_hint or self._testMethodName)

    def start_s3(self, **kwargs) -> S3:
        s3 = start_s3(self.tmp, **kwargs)
        self.addCleanup(s3.stop)
        return s3

    def hold_locks(self, dsn: str, *locks: str) -> LockHolder:
        """A LockHolder released when the test ends (if not before)."""
        holder = LockHolder(dsn, *locks)
        self.addCleanup(holder.release)
        return holder

    def start_mail(self, user: str, password: str, **kwargs) -> Mail:
        mail = start_mail(self.tmp, user, password, **kwargs)
        self.addCleanup(mail.stop)
        return mail

    def server(self) -> Server:
        """A server not yet started (write a .env into server.workdir first if needed)."""
        server = Server(workdir=self.tmp / f"server-{secrets.token_hex(3)}")
        server.workdir.mkdir()
        self.addCleanup(self._check_sanitizers, server)
        self.addCleanup(server.stop)
        return server

    def start_server(self, env: dict, wait_ports=(8080,), timeout: float = 60) -> Server:
        return self.server().start(env, wait_ports, timeout)

    def _check_sanitizers(self, server: Server) -> None:
        report = server.sanitizer_report()
        if report:
            self.fail(f"the server reported a sanitizer error:\n{report}")


class SharedServerTestCase(IntegrationTestCase):
    """An IntegrationTestCase whose tests share one server, started for the class with
    server_env on a fresh database, ports 8080 and 8090 open; the class fails if the server
    printed a sanitizer report."""

    server: Server
    dsn: str  # the shared server's database, for seeding and checking rows
    server_extra_env: dict = {}  # settings of the shared server beyond server_env's
    with_mail: bool = False  # a mail server of the class (cls.mail) whose settings the server gets
    mail = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        env = dict(cls.server_extra_env)
        if cls.with_mail:
            cls.mail = start_mail(make_tmpdir("quillmoor-mail-"), "robot@example.com", "mail-pass")
            env.update(cls.mail.env)
        cls.dsn = fresh_database(cls.__name__)
        cls.server = Server()
        cls.server.start(server_env(cls.dsn, **env), wait_ports=(8080, 8090))

    @classmethod
    def tearDownClass(cls):
        report = cls.server.sanitizer_report()
        cls.server.stop()
        if cls.mail is not None:
            cls.mail.stop()
        super().tearDownClass()
        if report:
            raise AssertionError(f"the server reported a sanitizer error:\n{report}")


def main() -> None:
    # Shortly before CTest's time-out kills the script, print where every thread is, so that a
    # hung test says where it hangs.
    limit = int(os.environ.get("QUILLMOOR_TEST_TIMEOUT", "0"))
    if limit > 30:
        faulthandler.dump_traceback_later(limit - 15, exit=True)
    unittest.main(verbosity=2)
