/*
 * Carries a shared StreamAccess in the context under one key, so the code serving a call can tell
 * a stream check from an ordinary call.
 */
#include "internal/app/stream_access.h"

#include <string>
#include <string_view>
#include <utility>

namespace quillmoor::app {
namespace {

constexpr std::string_view kStreamAccessKey = "stream-access";

}  // namespace

Context WithStreamAccess(const Context& ctx, std::shared_ptr<StreamAccess> access) {
  return ctx.WithValue(std::string(kStreamAccessKey), std::move(access));
}

StreamAccess* StreamAccessOf(const Context& ctx) {
  const auto* access = ctx.Value<std::shared_ptr<StreamAccess>>(kStreamAccessKey);
  // The pointer is borrowed: the context's shared_ptr keeps the object alive.
  return access ? access->get() : nullptr;
}

}  // namespace quillmoor::app
