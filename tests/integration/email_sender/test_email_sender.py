"""The mail sender end to end: send_letter (the real sender) against the project's test SMTP
server (implicit TLS, AUTH PLAIN, the local CA through SSL_CERT_FILE), letters read back with
mailparser; faults from the same server's options, from certificates it should not be trusted
with, and, where no real server misbehaves on demand, from small scripted TLS peers."""

from __future__ import annotations

import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
from pathlib import Path

import quillmoor_harness as h

SEND_LETTER = os.environ.get("QUILLMOOR_SEND_LETTER") or str(
    h.BUILD_DIR / "tests" / "integration" / "email_sender" / "send_letter")
USER = "quillmoor@mail.example"
PASSWORD = "sink-pass-7"


class Sink:
    """scripts/services/smtp_sink.mjs with the given options and certificate."""

    def __init__(self, folder: Path, ca_dir: Path, *options: str, cert: str = "server", host: str = "127.0.0.1"):
        self.dir = folder / "letters"
        argv = [h.NODE, "--no-warnings", str(h.SERVICES_DIR / "smtp_sink.mjs"), "--host", host, "--port", "0",
                "--user", USER, "--dir", str(self.dir),
                "--cert", str(ca_dir / f"{cert}.pem"), "--key", str(ca_dir / f"{cert}.key"), *options]
        folder.mkdir(parents=True, exist_ok=True)
        self.service = h._Service("smtp sink", argv, {**os.environ, "SMTP_SINK_PASSWORD": PASSWORD},
                                  folder / "smtp_sink.log")
        self.port = self.service.port

    def files(self) -> list[Path]:
        if not self.dir.exists():
            return []
        return sorted(self.dir.glob("*.eml"), key=lambda p: int(p.stem))

    def letters(self) -> list[h.Letter]:
        files = self.files()
        if not files:
            return []
        parsed = json.loads(h.run_node(h.HARNESS_DIR / "read_mail.mjs", *files).stdout)
        return [h.Letter(f.read_bytes(), json.loads(f.with_suffix(".json").read_text()), p)
                for f, p in zip(files, parsed)]

    def stop(self) -> None:
        self.service.stop()


def other_host_certificate(ca_dir: Path) -> None:
    """ca_dir/other.pem and other.key: signed by the test CA, but for mail.other.test only."""
    ext = ca_dir / "other.ext"
    ext.write_text("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                   "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:mail.other.test\n")
    run = lambda *a: subprocess.run(a, check=True, capture_output=True, cwd=ca_dir, timeout=60)
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", "other.key", "-out", "other.csr", "-subj", "/CN=mail.other.test")
    run("openssl", "x509", "-req", "-in", "other.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "other.pem", "-days", "30", "-extfile", "other.ext")


class ScriptedPeer:
    """One TLS connection served by a script: a function of (reader, writer) run on a thread.
    Records the bytes the client sent after DATA and whether the client closed its end."""

    def __init__(self, ca_dir: Path, script, tls: bool = True):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.ctx = None
        if tls:
            self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.ctx.load_cert_chain(ca_dir / "server.pem", ca_dir / "server.key")
        self.script = script
        self.lines: list[bytes] = []
        self.data = b""
        self.client_closed = threading.Event()
        self.error: Exception | None = None
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            conn, _ = self.listener.accept()
            conn.settimeout(60)
            if self.ctx:
                conn = self.ctx.wrap_socket(conn, server_side=True)
            f = conn.makefile("rb")
            self.script(self, f, conn)
            # Whatever the script left, the client must close its end: read until EOF.
            while True:
                try:
                    chunk = conn.recv(4096)
                except (ssl.SSLError, OSError):
                    break
                if not chunk:
                    break
            self.client_closed.set()
            conn.close()
        except Exception as exc:  # reported by the test through .error
            self.error = exc
        finally:
            self.listener.close()

    def read_line(self, f) -> bytes:
        line = f.readline()
        self.lines.append(line)
        return line

    def read_data(self, f) -> None:
        while True:
            line = f.readline()
            if not line or line == b".\r\n":
                return
            self.data += line


def send_letter(env: dict, timeout: float = 60, **fields) -> dict:
    request = {"host": "localhost", "user": USER, "password": PASSWORD, "subject": "Тема", "body": "Текст",
               "to": "player@example.com", "timeout_ms": 10000, **fields}
    # A pid namespace with its own /proc, so that the leak checker of the sanitizer build finds
    # the process where its pid says (the test itself runs in a pid namespace without one).
    argv = ["unshare", "--pid", "--fork", "--mount-proc", SEND_LETTER]
    proc = subprocess.run(argv, input=json.dumps(request).encode(), capture_output=True,
                          timeout=timeout, env={**os.environ, **env})
    if proc.returncode != 0:
        raise AssertionError(f"send_letter failed ({proc.returncode}):\n{proc.stderr.decode(errors='replace')}")
    return json.loads(proc.stdout)


class EmailSenderTest(h.IntegrationTestCase):
    def setUp(self):
        super().setUp()
        self.ca = self.tmp / "ca"
        h.make_ca(self.ca)
        self.env = {"SSL_CERT_FILE": str(self.ca / "ca.pem")}

    def sink(self, *options, **kwargs) -> Sink:
        sink = Sink(self.tmp / f"sink-{len(options)}-{time.monotonic_ns()}", self.ca, *options, **kwargs)
        self.addCleanup(sink.stop)
        return sink

    def assert_closed(self, res: dict) -> None:
        self.assertEqual(res["sockets_after"], res["sockets_before"], "a socket was left open")

    def assert_fails(self, res: dict, prefix: str) -> None:
        self.assertFalse(res["ok"], res)
        self.assertTrue(res["error"].startswith(prefix), res["error"])
        self.assert_closed(res)

    # ------------------------------------------------------------ letters that arrive

    def test_html_letter_read_back_by_mailparser(self):
        sink = self.sink()
        body = "Первая строка\n.hidden line starts with a dot\n..two dots\nпоследняя"
        html = "<p>Привет</p>\n<p>.dot</p>"
        res = send_letter(self.env, port=str(sink.port), from_name="Клуб «Quillmoor»",
                          reply_to="help@quillmoor.example", subject="Привет", body=body, html=html)
        self.assertTrue(res["ok"], res)
        self.assert_closed(res)
        [letter] = sink.letters()
        keys = [k for k, _ in letter.headerLines]
        self.assertEqual(keys, ["from", "to", "subject", "date", "message-id", "reply-to", "mime-version",
                                "content-type"])
        lines = dict(letter.headerLines)
        self.assertEqual(lines["subject"], "Subject: =?utf-8?q?=D0=9F=D1=80=D0=B8=D0=B2=D0=B5=D1=82?=")
        self.assertEqual(letter.subject, "Привет")
        self.assertEqual(letter.parsed["from"]["value"],
                         [{"address": USER, "name": "Клуб «Quillmoor»"}])
        self.assertEqual(letter.replyTo["value"], [{"address": "help@quillmoor.example", "name": ""}])
        self.assertEqual(letter.to["value"], [{"address": "player@example.com", "name": ""}])
        self.assertRegex(lines["message-id"], r"^Message-ID: <[0-9a-f]{24}@mail\.example>$")
        self.assertRegex(lines["date"], r"^Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d [A-Z][a-z]{2} \d{4} "
                                        r"\d\d:\d\d:\d\d \+0000$")
        self.assertEqual(letter.text.rstrip("\n"), body)
        self.assertEqual(letter.html.rstrip("\n"), html)
        self.assertEqual(letter.attachments, [])
        self.assertEqual(letter.contentType, "multipart/alternative")
        raw = letter.raw.decode()
        boundary = "--" + raw.split('boundary="', 1)[1].split('"', 1)[0]
        self.assertRegex(boundary, r"^------=_quillmoor_[0-9a-f]{20}$")
        boundary_lines = [l for l in raw.split("\r\n") if l.startswith(boundary)]
        self.assertEqual(boundary_lines, [boundary, boundary, boundary + "--"])
        self.assertNotIn("\n", raw.replace("\r\n", ""), "a bare LF reached the server")
        # The envelope: the log-in, the sender address, the 8-bit extensions the server offers.
        self.assertEqual(letter.envelope["user"], USER)
        self.assertEqual(letter.envelope["mailFrom"]["address"], USER)
        self.assertEqual(letter.envelope["mailFrom"]["args"], {"BODY": "8BITMIME", "SMTPUTF8": True})
        self.assertEqual([r["address"] for r in letter.envelope["rcptTo"]], ["player@example.com"])

    def test_subjects_decode_exactly(self):
        sink = self.sink()
        thirty = "Пусть" * 2 + "Тайна" * 2 + "Ключи" * 2  # 30 Cyrillic letters, no spaces
        cases = [
            ("Привет", "=?utf-8?q?=D0=9F=D1=80=D0=B8=D0=B2=D0=B5=D1=82?="),
            (thirty, None),
            ("Hello world", "Hello world"),
            ("Улика найдена 🕵️ ура", None),
        ]
        for subject, _ in cases:
            res = send_letter(self.env, port=str(sink.port), subject=subject)
            self.assertTrue(res["ok"], res)
        letters = sink.letters()
        self.assertEqual([l.subject for l in letters], [s for s, _ in cases])
        for (subject, raw_header), letter in zip(cases, letters):
            header = dict(letter.headerLines)["subject"].removeprefix("Subject: ")
            if raw_header:
                self.assertEqual(header, raw_header)
            for word in header.split(" "):
                self.assertLessEqual(len(word), 75, header)
        words = dict(letters[1].headerLines)["subject"].removeprefix("Subject: ").split(" ")
        self.assertEqual(len(words), 3)
        self.assertTrue(all(len(w) == 72 for w in words), words)  # 10 letters = 60 encoded characters

    def test_plain_letter_without_display_name_or_reply_to(self):
        sink = self.sink()
        res = send_letter(self.env, port=str(sink.port), subject="Hello world", body="line one\nline two")
        self.assertTrue(res["ok"], res)
        [letter] = sink.letters()
        self.assertEqual([k for k, _ in letter.headerLines],
                         ["from", "to", "subject", "date", "message-id", "mime-version", "content-type"])
        self.assertEqual(dict(letter.headerLines)["from"], f"From: {USER}")
        self.assertIsNone(letter.replyTo)
        self.assertEqual(letter.contentType, "text/plain")
        self.assertEqual(letter.text.rstrip("\n"), "line one\nline two")
        self.assertIsNone(letter.html)

    def test_concurrent_sends_are_independent(self):
        sink = self.sink()
        res = send_letter(self.env, port=str(sink.port), concurrent=8, subject="Одна из восьми")
        self.assertTrue(res["ok"], res)
        self.assert_closed(res)
        letters = sink.letters()
        self.assertEqual(len(letters), 8)
        self.assertEqual({l.subject for l in letters}, {"Одна из восьми"})
        self.assertEqual(len({l.messageId for l in letters}), 8, "message ids repeat")

    def test_recipient_with_display_name(self):
        sink = self.sink()
        res = send_letter(self.env, port=str(sink.port), to="Иван Петров <ivan@example.com>")
        self.assertTrue(res["ok"], res)
        [letter] = sink.letters()
        self.assertEqual(letter.to["value"], [{"address": "ivan@example.com", "name": "Иван Петров"}])
        self.assertEqual([r["address"] for r in letter.envelope["rcptTo"]], ["ivan@example.com"])

    def test_helo_fallback_when_ehlo_is_refused(self):
        sink = self.sink("--refuse-ehlo")
        res = send_letter(self.env, port=str(sink.port))
        self.assertTrue(res["ok"], res)
        [letter] = sink.letters()
        self.assertEqual(letter.subject, "Тема")
        self.assertEqual(letter.envelope["user"], USER)
        self.assertFalse(letter.envelope["mailFrom"]["args"], "extensions used that the server never offered")

    def test_ipv6_host_in_brackets(self):
        sink = self.sink(host="::1")
        res = send_letter(self.env, host="::1", port=str(sink.port))
        self.assertTrue(res["ok"], res)
        self.assertEqual(len(sink.letters()), 1)
        refused = send_letter(self.env, host="::1", port=str(h.free_port()))
        self.assertTrue(refused["error"].startswith(f"email: smtp dial [::1]:"), refused["error"])

    # ------------------------------------------------------------ faults

    def test_server_faults(self):
        cases = [
            # (sink options, letter fields, error prefix, letters accepted)
            ((), {"password": "wrong"}, "email: smtp auth: 535 ", 0),
            (("--refuse-rcpt", "player@example.com"), {}, "email: smtp rcpt to: 550 ", 0),
            (("--fail-quit",), {}, "email: smtp quit: 451 Requested action aborted", 1),
            (("--close-on-quit",), {}, "email: smtp quit: connection closed by the server", 1),
        ]
        for options, fields, prefix, accepted in cases:
            with self.subTest(options=options):
                sink = self.sink(*options)
                res = send_letter(self.env, port=str(sink.port), **fields)
                self.assert_fails(res, prefix)
                self.assertEqual(res["dependency"], "mail server")  # for the server's failure log
                self.assertEqual(len(sink.files()), accepted)

    def test_connection_refused(self):
        port = h.free_port()
        res = send_letter(self.env, host="127.0.0.1", port=str(port))
        self.assert_fails(res, f"email: smtp dial 127.0.0.1:{port}: connect: Connection refused")
        self.assertEqual(res["dependency"], "mail server")

    def test_certificates_it_must_not_trust(self):
        other_host_certificate(self.ca)
        stranger = self.tmp / "stranger-ca"
        h.make_ca(stranger)
        (self.ca / "stranger.pem").write_bytes((stranger / "server.pem").read_bytes())
        (self.ca / "stranger.key").write_bytes((stranger / "server.key").read_bytes())
        cases = [
            ("other", "localhost", "email: smtp greeting: tls: certificate verify failed: hostname mismatch"),
            ("server", "127.0.0.2", "email: smtp greeting: tls: certificate verify failed: IP address mismatch"),
            ("stranger", "localhost",
             "email: smtp greeting: tls: certificate verify failed: unable to get local issuer certificate"),
        ]
        for cert, host, error in cases:
            with self.subTest(cert=cert, host=host):
                sink = self.sink(cert=cert, host="0.0.0.0")
                res = send_letter(self.env, host=host, port=str(sink.port))
                self.assert_fails(res, error)
                self.assertEqual(res["error"], error)
                self.assertEqual(sink.files(), [])

    def test_bad_recipients_never_reach_the_server(self):
        sink = self.sink()
        cases = [
            ("player@example.com\r\nBcc: thief@example.com", "Тема",
             "email: некорректный адрес получателя: mail: expected single address"),
            ("not an address", "", "email: некорректный адрес получателя: mail: missing @ in addr-spec"),
            ("Иван <ivan@example.com", "Тема", "email: некорректный адрес получателя: mail: unclosed angle-addr"),
            ("", "Тема", "email: некорректный адрес получателя: mail: no address"),
            ("player@example.com", "\r\n", "email: пустая тема письма"),
        ]
        for to, subject, error in cases:
            with self.subTest(to=to):
                res = send_letter(self.env, port=str(sink.port), to=to, subject=subject)
                self.assertEqual(res["error"], error)
                self.assertEqual(res["dependency"], "")  # our refusal, not the server's
                self.assert_closed(res)
        self.assertEqual(sink.files(), [])

    def test_silent_server_times_out(self):
        peer = ScriptedPeer(self.ca, lambda p, f, c: None, tls=False)  # accepts, never answers
        res = send_letter(self.env, host="127.0.0.1", port=str(peer.port), timeout_ms=1000)
        self.assert_fails(res, "email: smtp greeting: context deadline exceeded")
        self.assertTrue(res["deadline"])
        print(f"time-out of 1000 ms ended the send after {res['elapsed_ms']:.1f} ms", file=sys.stderr)
        self.assertGreaterEqual(res["elapsed_ms"], 1000)
        self.assertLess(res["elapsed_ms"], 5000)
        self.assertTrue(peer.client_closed.wait(10), "the client kept the connection open")

    def test_caller_cancellation_ends_the_session(self):
        peer = ScriptedPeer(self.ca, lambda p, f, c: None, tls=False)
        res = send_letter(self.env, host="127.0.0.1", port=str(peer.port), cancel_after_ms=200)
        self.assert_fails(res, "email: smtp greeting: context canceled")
        self.assertTrue(res["canceled"])
        self.assertLess(res["elapsed_ms"], 5000)
        self.assertTrue(peer.client_closed.wait(10))

    def test_time_out_later_in_the_session_names_that_step(self):
        def greet_then_stall(p, f, c):
            c.sendall(b"220 localhost ready\r\n")
            p.read_line(f)
            c.sendall(b"250-localhost\r\n250 AUTH PLAIN\r\n")
            p.read_line(f)  # AUTH: never answered

        peer = ScriptedPeer(self.ca, greet_then_stall)
        res = send_letter(self.env, port=str(peer.port), timeout_ms=700)
        self.assert_fails(res, "email: smtp auth: context deadline exceeded")
        self.assertTrue(peer.client_closed.wait(10))
        self.assertIsNone(peer.error)

    def test_scripted_dialogue(self):
        """Multi-line replies, the exact commands, and the data as it crosses the wire."""

        def dialogue(p, f, c):
            c.sendall(b"220-localhost first line\r\n220 second line\r\n")
            p.read_line(f)
            c.sendall(b"250-localhost\r\n250-8BITMIME\r\n250-SIZE 1000000\r\n250 AUTH PLAIN LOGIN\r\n")
            p.read_line(f)
            c.sendall(b"235 2.7.0 ok\r\n")
            p.read_line(f)
            c.sendall(b"250 ok\r\n")
            p.read_line(f)
            c.sendall(b"251 will forward\r\n")
            p.read_line(f)
            c.sendall(b"354 go on\r\n")
            p.read_data(f)
            c.sendall(b"250 queued\r\n")
            p.read_line(f)
            c.sendall(b"221-bye\r\n221 bye\r\n")

        peer = ScriptedPeer(self.ca, dialogue)
        res = send_letter(self.env, port=str(peer.port), user="", password="", body="a\n.b\r\nc\n\n..d")
        self.assertTrue(res["ok"], res)
        self.assert_closed(res)
        self.assertTrue(peer.client_closed.wait(10))
        self.assertIsNone(peer.error)
        self.assertEqual(peer.lines, [b"EHLO localhost\r\n", b"AUTH PLAIN AAA=\r\n", b"MAIL FROM:<> BODY=8BITMIME\r\n",
                                      b"RCPT TO:<player@example.com>\r\n", b"DATA\r\n", b"QUIT\r\n"])
        self.assertIn(b"\r\n\r\na\r\n..b\r\nc\r\n\r\n...d\r\n", peer.data)
        self.assertNotIn(b"\n", peer.data.replace(b"\r\n", b""))

    def test_challenge_after_initial_response_is_refused(self):
        def challenge(p, f, c):
            c.sendall(b"220 localhost\r\n")
            p.read_line(f)
            c.sendall(b"250 localhost\r\n")
            p.read_line(f)
            c.sendall(b"334 \r\n")
            p.read_line(f)
            c.sendall(b"501 cancelled\r\n")

        peer = ScriptedPeer(self.ca, challenge)
        res = send_letter(self.env, port=str(peer.port))
        self.assert_fails(res, "email: smtp auth: smtp: unexpected server challenge")
        self.assertEqual(peer.lines[-1], b"*\r\n")
        self.assertTrue(peer.lines[1].startswith(b"AUTH PLAIN "))

    def test_both_ehlo_and_helo_refused(self):
        def refuse(p, f, c):
            c.sendall(b"220 localhost\r\n")
            p.read_line(f)
            c.sendall(b"502 no EHLO\r\n")
            p.read_line(f)
            c.sendall(b"554 no HELO either\r\n")

        peer = ScriptedPeer(self.ca, refuse)
        res = send_letter(self.env, port=str(peer.port))
        self.assert_fails(res, "email: smtp auth: 554 no HELO either")
        self.assertEqual(peer.lines, [b"EHLO localhost\r\n", b"HELO localhost\r\n"])


if __name__ == "__main__":
    h.main()
