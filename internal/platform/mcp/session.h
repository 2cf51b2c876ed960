// Self-contained MCP sessions. A session id carries what a session is (a random name and the
// protocol version agreed at initialisation) and an HMAC-SHA256 tag over both, so any process
// holding the same key accepts it and no process keeps a session table:
//
//   <32 hex digits: 16 random bytes> "." <protocol version> "." <64 hex digits: the tag>
//
// The tag is made under a key derived from the process's secret with a label of its own, so a
// session id can never stand in for anything else signed with that secret (tokens).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/errors.h"

namespace quillmoor::mcp {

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
  // one (malformed, another key, a changed part).
  std::optional<std::string> Check(std::string_view id) const;

 private:
  std::string Tag(std::string_view name, std::string_view version) const;

  Key key_;
};

}  // namespace quillmoor::mcp
