/*
 * Issues and verifies session ids with OpenSSL, keeping no state but the key. Issue builds a name
 * from the time and random bytes and has Tag sign it together with the version; Check splits an
 * id, tests the form of its parts, makes the tag again and only then trusts the time inside the
 * name. ExpiresAt and RevocationKey verify nothing, so they are meant for ids that Check has
 * accepted, as Server::Prepare ensures before Prepared uses them.
 */
#include "internal/platform/mcp/session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

#include "internal/platform/text.h"

namespace quillmoor::mcp {
namespace {

// Part of the key derivation: changing it changes the key, and ids issued earlier under the same
// secret no longer pass Check.
constexpr std::string_view kLabel = "quillmoor mcp session id v1";
constexpr std::size_t kNameBytes = 16;
constexpr std::size_t kTimeBytes = 4;
constexpr std::size_t kTagBytes = 32;
constexpr std::size_t kMaxVersionLength = 32;

std::string Hex(const unsigned char* bytes, std::size_t n) {
  std::string out;
  out.reserve(2 * n);
  AppendHex(out, std::string_view(reinterpret_cast<const char*>(bytes), n));
  return out;
}

// Lowercase only, since HexDigit computes a wrong value for other characters; Check calls this
// before IssuedAt reads the name.
bool LowerHex(std::string_view s, std::size_t digits) {
  if (s.size() != digits) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Versions are dates such as "2025-06-18"; anything else in that place is not ours.
bool VersionShaped(std::string_view v) {
  // No "." gets through, so the two separators of an id stay unambiguous.
  if (v.empty() || v.size() > kMaxVersionLength) return false;
  for (char c : v) {
    if (!((c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

Result<SessionCodec::Key> DeriveKey(std::string_view secret) {
  SessionCodec::Key key{};
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                  EVP_PKEY_CTX_free);
  std::size_t len = key.size();
  // The order matters: init, then digest, secret and label, then derive. len goes in as the
  // buffer's size and comes back as the bytes written.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), reinterpret_cast<const unsigned char*>(secret.data()),
                                 static_cast<int>(secret.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(kLabel.data()),
                                  static_cast<int>(kLabel.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), key.data(), &len) <= 0 || len != key.size()) {
    return Fail("mcp session key: HKDF failed", Code::kInternal);
  }
  return key;
}

int HexDigit(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// Reads the first 8 hex digits, most significant first: "00000e10" is 3600, one hour after the
// start of 1970. The name must already be checked.
std::chrono::system_clock::time_point IssuedAt(std::string_view name) {
  std::uint32_t seconds = 0;
  for (std::size_t i = 0; i < 2 * kTimeBytes; ++i)
    seconds = (seconds << 4) | static_cast<std::uint32_t>(HexDigit(name[i]));
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

}  // namespace

Result<SessionCodec> SessionCodec::FromSecret(std::string_view secret) {
  if (secret.empty()) {
    Key key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
      return Fail("mcp session key: the random source failed", Code::kInternal);
    }
    return SessionCodec(key);
  }
  auto key = DeriveKey(secret);
  if (!key) return Fail(key.error());
  return SessionCodec(*key);
}

std::string SessionCodec::Tag(std::string_view name, std::string_view version) const {
  // Both parts are fixed-alphabet texts without "|", so the message reads back one way only.
  std::string message;
  message.append(name).append("|").append(version);
  unsigned char tag[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), tag, &len) ||
      len != kTagBytes) {
    // Empty means failure: Issue reports an error, and Check refuses because the size differs from
    // the tag's 64 digits.
    return {};
  }
  return Hex(tag, len);
}

Result<std::string> SessionCodec::Issue(std::string_view version) const {
  // The same test as in Check, so an id is not issued that Check would reject for its version.
  if (!VersionShaped(version)) return Fail("mcp session: unusable protocol version", Code::kInternal);
  unsigned char name[kNameBytes];
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  auto seconds = static_cast<std::uint32_t>(now.count());
  for (std::size_t i = 0; i < kTimeBytes; ++i)
    name[i] = static_cast<unsigned char>(seconds >> (8 * (kTimeBytes - 1 - i)));
  // Fills the 12 bytes after the time, which keep ids issued in the same second apart.
  if (RAND_bytes(name + kTimeBytes, sizeof name - kTimeBytes) != 1) {
    return Fail("mcp session: the random source failed", Code::kInternal);
  }
  std::string hex_name = Hex(name, sizeof name);
  std::string tag = Tag(hex_name, version);
  if (tag.empty()) return Fail("mcp session: HMAC failed", Code::kInternal);
  return hex_name + "." + std::string(version) + "." + tag;
}

std::optional<std::string> SessionCodec::Check(std::string_view id, std::chrono::system_clock::time_point now) const {
  std::size_t first = id.find('.');
  std::size_t last = id.rfind('.');
  // Fewer than two dots cannot be an id. With more than two, the extra ones land in version and
  // VersionShaped refuses it.
  if (first == std::string_view::npos || first == last) return std::nullopt;
  std::string_view name = id.substr(0, first);
  std::string_view version = id.substr(first + 1, last - first - 1);
  std::string_view tag = id.substr(last + 1);
  if (!LowerHex(name, 2 * kNameBytes) || !VersionShaped(version) || !LowerHex(tag, 2 * kTagBytes)) {
    return std::nullopt;
  }
  std::string expected = Tag(name, version);
  // CRYPTO_memcmp takes the same time wherever the tags differ, so timing does not show how much
  // of a guess was right. It needs equal lengths, hence the size test first.
  if (expected.size() != tag.size() || CRYPTO_memcmp(expected.data(), tag.data(), tag.size()) != 0) {
    return std::nullopt;
  }
  auto issued = IssuedAt(name);
  // An id issued at 12:00 is accepted from 11:55, for clocks that run behind, until just before
  // 12:00 the next day.
  if (now >= issued + kSessionLifetime || issued > now + kSessionClockSkew) return std::nullopt;
  return std::string(version);
}

std::chrono::system_clock::time_point SessionCodec::ExpiresAt(std::string_view id) {
  return IssuedAt(id.substr(0, 2 * kNameBytes)) + kSessionLifetime;
}

// Hashes the whole id, tag included, so the key has 64 digits whatever the length of the version.
std::string SessionCodec::RevocationKey(std::string_view id) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), digest);
  return Hex(digest, sizeof digest);
}

}  // namespace quillmoor::mcp
