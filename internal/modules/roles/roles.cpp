#include "internal/modules/roles/roles.h"

namespace quillmoor::roles {

bool HasRole(const IHasRole& holder, std::string_view role) { return holder.HasRole(kAdmin) || holder.HasRole(role); }

}  // namespace quillmoor::roles
