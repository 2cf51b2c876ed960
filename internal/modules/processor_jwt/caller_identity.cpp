/*
 * Reads the client's address, user agent and password header from a call's metadata, with an empty
 * string for what is absent.
 */
#include "internal/modules/processor_jwt/caller_identity.h"

#include "internal/platform/admission/address.h"
#include "internal/platform/rpc/call.h"

namespace quillmoor {
namespace {

std::string_view ClientAddress(const Context& ctx) {
  const std::string* real_ip = rpc::FirstMetadata(ctx, "x-real-ip");
  const std::string* forwarded = rpc::FirstMetadata(ctx, "x-forwarded-for");
  // The address rule takes a list of header values, so the one value read here is wrapped as a
  // list of one, empty without the header.
  const std::string_view chain[1] = {forwarded ? std::string_view(*forwarded) : std::string_view()};
  return admission::ForwardedClientAddress(real_ip ? std::optional<std::string_view>(*real_ip) : std::nullopt, chain);
}

}  // namespace

ClientInfo clientInfoFromContext(const Context& ctx) {
  ClientInfo info;
  if (rpc::CallOf(ctx) == nullptr) return info;
  info.address = std::string(ClientAddress(ctx));
  const std::string* agent = rpc::FirstMetadata(ctx, "grpcgateway-user-agent");
  // Only a fallback: when a call carries both headers, the browser's must win.
  if (agent == nullptr) agent = rpc::FirstMetadata(ctx, "user-agent");
  if (agent != nullptr) info.user_agent = *agent;
  return info;
}

std::string passwordFromContext(const Context& ctx) {
  const std::string* password = rpc::FirstMetadata(ctx, "x-password");
  return password ? *password : std::string();
}

}  // namespace quillmoor
