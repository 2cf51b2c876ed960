/*
 * Maps full method names to handlers and runs calls through a chain of steps. Builder checks
 * handlers against the service descriptor as they are added, and Build turns them into a table
 * with an entry for each method of the service, handled or not. Dispatch, for encoded buffers, and
 * DispatchMessage, for message objects, both go through Road, which looks the method up, runs the
 * steps and then calls the handler.
 */
#include "internal/platform/rpc/method_table.h"

namespace quillmoor::rpc {
namespace {

// The form is that of gRPC paths: service a.B gives "/a.B/", to which a method name is appended.
std::string PrefixOf(const google::protobuf::ServiceDescriptor* service) { return "/" + service->full_name() + "/"; }

// Nests the steps: with A and B, A runs first and its Next runs B, whose Next runs last. A step
// that does not call Next stops the call there, and one may pass on a different context. The
// continuation refers to locals of this frame, so a step must not use it after returning.
Result<void> RunSteps(std::span<const Step> steps, const Context& ctx, std::string_view full_method,
                      FunctionRef<Result<void>(const Context&)> last) {
  if (steps.empty()) return last(ctx);
  auto rest = [&](const Context& c) { return RunSteps(steps.subspan(1), c, full_method, last); };
  return steps.front()(ctx, full_method, Next(rest));
}

}  // namespace

MethodTable::Builder::Builder(const google::protobuf::ServiceDescriptor* service) : service_(service) {}

// The first mistake is kept and later additions are ignored, so calls can be chained unchecked and
// Build reports the error. Request and response types are compared by descriptor pointer, not by
// name.
MethodTable::Builder& MethodTable::Builder::AddRaw(std::string_view method, const google::protobuf::Descriptor* req,
                                                   const google::protobuf::Descriptor* rsp, Kind kind,
                                                   RawHandler handler, MessageHandler typed) {
  if (error_) return *this;
  const auto* m = service_->FindMethodByName(std::string(method));
  if (m == nullptr) {
    error_ = Error::New("rpc: " + service_->full_name() + " has no method " + std::string(method));
  } else if (m->input_type() != req || m->output_type() != rsp) {
    error_ = Error::New("rpc: the handler of " + m->full_name() + " does not take " + m->input_type()->full_name() +
                        " and give " + m->output_type()->full_name());
  } else if (!handlers_.emplace(std::string(method), Entry{std::move(handler), std::move(typed), kind}).second) {
    error_ = Error::New("rpc: a second handler for " + m->full_name());
  }
  return *this;
}

// Consumes the builder, as the handlers are moved into the table.
Result<MethodTable> MethodTable::Builder::Build() && {
  if (error_) return Fail(*error_);
  MethodTable table;
  table.service_ = service_;
  table.prefix_ = PrefixOf(service_);
  // Goes over the service's methods rather than the handlers, so that a method without a handler
  // still gets an entry and Road can tell "not implemented" from "unknown".
  for (int i = 0; i < service_->method_count(); ++i) {
    const std::string& name = service_->method(i)->name();
    Method m;
    if (auto it = handlers_.find(name); it != handlers_.end()) {
      m.handler = std::move(it->second.raw);
      m.typed = std::move(it->second.typed);
      m.blocking = it->second.kind.blocking;
      m.head = it->second.kind.head;
    }
    table.methods_.emplace(table.prefix_ + name, std::move(m));
  }
  return table;
}

// False for an unknown name, so LocalCalls::Call sends such a call to the workers, where Road
// refuses it.
bool MethodTable::NeverBlocks(std::string_view full_method) const {
  auto it = methods_.find(full_method);
  return it != methods_.end() && it->second.blocking == Blocking::kNever;
}

bool MethodTable::HoldsLong(std::string_view full_method) const {
  auto it = methods_.find(full_method);
  return it != methods_.end() && it->second.blocking == Blocking::kLong;
}

// A method without a handler is ruled out, as is one that never blocks, whatever head it was
// given.
bool MethodTable::SendsHeadEarly(std::string_view full_method) const {
  auto it = methods_.find(full_method);
  return it != methods_.end() && it->second.handler && it->second.blocking != Blocking::kNever &&
         it->second.head == Head::kEarly;
}

Result<void> MethodTable::Road(const Context& ctx, std::span<const Step> steps, std::string_view full_method,
                               FunctionRef<Result<void>(const Context&, const Method&)> last) const {
  auto it = methods_.find(full_method);
  // An unknown name fails before any step runs, whereas a known method without a handler fails
  // inside the steps, which therefore see that call and its error.
  if (it == methods_.end()) return Fail(ErrUnknownMethod.WithText("unknown method " + std::string(full_method)));
  const Method& method = it->second;
  // The substr in here stays in range because names found in methods_ start with prefix_. The
  // steps still see ErrAnswered as a failure; it becomes success after the last of them has
  // returned.
  Result<void> done = RunSteps(steps, ctx, full_method, [&](const Context& c) -> Result<void> {
    if (!method.handler) {
      return Fail(
          ErrNotImplemented.WithText("method " + std::string(full_method.substr(prefix_.size())) + " not implemented"));
    }
    return last(c, method);
  });
  // Past the steps, a failure answered in the answer is the call's answer.
  if (!done && Is(done.error(), ErrAnswered)) return {};
  return done;
}

Result<void> MethodTable::Dispatch(const Context& ctx, std::span<const Step> steps, std::string_view full_method,
                                   grpc::ByteBuffer& in, grpc::ByteBuffer* out) const {
  return Road(ctx, steps, full_method, [&](const Context& c, const Method& m) { return m.handler(c, in, out); });
}

Result<std::unique_ptr<google::protobuf::Message>> MethodTable::DispatchMessage(
    const Context& ctx, std::span<const Step> steps, std::string_view full_method,
    const google::protobuf::Message& in) const {
  // The handler fills this through the reference. On failure it is dropped and just the error is
  // returned.
  std::unique_ptr<google::protobuf::Message> out;
  Result<void> done =
      Road(ctx, steps, full_method, [&](const Context& c, const Method& m) { return m.typed(c, in, out); });
  if (!done) return Fail(done.error());
  return out;
}

// The first name the service lacks fails the whole call; duplicates collapse into one entry. The
// transparent std::less<> lets the set be searched with a string_view without building a string.
Result<std::set<std::string, std::less<>>> FullMethodNames(const google::protobuf::ServiceDescriptor* service,
                                                           std::span<const std::string_view> names) {
  const std::string prefix = PrefixOf(service);
  std::set<std::string, std::less<>> out;
  for (std::string_view name : names) {
    if (service->FindMethodByName(std::string(name)) == nullptr) {
      return Fail("rpc: " + service->full_name() + " has no method " + std::string(name));
    }
    out.insert(prefix + std::string(name));
  }
  return out;
}

}  // namespace quillmoor::rpc
