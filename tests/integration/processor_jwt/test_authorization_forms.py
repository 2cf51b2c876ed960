"""The authorisation step of the real binary, as one table over both roads: every form of the
Authorization value through gRPC (grpcio) and through the HTTP front, with its status and message
and, over HTTP, its 401 and "WWW-Authenticate". Tokens are signed by PyJWT under the server's
secret; a token that passes meets the method's handler, never the interceptor's refusal."""
import json
import time

import grpc
import jwt

import quillmoor_harness as h

pb, pb_grpc = h.grpc_stubs()

SECRET = "forms-secret"
URL = "http://127.0.0.1:8090"
NOT_FOUND = "Сценарий не найден"


def token(exp_in: int = 600, roles=("admin",), key: str = SECRET) -> str:
    now = int(time.time())
    return jwt.encode({"user_id": 3, "user_email": "a@example.com", "roles": list(roles), "exp": now + exp_in,
                       "iat": now - 5}, key, algorithm="HS256")


VALID = token()
FORMS = [
    # (name, Authorization value or None, message; None: passes)
    ("no metadata", None, "authorization token is not provided"),
    ("Bearer and one space", "Bearer ", "invalid token format"),
    ("an empty value", "", "invalid token format"),
    ("lower-case bearer, valid token", "bearer " + VALID, "invalid token"),
    ("valid token without prefix", VALID, None),
    ("Bearer, valid token", "Bearer " + VALID, None),
    ("Bearer, valid token of a plain user", "Bearer " + token(roles=("user",)), None),
    ("garbage token", "Bearer garbage", "invalid token"),
    ("expired token", "Bearer " + token(exp_in=-1), "invalid token"),
    ("under another secret", "Bearer " + token(key="another"), "invalid token"),
]

# Protected methods: (gRPC call, HTTP method, path).
PROTECTED = [
    ("GetMe", lambda s, md: s.GetMe(pb.GetMeReq(), metadata=md), "GET", "/api/users/me"),
    ("GetUsers", lambda s, md: s.GetUsers(pb.GetUsersReq(), metadata=md), "GET", "/api/users"),
    ("StartGame", lambda s, md: s.StartGame(pb.StartGameReq(id=1), metadata=md), "PUT", "/api/games/1/start"),
    ("DeleteLastTeamAction", lambda s, md: s.DeleteLastTeamAction(pb.DeleteLastTeamActionReq(id=1), metadata=md),
     "DELETE", "/api/teams/1/last-actions"),
]


HTTP_STATUS = {grpc.StatusCode.OK: 200, grpc.StatusCode.PERMISSION_DENIED: 403}

# HTTP drops the white space at the end of a header value (it is no part of the value), so over
# the front "Bearer " arrives as "Bearer": no prefix, and the processor refuses the word.
HTTP_MESSAGE = {"Bearer and one space": "invalid token"}


class AuthorizationForms(h.SharedServerTestCase):
    server_extra_env = {"JWT_SECRET": SECRET}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.channel = h.grpc_channel()
        cls.stub = pb_grpc.QuillmoorServerStub(cls.channel)

    @classmethod
    def tearDownClass(cls):
        cls.channel.close()
        super().tearDownClass()

    def grpc_answer(self, call, authorization):
        md = None if authorization is None else [("authorization", authorization)]
        try:
            call(self.stub, md)
        except grpc.RpcError as err:
            return err.code(), err.details()
        return grpc.StatusCode.OK, ""

    def http_answer(self, method, path, authorization):
        headers = {} if authorization is None else {"Authorization": authorization}
        body = b"{}" if method in ("PUT", "POST") else None
        return h.http_request(method, URL + path, body=body, headers=headers)

    def test_every_form_on_every_protected_method_over_both_roads(self):
        rows = []
        for form, authorization, message in FORMS:
            for method, call, verb, path in PROTECTED:
                with self.subTest(form=form, method=method):
                    code, details = self.grpc_answer(call, authorization)
                    status, headers, body = self.http_answer(verb, path, authorization)
                    rows.append((form, method, code.name, details, status, headers.get("www-authenticate", "")))
                    if message is None:
                        # Past the interceptor: the handler's own answer, the same on both roads
                        # (a plain user meets GetUsers' level test, the others run).
                        self.assertNotEqual(code, grpc.StatusCode.UNAUTHENTICATED, details)
                        self.assertEqual(status, HTTP_STATUS[code], body)
                        self.assertNotIn("www-authenticate", headers)
                        continue
                    self.assertEqual((code, details), (grpc.StatusCode.UNAUTHENTICATED, message))
                    over_http = HTTP_MESSAGE.get(form, message)
                    self.assertEqual(status, 401, body)
                    self.assertEqual(headers.get("www-authenticate"), over_http)
                    self.assertEqual(json.loads(body), {"code": 16, "message": over_http, "details": []})
        print("\n".join(" | ".join(str(c) for c in r) for r in rows))

    def test_public_methods_answer_alike_whatever_token_came(self):
        # Neither Ping nor GetScenario reads the token: any form, or none, gets the same answer.
        for form, authorization, _ in FORMS:
            with self.subTest(form=form):
                md = None if authorization is None else [("authorization", authorization)]
                self.assertEqual(self.stub.Ping(pb.PingReq(), metadata=md), pb.PingRsp())
                md = None if authorization is None else [("authorization", authorization)]
                self.assertEqual(self.stub.GetScenario(pb.GetScenarioReq(id=1), metadata=md).error, NOT_FOUND)
                status, headers, body = self.http_answer("GET", "/api/test/ping", authorization)
                self.assertEqual((status, json.loads(body)), (200, {}))
                status, headers, body = self.http_answer("GET", "/api/scenarios/1", authorization)
                self.assertEqual((status, json.loads(body)), (200, {"error": NOT_FOUND, "scenario": None}))
                self.assertNotIn("www-authenticate", headers)


if __name__ == "__main__":
    h.main()
