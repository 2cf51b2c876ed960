/*
 * Keeps a call's facts as a shared pointer under one context key; reading metadata and setting
 * response headers both go through CallOf, so outside a call they give nullptr or do nothing.
 */
#include "internal/platform/rpc/call.h"

namespace quillmoor::rpc {
namespace {

constexpr std::string_view kCallKey = "rpc.call";

}  // namespace

Context WithCall(const Context& ctx, std::shared_ptr<Call> call) {
  return ctx.WithValue(std::string(kCallKey), std::move(call));
}

Call* CallOf(const Context& ctx) {
  auto* p = ctx.Value<std::shared_ptr<Call>>(kCallKey);
  return p ? p->get() : nullptr;
}

const std::string* FirstMetadata(const Context& ctx, std::string_view key) {
  Call* call = CallOf(ctx);
  if (call == nullptr) return nullptr;
  auto it = call->metadata.find(key);
  // Points into the call's own metadata, so it must not outlive the Call.
  return it == call->metadata.end() ? nullptr : &it->second;
}

void SetResponseHeader(const Context& ctx, std::string key, std::string value) {
  if (Call* call = CallOf(ctx)) call->response_headers.emplace_back(std::move(key), std::move(value));
}

}  // namespace quillmoor::rpc
