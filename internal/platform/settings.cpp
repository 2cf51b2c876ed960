#include "internal/platform/settings.h"

#include <cstdint>
#include <cstdlib>
#include <limits>

namespace quillmoor {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

constexpr std::chrono::nanoseconds kDefaultMailTimeout = std::chrono::seconds(10);

Error InvalidDuration(std::string_view text) {
  std::string quoted = "\"";
  quoted.append(text);
  quoted.push_back('"');
  return Error::New("time: invalid duration " + quoted, Code::kInvalidArgument);
}

// Nanoseconds per unit, or 0 for an unknown unit.
std::uint64_t UnitScale(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60ull * 1'000'000'000;
  if (unit == "h") return 3600ull * 1'000'000'000;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Settings SettingsFromEnvironment() {
  Settings s;
  s.database_url = Env("DATABASE_URL");
  s.smtp_host = Env("SMTP_HOST");
  s.smtp_port = Env("SMTP_PORT");
  s.smtp_user = Env("SMTP_USER");
  s.smtp_password = Env("SMTP_PASSWORD");
  s.smtp_from_name = Env("SMTP_FROM_NAME");
  s.smtp_reply_to = Env("SMTP_REPLY_TO");
  s.smtp_timeout = MailTimeout(Env("SMTP_TIMEOUT"));
  s.jwt_secret = Env("JWT_SECRET");
  s.app_base_url = NormaliseBaseURL(Env("APP_BASE_URL"));
  s.s3_host = Env("S3_HOST");
  s.s3_user = Env("S3_USER");
  s.s3_password = Env("S3_PASSWORD");
  s.s3_bucket = Env("S3_BUCKET");
  s.file_prefix_domain = Env("FILE_PREFIX_DOMAIN");
  return s;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Fail(InvalidDuration(text));

  constexpr std::uint64_t kMax = std::uint64_t{1} << 63;  // |min int64|
  std::uint64_t total = 0;
  while (!s.empty()) {
    // The whole part.
    std::uint64_t whole = 0;
    bool whole_overflow = false;
    std::size_t i = 0;
    while (i < s.size() && IsDigit(s[i])) {
      if (!whole_overflow) {
        if (whole > kMax / 10) {
          whole_overflow = true;
        } else {
          whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
          whole_overflow = whole > kMax;
        }
      }
      ++i;
    }
    bool had_whole = i > 0;
    // The fraction, kept as digits scaled by a power of ten.
    std::uint64_t frac = 0;
    double frac_scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      std::size_t start = i;
      bool frac_overflow = false;
      while (i < s.size() && IsDigit(s[i])) {
        if (!frac_overflow) {
          if (frac > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
            frac_overflow = true;  // further digits cannot change the result
          } else {
            frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
            frac_scale *= 10;
          }
        }
        ++i;
      }
      had_frac = i > start;
    }
    if (!had_whole && !had_frac) return Fail(InvalidDuration(text));
    if (whole_overflow) return Fail(InvalidDuration(text));
    // The unit runs up to the next digit or dot.
    std::size_t u = i;
    while (u < s.size() && !IsDigit(s[u]) && s[u] != '.') ++u;
    if (u == i) return Fail(Error::New("time: missing unit in duration \"" + std::string(text) + "\"",
                                       Code::kInvalidArgument));
    std::string_view unit = s.substr(i, u - i);
    std::uint64_t scale = UnitScale(unit);
    if (scale == 0) {
      return Fail(Error::New("time: unknown unit \"" + std::string(unit) + "\" in duration \"" +
                                 std::string(text) + "\"",
                             Code::kInvalidArgument));
    }
    if (whole > kMax / scale) return Fail(InvalidDuration(text));
    std::uint64_t v = whole * scale;
    if (frac > 0) {
      v += static_cast<std::uint64_t>(static_cast<double>(frac) * (static_cast<double>(scale) / frac_scale));
      if (v > kMax) return Fail(InvalidDuration(text));
    }
    total += v;
    if (total > kMax) return Fail(InvalidDuration(text));
    s.remove_prefix(u);
  }
  if (!negative && total > kMax - 1) return Fail(InvalidDuration(text));
  std::int64_t signed_total =
      negative ? (total == kMax ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(total))
               : static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds(signed_total);
}

std::chrono::nanoseconds MailTimeout(std::string_view text) {
  if (text.empty()) return kDefaultMailTimeout;
  auto d = ParseDuration(text);
  if (!d || d->count() < 1) return kDefaultMailTimeout;
  return *d;
}

std::string NormaliseBaseURL(std::string_view text) {
  // White space as Go's strings.TrimSpace sees it: ASCII blanks plus Unicode spaces.
  auto is_space_at = [](std::string_view s, std::size_t i, bool from_end, std::size_t& len) {
    static constexpr std::string_view kSpaces[] = {
        " ", "\t", "\n", "\v", "\f", "\r", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
        "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
        "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
        "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (std::string_view sp : kSpaces) {
      if (from_end ? (i >= sp.size() && s.substr(i - sp.size(), sp.size()) == sp)
                   : s.substr(i).starts_with(sp)) {
        len = sp.size();
        return true;
      }
    }
    return false;
  };
  std::string_view s = text;
  std::size_t len = 0;
  while (!s.empty() && is_space_at(s, 0, false, len)) s.remove_prefix(len);
  while (!s.empty() && is_space_at(s, s.size(), true, len)) s.remove_suffix(len);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.starts_with("http://") || s.starts_with("https://")) return std::string(s);
  return {};
}

}  // namespace quillmoor
