/*
 * Delegates role tests to the holder and scans the permission table for elements.
 */
#include "internal/modules/roles/roles.h"

namespace quillmoor::roles {

bool HasRole(const IHasRole& holder, std::string_view role) { return holder.HasRole(kAdmin) || holder.HasRole(role); }

// The returned span views static arrays, so callers may keep it.
std::span<const std::string_view> ElementsOf(std::string_view role) {
  for (const RoleElements& row : kPermissionTable) {
    if (row.role == role) return row.elements;
  }
  return {};
}

}  // namespace quillmoor::roles
