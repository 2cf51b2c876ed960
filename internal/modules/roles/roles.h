// The roles an account can hold, and the role test with its one rule: an administrator holds
// every role.
#pragma once

#include <array>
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

}  // namespace quillmoor::roles
