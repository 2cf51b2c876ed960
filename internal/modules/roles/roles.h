// The roles an account can hold, the role test with its one rule (an administrator holds every
// role), and the parts of the web client's interface that each role opens.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace quillmoor::roles {

inline constexpr std::string_view kAdmin = "admin";
inline constexpr std::string_view kAuthor = "author";
inline constexpr std::string_view kOrganizer = "organizer";
inline constexpr std::string_view kUser = "user";

// The supported role names, in this order; role changes accept only these.
inline constexpr std::array<std::string_view, 4> AllRoles = {kAdmin, kAuthor, kOrganizer, kUser};

// Anything that can say whether it holds a role by its exact name (a token's claims).
class IHasRole {
 public:
  virtual bool HasRole(std::string_view role) const = 0;

 protected:
  ~IHasRole() = default;
};

// True when holder has "admin" or has role; names compare exactly, with case.
bool HasRole(const IHasRole& holder, std::string_view role);

// The interface elements of the web client: the whole vocabulary.
inline constexpr std::string_view kUsersPage = "users_page";
inline constexpr std::string_view kScenariosPage = "scenarios_page";
inline constexpr std::string_view kScenarioEditorPage = "scenario_editor_page";
inline constexpr std::string_view kGamesPage = "games_page";
inline constexpr std::string_view kGamePanelPage = "game_panel_page";
inline constexpr std::string_view kCatalogPage = "catalog_page";

// One row of the permission table: a role and the elements it opens, in table order.
struct RoleElements {
  std::string_view role;
  std::span<const std::string_view> elements;
};

namespace internal {
inline constexpr std::array<std::string_view, 1> kAdminElements = {kUsersPage};
inline constexpr std::array<std::string_view, 2> kAuthorElements = {kScenariosPage, kScenarioEditorPage};
inline constexpr std::array<std::string_view, 3> kOrganizerElements = {kScenariosPage, kGamesPage, kGamePanelPage};
inline constexpr std::array<std::string_view, 2> kUserElements = {kGamesPage, kCatalogPage};
}  // namespace internal

// The permission table, one row per role of AllRoles in the same order. Fixed at compile time and
// only read, so every thread may use it without a lock.
inline constexpr std::array<RoleElements, 4> kPermissionTable = {{
    {kAdmin, internal::kAdminElements},
    {kAuthor, internal::kAuthorElements},
    {kOrganizer, internal::kOrganizerElements},
    {kUser, internal::kUserElements},
}};

// The elements of role's row; empty for a name that is not in the table (compared exactly).
std::span<const std::string_view> ElementsOf(std::string_view role);

}  // namespace quillmoor::roles
