"""The HTTP front on port 8090 of the real binary: routing, the REST mapping, CORS, upload
limits, the error answers and hostile input. Raw sockets where a client would tidy the request."""
import http.client
import json
import socket
import time
import unittest

import quillmoor_harness as h

HOST, PORT = "127.0.0.1", 8090
TOO_LARGE = "{\"error\":\"файл слишком большой (лимит 64 МБ)\"}\n".encode()
CORS = {
    "access-control-allow-origin": "*",
    "access-control-allow-methods": "GET, POST, PUT, PATCH, DELETE",
    "access-control-allow-headers": "Accept, Content-Type, Content-Length, Accept-Encoding, Authorization, "
                                    "ResponseType, X-Id, X-Password, Mcp-Session-Id, Mcp-Protocol-Version, "
                                    "Last-Event-ID",
    "access-control-expose-headers": "Content-Disposition, Mcp-Session-Id, Mcp-Protocol-Version",
}


def call(method, path, body=None, headers=None, conn=None):
    """(status, lower-cased headers, body bytes) of one request."""
    own = conn is None
    conn = conn or http.client.HTTPConnection(HOST, PORT, timeout=120)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    finally:
        if own:
            conn.close()


def raw(request: bytes, first_only=False) -> bytes:
    return h.raw_exchange(request, PORT, first_only)


def record(body: bytes) -> dict:
    return json.loads(body)


class HttpFront(h.SharedServerTestCase):
    def assertCors(self, headers):
        for name, value in CORS.items():
            self.assertEqual(headers.get(name), value, name)

    def assertRecord(self, status, body, want_status, code, message=None, prefix=None):
        self.assertEqual(status, want_status, body)
        rec = record(body)
        self.assertEqual(rec["code"], code, rec)
        self.assertEqual(rec["details"], [])
        if message is not None:
            self.assertEqual(rec["message"], message)
        if prefix is not None:
            self.assertTrue(rec["message"].startswith(prefix), rec["message"])

    def test_start_up_announces_both_listeners(self):
        lines = [l.split(" ", 2)[2] for l in self.server.stderr_text().splitlines() if l.count(" ") >= 2]
        self.assertIn("Serving gRPC on 0.0.0.0:8080", lines)
        self.assertIn("Serving gRPC-Gateway on http://0.0.0.0:8090", lines)
        self.assertIn("Serving docs on http://0.0.0.0:8090/docs", lines)

    def test_routes_and_their_answers(self):
        cases = [
            # method, path, status, code (None: not a status record), message or body prefix
            ("GET", "/api/test/ping", 200, None, b"{}"),
            ("GET", "/api/users/me", 401, 16, "authorization token is not provided"),  # GetMe, not GetUserById
            ("GET", "/api/users/7", 401, 16, "authorization token is not provided"),
            ("GET", "/api/users/x", 400, 3, "type mismatch, parameter: id, error: "),
            ("GET", "/api/users/2147483648", 400, 3, "type mismatch, parameter: id, error: "),
            ("DELETE", "/api/test/ping", 501, 12, "Method Not Allowed"),
            ("GET", "/api/nothing", 404, 5, "Not Found"),
            ("GET", "/api/test/ping/", 404, 5, "Not Found"),
            # the MCP endpoint, which answers JSON-RPC (tests/integration/mcp)
            ("POST", "/api/mcp", 415, None,
             b'{"jsonrpc":"2.0","id":null,"error":{"code":-32000,'
             b'"message":"Unsupported Media Type: Content-Type must be application/json"}}'),
            ("GET", "/nothing", 404, None, b"404 page not found\n"),
            ("GET", "/api", 404, None, b"404 page not found\n"),
        ]
        for method, path, status, code, expect in cases:
            with self.subTest(method=method, path=path):
                got, headers, body = call(method, path)
                self.assertEqual(got, status, body)
                self.assertCors(headers)
                if code is None:
                    self.assertEqual(body, expect)
                else:
                    self.assertEqual(headers["content-type"], "application/json")
                    rec = record(body)
                    self.assertEqual(rec["code"], code)
                    self.assertEqual(rec["details"], [])
                    if expect:
                        self.assertTrue(rec["message"].startswith(expect), rec["message"])
                if status == 404 and code is None:
                    self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")

    def test_documents_and_documentation_pages(self):
        status, headers, body = call("GET", "/api/terms")
        self.assertEqual(status, 200)
        doc = record(body)
        self.assertEqual(list(doc), ["error", "text"])  # declaration order, zero values written
        self.assertEqual(doc["error"], "")
        self.assertTrue(doc["text"])

        status, headers, _ = call("GET", "/docs")
        self.assertEqual((status, headers["location"]), (301, "/docs/"))
        status, headers, body = call("GET", "/docs/")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        self.assertIn(b"<title>API</title>", body)
        self.assertIn(b"/swagger/doc.json", body)

        for method in ("GET", "POST"):
            status, headers, body = call(method, "/swagger/doc.json")
            self.assertEqual(status, 200)
            self.assertEqual(headers["content-type"], "application/json")
            self.assertEqual(json.loads(body)["swagger"], "2.0")
            built = h.BUILD_DIR / "generated" / "openapi" / "doc.json"
            if built.exists():
                self.assertEqual(body, built.read_bytes())  # served unchanged

    def test_options_is_answered_for_every_path_without_reaching_a_handler(self):
        for path in ("/api/mcp", "/api/test/ping", "/api/users", "/api/nothing", "/docs/", "/swagger/doc.json",
                     "/anything/else", "/api/files/upload"):
            with self.subTest(path=path):
                status, headers, body = call("OPTIONS", path, headers={"Authorization": "Bearer x"})
                self.assertEqual((status, body), (200, b""))
                self.assertCors(headers)
                self.assertNotIn("www-authenticate", headers)

    def test_echo_takes_its_text_from_the_query(self):
        cases = [
            ("/api/test/echo?text=abc", b'{"text":"body"}', {"text": "abc"}),
            ("/api/test/echo?text=%D0%BF%D1%80%D0%B8%D0%B2%D0%B5%D1%82+x&other=1", b"", {"text": "привет x"}),
            ("/api/test/echo", b'{"text":"body"}', {"text": ""}),
        ]
        for path, body, want in cases:
            with self.subTest(path=path):
                status, _, got = call("POST", path, body=body, headers={"Content-Type": "application/json"})
                self.assertEqual(status, 200, got)
                self.assertEqual(record(got), want)
        status, _, got = call("POST", "/api/test/echo?text=%zz")
        self.assertRecord(status, got, 400, 3, 'invalid URL escape "%zz"')
        status, _, got = call("POST", "/api/test/echo?text=a&text=b")
        self.assertRecord(status, got, 400, 3, 'too many values for field "text": a, b')

    def test_bodies_are_decoded_before_the_call(self):
        # There is no team 12, so the service's own answer means "decoded and sent"; Signup's
        # answer (below) tells which fields arrived.
        cases = [
            ("POST", "/api/teams/12/actions", b'{"id":12,"password":"p","code":"A"}', 200, None),
            ("POST", "/api/teams/12/actions", b'{"id":"12","password":"p","code":"A"}', 200, None),
            ("POST", "/api/teams/12/actions", b'{"id":"x"}', 400, 3),
            ("POST", "/api/teams/12/actions", b'{"id":"9223372036854775808"}', 400, 3),
            ("POST", "/api/teams/x/actions", b'{"id":"12"}', 400, 3),
            ("POST", "/api/auth/signup", b"{", 400, 3),
            ("POST", "/api/auth/signup", b'{"username":7}', 400, 3),
            ("POST", "/api/auth/signup", b'{"username":"\xff"}', 400, 3),
            ("POST", "/api/auth/signup", b'{"a":' + b'{"a":' * 300 + b"1" + b"}" * 301, 400, 3),
            ("POST", "/api/auth/signup", b'{"acceptTerms":1e99999}', 400, 3),
            ("POST", "/api/auth/signup", b"[1,2]", 400, 3),
        ]
        for method, path, body, status, code in cases:
            with self.subTest(path=path, body=body[:40]):
                got, headers, answer = call(method, path, body=body, headers={"Content-Type": "application/json"})
                if code is None:
                    self.assertEqual((got, record(answer)), (status, {"error": "Команда не найдена"}))
                    continue
                self.assertRecord(got, answer, status, code)
                self.assertNotIn("\n", record(answer)["message"])
        not_accepted = "Необходимо принять Пользовательское соглашение и Политику конфиденциальности"
        signups = [
            (b"", not_accepted),  # empty body: empty message
            (b'{"username":"u","unknownField":{"a":[1]}}', not_accepted),
            # Both spellings of a field name are read: the documents count as accepted.
            (b'{"accept_terms":true,"acceptPrivacy":true}', "Email не указан"),
        ]
        for body, error in signups:
            with self.subTest(path="/api/auth/signup", body=body):
                got, _, answer = call("POST", "/api/auth/signup", body=body,
                                      headers={"Content-Type": "application/json"})
                self.assertEqual((got, json.loads(answer)), (200, {"error": error}))

    def test_unauthenticated_answers_carry_www_authenticate(self):
        cases = [
            ({}, "authorization token is not provided"),
            # HTTP drops the trailing space of a header value, so the interceptor sees "Bearer".
            ({"Authorization": "Bearer "}, "invalid token"),
            ({"Authorization": "Bearer junk"}, "invalid token"),
            ({"Authorization": "bearer junk"}, "invalid token"),
        ]
        for headers, message in cases:
            with self.subTest(headers=headers):
                status, got_headers, body = call("GET", "/api/users", headers=headers)
                self.assertRecord(status, body, 401, 16, message)
                self.assertEqual(got_headers["www-authenticate"], message)

    def test_the_raw_body_codec_leaves_out_zero_fields(self):
        status, headers, body = call("GET", "/api/terms", headers={"Accept": "application/zip"})
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/json")
        self.assertEqual(list(record(body)), ["text"])
        status, _, body = call("GET", "/api/users", headers={"Content-Type": "application/octet-stream"})
        self.assertEqual(status, 401)
        self.assertEqual(record(body), {"code": 16, "message": "authorization token is not provided"})
        status, _, body = call("GET", "/api/users", headers={"Content-Type": "application/zip", "Accept": "*"})
        self.assertEqual(record(body)["details"], [])

    def test_upload_limits(self):
        over_upload = b"x" * 89_480_537
        forty = b"PK" + b"\0" * (40 * 1024 * 1024 - 2)
        cases = [
            ("POST", "/api/files/upload", over_upload, {"Content-Type": "application/json"}),
            ("POST", "/api/scenarios/archive", forty, {"Content-Type": "application/zip"}),
            ("POST", "/api/scenarios/archive", forty, {"Content-Type": "application/json"}),
        ]
        for method, path, body, headers in cases:
            with self.subTest(path=path, size=len(body), headers=headers):
                status, got, answer = call(method, path, body=body, headers=headers)
                self.assertEqual(status, 413)
                self.assertEqual(answer, TOO_LARGE)
                self.assertEqual(got["content-type"], "application/json")
                self.assertEqual(got.get("connection"), "close")
                self.assertCors(got)

        # A body of exactly the limit is read, decoded and sent: the server refuses the token.
        data = "A" * (89_480_536 - len('{"filename":"a.png","data":""}'))
        body = ('{"filename":"a.png","data":"' + data + '"}').encode()
        self.assertEqual(len(body), 89_480_536)
        status, _, answer = call("POST", "/api/files/upload", body=body, headers={"Content-Type": "application/json"})
        self.assertRecord(status, answer, 401, 16, "authorization token is not provided")
        # The archive limit is for POST only (no PATCH route exists, so the body reaches routing).
        status, _, answer = call("PATCH", "/api/scenarios/archive", body=forty)
        self.assertRecord(status, answer, 501, 12, "Method Not Allowed")

    def test_an_over_size_chunked_upload_is_cut_off_and_the_connection_closed(self):
        head = (b"POST /api/scenarios/archive HTTP/1.1\r\nHost: x\r\nContent-Type: application/zip\r\n"
                b"Transfer-Encoding: chunked\r\n\r\n")
        chunk = b"%x\r\n" % (1 << 20) + b"\0" * (1 << 20) + b"\r\n"
        out = raw(head + chunk * 33 + b"0\r\n\r\nGET /api/test/ping HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(out.startswith(b"HTTP/1.1 413 "), out[:200])
        self.assertTrue(out.endswith(TOO_LARGE), out[-200:])
        self.assertEqual(out.count(b"HTTP/1.1"), 1)  # the pipelined ping is never served

    def test_keep_alive_serves_several_requests_on_one_connection(self):
        conn = http.client.HTTPConnection(HOST, PORT, timeout=30)
        self.addCleanup(conn.close)
        for path in ("/api/test/ping", "/api/nothing", "/api/terms", "/api/test/ping"):
            status, headers, _ = call("GET", path, conn=conn)
            self.assertIn(status, (200, 404))
            self.assertNotEqual(headers.get("connection"), "close")
        out = raw(b"GET /api/test/ping HTTP/1.1\r\nHost: x\r\n\r\n"
                  b"POST /api/test/echo?text=2 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"
                  b"GET /api/test/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertEqual(out.count(b"HTTP/1.1 200 OK"), 3, out)
        self.assertLess(out.index(b"{}"), out.index(b'{"text":"2"}'))

    def test_hostile_requests_get_a_clean_refusal_and_the_server_keeps_serving(self):
        long_path = b"/api/" + b"a" * (2 << 20)
        cases = [
            (b"GET /api/../docs/ HTTP/1.1\r\nHost: x\r\n\r\n", b"400"),
            (b"GET /docs/../swagger/doc.json HTTP/1.1\r\nHost: x\r\n\r\n", b"400"),
            (b"GET /api/test/%2e%2e/ping HTTP/1.1\r\nHost: x\r\n\r\n", b"400"),
            (b"GET /api/files/a%2fb%2f..%2f..%2fetc HTTP/1.1\r\nHost: x\r\n\r\n", b"400"),
            (b"GET /api/files/a%00b HTTP/1.1\r\nHost: x\r\n\r\n", b"400"),
            (b"GET /api/files/%zz HTTP/1.1\r\nHost: x\r\n\r\n", b"400"),
            (b"GET /api/files/a\0b HTTP/1.1\r\nHost: x\r\n\r\n", b"400"),
            (b"GET " + long_path + b" HTTP/1.1\r\nHost: x\r\n\r\n", b"431"),
            (b"GET /api/test/ping HTTP/1.1\r\nHost: x\r\nX-Big: " + b"b" * (2 << 20) + b"\r\n\r\n", b"431"),
            (b"GET /api/test/ping HTTP/1.1\r\nHost: x\r\nX-Bad\r\n\r\n", b"400"),
            (b"POST /api/test/echo?text=a;b HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", b"400"),
            (b"POST /api/test/echo?text=%E0%A4 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", b"400"),
            (b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n\xff\xfe\xfd{}", b"400"),
            (b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n{\"email\":123456789e9", b"400"),
            (b"POST /api/test/echo?text=a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n"
             b"Content-Length: 2\r\n\r\n{}", b"400"),
            (b"POST /api/test/echo?text=a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
             b"2\r\n{}\r\n0\r\n\r\n", b"400"),
            (b"GET /api/test/ping HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", b"400"),
            (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", b"400"),  # TLS on the plain port
        ]
        for request, status in cases:
            with self.subTest(request=request[:60]):
                out = raw(request, first_only=True)
                self.assertTrue(out.startswith(b"HTTP/1.1 " + status), out[:300])
                body = out.split(b"\r\n\r\n", 1)[1]
                rec = record(body)
                self.assertIn(rec["code"], (3, 5, 16))
                self.assertIsInstance(rec["message"], str)
        # The ping works on a fresh connection and the process is still the same.
        self.assertTrue(self.server.running())
        self.assertEqual(call("GET", "/api/test/ping")[0], 200)

    def test_headers_that_metadata_cannot_carry_are_left_out_and_the_request_served(self):
        cookie = "theme=тёмная; lang=ru".encode()
        agent = "Браузер/1.0 (Linux)".encode()
        cases = [
            # (name, extra header lines, path, status, code or None, message)
            ("UTF-8 cookie", b"Cookie: " + cookie + b"\r\n", "/api/terms", 200, None, None),
            ("UTF-8 user agent", b"User-Agent: " + agent + b"\r\n", "/api/terms", 200, None, None),
            ("both, and a Latin-1 byte in Referer",
             b"Cookie: " + cookie + b"\r\nUser-Agent: " + agent + b"\r\nReferer: http://x/\xe9\r\n", "/api/terms",
             200, None, None),
            ("UTF-8 password, no token", b"X-Password: \xd0\xbf\r\n", "/api/users", 401, 16,
             "authorization token is not provided"),
            ("UTF-8 token on a protected method", b"Authorization: Bearer \xd1\x82\xd0\xbe\xd0\xba\xd0\xb5\xd0\xbd\r\n",
             "/api/users", 401, 16, "invalid token"),
            ("UTF-8 token on a public method", b"Authorization: Bearer \xff\r\n", "/api/terms", 200, None, None),
        ]
        _, _, terms = call("GET", "/api/terms")
        for name, headers, path, status, code, message in cases:
            with self.subTest(name):
                out = raw(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: x\r\n" + headers + b"\r\n", first_only=True)
                self.assertTrue(out.startswith(b"HTTP/1.1 %d " % status), out[:300])
                body = out.split(b"\r\n\r\n", 1)[1]
                if code is None:
                    self.assertEqual(body, terms)  # the document itself
                else:
                    self.assertEqual((record(body)["code"], record(body)["message"]), (code, message))

    def test_an_escaped_slash_in_a_path_variable_reaches_the_call(self):
        # Without a token the authorisation step of the gRPC server answers: the path was routed
        # and bound ("a%2Fb" as the code "a/b"), not refused by the front.
        cases = [
            ("PUT", "/api/scenarios/1/places/a%2Fb", b"{}", 401, 16),
            ("DELETE", "/api/scenarios/1/places/a%2fb", None, 401, 16),
            ("PUT", "/api/scenarios/1/questions/q%2F1", b"{}", 401, 16),
            ("DELETE", "/api/scenarios/1/questions/%2F", None, 401, 16),
            ("PUT", "/api/scenarios/1/places/a%00b", b"{}", 400, 3),  # NUL stays refused
            ("PUT", "/api/scenarios/1/places/a%2F..%2Fb", b"{}", 400, 3),  # so does a dot segment
        ]
        for method, path, body, status, code in cases:
            with self.subTest(method=method, path=path):
                got, _, answer = call(method, path, body=body, headers={"Content-Type": "application/json"})
                self.assertEqual((got, record(answer)["code"]), (status, code), answer)
        # A public method: whatever its handler answers, the front neither refused nor missed it.
        got, _, answer = call("GET", "/api/files/a%2Fb")
        self.assertNotEqual(got, 400, answer)
        if got == 404:
            self.assertNotEqual(record(answer)["message"], "Not Found", answer)

    def test_a_client_that_hangs_up_mid_body_does_not_hurt_the_server(self):
        with socket.create_connection((HOST, PORT), timeout=30) as s:
            s.sendall(b"POST /api/auth/signup HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{\"user")
        with socket.create_connection((HOST, PORT), timeout=30) as s:
            s.sendall(b"GET /api/test/ping HTTP/1.1\r\nHost: x\r\n")  # head never finished
        self.assertEqual(call("GET", "/api/test/ping")[0], 200)
        self.assertTrue(self.server.running())


class CallsInProcess(h.IntegrationTestCase):
    """REST calls go into the server's method table in process: through the same interceptor as a
    direct gRPC call, under the deadline the client asks for, and ended when the client leaves."""

    def setUp(self):
        super().setUp()
        self.db = self.fresh_database()
        self.server = self.start_server(h.server_env(self.db, JWT_SECRET="secret"), wait_ports=(8080, 8090))

    def test_rest_answers_take_the_deadline_and_the_interceptor_and_grpc_serves_as_before(self):
        cases = [
            # path, headers, status, code (None: 200), message
            ("/api/test/ping", {"Grpc-Timeout": "1n"}, 504, 4, "Deadline Exceeded"),
            ("/api/test/ping", {"Grpc-Timeout": "10S"}, 200, None, None),
            ("/api/test/ping", {"Grpc-Timeout": "soon"}, 400, 3, "invalid grpc-timeout: soon"),
            ("/api/terms", {"Grpc-Timeout": "1n"}, 504, 4, "Deadline Exceeded"),
            ("/api/users", {}, 401, 16, "authorization token is not provided"),
            ("/api/users", {"Authorization": "Bearer not.a.token"}, 401, 16, None),
            ("/api/users/me", {"Authorization": ""}, 401, 16, None),
        ]
        for path, headers, status, code, message in cases:
            with self.subTest(path=path, headers=headers):
                got, _, body = call("GET", path, headers=headers)
                self.assertEqual(got, status, body)
                if code is not None:
                    rec = record(body)
                    self.assertEqual(rec["code"], code, rec)
                    if message is not None:
                        self.assertEqual(rec["message"], message)
        # The same interceptor refuses the same call made directly, and direct calls are served.
        import grpc
        pb, pb_grpc = h.grpc_stubs()
        channel = h.grpc_channel()
        self.addCleanup(channel.close)
        stub = pb_grpc.QuillmoorServerStub(channel)
        self.assertEqual(stub.Ping(pb.PingReq(), timeout=30), pb.PingRsp())
        with self.assertRaises(grpc.RpcError) as refused:
            stub.GetUsers(pb.GetUsersReq(), timeout=30)
        self.assertEqual(refused.exception.code(), grpc.StatusCode.UNAUTHENTICATED)
        self.assertEqual(refused.exception.details(), "authorization token is not provided")

    def test_a_client_that_hangs_up_stops_the_call_and_its_statement(self):
        # The users table held by another session: a log-in's statement waits on it.
        locker = self.hold_locks(self.db, "LOCK TABLE users IN ACCESS EXCLUSIVE MODE")
        body = b'{"email":"someone@example.com","password":"secret"}'
        client = socket.create_connection((HOST, PORT), timeout=30)
        client.sendall(b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                       b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
        deadline = time.monotonic() + 30
        while not locker.waiters():
            self.assertLess(time.monotonic(), deadline, "the log-in never reached the database")
            time.sleep(0.05)
        client.close()
        # The lock is still held: only the cancelled call can end the statement.
        deadline = time.monotonic() + 30
        while locker.waiters():
            self.assertLess(time.monotonic(), deadline, "the statement went on after the client left")
            time.sleep(0.05)
        locker.release()
        status, _, body = call("POST", "/api/auth/login", body=body, headers={"Content-Type": "application/json"})
        self.assertEqual(status, 200, body)
        self.assertTrue(self.server.running())


class TakenPort(h.IntegrationTestCase):
    def test_port_8090_taken_ends_the_process_with_the_reason(self):
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # Earlier tests leave 8090 in TIME_WAIT; a listener still blocks the port for the server.
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("0.0.0.0", 8090))
        blocker.listen(1)
        self.addCleanup(blocker.close)
        server = self.server()
        # With a secret, so that no "tokens are off" line comes before the serving lines.
        server.start(h.server_env(self.fresh_database(), JWT_SECRET="secret"), wait_ports=())
        self.assertEqual(server.wait_exit(60), 1)
        lines = [l.split(" ", 2)[2] for l in server.stderr_text().splitlines() if l.count(" ") >= 2]
        # Port 8090 is announced only once it is bound, so here it never is.
        self.assertEqual(lines[0], "Serving gRPC on 0.0.0.0:8080")
        self.assertEqual(lines[-1], "listen tcp :8090: bind: address already in use")
        self.assertEqual([l for l in lines if "8090" in l], lines[-1:])


if __name__ == "__main__":
    h.main()
