#include "internal/platform/context.h"

namespace quillmoor {

struct Context::Node {
  std::shared_ptr<const Node> parent;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<CancelSource> cancel;
  std::function<bool()> probe;
  std::string key;
  std::any value;
  bool has_value = false;
  bool detached = false;  // deadlines and cancellations above this node do not count
};

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->deadline = deadline;
  return Context(std::move(n));
}

Context Context::WithCancel(std::shared_ptr<CancelSource>* source) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->cancel = std::make_shared<CancelSource>();
  *source = n->cancel;
  return Context(std::move(n));
}

Context Context::WithCancelProbe(std::function<bool()> probe) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->probe = std::move(probe);
  return Context(std::move(n));
}

Context Context::WithValue(std::string key, std::any value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->key = std::move(key);
  n->value = std::move(value);
  n->has_value = true;
  return Context(std::move(n));
}

Context Context::WithoutCancel() const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->detached = true;
  return Context(std::move(n));
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> best;
  for (const Node* n = node_.get(); n != nullptr && !n->detached; n = n->parent.get()) {
    if (n->deadline && (!best || *n->deadline < *best)) best = n->deadline;
  }
  return best;
}

Result<void> Context::Err() const {
  bool has_deadline = false;
  for (const Node* n = node_.get(); n != nullptr && !n->detached; n = n->parent.get()) {
    if ((n->cancel && n->cancel->Cancelled()) || (n->probe && n->probe())) return Fail(ErrCanceled);
    has_deadline = has_deadline || n->deadline.has_value();
  }
  if (has_deadline) {
    if (auto d = Deadline(); d && Clock::now() >= *d) return Fail(ErrDeadlineExceeded);
  }
  return {};
}

const std::any* Context::FindValue(std::string_view key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->has_value && n->key == key) return &n->value;
  }
  return nullptr;
}

}  // namespace quillmoor
