"""The gRPC service on :8080 through a client that nobody here wrote (grpcio, stubs generated from
proto/main.proto now): the test calls, the documents, and the authorisation interceptor."""
import grpc

import quillmoor_harness as h

pb, pb_grpc = h.grpc_stubs()

TOKENS = [
    # (name, metadata)
    ("no metadata", None),
    ("valid-looking token", [("authorization", "Bearer abc.def.ghi")]),
    ("garbage token", [("authorization", "garbage")]),
    ("empty bearer", [("authorization", "Bearer ")]),
]


class GrpcApi(h.IntegrationTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.db = h.fresh_database("grpc_api")
        cls.srv = h.Server()
        cls.srv.start(h.server_env(cls.db))
        cls.channel = h.grpc_channel()
        cls.stub = pb_grpc.QuillmoorServerStub(cls.channel)

    @classmethod
    def tearDownClass(cls):
        cls.channel.close()
        cls.srv.stop()
        report = cls.srv.sanitizer_report()
        assert report is None, report
        super().tearDownClass()

    def test_public_calls_answer_alike_with_any_token_or_none(self):
        docs = {"GetTerms": "TERMS.md", "GetPrivacy": "PRIVACY.md", "GetConsent": "CONSENT.md"}
        for name, md in TOKENS:
            with self.subTest(token=name):
                self.assertEqual(self.stub.Ping(pb.PingReq(), metadata=md), pb.PingRsp())
                for text in ["", "abc", "Привет, мир! Ёлка — «кавычки» 🕵️", "x" * 100_000]:
                    self.assertEqual(self.stub.Echo(pb.EchoReq(text=text), metadata=md).text, text)
                for method, file in docs.items():
                    rsp = getattr(self.stub, method)(getattr(pb, method + "Req")(), metadata=md)
                    want = (h.SOURCE_DIR / "docs" / file).read_bytes()
                    self.assertEqual(rsp.error, "")
                    self.assertEqual(rsp.text.encode("utf-8"), want, file)
                    self.assertTrue(rsp.text.startswith("# "), "the first line is the title")

    def test_protected_methods_refuse_missing_and_bad_tokens(self):
        cases = [
            # (metadata, message)
            (None, "authorization token is not provided"),
            ([("x-other", "1")], "authorization token is not provided"),
            ([("authorization", "Bearer ")], "invalid token format"),
            ([("authorization", "bearer abc")], "invalid token"),
            ([("authorization", "Bearer abc.def.ghi")], "invalid token"),
            ([("authorization", "abc.def.ghi")], "invalid token"),
        ]
        calls = [
            lambda md: self.stub.GetMe(pb.GetMeReq(), metadata=md),
            lambda md: self.stub.GetUsers(pb.GetUsersReq(), metadata=md),
            lambda md: self.stub.DeleteLastTeamAction(pb.DeleteLastTeamActionReq(id=1), metadata=md),
        ]
        for md, message in cases:
            for call in calls:
                with self.subTest(metadata=md, message=message):
                    with self.assertRaises(grpc.RpcError) as err:
                        call(md)
                    self.assertEqual(err.exception.code(), grpc.StatusCode.UNAUTHENTICATED)
                    self.assertEqual(err.exception.details(), message)

    def test_public_method_needs_no_token(self):
        # An empty catalogue: the call passed without a token and reached the database.
        self.assertEqual(self.stub.GetScenariosCatalog(pb.GetScenariosCatalogReq()), pb.GetScenariosCatalogRsp())

    def test_unknown_method_is_unimplemented(self):
        call = self.channel.unary_unary("/brindle.quillmoor_server.QuillmoorServer/NoSuchMethod",
                                        request_serializer=lambda m: m.SerializeToString(),
                                        response_deserializer=pb.PingRsp.FromString)
        with self.assertRaises(grpc.RpcError) as err:
            call(pb.PingReq())
        self.assertEqual(err.exception.code(), grpc.StatusCode.UNIMPLEMENTED)

    def test_message_size_limit(self):
        # 65 MiB is accepted; a larger request is refused by the server.
        limit = 68_157_440
        fits = "a" * (limit - 16)
        self.assertEqual(len(self.stub.Echo(pb.EchoReq(text=fits)).text), len(fits))
        with self.assertRaises(grpc.RpcError) as err:
            self.stub.Echo(pb.EchoReq(text="a" * (limit + 1)))
        self.assertEqual(err.exception.code(), grpc.StatusCode.RESOURCE_EXHAUSTED)


if __name__ == "__main__":
    h.main()
