// The client address from X-Real-IP and X-Forwarded-For values of any bytes: the input is split
// at its first newline into the two values. Never a crash; an address found is a valid address
// and a piece of one of the values, trimmed; a valid X-Real-IP always wins.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "internal/modules/processor_jwt/caller_identity.h"
#include "internal/platform/rpc/call.h"

using namespace quillmoor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto nl = in.find('\n');
  const std::string real_ip(in.substr(0, nl));
  const std::string forwarded(nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1));
  auto call = std::make_shared<rpc::Call>();
  call->metadata.emplace("x-real-ip", real_ip);
  call->metadata.emplace("x-forwarded-for", forwarded);
  const ClientInfo info = clientInfoFromContext(rpc::WithCall(Context(), call));
  if (info.address.empty()) return 0;
  if (!IsIPAddress(info.address)) std::abort();
  if (real_ip.find(info.address) == std::string::npos && forwarded.find(info.address) == std::string::npos)
    std::abort();
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = real_ip.find_first_not_of(kSpace);
  if (first != std::string::npos) {
    const std::string trimmed = real_ip.substr(first, real_ip.find_last_not_of(kSpace) - first + 1);
    if (IsIPAddress(trimmed) && info.address != trimmed) std::abort();
  }
  return 0;
}
