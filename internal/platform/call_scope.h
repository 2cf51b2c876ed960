// What one call holds from its first use of a thing to the call's end: a database connection
// leased by the call's first statement serves its later statements, and goes back when the
// call ends. Made where a call starts, bound to the call's context, destroyed when the call
// returns (things kept are destroyed then, the last kept first):
//
//   CallScope scope;
//   return handler(scope.Bind(ctx));
//
// A context without a scope (background work, streams that live for hours) holds nothing:
// every use takes and gives back on its own.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/function_ref.h"
#include "internal/platform/thread_annotations.h"

namespace quillmoor {

class CallScope {
 public:
  // A thing kept for the call; destroying it gives it back.
  class Held {
   public:
    virtual ~Held() = default;
  };

  CallScope() = default;
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  ~CallScope();

  // ctx with this scope; the scope must outlive every use of the returned context.
  Context Bind(const Context& ctx) { return ctx.WithValue(kKey, this); }
  // The scope ctx is bound to, or null.
  static CallScope* Of(const Context& ctx);

  // What owner keeps in this call, made by make() on its first use. Safe from any thread.
  Held& Keep(const void* owner, FunctionRef<std::unique_ptr<Held>()> make);

 private:
  static constexpr const char* kKey = "quillmoor.call_scope";
  Mutex mu_;
  std::vector<std::pair<const void*, std::unique_ptr<Held>>> kept_ GUARDED_BY(mu_);
};

}  // namespace quillmoor
