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
  // Every account, newest first, without password hashes.
  virtual Result<std::vector<User>> GetUsers(const Context& ctx) = 0;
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
  Result<std::vector<User>> GetUsers(const Context& ctx) override;
  Result<void> UpdateUserPassword(const Context& ctx, const std::string& email,
                                  const std::string& password_hash) override;
  Result<void> AddUserRole(const Context& ctx, std::int64_t id, const std::string& role) override;
  Result<void> DeleteUserRole(const Context& ctx, std::int64_t id, const std::string& role) override;
  Result<void> DeleteUser(const Context& ctx, std::int64_t id) override;

 private:
  pg::Pool& pool_;
};

// The statements, prepared once per pooled connection.
namespace users_sql {
// Inserts only when neither the username nor the e-mail is taken; the unique constraints catch
// what a concurrent sign-up slips past the test.
inline constexpr pg::Statement kAddUser{
    "users_add",
    "INSERT INTO users (username, email, password_hash, roles)"
    " SELECT $1::text, $2::text, $3::text, $4::jsonb"
    " WHERE NOT EXISTS (SELECT 1 FROM users WHERE username = $1::text OR email = $2::text)"
    " RETURNING id"};
inline constexpr pg::Statement kAddAgreement{
    "user_agreements_add",
    "INSERT INTO user_agreements (user_id, agreement_type, version, ip, user_agent) VALUES ($1, $2, $3, $4, $5)"};
inline constexpr pg::Statement kGetByEmail{
    "users_get_by_email",
    "SELECT id, username, email, password_hash, roles, is_active, created_at FROM users WHERE email = $1"};
inline constexpr pg::Statement kGetByID{
    "users_get_by_id",
    "SELECT id, username, email, password_hash, roles, is_active, created_at FROM users WHERE id = $1"};
inline constexpr pg::Statement kGetUsers{
    "users_list", "SELECT id, username, email, roles, is_active, created_at FROM users ORDER BY created_at DESC"};
inline constexpr pg::Statement kUpdatePassword{"users_update_password",
                                               "UPDATE users SET password_hash = $1 WHERE email = $2"};
// $2 is the JSON text of the one-element array holding the role.
inline constexpr pg::Statement kAddRole{
    "users_add_role", "UPDATE users SET roles = roles || $2::jsonb WHERE id = $1 AND NOT roles @> $2::jsonb"};
inline constexpr pg::Statement kDeleteRole{"users_delete_role",
                                           "UPDATE users SET roles = roles - $2::text WHERE id = $1"};
inline constexpr pg::Statement kDeleteTokensOfUser{"refresh_tokens_delete_by_user",
                                                   "DELETE FROM refresh_tokens WHERE user_id = $1"};
inline constexpr pg::Statement kAnonymiseAgreements{
    "user_agreements_anonymise",
    "UPDATE user_agreements SET user_id = NULL, ip = NULL, user_agent = NULL WHERE user_id = $1"};
inline constexpr pg::Statement kDeleteUser{"users_delete", "DELETE FROM users WHERE id = $1"};
}  // namespace users_sql

}  // namespace quillmoor::repos
