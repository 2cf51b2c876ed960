"""The object store at start-up, against the real binary and the S3 test server: the bucket is
created, a restart on the same store comes up, and every way the store can be out of reach or
refuse us ends the start with the "Unable to create connection rustfs: " line and exit 1."""
import socket
import time

import quillmoor_harness as h

FATAL = "Unable to create connection rustfs: "


def messages(server) -> list[str]:
    return [line.split(" ", 2)[2] for line in server.stderr_text().splitlines() if line.count(" ") >= 2]


class BucketAtStartup(h.IntegrationTestCase):
    def test_bucket_is_created_and_a_restart_on_the_same_store_comes_up(self):
        s3 = self.start_s3(user="quillmoor", password="secret-1", bucket="evidence")
        with self.assertRaises(AssertionError):  # no bucket yet
            s3.keys()
        env = {"DATABASE_URL": self.fresh_database(), **s3.env}
        first = self.start_server(env)
        self.assertEqual(s3.keys(), [])
        s3.put("kept.png", b"\x89PNG\r\n\x1a\n", "image/png")
        first.stop()

        second = self.start_server(env)  # the bucket exists and is ours
        self.assertIn("Serving gRPC on 0.0.0.0:8080", second.log_messages(holding="Serving gRPC on 0.0.0.0:8080"))
        self.assertEqual(s3.keys(), ["kept.png"])
        self.assertEqual(s3.get("kept.png"), (b"\x89PNG\r\n\x1a\n", "image/png"))


class StoreOutOfReach(h.IntegrationTestCase):
    def run_until_exit(self, env: dict, limit: float = 30):
        server = self.server()
        started = time.monotonic()
        # With a secret, so that the fatal line is the only line.
        server.start({"DATABASE_URL": self.db, "JWT_SECRET": "secret", **env}, wait_ports=())
        code = server.wait_exit(limit)
        return code, messages(server), time.monotonic() - started, server

    def setUp(self):
        super().setUp()
        self.db = self.fresh_database()

    def test_set_up_and_store_refusals_are_fatal(self):
        s3 = self.start_s3(user="quillmoor", password="secret-1")
        cases = [
            # (name, S3_* overrides, text the fatal line must hold)
            ("wrong secret", {"S3_PASSWORD": "secret-2"}, "SignatureDoesNotMatch"),
            ("unknown key id", {"S3_USER": "someone"}, "InvalidAccessKeyId"),
            ("key id without secret", {"S3_PASSWORD": ""}, "secret access key is empty"),
            ("secret without key id", {"S3_USER": ""}, "access key id is empty"),
            ("endpoint without a scheme", {"S3_HOST": f"127.0.0.1:{s3.port}"}, "invalid S3 endpoint"),
            ("endpoint of another scheme", {"S3_HOST": f"ftp://127.0.0.1:{s3.port}"}, "invalid S3 endpoint"),
            ("nothing listens", {"S3_HOST": f"http://127.0.0.1:{h.free_port()}"}, "CreateBucket"),
        ]
        for name, overrides, text in cases:
            with self.subTest(name):
                code, lines, _, _ = self.run_until_exit({**s3.env, **overrides})
                self.assertEqual(code, 1)
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith(FATAL), lines)
                self.assertIn(text, lines[0])
        with self.assertRaises(AssertionError):  # no refused start made the bucket
            s3.keys()

    def test_a_store_that_never_answers_ends_the_start_at_the_three_second_limit(self):
        silent = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)  # connections complete in the backlog; nothing is ever read or sent
        self.addCleanup(silent.close)
        env = {"S3_HOST": f"http://127.0.0.1:{silent.getsockname()[1]}", "S3_USER": "a",
               "S3_PASSWORD": "b", "S3_BUCKET": "quillmoor"}
        code, lines, elapsed, server = self.run_until_exit(env, limit=15)
        self.assertEqual(code, 1)
        self.assertEqual(lines, [FATAL + "operation error S3: CreateBucket, context deadline exceeded"])
        self.assertGreaterEqual(elapsed, 2.9)  # it waited for the limit, not less
        self.assertFalse(server.port_open(8080))


if __name__ == "__main__":
    h.main()
