"""The Swagger UI page at /docs/ as a browser shows it: headless Chromium loads the page from the
real server, Swagger UI fetches /swagger/doc.json, and the rendered DOM must list every operation
of the document. A screenshot of the page is kept under the build folder."""
import html.parser
import json
import unittest

import quillmoor_harness as h

BASE = "http://127.0.0.1:8090"
DOC_PATH = h.BUILD_DIR / "generated" / "openapi" / "doc.json"
ARTIFACTS = h.BUILD_DIR / "test-artifacts" / "swagger_ui"
SCREEN = (1280, 2400)
# Elements without an end tag in the serialized DOM.
VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source",
        "track", "wbr"}
VERBS = {"get", "put", "post", "delete", "patch", "head", "options"}


class Opblocks(html.parser.HTMLParser):
    """Per rendered operation: verb, path, summary, whether it shows the lock of a secured
    operation; and the tag headings and the page title."""

    def __init__(self):
        super().__init__()
        self.operations = []
        self.tags = []
        self.title = ""
        self._depth = 0
        self._open = []      # depth at which the current operation's div opened
        self._text_into = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        classes = (a.get("class") or "").split()
        if tag not in VOID:
            self._depth += 1
        if tag == "div" and "opblock" in classes:
            verb = next((c[len("opblock-"):] for c in classes
                         if c.startswith("opblock-") and c[len("opblock-"):] in VERBS), "")
            self.operations.append({"verb": verb, "path": None, "summary": "", "locked": False})
            self._open.append(self._depth)
        elif self._open and "data-path" in a and "opblock-summary-path" in classes:
            self.operations[-1]["path"] = a["data-path"]
        elif self._open and "opblock-summary-description" in classes:
            self._text_into = ("summary", self._depth)
        elif self._open and tag == "button" and "authorization__btn" in classes:
            self.operations[-1]["locked"] = True
        elif tag == "h3" and "opblock-tag" in classes and "data-tag" in a:
            self.tags.append(a["data-tag"])
        elif tag == "title":
            self._text_into = ("title", self._depth)

    def handle_endtag(self, tag):
        if tag in VOID:
            return
        if self._text_into and self._text_into[1] == self._depth:
            self._text_into = None
        if self._open and self._open[-1] == self._depth:
            self._open.pop()
        self._depth -= 1

    def handle_data(self, data):
        if not self._text_into:
            return
        if self._text_into[0] == "title":
            self.title += data
        else:
            self.operations[-1]["summary"] += data


class SwaggerUi(h.IntegrationTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.doc_bytes = DOC_PATH.read_bytes()
        cls.doc = json.loads(cls.doc_bytes)
        cls.srv = h.Server()
        cls.srv.start(h.server_env(h.fresh_database("swagger_ui")), wait_ports=(8080, 8090))

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        report = cls.srv.sanitizer_report()
        assert report is None, report
        super().tearDownClass()

    def expected_operations(self):
        ops = []
        for path, item in self.doc["paths"].items():
            for verb, op in item.items():
                ops.append({"verb": verb, "path": path, "summary": op["summary"],
                            "locked": op.get("security", self.doc["security"]) != []})
        return sorted(ops, key=lambda o: (o["verb"], o["path"]))

    def test_page_lists_every_operation_of_the_document(self):
        page = Opblocks()
        page.feed(h.chromium_dom(f"{BASE}/docs/"))
        self.assertEqual(page.title, "API")
        got = sorted(page.operations, key=lambda o: (o["verb"], o["path"] or ""))
        want = self.expected_operations()
        self.assertEqual(len(want), 60)  # the 58 methods of the service and the two event streams
        # Verb, path and summary of each; the lock only on operations that ask for a token.
        self.assertEqual(got, want)
        self.assertEqual(set(page.tags),
                         {t for item in self.doc["paths"].values() for op in item.values()
                          for t in op["tags"]})

    def test_screenshot(self):
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        path = ARTIFACTS / "docs.png"
        path.unlink(missing_ok=True)
        h.chromium_screenshot(f"{BASE}/docs/", path, size=SCREEN)
        png = path.read_bytes()
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        width, height = int.from_bytes(png[16:20], "big"), int.from_bytes(png[20:24], "big")
        self.assertEqual((width, height), SCREEN)
        print(f"screenshot: {path}")

    def test_document_and_page_files_are_served_as_built(self):
        dist = h.SOURCE_DIR / "node_modules" / "swagger-ui-dist"
        page = h.SOURCE_DIR / "cmd" / "quillmoor_server" / "swagger_ui" / "index.html"
        cases = [
            # (path, expected bytes, expected Content-Type prefix)
            ("/swagger/doc.json", self.doc_bytes, "application/json"),
            ("/docs/", page.read_bytes(), "text/html"),
            ("/docs/swagger-ui-bundle.js", (dist / "swagger-ui-bundle.js").read_bytes(), None),
            ("/docs/swagger-ui.css", (dist / "swagger-ui.css").read_bytes(), "text/css"),
        ]
        for path, body, content_type in cases:
            with self.subTest(path=path):
                status, headers, got = h.http_request("GET", BASE + path)
                self.assertEqual(status, 200)
                self.assertEqual(got, body)
                if content_type:
                    self.assertTrue(headers.get("content-type", "").startswith(content_type),
                                    headers.get("content-type"))
        self.assertEqual(h.http_request("GET", BASE + "/swagger/doc.json")[1]["content-type"],
                         "application/json")


if __name__ == "__main__":
    h.main()
