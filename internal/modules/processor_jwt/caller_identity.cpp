/*
 * Reads a caller's address, user agent and password from the call's metadata.
 * clientInfoFromContext takes the address from ClientAddress, which tries its headers in order and
 * accepts only text that IsIPAddress passes. The helpers return views into the metadata strings,
 * so the address is copied into ClientInfo before it leaves.
 */
#include "internal/modules/processor_jwt/caller_identity.h"

#include <arpa/inet.h>

#include <array>

#include "internal/platform/rpc/call.h"

namespace quillmoor {
namespace {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// The trimmed text when it is an address, else nothing.
std::string_view AddressIn(std::string_view raw) {
  std::string_view trimmed = TrimSpace(raw);
  return IsIPAddress(trimmed) ? trimmed : std::string_view();
}

std::string_view ClientAddress(const Context& ctx) {
  if (const std::string* real_ip = rpc::FirstMetadata(ctx, "x-real-ip")) {
    if (std::string_view address = AddressIn(*real_ip); !address.empty()) return address;
  }
  const std::string* forwarded = rpc::FirstMetadata(ctx, "x-forwarded-for");
  if (forwarded == nullptr) return {};
  std::string_view rest = *forwarded;
  // Walks the list from the right, dropping entries that are not addresses: for "A, B, unknown",
  // with A and B valid, the result is B.
  while (true) {
    const auto comma = rest.rfind(',');
    std::string_view part = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
    if (std::string_view address = AddressIn(part); !address.empty()) return address;
    if (comma == std::string_view::npos) return {};
    rest = rest.substr(0, comma);
  }
}

}  // namespace

bool IsIPAddress(std::string_view text) {
  // The longest textual IPv6 address, "ffff:…:255.255.255.255", is 45 characters.
  std::array<char, 64> buf{};
  // inet_pton needs a terminated string, so the text must leave at least one zero byte in buf; an
  // embedded NUL would end it early and let an address followed by other bytes pass.
  if (text.empty() || text.size() >= buf.size() || text.find('\0') != std::string_view::npos) return false;
  text.copy(buf.data(), text.size());
  unsigned char out[16];
  return inet_pton(AF_INET, buf.data(), out) == 1 || inet_pton(AF_INET6, buf.data(), out) == 1;
}

ClientInfo clientInfoFromContext(const Context& ctx) {
  ClientInfo info;
  if (rpc::CallOf(ctx) == nullptr) return info;
  info.address = std::string(ClientAddress(ctx));
  const std::string* agent = rpc::FirstMetadata(ctx, "grpcgateway-user-agent");
  // Presence decides, not content: an empty gateway value still wins over "user-agent".
  if (agent == nullptr) agent = rpc::FirstMetadata(ctx, "user-agent");
  if (agent != nullptr) info.user_agent = *agent;
  return info;
}

std::string passwordFromContext(const Context& ctx) {
  const std::string* password = rpc::FirstMetadata(ctx, "x-password");
  return password ? *password : std::string();
}

}  // namespace quillmoor
