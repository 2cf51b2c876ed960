// The documentation pages, from the files built into the program. Until those targets exist the
// build links a small built-in stand-in page and document, so the routes work all the same.
#include <optional>
#include <string>
#include <string_view>

#include "cmd/quillmoor_server/front/router.h"

#if QUILLMOOR_HAVE_OPENAPI
#include "embedded/quillmoor_openapi.h"
#endif
#if QUILLMOOR_HAVE_SWAGGER_UI
#include "embedded/quillmoor_swagger_ui.h"
#endif

namespace quillmoor::front {
namespace {

std::optional<std::string_view> OpenApiDocument() {
#if QUILLMOOR_HAVE_OPENAPI
  return quillmoor::openapi::Find("doc.json");
#else
  // Static storage lets the returned view outlive the call. The raw string keeps its backslashes,
  // so the JSON itself holds the escaped quotes in the title.
  static constexpr std::string_view kStandIn =
      R"({"swagger":"2.0","info":{"title":"Документация сервиса \"Quillmoor\"","version":"v0.1.0"},"paths":{}})";
  return kStandIn;
#endif
}

std::optional<std::string_view> SwaggerFile(std::string_view name) {
#if QUILLMOOR_HAVE_SWAGGER_UI
  return quillmoor::swagger_ui::Find(name);
#else
  static constexpr std::string_view kStandIn =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>API</title></head>\n"
      "<body><p>API description: <a href=\"/swagger/doc.json\">/swagger/doc.json</a></p></body></html>\n";
  // Names are compared whole and without a leading slash, so in this branch any other name ends as
  // a 404 in DocsHandler.
  if (name == "index.html") return kStandIn;
  return std::nullopt;
#endif
}

}  // namespace

// Goes by the end of the name and is case-sensitive: "swagger-ui.css.map" ends in ".map" and gives
// application/json, while "LOGO.PNG" matches nothing and gets the octet-stream fallback. No
// extension here is a suffix of another, so the order of the entries does not change the result.
std::string_view TypeByExtension(std::string_view name) {
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
  };
  for (const auto& e : kTypes) {
    if (name.ends_with(e.ext)) return e.type;
  }
  return "application/octet-stream";
}

namespace {

class DocsHandler final : public IHttpHandler {
 public:
  void Serve(HttpRequest request, Responder responder) const override {
    std::string path = DecodePath(request.path).value_or("");
    std::string_view name = std::string_view(path).substr(std::string_view("/docs/").size());
    // A bare "/docs/" leaves an empty name. It is replaced before both the lookup and
    // TypeByExtension, so the index page is also sent as text/html.
    if (name.empty()) name = "index.html";
    auto file = SwaggerFile(name);
    if (!file) {
      responder.Reply(NotFoundResponse());
      return;
    }
    HttpResponse r;
    r.Set("Content-Type", std::string(TypeByExtension(name)));
    // The lookup gives only a view, so the bytes are copied into the body that the response owns.
    r.body = std::string(*file);
    responder.Reply(std::move(r));
  }
};

class SwaggerJsonHandler final : public IHttpHandler {
 public:
  void Serve(HttpRequest, Responder responder) const override {
    auto doc = OpenApiDocument();
    if (!doc) {
      responder.Reply(NotFoundResponse());
      return;
    }
    HttpResponse r;
    r.Set("Content-Type", "application/json");
    r.body = std::string(*doc);
    responder.Reply(std::move(r));
  }
};

}  // namespace

std::unique_ptr<IHttpHandler> NewDocsHandler() { return std::make_unique<DocsHandler>(); }
std::unique_ptr<IHttpHandler> swaggerJSON() { return std::make_unique<SwaggerJsonHandler>(); }

}  // namespace quillmoor::front
