// Accounts, and the acceptance records written inside the sign-up and deletion transactions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/platform/pg/pg.h"
#include "internal/repos/records/records.h"

namespace quillmoor::repos {

class IUsersRepo {
 public:
  virtual ~IUsersRepo() = default;
  // Creates the account and one agreement row per record, in one transaction. A taken username
  // or e-mail (exact comparison) is ErrUserExists, also when a concurrent sign-up wins the race;
  // an empty record list is ErrNoAgreements without touching the database.
  virtual Result<std::int64_t> AddUserWithAgreements(const Context& ctx, const std::string& username,
                                                     const std::string& email, const std::string& password_hash,
                                                     const std::vector<std::string>& roles,
                                                     const std::vector<Agreement>& agreements) = 0;
  // ErrUserNotFound when there is no such account.
  virtual Result<User> GetUserByEmail(const Context& ctx, const std::string& email) = 0;
  virtual Result<User> GetUserByID(const Context& ctx, std::int64_t id) = 0;
  // The newest accounts, at most limit, newest first, without password hashes.
  virtual Result<std::vector<User>> GetUsers(const Context& ctx, std::int64_t limit) = 0;
  // ErrUserNotFound when no account has the e-mail.
  virtual Result<void> UpdateUserPassword(const Context& ctx, const std::string& email,
                                          const std::string& password_hash) = 0;
  // Appends the role unless present; an unknown id changes nothing and is no error.
  virtual Result<void> AddUserRole(const Context& ctx, std::int64_t id, const std::string& role) = 0;
  // Removes every occurrence of the role; an unknown id or absent role is no error.
  virtual Result<void> DeleteUserRole(const Context& ctx, std::int64_t id, const std::string& role) = 0;
  // In one transaction: the account's refresh tokens go, its agreement rows lose the link and
  // the personal data, its row goes. ErrUserNotFound (and nothing changed) for an unknown id.
  virtual Result<void> DeleteUser(const Context& ctx, std::int64_t id) = 0;
};

// Holds only the pool; safe for concurrent use.
class UsersRepo final : public IUsersRepo {
 public:
  explicit UsersRepo(pg::Pool& pool) : pool_(pool) {}

  Result<std::int64_t> AddUserWithAgreements(const Context& ctx, const std::string& username, const std::string& email,
                                             const std::string& password_hash, const std::vector<std::string>& roles,
                                             const std::vector<Agreement>& agreements) override;
  Result<User> GetUserByEmail(const Context& ctx, const std::string& email) override;
  Result<User> GetUserByID(const Context& ctx, std::int64_t id) override;
  Result<std::vector<User>> GetUsers(const Context& ctx, std::int64_t limit) override;
  Result<void> UpdateUserPassword(const Context& ctx, const std::string& email,
                                  const std::string& password_hash) override;
  Result<void> AddUserRole(const Context& ctx, std::int64_t id, const std::string& role) override;
  Result<void> DeleteUserRole(const Context& ctx, std::int64_t id, const std::string& role) override;
  Result<void> DeleteUser(const Context& ctx, std::int64_t id) override;

 private:
  pg::Pool& pool_;
};

}  // namespace quillmoor::repos
