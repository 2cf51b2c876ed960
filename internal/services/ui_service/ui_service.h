// The interface-permission service: which parts of the web client a list of roles opens.
#pragma once

#include <string>
#include <vector>

namespace quillmoor::ui_service {

// Holds nothing; the permission table is the roles module's fixed table. Safe for concurrent use.
class UiService {
 public:
  // The names of the interface elements that roles open, each once. "admin" among the roles
  // opens every element of the table; a name not in the table (compared exactly, so "Admin" too)
  // opens nothing. The order is the first appearance in the table, but callers must treat the
  // list as a set.
  std::vector<std::string> GetPermissions(const std::vector<std::string>& roles) const;
};

}  // namespace quillmoor::ui_service
