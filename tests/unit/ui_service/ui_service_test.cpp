// Which interface elements a list of roles opens.
#include "internal/services/ui_service/ui_service.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "internal/modules/roles/roles.h"

namespace quillmoor::ui_service {
namespace {

// Each list of roles goes through GetPermissions, and the answer is compared as a multiset, so the
// order of the elements is free while their number is not.
TEST(UiServiceTest, RolesToElements) {
  struct Case {
    std::string name;
    std::vector<std::string> roles;
    std::multiset<std::string> want;  // a multiset, so that a repeated element fails
  };
  // The admin expectation. The other three roles together reach only five of these six names;
  // users_page is expected for admin alone.
  const std::multiset<std::string> all = {"users_page", "scenarios_page",  "scenario_editor_page",
                                          "games_page", "game_panel_page", "catalog_page"};
  // Where roles overlap, the union is wanted: author has 2 elements and organizer 3, but
  // scenarios_page is in both, so the pair gives 4, not 5. Unknown names add nothing and do not
  // spoil the known ones beside them.
  const std::vector<Case> cases = {
      {"user", {"user"}, {"games_page", "catalog_page"}},
      {"author", {"author"}, {"scenarios_page", "scenario_editor_page"}},
      {"organizer", {"organizer"}, {"scenarios_page", "games_page", "game_panel_page"}},
      {"admin alone opens everything", {"admin"}, all},
      {"admin among others", {"user", "admin"}, all},
      {"user and author", {"user", "author"}, {"games_page", "catalog_page", "scenarios_page", "scenario_editor_page"}},
      {"author and organizer share scenarios_page once",
       {"author", "organizer"},
       {"scenarios_page", "scenario_editor_page", "games_page", "game_panel_page"}},
      {"user and organizer share games_page once",
       {"user", "organizer"},
       {"games_page", "catalog_page", "scenarios_page", "game_panel_page"}},
      {"a role twice", {"user", "user"}, {"games_page", "catalog_page"}},
      {"no roles", {}, {}},
      {"names not in the table", {"Admin", "USER", "", "guest"}, {}},
      {"an unknown name beside a known one", {"Admin", "author"}, {"scenarios_page", "scenario_editor_page"}},
  };
  const UiService ui;
  for (const Case& c : cases) {
    const std::vector<std::string> got = ui.GetPermissions(c.roles);
    EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), c.want) << c.name;
  }
}

TEST(UiServiceTest, TableCoversEveryRoleInOrder) {
  // Must stop the test on a mismatch, since the loop below uses one index for both arrays.
  ASSERT_EQ(roles::kPermissionTable.size(), roles::AllRoles.size());
  for (std::size_t i = 0; i < roles::AllRoles.size(); ++i) {
    EXPECT_EQ(roles::kPermissionTable[i].role, roles::AllRoles[i]);
    EXPECT_FALSE(roles::ElementsOf(roles::AllRoles[i]).empty());
  }
  // Lookup is case-sensitive: "Admin" finds no row although "admin" has one.
  EXPECT_TRUE(roles::ElementsOf("Admin").empty());
  // The begin and end come from two separate calls, so both must view the same storage. Unlike the
  // multiset test, this comparison also fixes the order of the elements.
  EXPECT_EQ(std::vector<std::string_view>(roles::ElementsOf("author").begin(), roles::ElementsOf("author").end()),
            (std::vector<std::string_view>{"scenarios_page", "scenario_editor_page"}));
}

}  // namespace
}  // namespace quillmoor::ui_service
