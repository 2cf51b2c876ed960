"""The harness's pieces against the real services: database over the socket from inside the
namespace, signed S3 calls, an implicit-TLS AUTH PLAIN letter read back, private ports per
namespace, the Server class (on a stand-in program), gRPC stubs and headless Chromium."""

import hashlib
import http.server
import json
import os
import smtplib
import socket
import ssl
import subprocess
import threading
import unittest
from pathlib import Path

import quillmoor_harness as h

HERE = Path(__file__).resolve().parent
FAKE_SERVER = HERE / "fake_server.py"


class DatabaseTest(h.IntegrationTestCase):
    def test_fresh_database_answers_over_the_socket(self):
        dsn = self.fresh_database("harness db")
        rows = h.query(dsn, "SELECT current_database() AS db, inet_server_addr() AS addr, "
                            "(SELECT count(*) FROM pg_tables WHERE schemaname = 'public') AS tables")
        self.assertEqual(len(rows), 1)
        self.assertIn(f"dbname={rows[0]['db']}", dsn)
        self.assertTrue(rows[0]["db"].startswith("qm_harness_db_"))
        self.assertIsNone(rows[0]["addr"], "expected a unix-socket connection")
        self.assertEqual(rows[0]["tables"], 0)
        # The cluster's TCP port is outside this namespace.
        self.assertFalse(h.port_open(int(os.environ["QUILLMOOR_TEST_PG_PORT"])))

    def test_databases_are_separate_and_dropped(self):
        first, second = self.fresh_database("a"), self.fresh_database("a")
        self.assertNotEqual(first, second)
        h.execute(first, "CREATE TABLE t (v text); INSERT INTO t VALUES ('x');")
        self.assertEqual(h.query(first, "SELECT v FROM t WHERE v = :'val'", val="x"), [{"v": "x"}])
        self.assertEqual(h.query(second, "SELECT count(*) AS n FROM pg_tables WHERE tablename = 't'"),
                         [{"n": 0}])
        name = first.rsplit("dbname=", 1)[1]
        h.drop_database(name)
        with self.assertRaises(AssertionError):
            h.query(first, "SELECT 1 AS one")

    def test_query_parameters_are_quoted(self):
        dsn = self.fresh_database()
        hostile = "x'); DROP TABLE t; --"
        h.execute(dsn, "CREATE TABLE t (v text)")
        rows = h.query(dsn, "INSERT INTO t VALUES (:'v') RETURNING v", v=hostile)
        self.assertEqual(rows, [{"v": hostile}])
        self.assertEqual(h.query(dsn, "SELECT count(*) AS n FROM t"), [{"n": 1}])

    def test_a_lock_holder_tells_its_waiters_and_ends_its_backend(self):
        dsn = self.fresh_database()
        h.execute(dsn, "CREATE TABLE teams (id int PRIMARY KEY); INSERT INTO teams VALUES (1), (2);")
        holder = self.hold_locks(dsn, "SELECT id FROM teams WHERE id = 1 FOR UPDATE")
        self.assertEqual((holder.output, holder.held(), holder.waiters()), (["1"], True, 0))
        free = subprocess.run(["psql", "-X", "-q", "-d", dsn, "-c", "UPDATE teams SET id = 2 WHERE id = 2"],
                              capture_output=True, timeout=30)
        self.assertEqual(free.returncode, 0, free.stderr)
        blocked = subprocess.Popen(["psql", "-X", "-q", "-d", dsn, "-c", "UPDATE teams SET id = 1 WHERE id = 1"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(blocked.kill)
        self.assertTrue(holder.wait_waiters(1, like="UPDATE teams%"))
        self.assertEqual(holder.waiters(like="DELETE%"), 0)
        pid = holder.pid
        holder.release()
        self.assertEqual(blocked.wait(30), 0)
        self.assertFalse(holder.held())
        self.assertEqual(h.query(dsn, "SELECT count(*) AS n FROM pg_stat_activity WHERE pid = :'p'::int", p=pid),
                         [{"n": 0}])
        with self.assertRaises(AssertionError):
            h.LockHolder(dsn, "SELECT id FROM nowhere FOR UPDATE")


class ObjectStoreTest(h.IntegrationTestCase):
    def test_signed_put_and_get(self):
        s3 = self.start_s3(user="tester", password="secret-1")
        self.assertEqual(s3.env["S3_HOST"], f"http://127.0.0.1:{s3.port}")
        s3.create_bucket()
        data = bytes(range(256)) * 10
        s3.put("images/фото 1.png", data, "image/png")
        self.assertEqual(s3.get("images/фото 1.png"), (data, "image/png"))
        self.assertEqual(s3.keys(), ["images/фото 1.png"])
        self.assertIsNone(s3.get("missing.png"))

    def test_curl_sigv4_is_accepted(self):
        s3 = self.start_s3()
        s3.create_bucket()
        base = f"{s3.env['S3_HOST']}/{s3.env['S3_BUCKET']}/note.txt"
        sign = ["--aws-sigv4", "aws:amz:ru-1:s3", "--user", "S3RVER:S3RVER",
                "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD"]
        put = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT",
                              *sign, "-H", "Content-Type: text/plain", "--data-binary", "hello", base],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(put.stdout, "200", put.stderr)
        self.assertEqual(s3.get("note.txt"), (b"hello", "text/plain"))
        # A body that does not match its signed hash is refused, and nothing is stored.
        other = hashlib.sha256(b"other").hexdigest()
        put = subprocess.run(["curl", "-sS", "-X", "PUT", *sign[:4], "-H", f"x-amz-content-sha256: {other}",
                              "--data-binary", "hello", base.replace("note.txt", "forged.txt")],
                             capture_output=True, text=True, timeout=30)
        self.assertIn("XAmzContentSHA256Mismatch", put.stdout)
        self.assertIsNone(s3.get("forged.txt"))

    def test_bad_signatures_and_anonymous_calls_are_refused(self):
        s3 = self.start_s3(user="tester", password="secret-1")
        s3.create_bucket()
        s3.put("a.txt", b"a", "text/plain")
        wrong = h.S3Client({**s3.env, "S3_PASSWORD": "secret-2"})
        with self.assertRaisesRegex(AssertionError, "SignatureDoesNotMatch"):
            wrong.get("a.txt")
        status, _, body = h.http_request("GET", f"{s3.env['S3_HOST']}/quillmoor/a.txt")
        self.assertEqual(status, 403)
        self.assertIn(b"AccessDenied", body)

    def test_second_bucket_creation_is_owned_by_you(self):
        s3 = self.start_s3()
        s3.create_bucket()
        with self.assertRaisesRegex(AssertionError, "BucketAlreadyOwnedByYou"):
            s3.create_bucket()


class MailTest(h.IntegrationTestCase):
    USER, PASSWORD = "sender@example.com", "mail-pass-1"

    def connect(self, mail, context=None):
        context = context or ssl.create_default_context(cafile=mail.env["SSL_CERT_FILE"])
        return smtplib.SMTP_SSL(mail.env["SMTP_HOST"], int(mail.env["SMTP_PORT"]), context=context,
                                timeout=30)

    def test_implicit_tls_auth_plain_letter_reads_back(self):
        mail = self.start_mail(self.USER, self.PASSWORD)
        message = ("From: sender@example.com\r\nTo: reader@example.com\r\n"
                   "Subject: =?utf-8?q?=D0=9F=D1=80=D0=B8=D0=B2=D0=B5=D1=82?=\r\n"
                   "Content-Type: text/plain; charset=utf-8\r\n\r\nТело письма\r\n.точка\r\n").encode()
        with self.connect(mail) as smtp:
            smtp.ehlo("localhost")
            self.assertIn("PLAIN", smtp.esmtp_features["auth"])
            self.assertTrue(smtp.has_extn("8bitmime") and smtp.has_extn("smtputf8"))
            smtp.login(self.USER, self.PASSWORD)
            smtp.sendmail(self.USER, ["reader@example.com"], message,
                          mail_options=["BODY=8BITMIME", "SMTPUTF8"])
        [letter] = mail.wait_letters(1)
        self.assertEqual(letter.raw, message)
        self.assertEqual(letter.subject, "Привет")
        self.assertEqual(letter.text, "Тело письма\n.точка\n")
        self.assertEqual(letter.to["value"], [{"address": "reader@example.com", "name": ""}])
        self.assertEqual(letter.envelope["user"], self.USER)
        self.assertEqual(letter.envelope["mailFrom"]["address"], self.USER)
        self.assertEqual(letter.envelope["mailFrom"]["args"], {"BODY": "8BITMIME", "SMTPUTF8": True})
        self.assertEqual([r["address"] for r in letter.envelope["rcptTo"]], ["reader@example.com"])

    def test_refusals(self):
        mail = self.start_mail(self.USER, self.PASSWORD, refuse_rcpt=["gone@example.com"])
        with self.connect(mail) as smtp:
            with self.assertRaises(smtplib.SMTPAuthenticationError):
                smtp.login(self.USER, "wrong")
        with self.connect(mail) as smtp:
            with self.assertRaises(smtplib.SMTPAuthenticationError):
                smtp.login("other@example.com", self.PASSWORD)
        with self.connect(mail) as smtp:
            smtp.login(self.USER, self.PASSWORD)
            with self.assertRaises(smtplib.SMTPRecipientsRefused):
                smtp.sendmail(self.USER, ["gone@example.com"], b"Subject: x\r\n\r\nx\r\n")
        # Only the local CA vouches for the certificate.
        with self.assertRaises(ssl.SSLCertVerificationError):
            self.connect(mail, ssl.create_default_context())
        self.assertEqual(mail.letters(), [])

    def test_close_on_quit_keeps_the_letter(self):
        mail = self.start_mail(self.USER, self.PASSWORD, close_on_quit=True)
        smtp = self.connect(mail)
        smtp.login(self.USER, self.PASSWORD)
        smtp.sendmail(self.USER, ["reader@example.com"], b"Subject: kept\r\n\r\nbody\r\n")
        with self.assertRaises(smtplib.SMTPServerDisconnected):
            smtp.docmd("QUIT")
        smtp.close()
        self.assertEqual([letter.subject for letter in mail.wait_letters(1)], ["kept"])


class NamespaceTest(unittest.TestCase):
    def test_each_namespace_binds_8080(self):
        with socket.socket() as here:
            here.bind(("0.0.0.0", 8080))
            here.listen()
            child = subprocess.run(
                [str(h.SOURCE_DIR / "tests" / "integration" / "run_isolated"), "/usr/bin/python3", "-c",
                 "import socket\n"
                 "c = socket.socket(); assert c.connect_ex(('127.0.0.1', 8080)) != 0, 'port shared'\n"
                 "s = socket.socket(); s.bind(('0.0.0.0', 8080)); s.listen(); print('bound')"],
                capture_output=True, text=True, timeout=60)
            self.assertEqual((child.returncode, child.stdout.strip()), (0, "bound"), child.stderr)
            self.assertTrue(h.port_open(8080))


class ServerClassTest(h.IntegrationTestCase):
    def fake(self):
        server = self.server()
        server.binary = str(FAKE_SERVER)
        return server

    def reported(self, server):
        return json.loads(server.stderr_text().splitlines()[0])

    def test_exact_environment_and_own_folder(self):
        server = self.fake()
        (server.workdir / ".env").write_text("JWT_SECRET=from-file\n")
        server.start({"DATABASE_URL": "host=/x dbname=y", "JWT_SECRET": ""}, wait_ports=(8080, 8090))
        self.assertTrue(server.port_open(8080) and server.port_open(8090))
        info = self.reported(server)
        self.assertEqual(Path(info["cwd"]), server.workdir.resolve())
        passed = {k for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "ASAN_SYMBOLIZER_PATH")
                  if k in os.environ}
        self.assertEqual(set(info["env"]), {"PATH", "DATABASE_URL", "JWT_SECRET"} | passed)
        server.stop()
        self.assertFalse(server.running())
        self.assertFalse(h.port_open(8080))

    def test_early_exit_is_reported_with_stderr(self):
        server = self.fake()
        with self.assertRaisesRegex(AssertionError, "(?s)status 1 .*asked to exit"):
            server.start({"FAKE_EXIT": "1"})
        self.assertEqual(server.wait_exit(5), 1)
        server = self.fake()
        server.start({"FAKE_EXIT": "3"}, wait_ports=())
        self.assertEqual(server.wait_exit(30), 3)
        self.assertIn("fatal: asked to exit", server.stderr_text())

    def test_sanitizer_report_is_found(self):
        server = h.Server(binary=FAKE_SERVER, workdir=self.tmp / "plain")
        server.workdir.mkdir()
        server.start({"FAKE_EXIT": "1", "FAKE_SANITIZER": "1"}, wait_ports=())
        server.wait_exit(30)
        self.assertIn("heap-use-after-free", server.sanitizer_report())
        clean = h.Server(binary=FAKE_SERVER, workdir=self.tmp / "clean")
        clean.workdir.mkdir()
        clean.start({"FAKE_EXIT": "0"}, wait_ports=())
        clean.wait_exit(30)
        self.assertIsNone(clean.sanitizer_report())

    def test_sanitizer_report_fails_the_test(self):
        class Inner(h.IntegrationTestCase):
            def test_reporting_server(self):
                server = self.server()
                server.binary = str(FAKE_SERVER)
                server.start({"FAKE_SANITIZER": "1"}, wait_ports=(8080,))

        result = unittest.TestResult()
        unittest.defaultTestLoader.loadTestsFromTestCase(Inner).run(result)
        self.assertEqual(len(result.failures), 1, result.errors)
        self.assertIn("heap-use-after-free", result.failures[0][1])
        self.assertFalse(h.port_open(8080), "the server outlived its test")


class StubsAndBrowserTest(unittest.TestCase):
    def test_grpc_stubs_describe_the_service(self):
        pb, rpc = h.grpc_stubs()
        service = pb.DESCRIPTOR.services_by_name["QuillmoorServer"]
        self.assertEqual(service.full_name, "brindle.quillmoor_server.QuillmoorServer")
        self.assertGreater(len(service.methods), 0)
        self.assertTrue(hasattr(rpc, "QuillmoorServerStub"))
        self.assertIs(h.grpc_stubs()[0], pb)

    def test_chromium_runs_page_scripts_and_http_request_is_raw(self):
        page = (b"<html><body><div id=out>static</div>"
                b"<script>document.getElementById('out').textContent = 'from ' + 'script';</script>"
                b"</body></html>")

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path == "/moved":
                    self.send_response(302)
                    self.send_header("Location", "/")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
        base = f"http://127.0.0.1:{httpd.server_address[1]}"
        try:
            dom = h.chromium_dom(base + "/", budget_ms=2000)
            moved = h.http_request("GET", base + "/moved")
            plain = h.http_request("GET", base + "/")
        finally:
            httpd.shutdown()
            httpd.server_close()
        self.assertIn("from script", dom)
        self.assertNotIn(">static<", dom)
        self.assertEqual((moved[0], moved[1]["location"]), (302, "/"))
        self.assertEqual((plain[0], plain[1]["content-type"], plain[2]), (200, "text/html", page))


if __name__ == "__main__":
    h.main()
