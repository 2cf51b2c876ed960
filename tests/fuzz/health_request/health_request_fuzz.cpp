// Feeds arbitrary bytes to the health service's request reader, as any client on port 8080
// may send them: none may crash, and a name it reads, written back as the one field of a
// request, reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/platform/rpc/health_service.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto service = quillmoor::rpc::ParseHealthCheckRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!service) return 0;
  if (service->size() > size) std::abort();
  std::string again = "\x0a";
  for (std::size_t n = service->size();; n >>= 7) {  // the length as a varint
    if (n < 0x80) {
      again += static_cast<char>(n);
      break;
    }
    again += static_cast<char>(0x80 | (n & 0x7f));
  }
  again += *service;
  if (quillmoor::rpc::ParseHealthCheckRequest(again) != service) std::abort();
  return 0;
}
