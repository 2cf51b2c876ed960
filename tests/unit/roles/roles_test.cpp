// The role test: "admin" holds every role; every other name only itself, exactly.
#include "internal/modules/roles/roles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/modules/processor_jwt/processor_jwt.h"

namespace quillmoor::roles {
namespace {

// No value and an empty list are two different claims, so both can be built here: std::nullopt
// gives the absent roles that a refresh token reads back with.
JWTClaims Holding(std::optional<std::vector<std::string>> roles) {
  JWTClaims c;
  c.Roles = std::move(roles);
  return c;
}

TEST(RolesTest, AllRolesInTheirOrder) {
  // Compared element by element, so adding, removing or reordering a role fails here.
  EXPECT_EQ(std::vector<std::string_view>(AllRoles.begin(), AllRoles.end()),
            (std::vector<std::string_view>{"admin", "author", "organizer", "user"}));
}

TEST(RolesTest, EveryHolderAgainstEveryRole) {
  // Columns: the four roles, then names that are no role or differ only in case.
  const std::vector<std::string_view> asked = {kAdmin, kAuthor, kOrganizer, kUser, "Admin", "AUTHOR", "", "guest"};
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> roles;
    std::vector<bool> want;  // one per asked name
  };
  // A holder of admin is granted whatever is asked, even "guest" and the empty name. A holder of
  // "Admin" matches that exact spelling alone, so letter case is not folded on either side.
  const std::vector<Case> cases = {
      {"admin", std::vector<std::string>{"admin"}, {true, true, true, true, true, true, true, true}},
      {"author", std::vector<std::string>{"author"}, {false, true, false, false, false, false, false, false}},
      {"organizer", std::vector<std::string>{"organizer"}, {false, false, true, false, false, false, false, false}},
      {"user", std::vector<std::string>{"user"}, {false, false, false, true, false, false, false, false}},
      {"author and organizer",
       std::vector<std::string>{"author", "organizer"},
       {false, true, true, false, false, false, false, false}},
      {"user then admin", std::vector<std::string>{"user", "admin"}, {true, true, true, true, true, true, true, true}},
      {"Admin is no admin", std::vector<std::string>{"Admin"}, {false, false, false, false, true, false, false, false}},
      {"no roles", std::vector<std::string>{}, {false, false, false, false, false, false, false, false}},
      {"roles absent (a refresh token)", std::nullopt, {false, false, false, false, false, false, false, false}},
  };
  for (const Case& c : cases) {
    const JWTClaims holder = Holding(c.roles);
    // Each want row must have as many entries as asked, eight now, because both are read with the
    // same index. A name added to asked needs a new entry in every row.
    for (std::size_t i = 0; i < asked.size(); ++i) {
      EXPECT_EQ(HasRole(holder, asked[i]), c.want[i]) << c.name << " asked for \"" << asked[i] << "\"";
    }
  }
}

}  // namespace
}  // namespace quillmoor::roles
