/*
 * Turns the words of a role command into a request and carries it out on the users repository.
 * Parse checks only the shape of the words; whether the account and the role exist comes out in
 * Run. Run looks the account up, then either lists its roles or changes one through RoleChanges
 * and looks the account up again for the report. Failures come back as text for the operator.
 */
#include "cmd/quillmoor_server/roles_command.h"

#include <algorithm>

#include "internal/modules/roles/roles.h"
#include "internal/services/users_service/users_service.h"

namespace quillmoor::roles_command {

namespace {

std::string Joined(std::span<const std::string> names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out.empty() ? "none" : out;
}

std::string KnownRoles() {
  std::string out;
  for (std::string_view role : roles::AllRoles) {
    if (!out.empty()) out += ", ";
    out += role;
  }
  return out;
}

bool Holds(const repos::User& user, const std::string& role) {
  return std::find(user.Roles.begin(), user.Roles.end(), role) != user.Roles.end();
}

Result<repos::User> Account(const Context& ctx, repos::IUsersRepo& users, std::string_view email) {
  const std::string normalised = users_service::normalizeEmail(email);
  Result<repos::User> user = users.GetUserByEmail(ctx, normalised);
  // Tested before the general case, so that an unknown address gets its own message and other
  // errors keep the store's text.
  if (!user && Is(user.error(), repos::ErrUserNotFound)) {
    return Fail("No account has the e-mail \"" + normalised + "\"");
  }
  if (!user) return Fail("Unable to read the account: " + user.error().Text());
  return user;
}

}  // namespace

std::optional<Request> Parse(std::span<const std::string_view> words) {
  if (words.size() == 2 && words[0] == "list") {
    return Request{.action = Action::kList, .email = std::string(words[1]), .role = {}};
  }
  // Past this check the first word is grant or revoke, so below anything but grant means revoke.
  if (words.size() != 3 || (words[0] != "grant" && words[0] != "revoke")) return std::nullopt;
  return Request{.action = words[0] == "grant" ? Action::kGrant : Action::kRevoke,
                 .email = std::string(words[1]),
                 .role = std::string(words[2])};
}

Result<std::string> Run(const Context& ctx, repos::IUsersRepo& users, const Request& request) {
  Result<repos::User> before = Account(ctx, users, request.email);
  if (!before) return Fail(before.error());
  if (request.action == Action::kList) {
    std::string lines;
    // An account without roles gives an empty string here, not the "none" of Joined.
    for (const auto& role : before->Roles) lines += role + "\n";
    return lines;
  }
  const bool grant = request.action == Action::kGrant;
  // Must be taken before the change: a repeated grant also succeeds, so only this tells "Granted"
  // from "already has".
  const bool held = Holds(*before, request.role);
  users_service::RoleChanges changes(users);
  Result<void> changed = grant ? changes.AddUserRole(ctx, before->ID, request.role)
                               : changes.DeleteUserRole(ctx, before->ID, request.role);
  if (!changed && Is(changed.error(), users_service::ErrRoleNotSupported)) {
    return Fail("Unknown role \"" + request.role + "\": the roles are " + KnownRoles());
  }
  if (!changed) return Fail("Unable to change the roles: " + changed.error().Text());
  // Read back, so that the line shows what is stored, whoever else changed it meanwhile.
  Result<repos::User> after = Account(ctx, users, request.email);
  if (!after) return Fail(after.error());
  const std::string role = "\"" + request.role + "\"";
  std::string line;
  if (grant) {
    line = held ? after->Email + " already has " + role : "Granted " + role + " to " + after->Email;
  } else {
    line = held ? "Revoked " + role + " from " + after->Email : after->Email + " does not have " + role;
  }
  // Revoking an account's last role ends the line with "roles: none".
  return line + "; roles: " + Joined(after->Roles) + "\n";
}

}  // namespace quillmoor::roles_command
