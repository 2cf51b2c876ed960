/*
 * Turns the process environment into a Settings value and checks the texts that need more than
 * copying. SettingsFromEnvironment reads each variable through Env, then keeps it as written or
 * passes it to a parser for counts, durations or the base URL. A bad count or duration raises no
 * error: it reads as unset, or as the built-in default for the mail and shutdown timeouts.
 * ListenAddressOr does report a bad text, but SettingsFromEnvironment does not call it, so the
 * listen addresses are stored unchecked.
 */
#include "internal/platform/settings.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "internal/platform/listen_error.h"
#include "internal/platform/text.h"

namespace quillmoor {
namespace {

// Unset and set-but-empty both come back as an empty string, so the parsers below treat them
// alike. The text is copied at once because a later change to the environment may invalidate
// getenv's pointer.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

constexpr std::chrono::nanoseconds kDefaultMailTimeout = std::chrono::seconds(10);
constexpr std::chrono::nanoseconds kDefaultShutdownTimeout = std::chrono::seconds(20);

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Zero becomes nullopt, so 0 means the same as unset. The test of n comes first because an empty
// optional must not be dereferenced.
std::optional<std::uint64_t> Positive(std::optional<std::uint64_t> n) { return n && *n > 0 ? n : std::nullopt; }

std::optional<std::chrono::nanoseconds> PositiveDuration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto d = ParseDuration(text);
  // The count is in nanoseconds, so zero and negative durations are turned down together with text
  // that does not parse.
  if (!d || d->count() < 1) return std::nullopt;
  return *d;
}

}  // namespace

std::optional<std::uint64_t> ParseCount(std::string_view text) {
  std::uint64_t n = 0;
  if (text.empty() || !IsDigit(text.front())) return std::nullopt;
  // from_chars reports overflow in ec and stops at the first non-digit, so both checks are needed:
  // 12x parses as 12 but leaves end on the x, and 18446744073709551616, one above the largest
  // value, sets ec.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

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
  s.http_body_budget = Positive(ParseCount(Env("HTTP_BODY_BUDGET")));
  s.http_max_connections = Positive(ParseCount(Env("HTTP_MAX_CONNECTIONS")));
  s.http_head_timeout = PositiveDuration(Env("HTTP_HEAD_TIMEOUT"));
  s.http_idle_timeout = PositiveDuration(Env("HTTP_IDLE_TIMEOUT"));
  // No Positive here: 0 is a value of its own (no minimum rate), distinct from unset.
  s.http_min_upload_rate = ParseCount(Env("HTTP_MIN_UPLOAD_RATE"));
  s.grpc_max_connections = Positive(ParseCount(Env("GRPC_MAX_CONNECTIONS")));
  s.max_connections_per_address = Positive(ParseCount(Env("MAX_CONNECTIONS_PER_ADDRESS")));
  s.trusted_proxies = Env("TRUSTED_PROXIES");
  s.events_heartbeat = PositiveDuration(Env("EVENTS_HEARTBEAT"));
  s.events_stream_buffer = Positive(ParseCount(Env("EVENTS_STREAM_BUFFER")));
  s.events_batch = PositiveDuration(Env("EVENTS_BATCH"));
  s.shutdown_timeout = ShutdownTimeout(Env("SHUTDOWN_TIMEOUT"));
  s.events_retention = PositiveDuration(Env("EVENTS_RETENTION"));
  s.metrics_address = Env("METRICS_ADDRESS");
  s.grpc_listen_address = Env("GRPC_LISTEN_ADDRESS");
  s.http_listen_address = Env("HTTP_LISTEN_ADDRESS");
  return s;
}

Result<std::string> ListenAddressOr(std::string_view text, std::string_view fallback) {
  if (text.empty()) return std::string(fallback);
  const std::string quoted = "\"" + std::string(text) + "\"";
  Result<ListenAddress> at = ParseListenAddress(text);
  if (!at) return Fail(quoted + ": not host:port with a port from 0 to 65535", Code::kInvalidArgument);
  // Room for the larger binary form, 16 bytes for IPv6; the bytes are not used, just inet_pton's
  // return value.
  unsigned char ip[16];
  // inet_pton does no name lookup and returns 1 only for a numeric address, so localhost is
  // refused, while ::1 fails as IPv4 and then passes as IPv6.
  if (!at->host.empty() && inet_pton(AF_INET, at->host.c_str(), ip) != 1 &&
      inet_pton(AF_INET6, at->host.c_str(), ip) != 1) {
    return Fail(quoted + ": the host must be an IP address (empty for every interface)", Code::kInvalidArgument);
  }
  return std::string(text);
}

std::chrono::nanoseconds MailTimeout(std::string_view text) {
  return PositiveDuration(text).value_or(kDefaultMailTimeout);
}

std::chrono::nanoseconds ShutdownTimeout(std::string_view text) {
  return PositiveDuration(text).value_or(kDefaultShutdownTimeout);
}

std::string NormaliseBaseURL(std::string_view text) {
  // White space as Go's strings.TrimSpace sees it: ASCII blanks plus Unicode spaces.
  auto is_space_at = [](std::string_view s, std::size_t i, bool from_end, std::size_t& len) {
    static constexpr std::string_view kSpaces[] = {" ",
                                                   "\t",
                                                   "\n",
                                                   "\v",
                                                   "\f",
                                                   "\r",
                                                   "\xC2\x85",
                                                   "\xC2\xA0",
                                                   "\xE1\x9A\x80",
                                                   "\xE2\x80\x80",
                                                   "\xE2\x80\x81",
                                                   "\xE2\x80\x82",
                                                   "\xE2\x80\x83",
                                                   "\xE2\x80\x84",
                                                   "\xE2\x80\x85",
                                                   "\xE2\x80\x86",
                                                   "\xE2\x80\x87",
                                                   "\xE2\x80\x88",
                                                   "\xE2\x80\x89",
                                                   "\xE2\x80\x8A",
                                                   "\xE2\x80\xA8",
                                                   "\xE2\x80\xA9",
                                                   "\xE2\x80\xAF",
                                                   "\xE2\x81\x9F",
                                                   "\xE3\x80\x80"};
    for (std::string_view sp : kSpaces) {
      // From the end, i is one past the last byte to look at, and the entry must fit before it:
      // for one letter followed by C2 A0, i is 3, the two bytes from index 1 match and len becomes
      // 2.
      if (from_end ? (i >= sp.size() && s.substr(i - sp.size(), sp.size()) == sp) : s.substr(i).starts_with(sp)) {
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
