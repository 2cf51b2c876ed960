/*
 * Keeps one Held per owner for a call, reached through the call's context.
 */
#include "internal/platform/call_scope.h"

namespace quillmoor {

CallScope::~CallScope() {
  while (!kept_.empty()) kept_.pop_back();
}

CallScope* CallScope::Of(const Context& ctx) {
  CallScope* const* scope = ctx.Value<CallScope*>(kKey);
  return scope ? *scope : nullptr;
}

// mu_ stays held through make(), so two threads asking for one owner cannot both make its thing.
CallScope::Held& CallScope::Keep(const void* owner, FunctionRef<std::unique_ptr<Held>()> make) {
  MutexLock lock(&mu_);
  for (auto& [o, held] : kept_) {
    if (o == owner) return *held;
  }
  return *kept_.emplace_back(owner, make()).second;
}

}  // namespace quillmoor
