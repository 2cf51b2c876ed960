#include "internal/services/users_service/password_hasher.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <cerrno>
#include <cstring>
#include <memory>

namespace quillmoor::users_service {
namespace {

// crypt_rn's work area is large (tens of kilobytes); each thread keeps one and wipes it after
// every use, since it holds the key schedule derived from the password.
struct Scratch {
  crypt_data data{};
  ~Scratch() { OPENSSL_cleanse(&data, sizeof data); }
};

crypt_data& ThreadScratch() {
  thread_local Scratch scratch;
  return scratch.data;
}

// "$2a$", "$2b$", "$2x$" or "$2y$": crypt would otherwise pick another algorithm by the prefix.
bool IsBcryptSetting(std::string_view hash) {
  return hash.size() == 60 && hash[0] == '$' && hash[1] == '2' &&
         (hash[2] == 'a' || hash[2] == 'b' || hash[2] == 'x' || hash[2] == 'y') && hash[3] == '$';
}

}  // namespace

Result<std::string> BcryptHash(const std::string& password, int cost) {
  // A NUL would cut the password short inside crypt.
  if (password.find('\0') != std::string::npos) return Fail("bcrypt: password holds a NUL byte");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes given: libxcrypt draws the salt from the operating system's source.
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting) == nullptr) {
    return Fail(std::string("bcrypt: salt: ") + std::strerror(errno));
  }
  crypt_data& data = ThreadScratch();
  const char* out = crypt_rn(password.c_str(), setting, &data, sizeof data);
  std::string hash;
  if (out != nullptr && out[0] != '*') hash = out;
  OPENSSL_cleanse(&data, sizeof data);
  if (hash.empty()) return Fail("bcrypt: hashing failed");
  return hash;
}

bool BcryptVerify(const std::string& password, const std::string& hash) {
  if (!IsBcryptSetting(hash) || password.find('\0') != std::string::npos) return false;
  crypt_data& data = ThreadScratch();
  const char* out = crypt_rn(password.c_str(), hash.c_str(), &data, sizeof data);
  bool match = out != nullptr && std::strlen(out) == hash.size() && CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(&data, sizeof data);
  return match;
}

Result<std::string> BcryptHasher::Hash(const Context& ctx, std::string_view password) const {
  // The job may outlive this call (a caller that gives up), so it owns its copy.
  return pool_.Run<std::string>(ctx, [password = std::string(password), cost = cost_]() mutable {
    Result<std::string> h = BcryptHash(password, cost);
    OPENSSL_cleanse(password.data(), password.size());
    return h;
  });
}

Result<bool> BcryptHasher::Verify(const Context& ctx, std::string_view password, std::string_view hash) const {
  return pool_.Run<bool>(ctx, [password = std::string(password), hash = std::string(hash)]() mutable -> Result<bool> {
    bool ok = BcryptVerify(password, hash);
    OPENSSL_cleanse(password.data(), password.size());
    return ok;
  });
}

}  // namespace quillmoor::users_service
