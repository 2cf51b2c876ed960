// Feeds arbitrary "Grpc-Timeout" header values to the gateway's parser: none may crash or
// overflow, and a value it takes must be digits and a unit that give back the same time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/quillmoor_server/front/gateway.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = quillmoor::front::ParseGrpcTimeout(text);
  if (!parsed || !*parsed) return 0;
  const std::int64_t ns = (*parsed)->count();
  // Taken values are short enough for any clock to add to now.
  if (ns > std::chrono::nanoseconds::max().count() / 4 || ns < -(std::chrono::nanoseconds::max().count() / 4)) {
    std::abort();
  }
  // A small unsigned value reads back as its digits times its unit.
  if (size >= 2 && size <= 8 && text.front() >= '0' && text.front() <= '9') {
    std::int64_t n = std::stoll(std::string(text.substr(0, size - 1)));
    const std::int64_t unit = std::string_view("HMSmun").find(text.back()) == std::string_view::npos ? 0 : [&] {
      switch (text.back()) {
        case 'H':
          return std::int64_t{3'600'000'000'000};
        case 'M':
          return std::int64_t{60'000'000'000};
        case 'S':
          return std::int64_t{1'000'000'000};
        case 'm':
          return std::int64_t{1'000'000};
        case 'u':
          return std::int64_t{1'000};
        default:
          return std::int64_t{1};
      }
    }();
    if (unit == 0 || ns != n * unit) std::abort();
  }
  return 0;
}
