/*
 * Covers the parsers for durations, counts, base URLs and listen addresses, and
 * SettingsFromEnvironment, which applies them to environment variables. A bad value does not stop
 * the loading: the field gets its built-in default, or stays empty so that the caller can choose
 * one. Listen addresses are the exception, as they are kept as text and refused later by
 * ListenAddressOr. The environment belongs to the whole process, so tests set variables, load a
 * fresh Settings and mostly unset them again.
 */
#include "internal/platform/settings.h"
#include "internal/platform/text.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quillmoor {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Anything that is not a duration above zero becomes 10s. That includes "0", which does parse, and
// " 1s", as blanks are not trimmed. 99999999999h is about 3.6e23 nanoseconds, far beyond the
// 64-bit limit of about 9.2e18, so it falls back too instead of wrapping.
TEST(Settings, MailTimeout) {
  struct Case {
    const char* text;
    nanoseconds want;
  } cases[] = {
      {"", 10s},        {"abc", 10s},
      {"0s", 10s},      {"-5s", 10s},
      {"0", 10s},       {"250ms", 250ms},
      {"1m30s", 90s},   {"1.5s", 1500ms},
      {"1ns", 1ns},     {"+2h", 2h},
      {"10", 10s},      {"1x", 10s},
      {"300µs", 300us}, {"300us", 300us},
      {"s", 10s},       {".5s", 500ms},
      {"2.s", 2s},      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {" 1s", 10s},     {"99999999999h", 10s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MailTimeout(c.text), c.want) << '"' << c.text << '"';
  }
}

// A number needs a unit, except for a bare zero with or without a sign. Digits below a nanosecond
// are cut, not rounded: 0.0000000015s is 1.5ns and gives 1ns. The range is that of a signed 64-bit
// count, so 9223372036854775808ns is refused while the same number with a minus is the smallest
// valid value.
TEST(Settings, ParseDurationGrammar) {
  struct Case {
    const char* text;
    bool ok;
    nanoseconds want;
  } cases[] = {
      {"0", true, 0ns},
      {"-0", true, 0ns},
      {"+0", true, 0ns},
      {"-5s", true, -5s},
      {"1.5h", true, 90min},
      {"1.0000000001s", true, 1s},
      {"0.0000000015s", true, 1ns},
      {"", false, 0ns},
      {"-", false, 0ns},
      {".s", false, 0ns},
      {"1", false, 0ns},
      {"1sec", false, 0ns},
      {"1s 2s", false, 0ns},
      {"9223372036854775807ns", true, nanoseconds(9223372036854775807)},
      {"9223372036854775808ns", false, 0ns},
      {"-9223372036854775808ns", true, nanoseconds::min()},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << '"' << c.text << '"';
    // The value is compared only when parsing succeeded as expected; dereferencing a failed result
    // would be undefined behaviour.
    if (got && c.ok) {
      EXPECT_EQ(*got, c.want) << '"' << c.text << '"';
    }
  }
}

TEST(Settings, NormaliseBaseURL) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {" https://quillmoor.example//", "https://quillmoor.example"},
      {"http://host:8080/app/", "http://host:8080/app"},
      {"\t\nhttps://x.ru \u00a0", "https://x.ru"},
      {"quillmoor.example", ""},
      {"HTTPS://quillmoor.example", ""},
      {"ftp://x", ""},
      {"", ""},
      {"https://", ""},  // every trailing slash goes, then the scheme test fails
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormaliseBaseURL(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(Settings, FromEnvironmentAppliesRules) {
  ::setenv("SMTP_TIMEOUT", "250ms", 1);
  ::setenv("APP_BASE_URL", " https://a.ru/ ", 1);
  ::setenv("JWT_SECRET", " raw secret ", 1);
  ::unsetenv("S3_BUCKET");
  // The final 1 in the setenv calls overwrites a value inherited from the shell, so the result
  // does not depend on where the test runs.
  Settings s = SettingsFromEnvironment();
  EXPECT_EQ(s.smtp_timeout, 250ms);
  // The URL passes through the same trimming as NormaliseBaseURL, unlike the secret, whose blanks
  // may be part of it.
  EXPECT_EQ(s.app_base_url, "https://a.ru");
  EXPECT_EQ(s.jwt_secret, " raw secret ");  // passed on unchanged
  EXPECT_EQ(s.s3_bucket, "");
}

// Only digits are accepted, up to 18446744073709551615, the largest 64-bit value. One more gives
// nullopt rather than wrapping to 0, and a valid "0" stays distinct from no value.
TEST(Settings, ParseCount) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"536870912", 536870912},
      {"18446744073709551615", 18446744073709551615ull},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1k", std::nullopt},
      {" 1", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseCount(text), want) << '"' << text << '"';
}

// The front's limits: a valid value is taken, anything else leaves the front's default.
TEST(Settings, HttpLimitsFromEnvironment) {
  ::setenv("HTTP_BODY_BUDGET", "1048576", 1);
  ::setenv("HTTP_MAX_CONNECTIONS", "0", 1);
  ::setenv("HTTP_HEAD_TIMEOUT", "1.5s", 1);
  ::setenv("HTTP_IDLE_TIMEOUT", "-1s", 1);
  ::setenv("HTTP_MIN_UPLOAD_RATE", "0", 1);
  // Zero means different things per field: it is not accepted as a connection limit, but it is a
  // real setting for the upload rate. The optional keeps that 0 apart from "not set".
  Settings s = SettingsFromEnvironment();
  EXPECT_EQ(s.http_body_budget, 1048576u);
  EXPECT_EQ(s.http_max_connections, std::nullopt);
  EXPECT_EQ(s.http_head_timeout, 1500ms);
  EXPECT_EQ(s.http_idle_timeout, std::nullopt);
  EXPECT_EQ(s.http_min_upload_rate, 0u);  // no rate limit
  // Left in place, these values would leak into later tests of the same process.
  for (const char* name :
       {"HTTP_BODY_BUDGET", "HTTP_MAX_CONNECTIONS", "HTTP_HEAD_TIMEOUT", "HTTP_IDLE_TIMEOUT", "HTTP_MIN_UPLOAD_RATE"}) {
    ::unsetenv(name);
  }
  Settings unset = SettingsFromEnvironment();
  EXPECT_EQ(unset.http_body_budget, std::nullopt);
  EXPECT_EQ(unset.http_min_upload_rate, std::nullopt);
}

// The connection limits of both ports: a valid value is taken, anything else leaves the default;
// the proxy list is kept as written, for the admission rules to parse.
TEST(Settings, ConnectionLimitsFromEnvironment) {
  ::setenv("GRPC_MAX_CONNECTIONS", "500", 1);
  ::setenv("MAX_CONNECTIONS_PER_ADDRESS", "0", 1);
  ::setenv("TRUSTED_PROXIES", " 10.0.0.1, fd00::/8 ", 1);
  Settings s = SettingsFromEnvironment();
  EXPECT_EQ(s.grpc_max_connections, 500u);
  EXPECT_EQ(s.max_connections_per_address, std::nullopt);  // 0 would refuse every connection
  // The blanks survive here, since AddressSet::Parse trims the entries itself.
  EXPECT_EQ(s.trusted_proxies, " 10.0.0.1, fd00::/8 ");
  ::setenv("GRPC_MAX_CONNECTIONS", "lots", 1);
  ::setenv("MAX_CONNECTIONS_PER_ADDRESS", "25", 1);
  ::unsetenv("TRUSTED_PROXIES");
  s = SettingsFromEnvironment();
  // "lots" is dropped without an error, so a mistyped limit looks the same as an unset one.
  EXPECT_EQ(s.grpc_max_connections, std::nullopt);
  EXPECT_EQ(s.max_connections_per_address, 25u);
  EXPECT_EQ(s.trusted_proxies, "");
  ::unsetenv("GRPC_MAX_CONNECTIONS");
  ::unsetenv("MAX_CONNECTIONS_PER_ADDRESS");
}

TEST(Settings, EventStreamsFromEnvironment) {
  ::setenv("EVENTS_HEARTBEAT", "2s", 1);
  ::setenv("EVENTS_STREAM_BUFFER", "0", 1);
  ::setenv("EVENTS_BATCH", "40ms", 1);
  Settings s = SettingsFromEnvironment();
  // The first round mixes two valid durations with a refused 0, the second reverses this, so each
  // field is seen both taking and refusing a value.
  EXPECT_EQ(s.events_heartbeat, 2s);
  EXPECT_EQ(s.events_stream_buffer, std::nullopt);  // 0 would drop every stream: the default
  EXPECT_EQ(s.events_batch, 40ms);
  ::setenv("EVENTS_HEARTBEAT", "0s", 1);
  ::setenv("EVENTS_STREAM_BUFFER", "65536", 1);
  ::setenv("EVENTS_BATCH", "-1ms", 1);
  s = SettingsFromEnvironment();
  // A zero heartbeat parses as a duration but is not above zero, so it counts as not set.
  EXPECT_EQ(s.events_heartbeat, std::nullopt);
  EXPECT_EQ(s.events_stream_buffer, 65536u);
  EXPECT_EQ(s.events_batch, std::nullopt);
  ::unsetenv("EVENTS_HEARTBEAT");
  ::unsetenv("EVENTS_STREAM_BUFFER");
  ::unsetenv("EVENTS_BATCH");
  s = SettingsFromEnvironment();
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((std::pair{s.events_heartbeat, s.events_stream_buffer}),
            (std::pair{std::optional<nanoseconds>(), std::optional<std::uint64_t>()}));
  EXPECT_EQ(s.events_batch, std::nullopt);
}

// How long game events are kept: a duration above 0, else the default (left to the caller).
TEST(Settings, EventsRetentionFromEnvironment) {
  // The empty row sets the variable to an empty text, which must act like the unset variable
  // checked after the loop. "1.5h" and "90m" give the same 90 minutes.
  const std::pair<const char*, std::optional<nanoseconds>> cases[] = {
      {"", std::nullopt}, {"0s", std::nullopt}, {"-1h", std::nullopt}, {"day", std::nullopt},
      {"24h", 24h},       {"90m", 90min},       {"1.5h", 90min},
  };
  for (const auto& [text, want] : cases) {
    ::setenv("EVENTS_RETENTION", text, 1);
    EXPECT_EQ(SettingsFromEnvironment().events_retention, want) << '"' << text << '"';
  }
  ::unsetenv("EVENTS_RETENTION");
  EXPECT_EQ(SettingsFromEnvironment().events_retention, std::nullopt);
}

// Unlike the optional limits, shutdown_timeout is always filled in: a missing, zero, negative or
// unreadable value gives 20s here, not nullopt.
TEST(Settings, ShutdownAndMetricsFromEnvironment) {
  struct Case {
    const char* text;
    nanoseconds want;
  } cases[] = {{"", 20s}, {"0s", 20s}, {"-1s", 20s}, {"abc", 20s}, {"2s", 2s}, {"1m", 1min}, {"250ms", 250ms}};
  for (const auto& c : cases) {
    ::setenv("SHUTDOWN_TIMEOUT", c.text, 1);
    EXPECT_EQ(SettingsFromEnvironment().shutdown_timeout, c.want) << '"' << c.text << '"';
  }
  ::unsetenv("SHUTDOWN_TIMEOUT");
  EXPECT_EQ(SettingsFromEnvironment().shutdown_timeout, 20s);
  ::setenv("METRICS_ADDRESS", "127.0.0.1:9100", 1);
  // The address is passed on as text, and an unset variable reads as empty.
  EXPECT_EQ(SettingsFromEnvironment().metrics_address, "127.0.0.1:9100");
  ::unsetenv("METRICS_ADDRESS");
  EXPECT_EQ(SettingsFromEnvironment().metrics_address, "");
}

}  // namespace
// ListenAddressOr uses the default only for an empty text; a wrong address is an error and is not
// replaced. The form and port are judged apart from the host, each with its own message: "8080"
// lacks the colon, while "localhost:8080" is well formed but names a host that is not an IP
// address.
TEST(Settings, ListenAddresses) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
    // The default lets the accepted rows leave the error out.
    const char* error = "";
  };
  const Case cases[] = {
      {"", ":8080"},
      {":9080", ":9080"},
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"[::1]:8080", "[::1]:8080"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"8080", nullptr, "\"8080\": not host:port with a port from 0 to 65535"},
      {"127.0.0.1:65536", nullptr, "\"127.0.0.1:65536\": not host:port with a port from 0 to 65535"},
      {"127.0.0.1:", nullptr, "\"127.0.0.1:\": not host:port with a port from 0 to 65535"},
      {"localhost:8080", nullptr, "\"localhost:8080\": the host must be an IP address (empty for every interface)"},
      {"10.0.0.300:8080", nullptr, "\"10.0.0.300:8080\": the host must be an IP address (empty for every interface)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The gRPC default is passed for all rows, which is why the empty text yields ":8080".
    Result<std::string> got = ListenAddressOr(c.text, kDefaultGrpcAddress);
    if (c.want != nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
  ::setenv("GRPC_LISTEN_ADDRESS", "127.0.0.1:18080", 1);
  ::setenv("HTTP_LISTEN_ADDRESS", "[::1]:18090", 1);
  // Loading stores the two addresses as written and does not check them, so a caller must pass
  // them through ListenAddressOr before use.
  Settings s = SettingsFromEnvironment();
  EXPECT_EQ(s.grpc_listen_address, "127.0.0.1:18080");
  EXPECT_EQ(s.http_listen_address, "[::1]:18090");
  ::unsetenv("GRPC_LISTEN_ADDRESS");
  ::unsetenv("HTTP_LISTEN_ADDRESS");
  s = SettingsFromEnvironment();
  // Unset variables leave empty fields, and each port then gets its own default, 8080 for gRPC and
  // 8090 for HTTP.
  EXPECT_EQ(ListenAddressOr(s.grpc_listen_address, kDefaultGrpcAddress).value(), ":8080");
  EXPECT_EQ(ListenAddressOr(s.http_listen_address, kDefaultHttpAddress).value(), ":8090");
}

}  // namespace quillmoor
