/*
 * Answers page and asset requests from files embedded in the binary. The handler's constructor
 * does the work once: it hashes the embedded files into a version, fills one HTML template three
 * ways and builds the policy header; requests then only read those strings. The version joins
 * pages to assets, since an asset is found only when its path carries the version the pages name.
 * IsPagePath says which paths belong here, and Serve does not repeat its checks: a path under no
 * prefix it knows gets the organiser page.
 */
#include "cmd/quillmoor_server/front/pages.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/quillmoor_server/front/router.h"

#if QUILLMOOR_HAVE_WEB
#include "embedded/quillmoor_web.h"
#endif

namespace quillmoor::front {
namespace {

using Files = std::vector<std::pair<std::string_view, std::string_view>>;

const Files& Embedded() {
#if QUILLMOOR_HAVE_WEB
  return quillmoor::web::All();
#else
  // With no embedded files each lookup fails: assets answer 404 and the pages have empty bodies.
  static const Files none;
  return none;
#endif
}

std::optional<std::string_view> Embedded(std::string_view name) {
  for (const auto& [n, bytes] : Embedded()) {
    if (n == name) return bytes;
  }
  return std::nullopt;
}

// The template of the three pages. Asset refuses it by name, since its placeholders are filled
// only in the constructor.
constexpr std::string_view kShell = "page.html";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsId(std::string_view s) {
  // The limit is on length, and leading zeros pass: "007" is an id. A "/" is no digit, so
  // "/games/12/x" is turned down too.
  if (s.empty() || s.size() > 19) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "/games/{id}" or "/team-story/{id}": the id segment, if the path is one of them.
std::optional<std::string_view> IdAfter(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix) || !IsId(path.substr(prefix.size()))) return std::nullopt;
  return path.substr(prefix.size());
}

// The hash of every embedded file, names and bytes (FNV-1a): a new build with any file changed
// serves its assets under new names.
std::string AssetsVersion() {
  std::uint64_t h = 14695981039346656037ull;
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    // Closes each string with an extra step, so the split counts: "ab", "c" and "a", "bc" feed
    // different sequences.
    h = (h ^ 0xff) * 1099511628211ull;
  };
  for (const auto& [name, bytes] : Embedded()) {
    mix(name);
    mix(bytes);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Shifts 60 down to 16 by 4 take the top 48 bits as 12 hex digits.
  for (int shift = 60; shift >= 16; shift -= 4) out += kHex[(h >> shift) & 0xf];
  return out;
}

// Resumes after the inserted value, so a value holding the placeholder is not expanded again. An
// empty placeholder would match forever. Values go in unescaped.
std::string Replace(std::string text, std::string_view placeholder, std::string_view value) {
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
  return text;
}

// The scheme, host and port of an absolute http(s) address made only of the characters a
// policy source may hold; empty otherwise.
std::string OriginOf(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "";
  std::string scheme(url.substr(0, scheme_end));
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (scheme != "http" && scheme != "https") return "";
  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty()) return "";
  // A space or ";" would end the source or the directive in the policy, so such a host yields
  // nothing. Brackets and ":" admit IPv6 literals and ports; "@" is out, which refuses user info.
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == ':' || c == '[' || c == ']';
    if (!ok) return "";
  }
  return scheme + "://" + std::string(host);
}

// Whether Accept-Encoding takes gzip: a "gzip" (or "*") coding whose q is not zero.
bool TakesGzip(const HttpRequest& request) {
  for (std::string_view value : request.HeaderValues("Accept-Encoding")) {
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      std::string_view item = value.substr(0, comma);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      std::size_t semi = item.find(';');
      std::string coding = LowerAscii(Trim(item.substr(0, semi)));
      if (coding != "gzip" && coding != "x-gzip" && coding != "*") continue;
      std::string_view q = semi == std::string_view::npos ? "" : Trim(item.substr(semi + 1));
      // A weight of only zeros and dots refuses the coding: "q=0.000" does, while the 5 in "q=0.5"
      // accepts it.
      if ((q.starts_with("q=") || q.starts_with("Q=")) && q.substr(2).find_first_not_of("0.") == std::string_view::npos)
        continue;
      return true;
    }
  }
  return false;
}

class Pages final : public IHttpHandler {
 public:
  explicit Pages(std::string_view file_prefix_domain)
      : policy_(PagesContentSecurityPolicy(file_prefix_domain)), version_(AssetsVersion()) {
    std::string shell(Embedded(kShell).value_or(""));
    // Filled before the template is copied, so the three pages point at the same asset version.
    shell = Replace(std::move(shell), "{{assets}}", std::string(kAssetsPrefix) + version_ + "/");
    team_ = Replace(Replace(shell, "{{title}}", "Команда — Quillmoor"), "{{entry}}", "team.js");
    organiser_ = Replace(Replace(shell, "{{title}}", "Организатор — Quillmoor"), "{{entry}}", "organiser.js");
    studio_ = Replace(Replace(shell, "{{title}}", "Студия автора — Quillmoor"), "{{entry}}", "studio.js");
  }

  void Serve(HttpRequest request, Responder responder) const override {
    std::string path = DecodePath(request.path).value_or("");
    HttpResponse r;
    if (request.method != "GET" && request.method != "HEAD") {
      r.status = 405;
      r.Set("Allow", "GET, HEAD");
      r.Set("Content-Type", "text/plain; charset=utf-8");
      r.body = "405 method not allowed\n";
    } else if (path.starts_with(kAssetsPrefix)) {
      r = Asset(std::string_view(path).substr(kAssetsPrefix.size()), TakesGzip(request));
    } else {
      r.Set("Content-Type", "text/html; charset=utf-8");
      r.Set("Cache-Control", "no-cache");
      // "/scenarios" as a prefix covers both the list and one scenario; "/" and "/games/{id}"
      // share the organiser page.
      r.body = path.starts_with("/team-story/") ? team_ : path.starts_with("/scenarios") ? studio_ : organiser_;
    }
    // Set after the branches, so the 405 and 404 answers carry these headers too.
    r.Set("Content-Security-Policy", policy_);
    r.Set("X-Content-Type-Options", "nosniff");
    r.Set("Referrer-Policy", "no-referrer");
    responder.Reply(std::move(r));
  }

 private:
  // "{version}/{name}": the file of this build; an older build's names are gone.
  HttpResponse Asset(std::string_view rest, bool gzip) const {
    std::size_t slash = rest.find('/');
    std::string_view name = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
    std::optional<std::string_view> file;
    // Another version must miss: serving today's bytes under its name would let them be cached
    // there for a year. A ".gz" file is not served by its own name, only as an encoding of the
    // plain file.
    if (rest.substr(0, slash) == version_ && name != kShell && !name.ends_with(".gz")) file = Embedded(name);
    if (!file) return NotFoundResponse();
    HttpResponse r;
    r.Set("Content-Type", std::string(TypeByExtension(name)));
    r.Set("Cache-Control", "public, max-age=31536000, immutable");
    // Set on the plain copy as well, so a shared cache keeps the two encodings apart whichever it
    // stores first.
    r.Set("Vary", "Accept-Encoding");
    std::optional<std::string_view> packed = gzip ? Embedded(std::string(name) + ".gz") : std::nullopt;
    if (packed && packed->size() < file->size()) {
      r.Set("Content-Encoding", "gzip");
      r.body = std::string(*packed);
    } else {
      r.body = std::string(*file);
    }
    return r;
  }

  std::string policy_;
  std::string version_;
  std::string team_;
  std::string organiser_;
  std::string studio_;
};

}  // namespace

bool IsPagePath(std::string_view path) {
  return path == "/" || path == "/scenarios" || path.starts_with(kAssetsPrefix) || IdAfter(path, "/games/") ||
         IdAfter(path, "/team-story/") || IdAfter(path, "/scenarios/");
}

std::string PagesContentSecurityPolicy(std::string_view file_prefix_domain) {
  std::string files = "'self'";
  // An address OriginOf turns down adds nothing, and pictures and sound stay limited to 'self'.
  if (std::string origin = OriginOf(file_prefix_domain); !origin.empty()) files += " " + origin;
  return "default-src 'self'; script-src 'self'; style-src 'self'; img-src " + files + "; media-src " + files +
         "; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
}

// The domain is read only during construction, so the view need not outlive this call.
std::unique_ptr<IHttpHandler> NewPagesHandler(std::string_view file_prefix_domain) {
  return std::make_unique<Pages>(file_prefix_domain);
}

}  // namespace quillmoor::front
