#include <string_view>
#include <vector>

#include "internal/app/access_levels.h"
#include "internal/app/server.h"
#include "proto/service.h"

namespace quillmoor::app {

Result<std::set<std::string, std::less<>>> PublicMethods() {
  const google::protobuf::ServiceDescriptor* service = contract::QuillmoorServerService();
  if (auto checked = CheckAccessLevels(service); !checked) return Fail(checked.error());
  std::set<std::string_view> names = MethodsAt(Level::kPublic);
  return rpc::FullMethodNames(service, std::vector<std::string_view>(names.begin(), names.end()));
}

}  // namespace quillmoor::app
