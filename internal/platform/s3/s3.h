// A small S3 client: AWS Signature Version 4 over libcurl, path-style addressing, static
// credentials. Five operations, each bounded by the caller's Context:
//
//   auto client = s3::Client::Create({.endpoint = "http://127.0.0.1:9000", .access_key_id = ...});
//   client->PutObject(ctx, "bucket", "key", bytes, "image/png");
//   if (!got && s3::StoreCode(got.error()) == "NoSuchKey") ...
//
// A Client is safe for concurrent use: every call runs on an easy handle of its own, and all
// calls share one cache of connections and DNS answers, so keep-alive connections are reused.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/context.h"
#include "internal/platform/errors.h"

namespace quillmoor::s3 {

// Looks up an environment variable; unset reads as nullopt.
using Getenv = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
std::optional<std::string> ProcessEnv(std::string_view name);

struct Config {
  // Base address of the store, "http(s)://host[:port][/prefix]"; empty: the region's default.
  std::string endpoint = {};
  // Both given: fixed credentials. Both empty: AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY
  // (and AWS_SESSION_TOKEN), then the shared credentials file. One alone is refused.
  std::string access_key_id = {};
  std::string secret_access_key = {};
  std::string region = "ru-1";
  Getenv getenv = ProcessEnv;
};

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty unless the source gave one
};

// The credentials Config names, after the default sources when both keys are empty.
Result<Credentials> ResolveCredentials(const Config& config);

// The profile `profile` of an AWS shared credentials file (INI text), if it holds both keys.
std::optional<Credentials> ParseSharedCredentials(std::string_view text, std::string_view profile);

// An object as the store returned it.
struct Object {
  std::string data;
  std::string content_type;
};

// The code and message of an S3 XML error document (<Error><Code>…</Code><Message>…</Message>),
// each empty when missing.
struct ErrorBody {
  std::string code;
  std::string message;
};
ErrorBody ParseErrorBody(std::string_view xml);

// The store's error code ("NoSuchKey", "NotFound", "BucketAlreadyOwnedByYou", …) carried by an
// error that a Client call returned, or empty for any other error (transport, deadline).
std::string_view StoreCode(const Error& err);

// True when key can name an object: not empty, and no "/"-separated segment is "." or "..", which
// a store or a proxy may resolve into a path outside the bucket.
bool ValidObjectKey(std::string_view key);

class Client {
 public:
  // Checks the endpoint and resolves the credentials; contacts nothing.
  static Result<std::unique_ptr<Client>> Create(Config config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<void> CreateBucket(const Context& ctx, std::string_view bucket);
  // Success when the bucket exists and these credentials may use it; nothing is listed.
  Result<void> HeadBucket(const Context& ctx, std::string_view bucket);
  // The object calls refuse a key that is not ValidObjectKey before anything is sent.
  // Sends data as it is (no copy is made of it); content_type may be empty.
  Result<void> PutObject(const Context& ctx, std::string_view bucket, std::string_view key, std::string_view data,
                         std::string_view content_type);
  Result<Object> GetObject(const Context& ctx, std::string_view bucket, std::string_view key);
  // Success when the object exists. A HEAD answer has no body, so a missing object's store code
  // is "NotFound" (or what the store's x-amz-error-code header says).
  Result<void> HeadObject(const Context& ctx, std::string_view bucket, std::string_view key);
  Result<void> DeleteObject(const Context& ctx, std::string_view bucket, std::string_view key);

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmoor::s3
