// Self-contained MCP sessions. A session id carries what a session is (a random name and the
// protocol version agreed at initialisation) and an HMAC-SHA256 tag over both, so any process
// holding the same key accepts it and no process keeps a session table:
//
//   <32 hex digits: the name> "." <protocol version> "." <64 hex digits: the tag>
//
// The name is the issue time (4 bytes, seconds since 1970, big-endian) and 12 random bytes. A
// session lives kSessionLifetime from its issue, so that an ended session's revocation (the
// one thing a process keeps of a session) can be forgotten once the id is dead anyway.
//
// The tag is made under a key derived from the process's secret with a label of its own, so a
// session id can never stand in for anything else signed with that secret (tokens).
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/context.h"
#include "internal/platform/errors.h"

namespace quillmoor::mcp {

inline constexpr std::chrono::hours kSessionLifetime{24};
// How far ahead of this process's clock another process's issue time may be.
inline constexpr std::chrono::minutes kSessionClockSkew{5};

// The sessions ended by DELETE, seen by every process that serves the same sessions. Keyed by
// a digest of the id (SessionCodec::RevocationKey), never the id itself. Safe for concurrent use.
class ISessionRevocations {
 public:
  virtual ~ISessionRevocations() = default;
  // Records the session as ended; the record may be dropped after expires. Idempotent.
  virtual Result<void> Revoke(const Context& ctx, std::string_view key,
                              std::chrono::system_clock::time_point expires) = 0;
  virtual Result<bool> IsRevoked(const Context& ctx, std::string_view key) = 0;
};

class SessionCodec {
 public:
  static constexpr std::size_t kKeyBytes = 32;
  using Key = std::array<unsigned char, kKeyBytes>;

  explicit SessionCodec(const Key& key) : key_(key) {}

  // The key is HKDF-SHA256 of secret under the label "quillmoor mcp session id v1", so every
  // process configured with the same secret agrees. An empty secret gives a random key: the
  // sessions of this process are then refused by every other one.
  static Result<SessionCodec> FromSecret(std::string_view secret);

  // A new session id for a session of this protocol version (visible ASCII only).
  Result<std::string> Issue(std::string_view version) const;
  // The protocol version of a session id made under this key, or nothing when the id is not
  // one (malformed, another key, a changed part) or its session is past its lifetime at now.
  std::optional<std::string> Check(std::string_view id,
                                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
  // When the session of a checked id ends by itself.
  static std::chrono::system_clock::time_point ExpiresAt(std::string_view id);
  // The key under which a checked id is revoked: SHA-256 of the id, in hex.
  static std::string RevocationKey(std::string_view id);

 private:
  std::string Tag(std::string_view name, std::string_view version) const;

  Key key_;
};

}  // namespace quillmoor::mcp
