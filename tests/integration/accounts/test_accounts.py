"""The account handlers of the real binary, through the HTTP front (urllib) and direct gRPC
(grpcio): sign-up mails a password that logs in, the acceptance rows carry the client's address
and user agent, refresh tokens are spent once, the levels of the user methods, and account
deletion confirmed by the X-Password header. Letters go to the harness's SMTP server."""
import datetime
import json
import re
import shutil
import time

import grpc

import quillmoor_harness as h

pb, pb_grpc = h.grpc_stubs()

URL = "http://127.0.0.1:8090"
SECRET = "accounts-secret"
WRONG_PASSWORD = "Неверный пароль"
USER_NOT_FOUND = "Пользователь не найден"
TERMS_NOT_ACCEPTED = "Необходимо принять Пользовательское соглашение и Политику конфиденциальности"


def rest(method, path, body=None, token=None, headers=None):
    """(status, decoded JSON body) of one call through the front."""
    all_headers = {"Content-Type": "application/json", **(headers or {})}
    if token:
        all_headers["Authorization"] = "Bearer " + token
    data = None if body is None else json.dumps(body).encode()
    status, _, raw = h.http_request(method, URL + path, body=data, headers=all_headers)
    return status, json.loads(raw)


class Accounts(h.IntegrationTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tmp_class = h.make_tmpdir("quillmoor-accounts-")
        cls.mail = h.start_mail(cls.tmp_class, "robot@example.com", "mail-pass")
        cls.db = h.fresh_database(cls.__name__)
        cls.server = h.Server()
        cls.server.start(h.server_env(cls.db, JWT_SECRET=SECRET, **cls.mail.env), wait_ports=(8080, 8090))
        cls.channel = h.grpc_channel()
        cls.stub = pb_grpc.QuillmoorServerStub(cls.channel)

    @classmethod
    def tearDownClass(cls):
        cls.channel.close()
        report = cls.server.sanitizer_report()
        cls.server.stop()
        cls.mail.stop()
        shutil.rmtree(cls.tmp_class, True)
        super().tearDownClass()
        if report:
            raise AssertionError(f"the server reported a sanitizer error:\n{report}")

    def password_mailed_to(self, address: str, timeout: float = 30) -> str:
        """The password of the newest letter to address, waiting for one."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            letters = [l for l in self.mail.letters() if [r["address"] for r in l.envelope["rcptTo"]] == [address]]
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


if __name__ == "__main__":
    h.main()
