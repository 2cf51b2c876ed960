"""Start-up against the real binary: the order of its steps, its fatal log lines and exit codes,
the .env file, and migrations applied once when several processes start together."""
import re
import shutil
import socket
import stat
import threading
import time

import quillmoor_harness as h

LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")


def log_lines(text: str) -> list[str]:
    """The messages of the log lines; fails on a line without the date prefix."""
    out = []
    for line in text.splitlines():
        m = LINE.match(line)
        assert m, f"log line without the date prefix: {line!r}"
        out.append(m.group(1))
    return out


def wait_log(server, message: str, timeout: float = 30) -> list[str]:
    """The log once it holds message: the port opens just before its line is written."""
    return server.log_messages(holding=message, timeout=timeout)


class PortWatch:
    """Records whether any of the ports accepted a connection while the watch ran."""

    def __init__(self, *ports):
        self.ports, self.seen, self._stop = ports, set(), threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            for p in self.ports:
                if h.port_open(p):
                    self.seen.add(p)
            time.sleep(0.002)

    def stop(self) -> set:
        self._stop.set()
        self._thread.join()
        return self.seen


class SilentListener:
    """A TCP port that accepts every connection and never sends a byte: a database server
    that hangs before its first answer."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self._held = []
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self._held.append(conn)  # kept open, never answered
            self.accepted += 1

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread
        except OSError:
            pass
        self.sock.close()
        for conn in self._held:
            conn.close()


class StartupFailures(h.IntegrationTestCase):
    def run_until_exit(self, env: dict, server=None):
        server = server or self.server()
        watch = PortWatch(8080, 8090)
        server.start(env, wait_ports=())
        code = server.wait_exit(60)
        return code, log_lines(server.stderr_text()), watch.stop()

    def test_fatal_conditions_exit_1_with_their_line_before_any_port(self):
        good_db = self.fresh_database()
        cases = [
            # (name, DATABASE_URL, line prefix)
            ("database down", "host=/nonexistent-socket-dir port=5 user=postgres dbname=x",
             "QueryRow failed: "),
            ("no such database", good_db.replace("dbname=", "dbname=missing_"), "QueryRow failed: "),
            ("unset", "", "QueryRow failed: "),
            ("rejected string", "postgres://[::1", "Unable to create connection pool: "),
            ("unknown option", "host=/tmp bogus_option=1", "Unable to create connection pool: "),
        ]
        for name, url, prefix in cases:
            with self.subTest(name):
                code, lines, opened = self.run_until_exit({"DATABASE_URL": url})
                self.assertEqual(code, 1)
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith(prefix), lines)
                self.assertGreater(len(lines[0]), len(prefix), "the error text follows the words")
                self.assertEqual(opened, set())

    def test_a_database_that_accepts_and_never_answers_ends_the_start_within_the_connect_limit(self):
        listener = SilentListener()
        self.addCleanup(listener.close)
        base = f"host=127.0.0.1 port={listener.port} user=postgres dbname=x"
        cases = [
            # (name, DATABASE_URL, the connect limit in seconds)
            ("no connect_timeout: the 10 s default", base, 10),
            ("connect_timeout of its own", base + " connect_timeout=3", 3),
        ]
        for name, url, limit in cases:
            with self.subTest(name):
                started = time.monotonic()
                code, lines, opened = self.run_until_exit({"DATABASE_URL": url})
                took = time.monotonic() - started
                self.assertEqual(code, 1)
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith("QueryRow failed: "), lines)
                self.assertIn("timeout", lines[0])
                self.assertGreaterEqual(took, limit - 0.5)
                self.assertLess(took, limit + 10, "the start ended long after its connect limit")
                self.assertEqual(opened, set())
        self.assertGreaterEqual(listener.accepted, len(cases))

    def test_port_8080_taken(self):
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        blocker.bind(("0.0.0.0", 8080))
        blocker.listen(1)
        self.addCleanup(blocker.close)
        watch = PortWatch(8090)
        server = self.server()
        server.start(h.server_env(self.fresh_database()), wait_ports=())
        code = server.wait_exit(60)
        lines = log_lines(server.stderr_text())
        self.assertEqual(code, 1)
        self.assertTrue(lines[-1].startswith("Failed to listen: "), lines)
        self.assertIn("address already in use", lines[-1])
        self.assertNotIn("Serving gRPC on 0.0.0.0:8080", lines)
        self.assertEqual(watch.stop(), set())


class DotEnv(h.IntegrationTestCase):
    def test_environment_wins_over_dotenv_and_dotenv_fills_the_rest(self):
        good = self.fresh_database()
        cases = [
            # (environment, .env text, comes up)
            (h.server_env(good), "DATABASE_URL=host=/nowhere port=1\n", True),
            (h.shared_s3().env, f"# local settings\nDATABASE_URL=\"{good}\"\n", True),
            (h.shared_s3().env, f"export DATABASE_URL='{good}'\n", True),
            ({}, "DATABASE_URL=host=/nowhere port=1 user=x\n", False),
        ]
        for env, dotenv, comes_up in cases:
            with self.subTest(dotenv=dotenv, env=env):
                server = self.server()
                (server.workdir / ".env").write_text(dotenv)
                if comes_up:
                    server.start(env)
                    self.assertIn("Serving gRPC on 0.0.0.0:8080", wait_log(server, "Serving gRPC on 0.0.0.0:8080"))
                    server.stop()
                else:
                    server.start(env, wait_ports=())
                    self.assertEqual(server.wait_exit(60), 1)
                    self.assertTrue(log_lines(server.stderr_text())[0].startswith("QueryRow failed: "))

    def test_unreadable_dotenv_is_ignored(self):
        server = self.server()
        path = server.workdir / ".env"
        path.mkdir()  # a folder cannot be read as a file
        server.start(h.server_env(self.fresh_database()))
        self.assertIn("Serving gRPC on 0.0.0.0:8080", wait_log(server, "Serving gRPC on 0.0.0.0:8080"))


class Migrations(h.IntegrationTestCase):
    def isolated_binary(self) -> str:
        """A wrapper that runs the server in a network namespace of its own, so a second process
        can listen on 8080 too. The namespace gets an object store of its own (the server's
        S3_USER/S3_PASSWORD key pair), since the shared one is out of its reach."""
        wrapper = self.tmp / "isolated_server"
        ip = shutil.which("ip") or "/usr/sbin/ip"
        inner = (f'{ip} link set lo up && fifo="$1/s3.port" && mkfifo "$fifo" || exit 1; '
                 f'S3_ACCESS_KEY="$S3_USER" S3_SECRET_KEY="$S3_PASSWORD" "{h.NODE}" --no-warnings '
                 f'"{h.SERVICES_DIR / "s3_server.mjs"}" --directory "$1/s3" --port 0 >"$fifo" 2>"$1/s3.log" & '
                 'read -r _ port <"$fifo" && S3_HOST="http://127.0.0.1:$port" exec "$0"')
        wrapper.write_text(
            "#!/bin/sh\n"
            f"exec unshare --net /bin/sh -c '{inner}' '{h.Server().binary}' '{self.tmp}'\n")
        wrapper.chmod(wrapper.stat().st_mode | stat.S_IXUSR)
        return str(wrapper)

    def test_two_processes_on_an_empty_database_both_come_up_and_record_once(self):
        db = self.fresh_database()
        first = self.server()
        second = self.server()
        second.binary = self.isolated_binary()
        first.start(h.server_env(db), wait_ports=())
        second.start(h.server_env(db), wait_ports=())
        first.wait_port(8080, 60)
        deadline = time.monotonic() + 60
        while "Serving gRPC on 0.0.0.0:8080" not in second.stderr_text():
            self.assertTrue(second.running(), second.stderr_text())
            self.assertLess(time.monotonic(), deadline, second.stderr_text())
            time.sleep(0.05)
        rows = h.query(db, "select version, count(*) as n from schema_migrations group by version")
        self.assertGreater(len(rows), 0)
        self.assertTrue(all(int(r["n"]) == 1 for r in rows), rows)
        migrations = sorted(p.name for p in (h.SOURCE_DIR / "migrations").glob("*.sql"))
        self.assertEqual(sorted(r["version"] for r in rows), migrations)

        # A restart applies nothing again.
        first.stop()
        before = h.query(db, "select version, applied_at::text as at from schema_migrations order by version")
        self.start_server(h.server_env(db))
        after = h.query(db, "select version, applied_at::text as at from schema_migrations order by version")
        self.assertEqual(before, after)


if __name__ == "__main__":
    h.main()
