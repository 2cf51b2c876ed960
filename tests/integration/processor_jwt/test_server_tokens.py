"""The server's token processor as start-up builds it from JWT_SECRET, seen through gRPC with
tokens PyJWT signs: the secret's exact bytes make a token pass the authorisation step, and an
empty secret turns tokens off with one log line."""
import time

import grpc
import jwt

import quillmoor_harness as h

pb, pb_grpc = h.grpc_stubs()

TOKENS_OFF = "JWT_SECRET is empty: tokens are off, none is issued or accepted"


def token(key: bytes, alg: str = "HS256", exp_in: int = 600) -> str:
    now = int(time.time())
    return jwt.encode({"user_id": 1, "user_email": "a@example.com", "roles": ["admin"], "exp": now + exp_in,
                       "nbf": now - 5, "iat": now - 5}, key, algorithm=alg)


class ServerTokens(h.IntegrationTestCase):
    def serve(self, env: dict):
        server = self.server()
        server.start(h.server_env(self.fresh_database(), **env))
        channel = h.grpc_channel()
        self.addCleanup(channel.close)
        return server, pb_grpc.QuillmoorServerStub(channel)

    def code_and_message(self, stub, bearer: str):
        # A token that passes reaches GetMe, which answers OK (its user 1 does not exist, so the
        # answer holds an error text). The first call after a restart may meet the previous
        # server's closed connection, hence one retry.
        for attempt in range(2):
            try:
                stub.GetMe(pb.GetMeReq(), metadata=[("authorization", "Bearer " + bearer)])
            except grpc.RpcError as err:
                if err.code() == grpc.StatusCode.UNAVAILABLE and attempt == 0:
                    continue
                return err.code(), err.details()
            return grpc.StatusCode.OK, ""

    def test_the_secret_is_taken_byte_for_byte(self):
        secret = " s3cret value\t"
        server, stub = self.serve({"JWT_SECRET": secret})
        cases = [
            ("HS256 under the secret", token(secret.encode()), grpc.StatusCode.OK),
            ("HS512 under the secret", token(secret.encode(), "HS512"), grpc.StatusCode.OK),
            ("under the trimmed secret", token(secret.strip().encode()), grpc.StatusCode.UNAUTHENTICATED),
            ("expired", token(secret.encode(), exp_in=-1), grpc.StatusCode.UNAUTHENTICATED),
        ]
        for name, bearer, code in cases:
            with self.subTest(name):
                got_code, message = self.code_and_message(stub, bearer)
                self.assertEqual(got_code, code, message)
                if code == grpc.StatusCode.UNAUTHENTICATED:
                    self.assertEqual(message, "invalid token")
        self.assertNotIn(TOKENS_OFF, server.stderr_text())

    def test_an_empty_secret_turns_tokens_off_with_one_line(self):
        for name, env in [("unset", {}), ("empty", {"JWT_SECRET": ""})]:
            with self.subTest(name):
                server, stub = self.serve(env)
                lines = [line for line in server.stderr_text().splitlines() if line.endswith(TOKENS_OFF)]
                self.assertEqual(len(lines), 1, server.stderr_text())
                for alg in ("HS256", "HS512"):
                    got_code, message = self.code_and_message(stub, token(b"", alg))
                    self.assertEqual((got_code, message), (grpc.StatusCode.UNAUTHENTICATED, "invalid token"))
                server.stop()


if __name__ == "__main__":
    h.main()
