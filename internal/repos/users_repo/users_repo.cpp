#include "internal/repos/users_repo/users_repo.h"

#include <nlohmann/json.hpp>

#include "internal/platform/text.h"

namespace quillmoor::repos {
namespace {

using namespace users_sql;

// A JSON array of texts. Bytes that are not valid UTF-8 are passed through for the server to
// refuse, so nothing here can throw.
std::string JsonTextArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    AppendJsonString(out, items[i]);
  }
  out += ']';
  return out;
}

Result<std::vector<std::string>> ParseRoles(const std::string& json) {
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return Fail("users.roles is not a JSON array: " + json);
  std::vector<std::string> roles;
  roles.reserve(doc.size());
  for (const nlohmann::json& item : doc) {
    if (!item.is_string()) return Fail("users.roles holds a value that is not a text: " + json);
    roles.push_back(item.get_ref<const std::string&>());
  }
  return roles;
}

// Columns id, username, email, password_hash, roles, is_active, created_at.
Result<User> ReadUser(const pg::Row& row) {
  User u;
  std::string roles;
  if (auto s = row.Scan(u.ID, u.Username, u.Email, u.PasswordHash, roles, u.IsActive, u.CreatedAt); !s) {
    return Fail(s.error());
  }
  auto parsed = ParseRoles(roles);
  if (!parsed) return Fail(parsed.error());
  u.Roles = std::move(*parsed);
  return u;
}

Result<User> GetOne(pg::Pool& pool, const Context& ctx, const pg::Statement& st, const auto& key) {
  Result<pg::Row> row = pool.QueryRow(ctx, st, key);
  if (!row) return Fail(Is(row.error(), pg::ErrNoRows) ? ErrUserNotFound : row.error());
  return ReadUser(*row);
}

}  // namespace

Result<std::int64_t> UsersRepo::AddUserWithAgreements(const Context& ctx, const std::string& username,
                                                      const std::string& email, const std::string& password_hash,
                                                      const std::vector<std::string>& roles,
                                                      const std::vector<Agreement>& agreements) {
  if (agreements.empty()) return Fail(ErrNoAgreements);
  const std::string roles_json = JsonTextArray(roles);
  return pool_.InTx(ctx, [&](pg::Tx& tx) -> Result<std::int64_t> {
    Result<pg::Rows> added = tx.Query(ctx, kAddUser, username, email, password_hash, pg::Jsonb{roles_json});
    if (!added) return Fail(Is(added.error(), pg::ErrUniqueViolation) ? ErrUserExists : added.error());
    if (added->Empty()) return Fail(ErrUserExists);
    Result<std::int64_t> id = (*added)[0].Get<std::int64_t>(0);
    if (!id) return Fail(id.error());
    for (const Agreement& a : agreements) {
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

Result<std::vector<User>> UsersRepo::GetUsers(const Context& ctx) {
  Result<pg::Rows> rows = pool_.Query(ctx, kGetUsers);
  if (!rows) return Fail(rows.error());
  std::vector<User> users;
  users.reserve(rows->Size());
  for (const pg::Row& row : *rows) {
    User u;
    std::string roles;
    if (auto s = row.Scan(u.ID, u.Username, u.Email, roles, u.IsActive, u.CreatedAt); !s) return Fail(s.error());
    auto parsed = ParseRoles(roles);
    if (!parsed) return Fail(parsed.error());
    u.Roles = std::move(*parsed);
    users.push_back(std::move(u));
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

Result<void> UsersRepo::AddUserRole(const Context& ctx, std::int64_t id, const std::string& role) {
  const std::string one = JsonTextArray({role});
  if (auto n = pool_.Exec(ctx, kAddRole, id, pg::Jsonb{one}); !n) return Fail(n.error());
  return {};
}

Result<void> UsersRepo::DeleteUserRole(const Context& ctx, std::int64_t id, const std::string& role) {
  if (auto n = pool_.Exec(ctx, kDeleteRole, id, role); !n) return Fail(n.error());
  return {};
}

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
