// The process settings: environment variables read once at start-up, and the rules that
// normalise the two values that have them (the mail timeout and the web client's address).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/errors.h"

namespace quillmoor {

struct Settings {
  std::string database_url;
  std::string smtp_host;
  std::string smtp_port;
  std::string smtp_user;
  std::string smtp_password;
  std::string smtp_from_name;
  std::string smtp_reply_to;
  std::chrono::nanoseconds smtp_timeout{};
  std::string jwt_secret;
  std::string app_base_url;  // normalised; empty when unusable
  std::string s3_host;
  std::string s3_user;
  std::string s3_password;
  std::string s3_bucket;
  std::string file_prefix_domain;
  // Limits of the HTTP front; unset (or not a valid value) leaves the front's default.
  std::optional<std::uint64_t> http_body_budget;              // HTTP_BODY_BUDGET, bytes > 0
  std::optional<std::uint64_t> http_max_connections;          // HTTP_MAX_CONNECTIONS, > 0
  std::optional<std::chrono::nanoseconds> http_head_timeout;  // HTTP_HEAD_TIMEOUT, duration > 0
  std::optional<std::chrono::nanoseconds> http_idle_timeout;  // HTTP_IDLE_TIMEOUT, duration > 0
  std::optional<std::uint64_t> http_min_upload_rate;          // HTTP_MIN_UPLOAD_RATE, bytes a second, 0: none
  // Connections of the gRPC port, and each client address's share on both ports; unset (or
  // not a valid value) leaves the default.
  std::optional<std::uint64_t> grpc_max_connections;         // GRPC_MAX_CONNECTIONS, > 0
  std::optional<std::uint64_t> max_connections_per_address;  // MAX_CONNECTIONS_PER_ADDRESS, > 0
  // TRUSTED_PROXIES: addresses and networks whose forwarded client address is believed, as
  // written (admission::AddressSet parses it).
  std::string trusted_proxies;
  // SHUTDOWN_TIMEOUT: how long calls in flight may finish after SIGTERM or SIGINT.
  std::chrono::nanoseconds shutdown_timeout{};
  // EVENTS_RETENTION: how long game events are kept for pages catching up; unset (or not a
  // duration > 0) leaves the default.
  std::optional<std::chrono::nanoseconds> events_retention;
  // METRICS_ADDRESS: where the metrics listener binds ("127.0.0.1:9100"); empty: none.
  std::string metrics_address;
  // GRPC_LISTEN_ADDRESS and HTTP_LISTEN_ADDRESS as written; ListenAddressOr checks them.
  std::string grpc_listen_address;
  std::string http_listen_address;
  // The game event streams; unset (or not a valid value) leaves the default.
  std::optional<std::chrono::nanoseconds> events_heartbeat;  // EVENTS_HEARTBEAT, duration > 0
  std::optional<std::uint64_t> events_stream_buffer;         // EVENTS_STREAM_BUFFER, bytes > 0
  std::optional<std::chrono::nanoseconds> events_batch;      // EVENTS_BATCH, duration > 0
};

// Reads every setting from the process environment (unset reads as empty).
Settings SettingsFromEnvironment();

// A whole decimal number (digits only, no sign) that fits 64 bits; nullopt otherwise.
std::optional<std::uint64_t> ParseCount(std::string_view text);

inline constexpr std::string_view kDefaultGrpcAddress = ":8080";
inline constexpr std::string_view kDefaultHttpAddress = ":8090";

// A listen address setting: fallback when text is empty; else text when it is "host:port" or
// ":port" (every interface) with an IP address as the host ("127.0.0.1:8080", "[::1]:8080") and a
// port from 0 to 65535; otherwise an error that says what is wrong with it.
Result<std::string> ListenAddressOr(std::string_view text, std::string_view fallback);

// The time calls in flight get at shutdown: 20 s unless text parses to a duration of at least 1 ns.
std::chrono::nanoseconds ShutdownTimeout(std::string_view text);

// The mail exchange time limit: 10 s unless text parses (ParseDuration, text.h) to a duration of
// at least 1 ns.
std::chrono::nanoseconds MailTimeout(std::string_view text);

// Trims white space, drops every trailing "/", and keeps the result only when it starts with
// "http://" or "https://" (case as written); otherwise empty.
std::string NormaliseBaseURL(std::string_view text);

}  // namespace quillmoor
