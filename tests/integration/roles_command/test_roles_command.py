"""The operator's role commands of the real binary (`quillmoor_server roles grant|revoke|list`)
on a fresh database that a running server shares: the first administrator is made without SQL
and then grants roles over the API; the e-mail is found as log-in finds it; a bad role, an
unknown e-mail, a database that refuses or never answers and a wrong command line each give a
clear message and a non-zero exit, and change nothing."""
import re
import socket
import threading
import time

import quillmoor_harness as h

SECRET = "roles-command-secret"
USAGE = ("usage: quillmoor_server roles grant EMAIL ROLE\n"
         "       quillmoor_server roles revoke EMAIL ROLE\n"
         "       quillmoor_server roles list EMAIL\n")


class RolesCommand(h.SharedServerTestCase):
    with_mail = True
    server_extra_env = {"JWT_SECRET": SECRET}

    def roles(self, *args, database_url=None, timeout=60):
        """(exit status, stdout, stderr) of `quillmoor_server roles ARGS` on the class's database."""
        proc = h.run_command(["roles", *args], {"DATABASE_URL": database_url or self.dsn}, cwd=self.tmp,
                             timeout=timeout)
        return proc.returncode, proc.stdout, proc.stderr

    def sign_up(self, name):
        """The password mailed to the new account name@example.com."""
        email = f"{name}@example.com"
        status, answer = h.rest("POST", "/api/auth/signup",
                              {"username": name, "email": email, "acceptTerms": True, "acceptPrivacy": True})
        self.assertEqual((status, answer), (200, {"error": ""}))
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            for letter in self.mail.letters():
                if [r["address"] for r in letter.envelope["rcptTo"]] == [email]:
                    return re.search(r"Пароль: (\S+)", letter.text).group(1)
            time.sleep(0.2)
        self.fail(f"no letter to {email}")

    def login(self, email, password):
        status, answer = h.rest("POST", "/api/auth/login", {"email": email, "password": password})
        self.assertEqual((status, answer["error"]), (200, ""), answer)
        return answer["accessToken"]

    def stored_roles(self, email):
        return [r["roles"] for r in h.query(self.dsn, "SELECT roles FROM users WHERE email = :'email'", email=email)]

    def test_the_first_administrator_then_grants_roles_over_the_api(self):
        password = self.sign_up("root")
        ann = self.sign_up("ann")
        [ann_row] = h.query(self.dsn, "SELECT id FROM users WHERE email = 'ann@example.com'")
        # Before: the account cannot change roles over the API.
        token = self.login("root@example.com", password)
        self.assertEqual(h.rest("POST", f"/api/users/{ann_row['id']}/role/add", {"role": "author"}, token)[0], 403)

        # The e-mail in other capitals and with blanks around it finds the account, as log-in does.
        self.assertEqual(self.roles("grant", "  Root@EXAMPLE.com\t", "admin"),
                         (0, 'Granted "admin" to root@example.com; roles: user, admin\n', ""))
        self.assertEqual(self.roles("grant", "root@example.com", "admin"),
                         (0, 'root@example.com already has "admin"; roles: user, admin\n', ""))
        self.assertEqual(self.stored_roles("root@example.com"), [["user", "admin"]])

        token = self.login("root@example.com", password)
        for role in ("author", "organizer"):
            self.assertEqual(h.rest("POST", f"/api/users/{ann_row['id']}/role/add", {"role": role}, token),
                             (200, {"error": ""}))
        self.assertEqual(self.roles("list", "ANN@example.com"), (0, "user\nauthor\norganizer\n", ""))
        # What the command grants, ann's next log-in carries.
        status, me = h.rest("GET", "/api/users/me", token=self.login("ann@example.com", ann))
        self.assertEqual((status, me["user"]["roles"]), (200, ["user", "author", "organizer"]))

        self.assertEqual(self.roles("revoke", "ann@example.com", "author"),
                         (0, 'Revoked "author" from ann@example.com; roles: user, organizer\n', ""))
        self.assertEqual(self.roles("revoke", "ann@example.com", "author"),
                         (0, 'ann@example.com does not have "author"; roles: user, organizer\n', ""))
        self.assertEqual(self.roles("list", "ann@example.com"), (0, "user\norganizer\n", ""))
        # Every role may go, as over the API; an account without roles lists nothing.
        for role in ("user", "organizer"):
            self.assertEqual(self.roles("revoke", "ann@example.com", role)[0], 0)
        self.assertEqual(self.roles("list", "ann@example.com"), (0, "", ""))
        self.assertEqual(self.roles("grant", "ann@example.com", "user"),
                         (0, 'Granted "user" to ann@example.com; roles: user\n', ""))

    def test_refusals_say_why_exit_non_zero_and_change_nothing(self):
        self.sign_up("bob")
        refused = socket.create_server(("127.0.0.1", 0))
        closed_port = refused.getsockname()[1]
        refused.close()
        cases = [
            # The role names are the API's, compared exactly.
            (("grant", "bob@example.com", "Admin"), 1,
             'Unknown role "Admin": the roles are admin, author, organizer, user\n'),
            (("revoke", "bob@example.com", "root"), 1,
             'Unknown role "root": the roles are admin, author, organizer, user\n'),
            (("grant", "nobody@example.com", "admin"), 1, 'No account has the e-mail "nobody@example.com"\n'),
            (("list", " Nobody@Example.com "), 1, 'No account has the e-mail "nobody@example.com"\n'),
            ((), 2, USAGE),
            (("grant", "bob@example.com"), 2, USAGE),
            (("list", "bob@example.com", "admin"), 2, USAGE),
            (("promote", "bob@example.com", "admin"), 2, USAGE),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                self.assertEqual(self.roles(*args), (status, "", message))
        with self.subTest("unknown command"):
            proc = h.run_command(["frobnicate"], {"DATABASE_URL": self.dsn}, cwd=self.tmp)
            self.assertEqual((proc.returncode, proc.stdout, proc.stderr),
                             (2, "", 'Unknown command "frobnicate"\n' + USAGE))
        with self.subTest("database refuses"):
            status, out, err = self.roles("grant", "bob@example.com", "admin",
                                          database_url=f"host=127.0.0.1 port={closed_port} dbname=quillmoor")
            self.assertEqual((status, out), (1, ""))
            self.assertRegex(err, r"^Unable to reach the database: .*Connection refused")
        self.assertEqual(self.stored_roles("bob@example.com"), [["user"]])

    def test_a_database_that_never_answers_is_given_up_on(self):
        # Takes the connection and says nothing: the connect's own bound (10 s) ends the wait.
        silent = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(silent.close)
        held = []
        threading.Thread(target=lambda: held.append(silent.accept()), daemon=True).start()
        status, out, err = self.roles("list", "bob@example.com", timeout=60,
                                      database_url=f"host=127.0.0.1 port={silent.getsockname()[1]} dbname=quillmoor")
        self.assertEqual((status, out), (1, ""))
        self.assertTrue(err.startswith("Unable to reach the database: "), err)
        self.assertIn("timeout", err.lower())

    def test_database_url_comes_from_dotenv_as_for_the_server(self):
        self.sign_up("carol")
        (self.tmp / ".env").write_text(f"DATABASE_URL='{self.dsn}'\n")
        proc = h.run_command(["roles", "list", "carol@example.com"], {}, cwd=self.tmp)
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, "user\n", ""))


if __name__ == "__main__":
    h.main()
