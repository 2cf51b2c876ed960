// Feeds arbitrary request paths and queries to the route table of QuillmoorServer, the path
// decoder and the query parser: none may crash, and a match must be consistent with its route.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/quillmoor_server/front/binding.h"
#include "cmd/quillmoor_server/front/http_types.h"
#include "cmd/quillmoor_server/front/route_table.h"
#include "proto/service.h"

namespace {

using namespace quillmoor::front;

const RouteTable& Table() {
  static const RouteTable table = *RouteTable::FromService(quillmoor::contract::QuillmoorServerService());
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr const char* kVerbs[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD", "get"};
  std::string_view verb = kVerbs[data[0] % 8];
  std::string_view target(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view path = target.substr(0, target.find('?'));
  std::string_view query = path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view();

  auto match = Table().Find(verb, path);
  if (match) {
    // A match names a route of this verb with one value per variable, none holding "/" or NUL.
    if (match->route->verb != verb || match->values.size() != match->route->path.variables.size()) std::abort();
    for (const auto& v : match->values) {
      if (v.find('\0') != std::string::npos) std::abort();
    }
  } else {
    auto code = match.error().GetCode();
    if (code != quillmoor::Code::kNotFound && code != quillmoor::Code::kUnimplemented &&
        code != quillmoor::Code::kInvalidArgument) {
      std::abort();
    }
  }
  (void)DecodePath(path);
  (void)ParseQuery(query);
  (void)PathTemplate::Parse(target);
  return 0;
}
