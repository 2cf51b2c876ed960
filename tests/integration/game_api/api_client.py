"""One way to call QuillmoorServer through the HTTP front and over direct gRPC, so that a test
can run the same calls both ways and compare the answers.

A call takes the request message and gives back the answer as the front writes it in JSON: every
field with its zero value, absent optional fields left out, an absent record null, field names as
the JSON names. Over gRPC the answer is turned into the same shape from the message. A status
answer (a refusal) raises ApiError with the HTTP status, the gRPC code and the message, the same
fields either way. Routes come from the proto's own google.api.http options, not from a copy.

The server of a test class (ApiTestCase) runs with a token secret and a file domain; its accounts
are seeded in the database with a bcrypt hash of one password and log in through the API.
"""
from __future__ import annotations

import io
import json
import re
import subprocess
import urllib.parse
import zipfile

import grpc
from google.protobuf import json_format

import quillmoor_harness as h

pb, pb_grpc = h.grpc_stubs()
# Generated with the stubs from proto/google/api.
from google.api import annotations_pb2, httpbody_pb2  # noqa: E402

URL = "http://127.0.0.1:8090"
# File references come out under the front's own download route, so a client can fetch them.
DOMAIN = URL + "/api/files/"
SECRET = "game-api-secret"
PASSWORD = "Secret-pass-1"

SERVICE = pb.DESCRIPTOR.services_by_name["QuillmoorServer"]

# gRPC code -> HTTP status, as the front maps them.
HTTP_OF_CODE = {0: 200, 1: 499, 2: 500, 3: 400, 4: 504, 5: 404, 6: 409, 7: 403, 8: 429, 9: 400, 10: 409,
                11: 400, 12: 501, 13: 500, 14: 503, 15: 500, 16: 401}


class ApiError(Exception):
    def __init__(self, http: int, code: int, message: str):
        super().__init__(f"HTTP {http}, code {code}: {message}")
        self.http, self.code, self.message = http, code, message

    def __eq__(self, other):
        return isinstance(other, ApiError) and (self.http, self.code, self.message) == \
            (other.http, other.code, other.message)

    def tuple(self):
        return self.http, self.code, self.message


class Download:
    """What a download gave: the body, its media type and the two headers the handlers set."""

    def __init__(self, content_type: str, data: bytes, headers: dict):
        self.content_type = content_type
        self.data = data
        self.disposition = headers.get("content-disposition")
        self.nosniff = headers.get("x-content-type-options")

    def __eq__(self, other):
        return isinstance(other, Download) and vars(self) == vars(other)

    def __repr__(self):
        return f"Download({self.content_type!r}, {len(self.data)} bytes, {self.disposition!r}, {self.nosniff!r})"


def _is_synthetic_optional(field) -> bool:
    oneof = field.containing_oneof
    return oneof is not None and oneof.name == "_" + field.name


def front_json(message) -> dict:
    """The message as the front writes it: MessageToDict with zero values, plus null for every
    absent record that is not an optional field (MessageToDict leaves those out)."""
    out = json_format.MessageToDict(message, including_default_value_fields=True)
    _add_nulls(message, out)
    return out


def _add_nulls(message, out: dict) -> None:
    for field in message.DESCRIPTOR.fields:
        if field.type != field.TYPE_MESSAGE:
            continue
        name = field.json_name
        if field.label == field.LABEL_REPEATED:
            if field.message_type.GetOptions().map_entry:
                continue
            for item, item_out in zip(getattr(message, field.name), out.get(name, [])):
                if isinstance(item_out, dict):
                    _add_nulls(item, item_out)
        elif message.HasField(field.name):
            if isinstance(out.get(name), dict):
                _add_nulls(getattr(message, field.name), out[name])
        elif not _is_synthetic_optional(field):
            out[name] = None


def _route(method_name: str):
    rule = SERVICE.methods_by_name[method_name].GetOptions().Extensions[annotations_pb2.http]
    verb = rule.WhichOneof("pattern")
    return verb.upper(), getattr(rule, verb), rule.body


class Rest:
    """Calls through the HTTP front (urllib)."""

    name = "rest"

    def call(self, method: str, request, token: str | None = None, body: bytes | None = None,
             headers: dict | None = None):
        """The answer to METHOD with REQUEST. BODY, when given, is sent instead of the request's
        JSON (the path still comes from the request)."""
        verb, template, body_rule = _route(method)
        path_vars = []

        def fill(match):
            name = match.group(1)
            path_vars.append(name)
            return urllib.parse.quote(str(getattr(request, name)), safe="")

        path = re.sub(r"\{([A-Za-z_]+)\}", fill, template)
        all_headers = {"Content-Type": "application/json"}
        if token:
            all_headers["Authorization"] = "Bearer " + token
        all_headers.update(headers or {})
        data = body
        if body_rule == "*" and data is None:
            data = json_format.MessageToJson(request, ensure_ascii=False).encode()
        elif body_rule == "":
            # The fields the path does not carry go into the query, by field name.
            query = {k: v for k, v in json_format.MessageToDict(request, preserving_proto_field_name=True).items()
                     if k not in path_vars}
            if query:
                path += "?" + urllib.parse.urlencode(query)
        status, rsp_headers, raw = h.http_request(verb, URL + path, body=data, headers=all_headers)
        if status != 200:
            record = json.loads(raw)
            self._check_record(status, record)
            raise ApiError(status, record["code"], record["message"])
        output = SERVICE.methods_by_name[method].output_type
        if output.full_name == "google.api.HttpBody":
            return Download(rsp_headers.get("content-type", ""), raw, rsp_headers)
        return json.loads(raw)

    @staticmethod
    def _check_record(status, record):
        # The raw-body codec leaves the empty details out.
        assert set(record) - {"details"} == {"code", "message"} and record.get("details", []) == [], record
        assert HTTP_OF_CODE.get(record["code"], 500) == status, (status, record)


class Grpc:
    """Direct gRPC calls (grpcio) on port 8080."""

    name = "grpc"

    def __init__(self):
        self.channel = h.grpc_channel()
        self.stub = pb_grpc.QuillmoorServerStub(self.channel)

    def close(self):
        self.channel.close()

    def call(self, method: str, request, token: str | None = None, body=None, headers=None):
        assert body is None and not headers, "raw bodies and headers belong to the front"
        metadata = [("authorization", "Bearer " + token)] if token else []
        try:
            rsp, call = getattr(self.stub, method).with_call(request, metadata=metadata, timeout=60)
        except grpc.RpcError as err:
            code = err.code().value[0]
            raise ApiError(HTTP_OF_CODE.get(code, 500), code, err.details()) from None
        if isinstance(rsp, httpbody_pb2.HttpBody):
            return Download(rsp.content_type, rsp.data, {k.lower(): v for k, v in call.initial_metadata()})
        return front_json(rsp)


def bcrypt_hash(password: str) -> str:
    """A bcrypt hash from Python's bcrypt (cost 4: the seeded accounts need no strength)."""
    out = subprocess.run(["/usr/bin/python3", "-c", "import bcrypt, sys; "
                          "print(bcrypt.hashpw(sys.argv[1].encode(), bcrypt.gensalt(4)).decode())", password],
                         capture_output=True, text=True, check=True, timeout=60)
    return out.stdout.strip()


class Account:
    def __init__(self, id_: int, email: str, token: str):
        self.id, self.email, self.token = id_, email, token


class ApiTestCase(h.SharedServerTestCase):
    """One server for the class (token secret, file domain), the two transports, and accounts
    seeded in its database: `accounts[name]` for each of ACCOUNTS (name -> roles)."""

    ACCOUNTS = {
        "author": ["user", "author"],
        "author2": ["user", "author"],
        "organizer": ["user", "organizer"],
        "admin": ["admin"],
        "user": ["user"],
    }

    server_extra_env = {"JWT_SECRET": SECRET, "FILE_PREFIX_DOMAIN": DOMAIN}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.db = cls.dsn
        cls.rest = Rest()
        cls.grpc = Grpc()
        cls.s3 = h.S3Client(h.shared_s3().env)
        password_hash = bcrypt_hash(PASSWORD)
        cls.accounts = {}
        for name, roles in cls.ACCOUNTS.items():
            email = f"{name}@{cls.__name__.lower()}.example"
            [row] = h.query(cls.db, "INSERT INTO users (username, email, password_hash, roles) "
                                    "VALUES (:'name', :'email', :'hash', :'roles'::jsonb) RETURNING id",
                            name=name, email=email, hash=password_hash, roles=json.dumps(roles))
            login = cls.grpc.call("Login", pb.LoginReq(email=email, password=PASSWORD))
            assert login["error"] == "" and login["accessToken"], login
            cls.accounts[name] = Account(row["id"], email, login["accessToken"])

    @classmethod
    def tearDownClass(cls):
        cls.grpc.close()
        super().tearDownClass()

    def tearDown(self):
        self.assertTrue(self.server.running(), self.server.stderr_text()[-3000:])
        super().tearDown()

    def token(self, name: str) -> str:
        return self.accounts[name].token

    def both(self):
        """The two transports, each in a subTest of its name."""
        for client in (self.rest, self.grpc):
            with self.subTest(transport=client.name):
                yield client

    def assertRefused(self, client, method, request, http, message, token=None, **kwargs):
        with self.assertRaises(ApiError) as caught:
            client.call(method, request, token=token, **kwargs)
        self.assertEqual((caught.exception.http, caught.exception.message), (http, message))
        self.assertEqual(HTTP_OF_CODE[caught.exception.code], http)


# ---------------------------------------------------------------- test files

def png(width: int = 1, height: int = 1) -> bytes:
    """A valid PNG picture."""
    import struct
    import zlib

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + b"\x80\x40\x20" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def zip_of(entries: dict) -> bytes:
    """A ZIP file of entries (name -> text or bytes), Deflate-compressed."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries.items():
            z.writestr(name, data)
    return out.getvalue()


def archive(name: str, story: dict, files: dict | None = None, **extra) -> bytes:
    """A scenario archive: its document (version 1, name, EXTRA members, story) and FILES."""
    document = {"version": 1, "name": name, **extra, "story": story}
    return zip_of({"scenario.json": json.dumps(document, ensure_ascii=False), **(files or {})})


PDF = b"%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n"
MP3 = b"ID3\x03\x00\x00\x00\x00\x00\x0a" + b"\x00" * 10 + b"\xff\xfb\x90\x00" + b"\x00" * 64
