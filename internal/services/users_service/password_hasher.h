// Password hashes: bcrypt through libxcrypt, computed on the hash pool.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/services/users_service/hash_pool.h"

namespace quillmoor::users_service {

class IPasswordHasher {
 public:
  virtual ~IPasswordHasher() = default;
  // A new hash of password with a fresh random salt.
  virtual Result<std::string> Hash(const Context& ctx, std::string_view password) const = 0;
  // True when password matches hash; false for a mismatch and for a hash that is no usable
  // bcrypt hash. An error only when ctx ends first.
  virtual Result<bool> Verify(const Context& ctx, std::string_view password, std::string_view hash) const = 0;
};

// The cost of new hashes.
inline constexpr int kBcryptCost = 10;

// New hashes are "$2a$10$" followed by 53 characters of salt and hash (60 in all); any bcrypt
// hash ("$2a$", "$2b$", "$2y$", any cost) verifies. Neither passwords nor hashes ever appear in
// an error text. Holds a reference to the pool, which outlives it; safe for concurrent use.
class BcryptHasher final : public IPasswordHasher {
 public:
  explicit BcryptHasher(HashPool& pool, int cost = kBcryptCost) : pool_(pool), cost_(cost) {}

  Result<std::string> Hash(const Context& ctx, std::string_view password) const override;
  Result<bool> Verify(const Context& ctx, std::string_view password, std::string_view hash) const override;

 private:
  HashPool& pool_;
  int cost_;
};

// The same work on the calling thread, for the pool's jobs and for measuring bcrypt alone.
Result<std::string> BcryptHash(const std::string& password, int cost);
bool BcryptVerify(const std::string& password, const std::string& hash);

}  // namespace quillmoor::users_service
