/*
 * Turns a libpq URL or keyword/value text into a ConnConfig. A splitter for each form cuts out the
 * pool_ options, which libpq would reject as unknown keywords, and gathers the passwords it finds.
 * PQconninfoParse then checks the remainder and yields the parameters, and those passwords are
 * masked in its error text. Last, the pool options are applied in the order written, the default
 * maximum is filled in and the limits are compared.
 */
#include "internal/platform/pg/conn_string.h"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <thread>

#include "internal/platform/text.h"

namespace quillmoor::pg {
namespace {

constexpr std::string_view kPoolPrefix = "pool_";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

struct Option {
  std::string key;
  std::string value;
};

// The connection string split into the part libpq reads and the pool options.
struct Split {
  // Kept as written, percent escapes and quotes included, since libpq decodes it itself.
  std::string rest;
  // Already decoded, in the order written; when an option is repeated, the last one wins.
  std::vector<Option> pool;
  std::vector<std::string> passwords;  // every spelling of the password, for redaction
};

bool IsUrl(std::string_view s) { return s.starts_with("postgresql://") || s.starts_with("postgres://"); }

Split SplitUrl(std::string_view url) {
  Split out;
  std::size_t authority = url.find("://") + 3;
  // libpq reads credentials up to the first '@' that comes before any '/'.
  std::size_t p = authority;
  while (p < url.size() && url[p] != '@' && url[p] != '/') ++p;
  std::size_t host_start = authority;
  if (p < url.size() && url[p] == '@') {
    std::string_view userinfo = url.substr(authority, p - authority);
    if (std::size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
      std::string_view raw = userinfo.substr(colon + 1);
      out.passwords.emplace_back(raw);
      if (auto decoded = PercentDecode(raw, false)) out.passwords.push_back(*decoded);
    }
    host_start = p + 1;
  }
  // The search starts after the credentials, so a '?' inside a password does not begin the query.
  std::size_t q = url.find('?', host_start);
  if (q == std::string_view::npos) {
    out.rest.assign(url);
    return out;
  }
  out.rest.assign(url.substr(0, q));
  std::string kept;
  std::string_view query = url.substr(q + 1);
  while (true) {
    std::size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    std::size_t eq = item.find('=');
    std::string_view raw_key = item.substr(0, eq);
    std::string key = PercentDecode(raw_key, false).value_or(std::string(raw_key));
    std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    if (key == "password") {
      out.passwords.emplace_back(raw_value);
      if (auto decoded = PercentDecode(raw_value, false)) out.passwords.push_back(*decoded);
    }
    // A pool option without '=' stays in the query for libpq to judge; empty items, as in
    // "a=1&&b=2", are dropped.
    if (key.starts_with(kPoolPrefix) && eq != std::string_view::npos) {
      out.pool.push_back({key, PercentDecode(raw_value, false).value_or(std::string(raw_value))});
    } else if (!item.empty()) {
      if (!kept.empty()) kept += '&';
      kept.append(item);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!kept.empty()) {
    out.rest += '?';
    out.rest += kept;
  }
  return out;
}

// Keyword/value text, tokenised with libpq's rules. Returns nullopt when it is malformed, so
// that libpq's own parser can report the fault.
std::optional<Split> SplitKeywordValue(std::string_view s) {
  Split out;
  std::size_t i = 0;
  while (true) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i == s.size()) break;
    std::size_t start = i;
    while (i < s.size() && s[i] != '=' && !IsSpace(s[i])) ++i;
    std::string key(s.substr(start, i - start));
    while (i < s.size() && IsSpace(s[i])) ++i;
    // Spaces may surround the '=', so "host = x" is one pair, but a key with no '=' makes the text
    // malformed.
    if (i == s.size() || s[i] != '=') return std::nullopt;
    ++i;
    while (i < s.size() && IsSpace(s[i])) ++i;
    std::string value;
    if (i < s.size() && s[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        // An escaped quote is taken literally and does not close the value.
        if (s[i] == '\\' && i + 1 < s.size()) {
          value += s[i + 1];
          i += 2;
        } else if (s[i] == '\'') {
          ++i;
          closed = true;
          break;
        } else {
          value += s[i++];
        }
      }
      if (!closed) return std::nullopt;
    } else {
      while (i < s.size() && !IsSpace(s[i])) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value += s[i++];
      }
    }
    // The slice keeps its quotes and escapes, so libpq can unquote it again; the unquoted value
    // serves only the pool options and redaction.
    std::string_view raw = s.substr(start, i - start);
    if (key == "password" && !value.empty()) out.passwords.push_back(value);
    if (key.starts_with(kPoolPrefix)) {
      out.pool.push_back({std::move(key), std::move(value)});
    } else {
      if (!out.rest.empty()) out.rest += ' ';
      out.rest.append(raw);
    }
  }
  return out;
}

std::string Redact(std::string text, const std::vector<std::string>& passwords) {
  for (const std::string& p : passwords) {
    // An empty pattern matches at every position, so the loop below would insert without end. For
    // the same reason that loop resumes past the five characters just written: a password "x"
    // would otherwise match its own mask.
    if (p.empty()) continue;
    for (std::size_t at = text.find(p); at != std::string::npos; at = text.find(p, at + 5)) {
      text.replace(at, p.size(), "xxxxx");
    }
  }
  return text;
}

// libpq leaves the message null when it runs out of memory; otherwise its text usually ends in a
// newline, which is cut off here.
std::string TrimMessage(const char* msg) {
  std::string s = msg ? msg : "out of memory";
  while (!s.empty() && IsSpace(s.back())) s.pop_back();
  return s;
}

// True only when the whole text is one int: "8x" stops before the end, "+8" does not parse, and
// too large a number sets ec. Callers must reject on false, since "8x" has already written 8 to
// *out.
bool ParseInt(std::string_view s, int* out) {
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, *out);
  return !s.empty() && ec == std::errc() && ptr == end;
}

Error Rejected(std::string_view why) { return Error::New("cannot parse connection string: " + std::string(why)); }

Result<void> ApplyPoolOption(const Option& opt, PoolOptions* pool, bool* has_max) {
  auto duration = [&](std::chrono::nanoseconds* out) -> Result<void> {
    Result<std::chrono::nanoseconds> d = ParseDuration(opt.value);
    if (!d || d->count() < 0) {
      return Fail(Rejected(opt.key + ": \"" + opt.value + "\" is not a duration such as 90s or 1h30m"));
    }
    *out = *d;
    return {};
  };
  if (opt.key == "pool_max_conns") {
    if (!ParseInt(opt.value, &pool->max_conns) || pool->max_conns < 1) {
      return Fail(Rejected("pool_max_conns: \"" + opt.value + "\" is not an integer of at least 1"));
    }
    *has_max = true;
    return {};
  }
  if (opt.key == "pool_min_conns") {
    if (!ParseInt(opt.value, &pool->min_conns) || pool->min_conns < 0) {
      return Fail(Rejected("pool_min_conns: \"" + opt.value + "\" is not an integer of at least 0"));
    }
    return {};
  }
  if (opt.key == "pool_max_conn_lifetime") return duration(&pool->max_conn_lifetime);
  if (opt.key == "pool_max_conn_idle_time") return duration(&pool->max_conn_idle_time);
  // The value is checked and then dropped, so a malformed period is still an error.
  if (opt.key == "pool_health_check_period") {
    std::chrono::nanoseconds ignored;
    return duration(&ignored);
  }
  // A misspelled pool_ key ends here and fails the parse instead of being ignored.
  return Fail(Rejected("unknown pool option \"" + opt.key + "\""));
}

}  // namespace

Result<ConnConfig> ParseConnString(std::string_view conninfo) {
  std::optional<Split> split;
  if (IsUrl(conninfo)) {
    split = SplitUrl(conninfo);
  } else {
    split = SplitKeywordValue(conninfo);
  }
  ConnConfig cfg;
  cfg.libpq_conninfo = split ? split->rest : std::string(conninfo);
  std::vector<std::string> passwords = split ? split->passwords : std::vector<std::string>{};

  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(cfg.libpq_conninfo.c_str(), &err);
  if (opts == nullptr) {
    std::string why = TrimMessage(err);
    if (err) PQfreemem(err);
    return Fail(Rejected(Redact(std::move(why), passwords)));
  }
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) cfg.params.emplace_back(o->keyword, o->val);
  }
  PQconninfoFree(opts);
  // Reached when libpq accepts text the splitter refused: its pool options were never separated,
  // so it is still an error.
  if (!split) return Fail(Rejected("malformed keyword/value text"));

  bool has_max = false;
  for (const Option& opt : split->pool) {
    if (auto r = ApplyPoolOption(opt, &cfg.pool, &has_max); !r) return Fail(r.error());
  }
  // Near PostgreSQL's own optimum for short writing transactions: pgbench of a move's statements
  // on 15 cores gives 41,000/s at 32 clients, 42,000 at 64, 36,000 at 128, 31,000 at 256; and
  // the fewer backends wait on one hot row (a busy game's counter), the less CPU each move costs.
  if (!has_max) cfg.pool.max_conns = std::max(8, 2 * static_cast<int>(std::thread::hardware_concurrency()));
  // Compared only once the default is in place: on 4 cores the default is max(8, 2 x 4) = 8, so
  // pool_min_conns=20 on its own is refused.
  if (cfg.pool.min_conns > cfg.pool.max_conns) {
    return Fail(Rejected("pool_min_conns is larger than pool_max_conns"));
  }
  return cfg;
}

}  // namespace quillmoor::pg
