"""Our tokens and PyJWT's, both ways.

Tokens the processor issues verify with PyJWT under the same secret and carry the claims PyJWT
reads; tokens PyJWT makes (HS256, HS384, HS512, with and without "exp" and "nbf") are accepted or
refused by the processor by its time rules. JWT_TOOL names the binary that runs the processor.
"""

import json
import os
import subprocess
import time
import unittest
import uuid

import jwt
from cryptography.hazmat.primitives.asymmetric import ec, rsa

SECRET = b"interop-secret"
NOW = 1_800_000_000  # the processor's clock for tokens PyJWT makes
REFUSED = "invalid or expired token"


class Tool:
    def __init__(self):
        self.proc = subprocess.Popen([os.environ["JWT_TOOL"]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, **request):
        if "secret" in request:
            request["secret_hex"] = request.pop("secret").hex()
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


class InteropTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tool = Tool()

    @classmethod
    def tearDownClass(cls):
        cls.tool.close()

    def issue(self, op, secret=SECRET, **fields):
        answer = self.tool.ask(op=op, secret=secret, **fields)
        self.assertIn("token", answer, answer)
        return answer["token"]

    def check(self, token, secret=SECRET, now=NOW):
        return self.tool.ask(op="check", secret=secret, now_ms=now * 1000, token=token)

    # --- our tokens, read by PyJWT ---------------------------------------------------------

    def test_pyjwt_verifies_our_access_tokens(self):
        cases = [
            ("plain", SECRET, 42, "ann@example.com", ["author", "user", "admin"]),
            ("no roles", SECRET, 1, "b@example.com", []),
            ("escaped and non-ASCII text", SECRET, -7, 'q"b\\\n\tЯна@пример.рф', ["user"]),
            ("a one-byte secret", b"k", 2, "c@example.com", ["organizer"]),
            ("a secret with NUL, space and newline", b"a\0b c\n", 3, "d@example.com", ["user"]),
            ("a secret that is not UTF-8", bytes(range(256)), 4, "e@example.com", ["user"]),
            ("a secret longer than the hash block", b"x" * 200, 5, "f@example.com", ["user"]),
        ]
        for name, secret, user_id, email, roles in cases:
            with self.subTest(name):
                before = int(time.time())
                token = self.issue("access", secret, user_id=user_id, email=email, roles=roles)
                self.assertEqual(jwt.get_unverified_header(token), {"alg": "HS256", "typ": "JWT"})
                claims = jwt.decode(token, secret, algorithms=["HS256"])
                self.assertEqual(list(claims), ["user_id", "user_email", "roles", "exp", "nbf", "iat"])
                self.assertEqual(claims["user_id"], user_id)
                self.assertEqual(claims["user_email"], email)
                self.assertEqual(claims["roles"], roles)
                self.assertLessEqual(before, claims["iat"])
                self.assertEqual(claims["nbf"], claims["iat"])
                self.assertEqual(claims["exp"] - claims["iat"], 3 * 3600)
                with self.assertRaises(jwt.InvalidSignatureError):
                    jwt.decode(token, secret + b"z", algorithms=["HS256"])

    def test_pyjwt_verifies_our_refresh_tokens(self):
        tokens = [self.issue("refresh", user_id=9) for _ in range(2)]
        ids = set()
        for token in tokens:
            claims = jwt.decode(token, SECRET, algorithms=["HS256"])
            self.assertEqual(list(claims), ["user_id", "user_email", "roles", "exp", "nbf", "iat", "jti"])
            self.assertEqual(claims["user_id"], 9)
            self.assertEqual(claims["user_email"], "")
            self.assertIsNone(claims["roles"])
            self.assertEqual(claims["exp"] - claims["iat"], 7 * 24 * 3600)
            jti = uuid.UUID(claims["jti"])
            self.assertEqual(jti.version, 4)
            self.assertEqual(str(jti), claims["jti"])  # canonical lower-case form
            ids.add(claims["jti"])
        self.assertEqual(len(ids), 2)

    def test_pyjwt_and_we_agree_on_expiry(self):
        now = int(time.time())
        cases = [
            ("issued 3 h less 10 s ago", 3 * 3600 - 10, True),
            ("issued 3 h and 10 s ago", 3 * 3600 + 10, False),
        ]
        for name, age, valid in cases:
            with self.subTest(name):
                token = self.issue("access", user_id=1, email="a@example.com", roles=["user"], now_ms=(now - age) * 1000)
                ours = self.tool.ask(op="check", secret=SECRET, token=token)  # the system clock
                if valid:
                    self.assertEqual(jwt.decode(token, SECRET, algorithms=["HS256"])["user_id"], 1)
                    self.assertIn("claims", ours)
                else:
                    with self.assertRaises(jwt.ExpiredSignatureError):
                        jwt.decode(token, SECRET, algorithms=["HS256"])
                    self.assertEqual(ours, {"error": REFUSED})

    # --- PyJWT's tokens, read by us --------------------------------------------------------

    def test_we_accept_or_refuse_pyjwt_tokens_by_the_time_rules(self):
        base = {"user_id": 5, "user_email": "p@example.com", "roles": ["author", "user"]}
        cases = [
            ("exp ahead, nbf behind", {"exp": NOW + 10, "nbf": NOW - 10, "iat": NOW}, True),
            ("neither exp nor nbf", {}, True),
            ("exp one second ahead", {"exp": NOW + 1}, True),
            ("exp now", {"exp": NOW}, False),
            ("exp a second ago", {"exp": NOW - 1}, False),
            ("nbf now", {"nbf": NOW}, True),
            ("nbf a second ahead", {"nbf": NOW + 1}, False),
            ("nbf ahead, no exp", {"nbf": NOW + 3600}, False),
            ("iat ahead is not checked", {"iat": NOW + 1000}, True),
        ]
        for alg in ("HS256", "HS384", "HS512"):
            for name, times, accepted in cases:
                with self.subTest(alg=alg, case=name):
                    token = jwt.encode({**base, **times}, SECRET, algorithm=alg)
                    answer = self.check(token)
                    if not accepted:
                        self.assertEqual(answer, {"error": REFUSED})
                        continue
                    self.assertIn("claims", answer, answer)
                    claims = answer["claims"]
                    self.assertEqual(claims["user_id"], 5)
                    self.assertEqual(claims["user_email"], "p@example.com")
                    self.assertEqual(claims["roles"], ["author", "user"])
                    for key in ("exp", "nbf", "iat"):
                        self.assertEqual(claims[key], times.get(key))

    def test_we_read_the_registered_claims_pyjwt_writes(self):
        payload = {"user_id": 6, "iss": "issuer", "sub": "subject", "aud": ["a", "b"], "jti": "id-1", "extra": {"x": [1, 2]}}
        claims = self.check(jwt.encode(payload, SECRET, algorithm="HS256", headers={"kid": "key-1"}))["claims"]
        self.assertEqual(
            (claims["user_id"], claims["iss"], claims["sub"], claims["aud"], claims["jti"], claims["roles"]),
            (6, "issuer", "subject", ["a", "b"], "id-1", None),
        )
        one = self.check(jwt.encode({"aud": "only"}, SECRET, algorithm="HS256"))["claims"]
        self.assertEqual(one["aud"], ["only"])

    def test_we_refuse_foreign_tokens_that_are_not_ours(self):
        payload = {"user_id": 7, "roles": ["admin"], "exp": NOW + 60}
        rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        ec_key = ec.generate_private_key(ec.SECP256R1())
        cases = [
            ("another secret", jwt.encode(payload, b"other-secret", algorithm="HS256")),
            ("alg none", jwt.encode(payload, None, algorithm="none")),
            ("RS256", jwt.encode(payload, rsa_key, algorithm="RS256")),
            ("ES256", jwt.encode(payload, ec_key, algorithm="ES256")),
            ("PS256", jwt.encode(payload, rsa_key, algorithm="PS256")),
            ("user_id as a text", jwt.encode({"user_id": "7"}, SECRET, algorithm="HS256")),
            ("roles as a text", jwt.encode({"roles": "admin"}, SECRET, algorithm="HS256")),
        ]
        for name, token in cases:
            with self.subTest(name):
                self.assertEqual(self.check(token), {"error": REFUSED})

    def test_an_empty_secret_issues_nothing_and_accepts_nothing(self):
        for op in ("access", "refresh"):
            with self.subTest(op):
                answer = self.tool.ask(op=op, secret=b"", user_id=1, email="a@example.com", roles=["admin"])
                self.assertNotIn("token", answer)
                self.assertIn("error", answer)
        for alg in ("HS256", "HS512"):
            with self.subTest(alg):
                token = jwt.encode({"user_id": 1, "roles": ["admin"]}, b"", algorithm=alg)
                self.assertEqual(self.check(token, secret=b""), {"error": REFUSED})


if __name__ == "__main__":
    unittest.main(verbosity=2)
