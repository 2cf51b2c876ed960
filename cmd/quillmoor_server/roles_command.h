// The operator's role commands, which the server binary runs instead of serving:
//
//   quillmoor_server roles grant EMAIL ROLE
//   quillmoor_server roles revoke EMAIL ROLE
//   quillmoor_server roles list EMAIL
//
// They make the first administrator without SQL. The account is found as log-in finds it (the
// e-mail normalised) and the role is changed as the API changes it (the same role names), so
// the command and the API cannot disagree. Granting a role held already, or revoking one not
// held, changes nothing and succeeds, as in the API.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/context.h"
#include "internal/platform/errors.h"
#include "internal/repos/users_repo/users_repo.h"

namespace quillmoor::roles_command {

inline constexpr std::string_view kUsage =
    "usage: quillmoor_server roles grant EMAIL ROLE\n"
    "       quillmoor_server roles revoke EMAIL ROLE\n"
    "       quillmoor_server roles list EMAIL\n";

// The exit statuses of a command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the database, an unknown account or role
inline constexpr int kExitUsage = 2;

enum class Action { kGrant, kRevoke, kList };

struct Request {
  Action action = Action::kList;
  std::string email;  // as given; normalised when the account is looked up
  std::string role;   // empty for kList
};

// The request that the words after "roles" make; nullopt unless they are one of the three forms.
std::optional<Request> Parse(std::span<const std::string_view> words);

// Carries out the request on the accounts store. What to print on success: for grant and revoke
// one line saying what changed and the roles now held, for list one role a line. Fails with a
// message for the operator (an unknown account or role, or the store's error).
Result<std::string> Run(const Context& ctx, repos::IUsersRepo& users, const Request& request);

}  // namespace quillmoor::roles_command
