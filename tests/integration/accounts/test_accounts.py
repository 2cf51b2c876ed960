"""The account handlers of the real binary, through the HTTP front (urllib) and direct gRPC
(grpcio): sign-up mails a password that logs in, the acceptance rows carry the client's address
and user agent, a letter that fails undoes the sign-up, refresh tokens are spent once, role
changes reach the token at its refresh, password reset, the levels of the user methods, and
account deletion confirmed by the X-Password header. Letters go to the harness's SMTP servers,
reached through a relay that a test can switch."""
import concurrent.futures
import datetime
import re
import shutil
import socket
import threading
import time

import grpc

import quillmoor_harness as h

pb, pb_grpc = h.grpc_stubs()

SECRET = "accounts-secret"
WRONG_PASSWORD = "Неверный пароль"
USER_NOT_FOUND = "Пользователь не найден"
TERMS_NOT_ACCEPTED = "Необходимо принять Пользовательское соглашение и Политику конфиденциальности"
BOUNCE = "bounce@example.com"  # the mail server answers 550 for it


class Relay:
    """A TCP relay on a loopback port in front of one of several mail servers: each connection
    is piped to the port `target` names when it arrives, or, with target None, closed at once
    (the letter then fails before the server's greeting)."""

    def __init__(self, target):
        self.target = target
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            target = self.target
            if target is None:
                conn.close()
                continue
            try:
                upstream = socket.create_connection(("127.0.0.1", target))
            except OSError:
                conn.close()
                continue
            for a, b in ((conn, upstream), (upstream, conn)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(src, dst):
        try:
            while chunk := src.recv(65536):
                dst.sendall(chunk)
        except OSError:
            pass
        finally:
            # Both ends go: the other direction's pipe then ends too.
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()

    def close(self):
        self._listener.close()


rest = h.rest


class Accounts(h.IntegrationTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tmp_class = h.make_tmpdir("quillmoor-accounts-")
        cls.mail = h.start_mail(cls.tmp_class, "robot@example.com", "mail-pass", refuse_rcpt=[BOUNCE])
        # A second server that takes the letter and then drops the connection at QUIT.
        cls.dropping = h.start_mail(cls.tmp_class / "dropping", "robot@example.com", "mail-pass", close_on_quit=True)
        cls.relay = Relay(cls.mail.port)
        cas = cls.tmp_class / "cas.pem"
        cas.write_text(cls.mail.ca_file.read_text() + cls.dropping.ca_file.read_text())
        cls.db = h.fresh_database(cls.__name__)
        cls.server = h.Server()
        cls.server.start(h.server_env(cls.db, JWT_SECRET=SECRET, APP_BASE_URL=" https://play.example// ",
                                      **{**cls.mail.env, "SMTP_PORT": str(cls.relay.port), "SSL_CERT_FILE": str(cas)}),
                         wait_ports=(8080, 8090))
        cls.channel = h.grpc_channel()
        cls.stub = pb_grpc.QuillmoorServerStub(cls.channel)

    @classmethod
    def tearDownClass(cls):
        cls.channel.close()
        report = cls.server.sanitizer_report()
        cls.server.stop()
        cls.relay.close()
        cls.dropping.stop()
        cls.mail.stop()
        shutil.rmtree(cls.tmp_class, True)
        super().tearDownClass()
        if report:
            raise AssertionError(f"the server reported a sanitizer error:\n{report}")

    def password_mailed_to(self, address: str, timeout: float = 30) -> str:
        """The password of the newest letter to address, waiting for one."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            letters = self.letters_to(address)
            if letters:
                return re.search(r"Пароль: (\S+)", letters[-1].text).group(1)
            time.sleep(0.2)
        self.fail(f"no letter to {address}; server log:\n{self.server.stderr_text()}")

    def signup_rest(self, username, email, headers=None):
        status, answer = rest("POST", "/api/auth/signup", {"username": username, "email": email, "acceptTerms": True,
                                                           "acceptPrivacy": True}, headers=headers)
        self.assertEqual((status, answer), (200, {"error": ""}))
        return self.password_mailed_to(email.lower())

    def login_rest(self, email, password):
        status, answer = rest("POST", "/api/auth/login", {"email": email, "password": password})
        self.assertEqual((status, answer["error"]), (200, ""), answer)
        return answer["accessToken"], answer["refreshToken"]

    def letters_to(self, address, mail=None):
        """The letters that mail (the main mail server if None) took for address alone."""
        letters = (mail or self.mail).letters()
        return [l for l in letters if [r["address"] for r in l.envelope["rcptTo"]] == [address]]

    def id_of(self, email):
        rows = h.query(self.db, "SELECT id FROM users WHERE email = :'email'", email=email)
        return rows[0]["id"] if rows else None

    def as_admin(self, name):
        """The access and refresh token of a new account that holds "admin" (set in the table)."""
        password = self.signup_rest(name, f"{name}@example.com")
        h.execute(self.db, "UPDATE users SET roles = '[\"user\", \"admin\"]' WHERE email = :'email'",
                  email=f"{name}@example.com")
        return self.login_rest(f"{name}@example.com", password)

    def agreements(self, email):
        return h.query(self.db, "SELECT a.agreement_type, a.ip, a.user_agent FROM user_agreements a "
                                "JOIN users u ON u.id = a.user_id WHERE u.email = :'email' ORDER BY a.agreement_type",
                       email=email)

    def test_signup_letter_login_and_me_through_the_front(self):
        password = self.signup_rest("alice", "alice@example.com",
                                    headers={"X-Real-IP": "203.0.113.7", "User-Agent": "AccountsTest/1.0 (front)"})
        self.assertEqual(self.agreements("alice@example.com"),
                         [{"agreement_type": "privacy", "ip": "203.0.113.7", "user_agent": "AccountsTest/1.0 (front)"},
                          {"agreement_type": "terms", "ip": "203.0.113.7", "user_agent": "AccountsTest/1.0 (front)"}])
        # The e-mail is matched whatever its capitals.
        access, _ = self.login_rest("  ALICE@Example.COM", password)
        status, answer = rest("GET", "/api/users/me", token=access)
        self.assertEqual(status, 200, answer)
        user = answer["user"]
        [row] = h.query(self.db, "SELECT id, extract(epoch FROM created_at)::float8 AS t FROM users "
                                 "WHERE email = 'alice@example.com'")
        self.assertEqual((user["id"], user["username"], user["email"], user["roles"], user["isActive"]),
                         (row["id"], "alice", "alice@example.com", ["user"], True))
        created = datetime.datetime.fromisoformat(user["createdAt"].replace("Z", "+00:00")).timestamp()
        self.assertAlmostEqual(created, row["t"], delta=1e-5)

    def test_wrong_login_and_refused_signup_answer_the_error_alone(self):
        status, answer = rest("POST", "/api/auth/login", {"email": "nobody@example.com", "password": "x"})
        self.assertEqual((status, answer), (200, {"error": USER_NOT_FOUND, "accessToken": "", "refreshToken": ""}))
        rsp = self.stub.Signup(pb.SignupReq(username="bob", email="bob@example.com", accept_terms=True))
        self.assertEqual(rsp, pb.SignupRsp(error=TERMS_NOT_ACCEPTED))
        self.assertEqual(h.query(self.db, "SELECT id FROM users WHERE email = 'bob@example.com'"), [])

    def test_signup_over_grpc_and_a_refresh_token_spent_once(self):
        # grpcio sends its own name after the application's.
        channel = grpc.insecure_channel("127.0.0.1:8080", options=[("grpc.primary_user_agent", "carol-client/2")])
        self.addCleanup(channel.close)
        rsp = pb_grpc.QuillmoorServerStub(channel).Signup(
            pb.SignupReq(username="carol", email="carol@example.com", accept_terms=True, accept_privacy=True),
            metadata=[("x-real-ip", "2001:db8::5")])
        self.assertEqual(rsp, pb.SignupRsp())
        password = self.password_mailed_to("carol@example.com")
        rows = self.agreements("carol@example.com")
        self.assertEqual([r["ip"] for r in rows], ["2001:db8::5"] * 2)
        for r in rows:
            self.assertTrue(r["user_agent"].startswith("carol-client/2 grpc-python/"), r["user_agent"])

        login = self.stub.Login(pb.LoginReq(email="Carol@Example.com", password=password))
        self.assertEqual(login.error, "")
        first = self.stub.Refresh(pb.RefreshReq(refreshToken=login.refreshToken))
        self.assertEqual(first.error, "")
        self.assertTrue(first.accessToken and first.refreshToken)
        self.assertNotEqual(first.refreshToken, login.refreshToken)
        second = self.stub.Refresh(pb.RefreshReq(refreshToken=login.refreshToken))
        self.assertEqual(second, pb.RefreshRsp(error=USER_NOT_FOUND))
        # The new pair works.
        me = self.stub.GetMe(pb.GetMeReq(), metadata=[("authorization", "Bearer " + first.accessToken)])
        self.assertEqual((me.error, me.user.email), ("", "carol@example.com"))

    def test_a_plain_user_reaches_only_the_signed_in_methods(self):
        access, _ = self.login_rest("dave@example.com", self.signup_rest("dave", "dave@example.com"))
        [row] = h.query(self.db, "SELECT id FROM users WHERE email = 'dave@example.com'")
        cases = [
            ("GET", "/api/users", 403),
            ("GET", f"/api/users/{row['id']}", 403),
            ("POST", f"/api/users/{row['id']}/role/add", 403),
            ("GET", "/api/users/me", 200),
            ("GET", "/api/ui/permissions", 200),
        ]
        for method, path, want in cases:
            with self.subTest(path=path):
                status, answer = rest(method, path, {"role": "admin"} if method == "POST" else None, token=access)
                self.assertEqual(status, want, answer)
                if want == 403:
                    self.assertEqual(answer["message"], "permission denied")
                else:
                    self.assertEqual(answer["error"], "")
        self.assertEqual(h.query(self.db, "SELECT roles FROM users WHERE id = :'id'", id=row["id"]),
                         [{"roles": ["user"]}])

    def test_delete_account_needs_the_password_header(self):
        password = self.signup_rest("erin", "erin@example.com")
        access, _ = self.login_rest("erin@example.com", password)
        cases = [("no header", {}, WRONG_PASSWORD), ("wrong", {"X-Password": password + "x"}, WRONG_PASSWORD)]
        for name, headers, error in cases:
            with self.subTest(name):
                self.assertEqual(rest("DELETE", "/api/auth/delete-account", token=access, headers=headers),
                                 (200, {"error": error}))
        # Over gRPC the metadata carries it; the account is gone afterwards.
        rsp = self.stub.DeleteAccount(pb.DeleteAccountReq(), metadata=[("authorization", "Bearer " + access),
                                                                        ("x-password", password)])
        self.assertEqual(rsp, pb.DeleteAccountRsp())
        self.assertEqual(h.query(self.db, "SELECT id FROM users WHERE email = 'erin@example.com'"), [])
        login = self.stub.Login(pb.LoginReq(email="erin@example.com", password=password))
        self.assertEqual(login, pb.LoginRsp(error=USER_NOT_FOUND))
        status, answer = rest("GET", "/api/users/me", token=access)
        self.assertEqual((status, answer), (200, {"error": USER_NOT_FOUND, "user": None}))

    def test_admin_methods_for_an_admin(self):
        self.signup_rest("frank", "frank@example.com")
        password = self.signup_rest("grace", "grace@example.com")
        h.execute(self.db, "UPDATE users SET roles = '[\"user\", \"admin\"]' WHERE email = 'grace@example.com'")
        access, _ = self.login_rest("grace@example.com", password)
        [frank] = h.query(self.db, "SELECT id FROM users WHERE email = 'frank@example.com'")
        md = [("authorization", "Bearer " + access)]
        users = self.stub.GetUsers(pb.GetUsersReq(), metadata=md)
        self.assertIn("frank@example.com", [u.email for u in users.users])
        self.assertEqual(self.stub.AddUserRole(pb.AddUserRoleReq(id=frank["id"], role="author"), metadata=md),
                         pb.AddUserRoleRsp())
        self.assertEqual(self.stub.AddUserRole(pb.AddUserRoleReq(id=frank["id"], role="Admin"), metadata=md),
                         pb.AddUserRoleRsp(error="role Admin not support"))
        one = self.stub.GetUserById(pb.GetUserByIdReq(id=frank["id"]), metadata=md)
        self.assertEqual(list(one.user.roles), ["user", "author"])
        self.assertEqual(self.stub.DeleteUserRole(pb.DeleteUserRoleReq(id=frank["id"], role="author"), metadata=md),
                         pb.DeleteUserRoleRsp())
        self.assertEqual(self.stub.GetUserById(pb.GetUserByIdReq(id=999999), metadata=md),
                         pb.GetUserByIdRsp(error=USER_NOT_FOUND))
        permissions = self.stub.GetPermissions(pb.GetPermissionsReq(), metadata=md)
        self.assertEqual(permissions.error, "")
        self.assertTrue(permissions.permissions)

    def test_signup_records_the_address_the_front_saw(self):
        # The front connects from 127.0.0.1 and appends that peer to X-Forwarded-For.
        cases = [
            ("X-Real-IP with spaces around it", {"X-Real-IP": "  203.0.113.5 "}, "203.0.113.5"),
            ("X-Real-IP of IPv6", {"X-Real-IP": "2001:db8::7"}, "2001:db8::7"),
            ("no proxy headers: the peer", {}, "127.0.0.1"),
            ("a proxy that sets only X-Forwarded-For: the last entry, the peer",
             {"X-Forwarded-For": "198.51.100.7"}, "127.0.0.1"),
            ("X-Real-IP that is no address", {"X-Real-IP": "unknown", "X-Forwarded-For": "198.51.100.7, 10.0.0.1"},
             "127.0.0.1"),
            ("X-Real-IP with a port", {"X-Real-IP": "203.0.113.5:443"}, "127.0.0.1"),
        ]
        for i, (name, headers, want) in enumerate(cases):
            with self.subTest(name):
                email = f"addr{i}@example.com"
                self.signup_rest(f"addr{i}", email, headers={**headers, "User-Agent": f"Agent/{i}"})
                self.assertEqual(self.agreements(email),
                                 [{"agreement_type": t, "ip": want, "user_agent": f"Agent/{i}"}
                                  for t in ("privacy", "terms")])

    def test_a_failed_letter_leaves_no_account_and_the_email_signs_up_again(self):
        cases = [
            # name, the relay's target, the e-mail, the start of the error after "email send: "
            ("recipient refused", self.mail.port, BOUNCE, "email: smtp rcpt to: "),
            ("the connection closes before the greeting", None, "closed@example.com", "email: smtp greeting: "),
            ("the letter is taken, the connection dropped at QUIT", self.dropping.port, "dropped@example.com",
             "email: smtp quit: "),
        ]
        self.addCleanup(setattr, self.relay, "target", self.mail.port)
        for name, target, email, cause in cases:
            with self.subTest(name):
                self.relay.target = target
                status, answer = rest("POST", "/api/auth/signup", {"username": name, "email": email,
                                                                   "acceptTerms": True, "acceptPrivacy": True},
                                      headers={"X-Real-IP": "192.0.2.44", "User-Agent": "Lost/1.0"})
                self.assertEqual(status, 200)
                self.assertTrue(answer["error"].startswith("email send: " + cause), answer)
                self.assertIsNone(self.id_of(email))
                # The acceptances stay, with no link to an account and no personal data.
                rows = h.query(self.db, "SELECT user_id, agreement_type, version, ip, user_agent FROM user_agreements "
                                        "WHERE user_id IS NULL AND agreement_type IN ('terms', 'privacy') "
                                        "ORDER BY id DESC LIMIT 2")
                self.assertEqual(sorted(r["agreement_type"] for r in rows), ["privacy", "terms"])
                self.assertEqual({(r["user_id"], r["version"], r["ip"], r["user_agent"]) for r in rows},
                                 {(None, "1.0", None, None)})
        self.assertEqual(h.query(self.db, "SELECT count(*) AS n FROM user_agreements WHERE ip = '192.0.2.44'"),
                         [{"n": 0}])
        # The dropped letter did arrive, with a password that opens nothing.
        self.dropping.wait_letters(1)
        [dropped] = self.letters_to("dropped@example.com", self.dropping)
        lost = re.search(r"Пароль: (\S+)", dropped.text).group(1)
        self.assertEqual(rest("POST", "/api/auth/login", {"email": "dropped@example.com", "password": lost})[1]["error"],
                         USER_NOT_FOUND)
        # With the mail working again the same name and e-mail sign up, and the new letter's password logs in.
        self.relay.target = self.mail.port
        for name, _, email, _ in cases[1:]:
            with self.subTest("again: " + name):
                access, _ = self.login_rest(email, self.signup_rest(name, email))
                self.assertEqual(rest("GET", "/api/users/me", token=access)[1]["user"]["username"], name)

    def test_refresh_through_the_front(self):
        access, refresh = self.login_rest("ivan@example.com", self.signup_rest("ivan", "ivan@example.com"))
        # An access token carries no token id: refused, and nothing is spent by it.
        self.assertEqual(rest("POST", "/api/auth/refresh", {"refreshToken": access}),
                         (200, {"error": USER_NOT_FOUND, "accessToken": "", "refreshToken": ""}))
        # Twenty at once with one token: one new pair, nineteen refusals, one row left.
        with concurrent.futures.ThreadPoolExecutor(20) as pool:
            answers = list(pool.map(lambda _: rest("POST", "/api/auth/refresh", {"refreshToken": refresh}),
                                    range(20)))
        self.assertEqual([s for s, _ in answers], [200] * 20)
        winners = [a for _, a in answers if a["error"] == ""]
        self.assertEqual(len(winners), 1, answers)
        self.assertEqual([a["error"] for _, a in answers].count(USER_NOT_FOUND), 19)
        [row] = h.query(self.db, "SELECT count(*) AS n FROM refresh_tokens t JOIN users u ON u.id = t.user_id "
                                 "WHERE u.email = 'ivan@example.com'")
        self.assertEqual(row["n"], 1)
        status, again = rest("POST", "/api/auth/refresh", {"refreshToken": winners[0]["refreshToken"]})
        self.assertEqual((status, again["error"]), (200, ""))

    def test_a_role_change_reaches_the_token_at_its_refresh(self):
        admin, admin_refresh = self.as_admin("judy")
        access, refresh = self.login_rest("kate@example.com", self.signup_rest("kate", "kate@example.com"))
        kate = self.id_of("kate@example.com")

        def permissions(token):
            status, answer = rest("GET", "/api/ui/permissions", token=token)
            self.assertEqual((status, answer["error"]), (200, ""), answer)
            return sorted(answer["permissions"])

        self.assertEqual(rest("POST", f"/api/users/{kate}/role/add", {"role": "author"}, token=admin),
                         (200, {"error": ""}))
        # The stored roles change at once; the issued token keeps its own until it is refreshed.
        self.assertEqual(rest("GET", "/api/users/me", token=access)[1]["user"]["roles"], ["user", "author"])
        self.assertEqual(permissions(access), ["catalog_page", "games_page"])
        self.assertEqual(rest("GET", "/api/users", token=access)[0], 403)
        status, fresh = rest("POST", "/api/auth/refresh", {"refreshToken": refresh})
        self.assertEqual((status, fresh["error"]), (200, ""))
        self.assertEqual(permissions(fresh["accessToken"]),
                         ["catalog_page", "games_page", "scenario_editor_page", "scenarios_page"])

        # An administrator may take "admin" from himself: his token keeps it until its refresh.
        judy = self.id_of("judy@example.com")
        self.assertEqual(rest("POST", f"/api/users/{judy}/role/delete", {"role": "admin"}, token=admin),
                         (200, {"error": ""}))
        self.assertEqual(len(permissions(admin)), 6)
        self.assertEqual(rest("GET", "/api/users", token=admin)[0], 200)
        status, fresh = rest("POST", "/api/auth/refresh", {"refreshToken": admin_refresh})
        self.assertEqual((status, fresh["error"]), (200, ""))
        self.assertEqual(rest("GET", "/api/users", token=fresh["accessToken"]),
                         (403, {"code": 7, "message": "permission denied", "details": []}))
        self.assertEqual(permissions(fresh["accessToken"]), ["catalog_page", "games_page"])

    def test_password_reset_through_the_front(self):
        old = self.signup_rest("leo", "leo@example.com")
        # The configured base address, trimmed, is the letters' link.
        [welcome] = self.letters_to("leo@example.com")
        self.assertIn("\nВойти в игру: https://play.example\n", welcome.text)
        self.assertIn('href="https://play.example"', welcome.html)
        access, refresh = self.login_rest("leo@example.com", old)
        letters = len(self.mail.letters())
        cases = [
            # name, e-mail, answer
            ("unknown e-mail: the answer of a known one", "nobody@example.com", ""),
            ("unknown, other capitals", " NoBody@Example.com ", ""),
            ("malformed", "Leo <leo@example.com>", "Некорректный email"),
            ("not an address", "leo", "Некорректный email"),
            ("empty", "", "Email не указан"),
        ]
        for name, email, error in cases:
            with self.subTest(name):
                self.assertEqual(rest("POST", "/api/auth/refresh-password", {"email": email}),
                                 (200, {"error": error}))
        self.assertEqual(len(self.mail.letters()), letters, "no letter for any of them")
        self.login_rest("leo@example.com", old)  # unchanged

        self.assertEqual(rest("POST", "/api/auth/refresh-password", {"email": "  LEO@example.com"}),
                         (200, {"error": ""}))
        [letter] = self.mail.wait_letters(letters + 1)[letters:]
        self.assertEqual(letter.subject, "Новый пароль для «Quillmoor»")
        self.assertEqual([r["address"] for r in letter.envelope["rcptTo"]], ["leo@example.com"])
        self.assertIn("\nВойти в игру: https://play.example\n", letter.text)
        new = re.search(r"Пароль: (\S+)", letter.text).group(1)
        self.assertNotEqual(new, old)
        self.assertEqual(rest("POST", "/api/auth/login", {"email": "leo@example.com", "password": old})[1]["error"],
                         "Не верен email или пароль")
        self.login_rest("leo@example.com", new)
        # The tokens issued before the reset still work.
        self.assertEqual(rest("GET", "/api/users/me", token=access)[0], 200)
        self.assertEqual(rest("POST", "/api/auth/refresh", {"refreshToken": refresh})[1]["error"], "")

    def test_the_deletion_password_comes_from_the_header_alone(self):
        password = self.signup_rest("mia", "mia@example.com")
        access, _ = self.login_rest("mia@example.com", password)
        cases = [
            ("in the query string", "?password=" + password, {}),
            ("in the query string as x-password", "?x-password=" + password, {}),
            ("in another header", "", {"Password": password}),
        ]
        for name, query, headers in cases:
            with self.subTest(name):
                self.assertEqual(rest("DELETE", "/api/auth/delete-account" + query, token=access, headers=headers),
                                 (200, {"error": WRONG_PASSWORD}))
        # Of two x-password values the first counts.
        rsp = self.stub.DeleteAccount(pb.DeleteAccountReq(), metadata=[("authorization", "Bearer " + access),
                                                                        ("x-password", password + "x"),
                                                                        ("x-password", password)])
        self.assertEqual(rsp, pb.DeleteAccountRsp(error=WRONG_PASSWORD))
        self.assertIsNotNone(self.id_of("mia@example.com"))


if __name__ == "__main__":
    h.main()
