/*
 * Turns the google.api.http annotations of a protobuf service into routes and matches requests
 * against them. FromService walks the methods; AddRoute checks each rule, parses its path and ties
 * the variables to request fields, and the first bad rule fails the whole table. Find splits the
 * raw path once, tries the routes from last to first and extracts the winner's values. Both halves
 * share the segment positions kept in the template: Parse records where each variable starts and
 * how many segments it spans, and Values may index by them only after Matches has checked the
 * segment count.
 */
#include "cmd/quillmoor_server/front/route_table.h"

#include <algorithm>
#include <optional>

#include "cmd/quillmoor_server/front/http_types.h"
#include "google/api/annotations.pb.h"
#include "internal/platform/text.h"

namespace quillmoor::front {
namespace {

namespace pb = google::protobuf;

// The refused characters are template syntax, so "a*" or "x{id}" is an error and not a literal. An
// empty segment is refused too.
bool ValidLiteral(std::string_view s) {
  if (s.empty()) return false;
  return std::none_of(s.begin(), s.end(),
                      [](char c) { return c == '{' || c == '}' || c == '*' || c == '=' || c == '/'; });
}

bool ValidFieldPath(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
  });
}

Error TemplateError(std::string_view text, std::string_view why) {
  return Error::New("invalid path template " + QuoteBytes(text) + ": " + std::string(why));
}

// One segment of a request path: as sent, and percent-decoded.
struct PathSegment {
  // A view into the request path, which must outlive the segments.
  std::string_view raw;
  std::string decoded;
};

// Splits a raw path into its segments ("/a/b%20c" -> {"a", "b c"}). An escape may stand for
// "/" (a place code "a/b" travels as "a%2Fb") but not for NUL, which no text field may hold.
Result<std::vector<PathSegment>> SplitPath(std::string_view raw) {
  if (raw.empty() || raw.front() != '/') {
    return Fail("invalid path " + QuoteBytes(raw) + ": it must start with \"/\"", Code::kInvalidArgument);
  }
  std::vector<PathSegment> out;
  std::size_t start = 1;
  // Splitting comes before decoding, so an escaped "/" makes no new segment. Empty segments are
  // kept: "/" gives one empty segment and "/a/" gives "a" and "".
  while (true) {
    std::size_t slash = raw.find('/', start);
    std::string_view seg = raw.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    std::string bad;
    std::optional<std::string> decoded = PercentDecode(seg, false, &bad);
    if (!decoded) return Fail("invalid URL escape " + QuoteBytes(bad), Code::kInvalidArgument);
    if (decoded->find('\0') != std::string::npos) {
      return Fail("invalid path segment " + QuoteBytes(seg), Code::kInvalidArgument);
    }
    out.push_back({seg, std::move(*decoded)});
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool Matches(const PathTemplate& t, const std::vector<PathSegment>& segs) {
  std::size_t n = t.segments.size();
  bool rest = n > 0 && t.segments.back().kind == PathTemplate::Kind::kRest;
  if (rest ? segs.size() < n - 1 : segs.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& s = t.segments[i];
    // Everything before "**" has matched, and the rest is taken as it is. Returning here also
    // keeps segs[i] from being read past the end when "**" matches nothing.
    if (s.kind == PathTemplate::Kind::kRest) return true;
    // Compared decoded, so "%61" in a request matches the literal "a".
    if (s.kind == PathTemplate::Kind::kLiteral && s.literal != segs[i].decoded) return false;
    if (s.kind == PathTemplate::Kind::kOne && segs[i].raw.empty()) return false;  // "{id}" needs a value
  }
  return true;
}

// A segment of a variable over several segments, decoded except for "%2F", which stays as
// sent: there a "/" is the separator, so an escaped one must stay told apart from it.
std::string DecodedExceptSlash(std::string_view raw) {
  // The escapes are valid: SplitPath has decoded the whole segment.
  auto decode = [](std::string_view part) { return PercentDecode(part, false).value_or(std::string(part)); };
  std::string out;
  std::size_t from = 0;
  // For "a%20b%2Fc" the "%20" at 1 is passed over; the one at 5 makes "a b" and then "%2F" go out,
  // and the tail from 8 adds "c": "a b%2Fc".
  for (std::size_t at = raw.find('%'); at != std::string_view::npos; at = raw.find('%', at + 1)) {
    std::string_view code = raw.substr(at + 1, 2);
    if (code != "2F" && code != "2f") continue;
    out += decode(raw.substr(from, at - from));
    out += raw.substr(at, 3);
    from = at + 3;
  }
  out += decode(raw.substr(from));
  return out;
}

// The value of each variable. A one-segment variable is decoded whole, "%2F" included; a
// variable over several segments keeps its escaped "/" (google.api.http's rule for both).
std::vector<std::string> Values(const PathTemplate& t, const std::vector<PathSegment>& segs) {
  std::vector<std::string> out;
  for (const auto& v : t.variables) {
    std::size_t end = v.count == 0 ? segs.size() : v.first + v.count;
    // A variable ending in "**" has count 0, so it keeps "%2F" even when just one segment arrives.
    if (v.count == 1) {
      out.push_back(segs[v.first].decoded);
      continue;
    }
    std::string value;
    for (std::size_t i = v.first; i < end; ++i) {
      if (i > v.first) value.push_back('/');
      value += DecodedExceptSlash(segs[i].raw);
    }
    out.push_back(std::move(value));
  }
  return out;
}

struct RuleView {
  std::string verb;
  std::string pattern;
};

Result<RuleView> VerbAndPattern(const google::api::HttpRule& rule) {
  using P = google::api::HttpRule;
  switch (rule.pattern_case()) {
    case P::kGet:
      return RuleView{"GET", rule.get()};
    case P::kPut:
      return RuleView{"PUT", rule.put()};
    case P::kPost:
      return RuleView{"POST", rule.post()};
    case P::kDelete:
      return RuleView{"DELETE", rule.delete_()};
    case P::kPatch:
      return RuleView{"PATCH", rule.patch()};
    case P::kCustom:
      return RuleView{rule.custom().kind(), rule.custom().path()};
    case P::PATTERN_NOT_SET:
      break;
  }
  return Fail("the rule has no HTTP pattern");
}

// Appends to routes only after the checks pass, so a refused rule adds nothing. The route refers
// to the method and field descriptors, which must outlive it.
Result<void> AddRoute(std::vector<Route>& routes, const pb::MethodDescriptor* m, const google::api::HttpRule& rule) {
  auto where = [&](std::string_view why) { return Error::New("method " + m->full_name() + ": " + std::string(why)); };
  if (m->client_streaming() || m->server_streaming()) return Fail(where("streaming methods are not served"));
  auto vp = VerbAndPattern(rule);
  if (!vp) return Fail(where(vp.error().Text()));
  if (vp->verb.empty()) return Fail(where("the custom rule has no verb"));
  auto tmpl = PathTemplate::Parse(vp->pattern);
  if (!tmpl) return Fail(where(tmpl.error().Text()));
  if (!rule.body().empty() && rule.body() != "*")
    return Fail(where("body " + QuoteBytes(rule.body()) + " is not served"));
  if (!rule.response_body().empty()) return Fail(where("response_body is not served"));

  Route r;
  r.verb = vp->verb;
  r.pattern = vp->pattern;
  r.full_method = "/" + m->service()->full_name() + "/" + m->name();
  r.method = m;
  r.body_all = rule.body() == "*";
  const pb::Descriptor* in = m->input_type();
  for (const auto& v : tmpl->variables) {
    if (v.field_path.find('.') != std::string::npos) return Fail(where("nested path variables are not served"));
    const pb::FieldDescriptor* f = in->FindFieldByName(v.field_path);
    if (f == nullptr) return Fail(where("no field " + QuoteBytes(v.field_path) + " for the path variable"));
    // One piece of path text cannot fill a list or a message; strings, numbers, bools and enums
    // pass.
    if (f->is_repeated() || f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      return Fail(where("path variable " + QuoteBytes(v.field_path) + " must be a scalar field"));
    }
    r.variable_fields.push_back(f);
  }
  // Without a "*" body, a field that no path variable sets can come only from the query. For
  // "/x/{id}", a request with id and page sets the flag because of page; one with id alone does
  // not.
  if (!r.body_all) {
    for (int i = 0; i < in->field_count(); ++i) {
      if (std::find(r.variable_fields.begin(), r.variable_fields.end(), in->field(i)) == r.variable_fields.end()) {
        r.query_parameters = true;
      }
    }
  }
  r.path = std::move(*tmpl);
  r.order = routes.size();
  routes.push_back(std::move(r));
  return {};
}

}  // namespace

Result<PathTemplate> PathTemplate::Parse(std::string_view text) {
  if (text.empty() || text.front() != '/') return Fail(TemplateError(text, "it must start with \"/\""));
  if (text.find(':') != std::string_view::npos) return Fail(TemplateError(text, "verbs are not served"));
  PathTemplate t;
  std::size_t i = 1;
  // Used inside variables as well as outside, so a variable cannot nest: its "{" fails as a
  // literal.
  auto add_plain = [&](std::string_view seg) -> Result<void> {
    if (seg == "*") {
      t.segments.push_back({Kind::kOne, ""});
    } else if (seg == "**") {
      t.segments.push_back({Kind::kRest, ""});
    } else if (ValidLiteral(seg)) {
      t.segments.push_back({Kind::kLiteral, std::string(seg)});
    } else {
      return Fail(TemplateError(text, "bad segment " + QuoteBytes(seg)));
    }
    return {};
  };
  // The bound is "<=" so that a trailing "/" gives one more, empty segment, which add_plain
  // refuses; "/" alone fails the same way.
  while (i <= text.size()) {
    if (i < text.size() && text[i] == '{') {
      std::size_t close = text.find('}', i);
      if (close == std::string_view::npos) return Fail(TemplateError(text, "unclosed variable"));
      std::string_view inner = text.substr(i + 1, close - i - 1);
      // "{id}" means the same as "{id=*}".
      std::string_view name = inner, sub = "*";
      if (std::size_t eq = inner.find('='); eq != std::string_view::npos) {
        name = inner.substr(0, eq);
        sub = inner.substr(eq + 1);
      }
      if (!ValidFieldPath(name)) return Fail(TemplateError(text, "bad variable name " + QuoteBytes(name)));
      Variable v{std::string(name), t.segments.size(), 0};
      std::size_t s = 0;
      while (true) {
        std::size_t slash = sub.find('/', s);
        auto added = add_plain(sub.substr(s, slash == std::string_view::npos ? std::string_view::npos : slash - s));
        if (!added) return Fail(added.error());
        if (slash == std::string_view::npos) break;
        s = slash + 1;
      }
      bool rest = t.segments.back().kind == Kind::kRest;
      v.count = rest ? 0 : t.segments.size() - v.first;
      t.variables.push_back(std::move(v));
      i = close + 1;
      if (i < text.size() && text[i] != '/') return Fail(TemplateError(text, "text after a variable"));
    } else {
      std::size_t slash = text.find('/', i);
      std::string_view seg = text.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
      auto added = add_plain(seg);
      if (!added) return Fail(added.error());
      i += seg.size();
    }
    if (i >= text.size()) break;
    ++i;  // the "/"
  }
  for (std::size_t k = 0; k + 1 < t.segments.size(); ++k) {
    if (t.segments[k].kind == Kind::kRest) return Fail(TemplateError(text, "\"**\" must be the last segment"));
  }
  // Two variables of one name would give a single field two values.
  for (std::size_t a = 0; a < t.variables.size(); ++a) {
    for (std::size_t b = a + 1; b < t.variables.size(); ++b) {
      if (t.variables[a].field_path == t.variables[b].field_path) {
        return Fail(TemplateError(text, "variable " + QuoteBytes(t.variables[a].field_path) + " appears twice"));
      }
    }
  }
  return t;
}

Result<RouteTable> RouteTable::FromService(const pb::ServiceDescriptor* service) {
  if (service == nullptr) return Fail("no service descriptor");
  RouteTable table;
  for (int i = 0; i < service->method_count(); ++i) {
    const pb::MethodDescriptor* m = service->method(i);
    // A method without the annotation gets no route and is no error.
    if (!m->options().HasExtension(google::api::http)) continue;
    const google::api::HttpRule& rule = m->options().GetExtension(google::api::http);
    if (auto added = AddRoute(table.routes_, m, rule); !added) return Fail(added.error());
    // These go in after the method's main rule, so Find tries them first when both match.
    for (const auto& extra : rule.additional_bindings()) {
      if (extra.additional_bindings_size() > 0) {
        return Fail("method " + m->full_name() + ": additional bindings must not nest");
      }
      if (auto added = AddRoute(table.routes_, m, extra); !added) return Fail(added.error());
    }
  }
  return table;
}

Result<RouteTable::Match> RouteTable::Find(std::string_view method, std::string_view raw_path) const {
  auto segs = SplitPath(raw_path);
  if (!segs) return Fail(segs.error());
  // Later declarations win, so search from the end.
  for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
    // With "/a/{id}" declared before "/a/new", the path "/a/new" goes to the literal; in the other
    // order "{id}" takes it. The match points into routes_, so the table must outlive it.
    if (it->verb == method && Matches(it->path, *segs)) return Match{&*it, Values(it->path, *segs)};
  }
  // Reached when no route fits both verb and path; a path that fits under another verb is told
  // apart from an unknown one.
  for (const auto& r : routes_) {
    if (Matches(r.path, *segs)) return Fail("Method Not Allowed", Code::kUnimplemented);
  }
  return Fail("Not Found", Code::kNotFound);
}

}  // namespace quillmoor::front
