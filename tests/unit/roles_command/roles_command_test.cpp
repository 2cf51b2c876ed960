// The command line of the role commands: the three forms and everything else as a usage error.
#include "cmd/quillmoor_server/roles_command.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

namespace quillmoor::roles_command {
namespace {

struct Case {
  std::vector<std::string_view> words;
  std::optional<Request> want;
};

TEST(RolesCommandParse, TakesTheThreeFormsAndNothingElse) {
  const Case cases[] = {
      {{"grant", " Ann@Example.com ", "admin"}, Request{Action::kGrant, " Ann@Example.com ", "admin"}},
      {{"revoke", "ann@example.com", "author"}, Request{Action::kRevoke, "ann@example.com", "author"}},
      {{"list", "ann@example.com"}, Request{Action::kList, "ann@example.com", ""}},
      // The role is checked against the store's rule when it runs, not here.
      {{"grant", "ann@example.com", "Admin"}, Request{Action::kGrant, "ann@example.com", "Admin"}},
      {{}, std::nullopt},
      {{"grant"}, std::nullopt},
      {{"grant", "ann@example.com"}, std::nullopt},
      {{"grant", "ann@example.com", "admin", "author"}, std::nullopt},
      {{"list"}, std::nullopt},
      {{"list", "ann@example.com", "admin"}, std::nullopt},
      {{"revoke", "ann@example.com"}, std::nullopt},
      {{"Grant", "ann@example.com", "admin"}, std::nullopt},
      {{"add", "ann@example.com", "admin"}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<Request> got = Parse(c.words);
    SCOPED_TRACE(testing::PrintToString(c.words));
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->action, c.want->action);
    EXPECT_EQ(got->email, c.want->email);
    EXPECT_EQ(got->role, c.want->role);
  }
}

}  // namespace
}  // namespace quillmoor::roles_command
