/*
 * Collects the union of the interface elements that the given role names open, with AddOnce
 * dropping repeats between roles.
 */
#include "internal/services/ui_service/ui_service.h"

#include <algorithm>
#include <string_view>

#include "internal/modules/roles/roles.h"

namespace quillmoor::ui_service {
namespace {

// Six names at most: a linear look-up beats any set.
void AddOnce(std::vector<std::string>& out, std::string_view element) {
  if (std::find(out.begin(), out.end(), element) == out.end()) out.emplace_back(element);
}

}  // namespace

std::vector<std::string> UiService::GetPermissions(const std::vector<std::string>& roles) const {
  std::vector<std::string> out;
  const bool admin = std::find(roles.begin(), roles.end(), roles::kAdmin) != roles.end();
  // Walks the whole table instead of one role's row, so an element listed only under another role
  // is still included.
  if (admin) {
    for (const roles::RoleElements& row : roles::kPermissionTable) {
      for (std::string_view e : row.elements) AddOnce(out, e);
    }
    return out;
  }
  // Here the order follows the caller's roles.
  for (const std::string& role : roles) {
    for (std::string_view e : roles::ElementsOf(role)) AddOnce(out, e);
  }
  return out;
}

}  // namespace quillmoor::ui_service
