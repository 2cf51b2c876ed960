/*
 * Reads and writes the accounts in users, together with the agreement and refresh-token rows tied
 * to them. Lookups of one account run through GetOne and ReadUser, and the list uses ReadUser
 * without the password hash. Roles cross the database boundary as JSON text: JsonTextArray builds
 * it for writes, ParseRoles checks it on reads. Sign-up and deletion touch several tables, so each
 * runs in one transaction; the other calls are single statements on the pool. Some outcomes, such
 * as no row or a taken name, become ErrUserNotFound or ErrUserExists, while other database errors
 * are returned as they are.
 */
#include "internal/repos/users_repo/users_repo.h"

#include <nlohmann/json.hpp>

#include "internal/platform/text.h"

namespace quillmoor::repos {
namespace {

// Inserts only when neither the username nor the e-mail is taken; the unique constraints catch
// what a concurrent sign-up slips past the test.
constexpr pg::Statement kAddUser{"users_add",
                                 "INSERT INTO users (username, email, password_hash, roles)"
                                 " SELECT $1::text, $2::text, $3::text, $4::jsonb"
                                 " WHERE NOT EXISTS (SELECT 1 FROM users WHERE username = $1::text OR email = $2::text)"
                                 " RETURNING id"};
constexpr pg::Statement kAddAgreement{
    "user_agreements_add",
    "INSERT INTO user_agreements (user_id, agreement_type, version, ip, user_agent) VALUES ($1, $2, $3, $4, $5)"};
// The columns of a listed account (Columns); a single account adds its password hash.
constexpr pg::SqlText kUserColumns = "id, username, email, roles, is_active, created_at";
// password_hash has to stay last in both single-account statements, because ReadUser scans it
// after the columns of kUserColumns.
constexpr pg::Statement kGetByEmail{
    "users_get_by_email", pg::Joined<"SELECT " + kUserColumns + ", password_hash FROM users WHERE email = $1">};
constexpr pg::Statement kGetByID{"users_get_by_id",
                                 pg::Joined<"SELECT " + kUserColumns + ", password_hash FROM users WHERE id = $1">};
constexpr pg::Statement kGetUsers{
    "users_list", pg::Joined<"SELECT " + kUserColumns + " FROM users ORDER BY created_at DESC LIMIT $1">};
constexpr pg::Statement kUpdatePassword{"users_update_password",
                                        "UPDATE users SET password_hash = $1 WHERE email = $2"};
// $2 is the JSON text of the one-element array holding the role.
constexpr pg::Statement kAddRole{
    "users_add_role", "UPDATE users SET roles = roles || $2::jsonb WHERE id = $1 AND NOT roles @> $2::jsonb"};
// The jsonb minus drops array elements equal to the text. A role the account lacks leaves the
// array as it was, yet the row still counts as updated.
constexpr pg::Statement kDeleteRole{"users_delete_role", "UPDATE users SET roles = roles - $2::text WHERE id = $1"};
constexpr pg::Statement kDeleteTokensOfUser{"refresh_tokens_delete_by_user",
                                            "DELETE FROM refresh_tokens WHERE user_id = $1"};
// Keeps each agreement's type and version but clears the fields that tie it to the account.
constexpr pg::Statement kAnonymiseAgreements{
    "user_agreements_anonymise",
    "UPDATE user_agreements SET user_id = NULL, ip = NULL, user_agent = NULL WHERE user_id = $1"};
constexpr pg::Statement kDeleteUser{"users_delete", "DELETE FROM users WHERE id = $1"};

// A JSON array of texts. Bytes that are not valid UTF-8 are passed through for the server to
// refuse, so nothing here can throw.
std::string JsonTextArray(const std::vector<std::string>& items) {
  // An empty list gives [], which is still a valid array for the jsonb column.
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    AppendJsonString(out, items[i]);
  }
  out += ']';
  return out;
}

Result<std::vector<std::string>> ParseRoles(const std::string& json) {
  // With exceptions off, malformed text gives a discarded value, which is not an array either, so
  // the next test catches both cases.
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return Fail("users.roles is not a JSON array: " + json);
  std::vector<std::string> roles;
  roles.reserve(doc.size());
  for (const nlohmann::json& item : doc) {
    // One bad item fails the whole read instead of being dropped; the test also keeps get_ref
    // below from throwing.
    if (!item.is_string()) return Fail("users.roles holds a value that is not a text: " + json);
    roles.push_back(item.get_ref<const std::string&>());
  }
  return roles;
}

// The columns of kUserColumns; roles arrive as their JSON text.
auto Columns(User& u, std::string& roles) {
  // The tuple holds references, so u and roles must outlive the scan, and their order must match
  // kUserColumns.
  return std::tie(u.ID, u.Username, u.Email, roles, u.IsActive, u.CreatedAt);
}

// kUserColumns, with password_hash as a seventh column when with_password is set.
Result<User> ReadUser(const pg::Row& row, bool with_password) {
  User u;
  std::string roles;
  // Roles are scanned into a local text first, as u.Roles can be filled only once that JSON is
  // parsed.
  auto columns = Columns(u, roles);
  Result<void> scanned =
      with_password ? row.Scan(std::tuple_cat(columns, std::tie(u.PasswordHash))) : row.Scan(columns);
  if (!scanned) return Fail(scanned.error());
  auto parsed = ParseRoles(roles);
  if (!parsed) return Fail(parsed.error());
  u.Roles = std::move(*parsed);
  return u;
}

// st must select the seven columns ReadUser expects with a password, and take key as its one
// parameter.
Result<User> GetOne(pg::Pool& pool, const Context& ctx, const pg::Statement& st, const auto& key) {
  Result<pg::Row> row = pool.QueryRow(ctx, st, key);
  if (!row) return Fail(Is(row.error(), pg::ErrNoRows) ? ErrUserNotFound : row.error());
  return ReadUser(*row, /*with_password=*/true);
}

}  // namespace

Result<std::int64_t> UsersRepo::AddUserWithAgreements(const Context& ctx, const std::string& username,
                                                      const std::string& email, const std::string& password_hash,
                                                      const std::vector<std::string>& roles,
                                                      const std::vector<Agreement>& agreements) {
  // Tested before the transaction opens, so no account is stored without at least one agreement.
  if (agreements.empty()) return Fail(ErrNoAgreements);
  const std::string roles_json = JsonTextArray(roles);
  return pool_.InTx(ctx, [&](pg::Tx& tx) -> Result<std::int64_t> {
    Result<pg::Rows> added = tx.Query(ctx, kAddUser, username, email, password_hash, pg::Jsonb{roles_json});
    // A taken name shows up in two ways: a unique violation when a concurrent sign-up wins the
    // race, or no returned row when the NOT EXISTS test finds it. Both give ErrUserExists.
    if (!added) return Fail(Is(added.error(), pg::ErrUniqueViolation) ? ErrUserExists : added.error());
    if (added->Empty()) return Fail(ErrUserExists);
    Result<std::int64_t> id = (*added)[0].Get<std::int64_t>(0);
    if (!id) return Fail(id.error());
    for (const Agreement& a : agreements) {
      // A failure here also rolls back the account inserted above, so the two are stored together
      // or not at all.
      if (auto r = tx.Exec(ctx, kAddAgreement, *id, a.AgreementType, a.Version, a.IP, a.UserAgent); !r) {
        return Fail(r.error());
      }
    }
    return *id;
  });
}

Result<User> UsersRepo::GetUserByEmail(const Context& ctx, const std::string& email) {
  return GetOne(pool_, ctx, kGetByEmail, email);
}

Result<User> UsersRepo::GetUserByID(const Context& ctx, std::int64_t id) { return GetOne(pool_, ctx, kGetByID, id); }

Result<std::vector<User>> UsersRepo::GetUsers(const Context& ctx, std::int64_t limit) {
  Result<pg::Rows> rows = pool_.Query(ctx, kGetUsers, limit);
  if (!rows) return Fail(rows.error());
  std::vector<User> users;
  users.reserve(rows->Size());
  for (const pg::Row& row : *rows) {
    // PasswordHash stays unset in listed accounts. A single row with unreadable roles fails the
    // whole list.
    Result<User> u = ReadUser(row, /*with_password=*/false);
    if (!u) return Fail(u.error());
    users.push_back(std::move(*u));
  }
  return users;
}

Result<void> UsersRepo::UpdateUserPassword(const Context& ctx, const std::string& email,
                                           const std::string& password_hash) {
  Result<std::int64_t> n = pool_.Exec(ctx, kUpdatePassword, password_hash, email);
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(ErrUserNotFound);
  return {};
}

// The role is added at most once: for "editor" the parameter is ["editor"], and a row already
// containing it is not matched. The row count is not looked at, so a role already held and an
// unknown id both return success.
Result<void> UsersRepo::AddUserRole(const Context& ctx, std::int64_t id, const std::string& role) {
  const std::string one = JsonTextArray({role});
  if (auto n = pool_.Exec(ctx, kAddRole, id, pg::Jsonb{one}); !n) return Fail(n.error());
  return {};
}

// Succeeds as well when the account lacks the role or does not exist.
Result<void> UsersRepo::DeleteUserRole(const Context& ctx, std::int64_t id, const std::string& role) {
  if (auto n = pool_.Exec(ctx, kDeleteRole, id, role); !n) return Fail(n.error());
  return {};
}

// Tokens and agreements are handled while their user_id still names the account, which is deleted
// last. An unknown id is noticed only at that last step, where ErrUserNotFound ends the
// transaction without a commit.
Result<void> UsersRepo::DeleteUser(const Context& ctx, std::int64_t id) {
  return pool_.InTx(ctx, [&](pg::Tx& tx) -> Result<void> {
    if (auto n = tx.Exec(ctx, kDeleteTokensOfUser, id); !n) return Fail(n.error());
    if (auto n = tx.Exec(ctx, kAnonymiseAgreements, id); !n) return Fail(n.error());
    Result<std::int64_t> deleted = tx.Exec(ctx, kDeleteUser, id);
    if (!deleted) return Fail(deleted.error());
    if (*deleted == 0) return Fail(ErrUserNotFound);
    return {};
  });
}

}  // namespace quillmoor::repos
