#include "internal/modules/processor_jwt/processor_jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/modules/processor_jwt/claims_json.h"
#include "internal/platform/text.h"

namespace quillmoor {
namespace {

using std::chrono::sys_seconds;

const Error ErrSigning = Error::New("token signing failed", Code::kInternal);
const Error ErrRandom = Error::New("token id: the random source failed", Code::kInternal);

// base64url("{"alg":"HS256","typ":"JWT"}"): every issued token starts with it.
constexpr std::string_view kHeaderHS256 = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

constexpr std::size_t kMaxDigest = EVP_MAX_MD_SIZE;

// Decoded bytes of one token part: on the stack for the usual sizes, on the heap beyond.
class PartBuffer {
 public:
  bool Decode(std::string_view part) {
    if (part.size() % 4 == 1) return false;
    size_ = Base64DecodedSize(part.size());
    if (size_ > sizeof(stack_)) heap_ = std::make_unique_for_overwrite<unsigned char[]>(size_);
    return DecodeBase64UrlStrict(part, data());
  }
  unsigned char* data() { return heap_ ? heap_.get() : stack_; }
  std::size_t size() const { return size_; }
  std::string_view text() { return {reinterpret_cast<const char*>(data()), size_}; }

 private:
  unsigned char stack_[768];
  std::unique_ptr<unsigned char[]> heap_;
  std::size_t size_ = 0;
};

// --- HMAC ------------------------------------------------------------------------------------

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// HMAC (RFC 2104) over OpenSSL's digests, with the key's inner and outer blocks hashed once at
// construction: a MAC then costs copying those two states and hashing the message. OpenSSL's
// one-shot HMAC() fetches its algorithms and sets the key up on every call (about 2 µs here,
// against 0.5 µs for this). Compute only reads the keyed states, so one Hmac serves every thread.
class Hmac {
 public:
  Hmac(const char* digest, std::string_view key) {
    EVP_MD* md = EVP_MD_fetch(nullptr, digest, nullptr);
    if (md == nullptr) return;
    Prepare(md, key);
    EVP_MD_free(md);
  }

  // Writes the MAC of data to out (kMaxDigest bytes); its size, or 0 on failure.
  std::size_t Compute(std::string_view data, unsigned char* out) const {
    if (!inner_ || !outer_) return 0;
    MdCtx ctx(EVP_MD_CTX_new());
    unsigned char inner_hash[kMaxDigest];
    unsigned int n = 0;
    const bool ok = ctx && EVP_MD_CTX_copy_ex(ctx.get(), inner_.get()) == 1 &&
                    EVP_DigestUpdate(ctx.get(), data.data(), data.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx.get(), inner_hash, &n) == 1 &&
                    EVP_MD_CTX_copy_ex(ctx.get(), outer_.get()) == 1 &&
                    EVP_DigestUpdate(ctx.get(), inner_hash, n) == 1 && EVP_DigestFinal_ex(ctx.get(), out, &n) == 1;
    return ok ? n : 0;
  }

 private:
  void Prepare(EVP_MD* md, std::string_view key) {
    const int block = EVP_MD_get_block_size(md);
    if (block <= 0 || static_cast<std::size_t>(block) > kBlockMax) return;
    unsigned char k[kBlockMax] = {};
    if (key.size() > static_cast<std::size_t>(block)) {
      unsigned int n = 0;
      if (EVP_Digest(key.data(), key.size(), k, &n, md, nullptr) != 1) return;
    } else {
      std::memcpy(k, key.data(), key.size());
    }
    unsigned char pad[kBlockMax];
    MdCtx inner = Keyed(md, k, 0x36, block, pad);
    MdCtx outer = Keyed(md, k, 0x5c, block, pad);
    OPENSSL_cleanse(k, sizeof k);
    OPENSSL_cleanse(pad, sizeof pad);
    if (inner && outer) {
      inner_ = std::move(inner);
      outer_ = std::move(outer);
    }
  }

  static MdCtx Keyed(EVP_MD* md, const unsigned char* k, unsigned char fill, int block, unsigned char* pad) {
    for (int i = 0; i < block; ++i) pad[i] = k[i] ^ fill;
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 || EVP_DigestUpdate(ctx.get(), pad, block) != 1) {
      return nullptr;
    }
    return ctx;
  }

  static constexpr std::size_t kBlockMax = 128;
  MdCtx inner_;
  MdCtx outer_;
};

// A version-4 UUID from the CSPRNG, in the 36-character lower-case form.
Result<std::string> NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return Fail(ErrRandom);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string id;
  id.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    AppendHex(id, std::string_view(reinterpret_cast<const char*>(b + i), 1));
  }
  return id;
}

}  // namespace

bool JWTClaims::HasRole(std::string_view role) const {
  return Roles && std::find(Roles->begin(), Roles->end(), role) != Roles->end();
}

struct ProcessorJWT::Keys {
  explicit Keys(std::string_view secret) : hs256("SHA256", secret), hs384("SHA384", secret), hs512("SHA512", secret) {}

  // The key for a header's algorithm: only the HMAC-SHA family has one.
  const Hmac* For(std::string_view alg) const {
    if (alg == "HS256") return &hs256;
    if (alg == "HS384") return &hs384;
    if (alg == "HS512") return &hs512;
    return nullptr;
  }

  Hmac hs256;
  Hmac hs384;
  Hmac hs512;
};

ProcessorJWT::ProcessorJWT(std::string_view secret, Clock clock)
    : clock_(std::move(clock)), keys_(secret.empty() ? nullptr : std::make_unique<const Keys>(secret)) {}

ProcessorJWT::~ProcessorJWT() = default;

Result<std::string> ProcessorJWT::Sign(const JWTClaims& claims) const {
  const std::string payload = claims_json::PayloadJson(claims);
  std::string token;
  token.reserve(kHeaderHS256.size() + payload.size() * 4 / 3 + 48);
  token += kHeaderHS256;
  token += '.';
  AppendBase64(token, payload, Base64Alphabet::kUrl, /*pad=*/false);
  unsigned char mac[kMaxDigest];
  const std::size_t n = keys_->hs256.Compute(token, mac);
  if (n == 0) return Fail(ErrSigning);
  token += '.';
  AppendBase64(token, std::string_view(reinterpret_cast<const char*>(mac), n), Base64Alphabet::kUrl, /*pad=*/false);
  return token;
}

Result<std::string> ProcessorJWT::GenerateAccessToken(std::int64_t user_id, const std::string& email,
                                                      const std::vector<std::string>& roles) const {
  if (!keys_) return Fail(ErrTokensOff);
  const sys_seconds now = std::chrono::floor<std::chrono::seconds>(clock_());
  JWTClaims claims;
  claims.UserID = user_id;
  claims.UserEmail = email;
  claims.Roles = roles;
  claims.ExpiresAt = now + kAccessTokenLifetime;
  claims.NotBefore = now;
  claims.IssuedAt = now;
  return Sign(claims);
}

Result<std::string> ProcessorJWT::GenerateRefreshToken(std::int64_t user_id) const {
  if (!keys_) return Fail(ErrTokensOff);
  const sys_seconds now = std::chrono::floor<std::chrono::seconds>(clock_());
  Result<std::string> id = NewUUID();
  if (!id) return Fail(id.error());
  JWTClaims claims;
  claims.UserID = user_id;
  claims.ExpiresAt = now + kRefreshTokenLifetime;
  claims.NotBefore = now;
  claims.IssuedAt = now;
  claims.ID = std::move(*id);
  return Sign(claims);
}

Result<JWTClaims> ProcessorJWT::GetClaims(std::string_view token) const {
  if (!keys_) return Fail(ErrInvalidToken);

  // header "." payload "." signature, and no other dot.
  const std::size_t dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return Fail(ErrInvalidToken);
  const std::size_t dot2 = token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return Fail(ErrInvalidToken);
  }

  PartBuffer header;
  std::string alg;
  if (!header.Decode(token.substr(0, dot1)) || !claims_json::ParseAlgorithm(header.text(), &alg))
    return Fail(ErrInvalidToken);
  const Hmac* key = keys_->For(alg);
  if (key == nullptr) return Fail(ErrInvalidToken);  // unexpected signing method

  // The signature before the payload is read: a forged token costs one MAC.
  const std::string_view signature = token.substr(dot2 + 1);
  unsigned char expected[kMaxDigest];
  const std::size_t n = key->Compute(token.substr(0, dot2), expected);
  if (n == 0 || signature.size() != (n * 4 + 2) / 3) return Fail(ErrInvalidToken);
  unsigned char given[kMaxDigest];
  if (!DecodeBase64UrlStrict(signature, given) || CRYPTO_memcmp(given, expected, n) != 0) return Fail(ErrInvalidToken);

  PartBuffer payload;
  JWTClaims claims;
  if (!payload.Decode(token.substr(dot1 + 1, dot2 - dot1 - 1)) || !claims_json::ParsePayload(payload.text(), &claims)) {
    return Fail(ErrInvalidToken);
  }

  // No leeway. For a whole second s, now < s exactly when floor(now) < s.
  const sys_seconds now = std::chrono::floor<std::chrono::seconds>(clock_());
  if (claims.ExpiresAt && !(now < *claims.ExpiresAt)) return Fail(ErrInvalidToken);
  if (claims.NotBefore && now < *claims.NotBefore) return Fail(ErrInvalidToken);
  return claims;
}

}  // namespace quillmoor
