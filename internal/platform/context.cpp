/*
 * A context points at the newest node of an immutable chain: deriving one puts a new node with a
 * single setting in front, and queries walk from there towards the root. Walks for deadlines and
 * cancellation stop at a detached node, while value lookup passes through it. OnCancel leaves
 * callbacks with the sources it meets, Cancel() runs them, and CancelRegistration takes back those
 * that have not run. A source's mutex guards its callback list and the marks of the running
 * callback, and is released while a callback runs.
 */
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
  // The test for detached comes before the step to the parent, so nothing above such a node is
  // seen. A parent deadline in 5 s and a child deadline in 9 s give 5 s: a child cannot extend its
  // parent's time.
  for (const Node* n = node_.get(); n != nullptr && !n->detached; n = n->parent.get()) {
    if (n->deadline && (!best || *n->deadline < *best)) best = n->deadline;
  }
  return best;
}

Result<void> Context::Err() const {
  bool has_deadline = false;
  for (const Node* n = node_.get(); n != nullptr && !n->detached; n = n->parent.get()) {
    // Returns before the clock is read, so cancellation wins over a deadline that has also passed.
    // A probe runs on the calling thread.
    if ((n->cancel && n->cancel->Cancelled()) || (n->probe && n->probe())) return Fail(ErrCanceled);
    has_deadline = has_deadline || n->deadline.has_value();
  }
  if (has_deadline) {
    if (auto d = Deadline(); d && Clock::now() >= *d) return Fail(ErrDeadlineExceeded);
  }
  return {};
}

bool Context::Cancellable() const {
  for (const Node* n = node_.get(); n != nullptr && !n->detached; n = n->parent.get()) {
    if (n->cancel) return true;
  }
  return false;
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  CancelRegistration reg;
  for (const Node* n = node_.get(); n != nullptr && !n->detached; n = n->parent.get()) {
    if (!n->cancel) continue;
    std::uint64_t id = n->cancel->Register(fn);
    if (id == 0) {
      // Already cancelled: run now, once, and keep nothing.
      reg.Reset();
      // Reset() has withdrawn the copies left with nearer sources, waiting for one already running
      // elsewhere, so this call overlaps none of them.
      fn();
      return reg;
    }
    reg.entries_.emplace_back(n->cancel, id);
  }
  return reg;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    // Overwriting entries_ first would leave the old callbacks registered with nothing left to
    // unregister them.
    Reset();
    entries_ = std::move(other.entries_);
    other.entries_.clear();
  }
  return *this;
}

void CancelRegistration::Reset() {
  for (auto& [source, id] : entries_) source->Unregister(id);
  entries_.clear();
}

std::uint64_t CancelSource::Register(std::function<void()>& fn) {
  std::lock_guard lock(mu_);
  // Checked under mu_, which Cancel() holds when it sets the flag: a callback is either listed
  // before Cancel() empties the list or refused. Ids start at 1, which keeps 0 free for the
  // refusal.
  if (cancelled_.load(std::memory_order_relaxed)) return 0;
  std::uint64_t id = next_id_++;
  callbacks_.emplace_back(id, fn);  // each source its own copy
  return id;
}

void CancelSource::Unregister(std::uint64_t id) {
  std::unique_lock lock(mu_);
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    if (it->first == id) {
      callbacks_.erase(it);
      return;
    }
  }
  // Not listed: it has run, or Cancel() is running it now; wait for that unless this thread is
  // the one running it (a callback that drops its own registration).
  if (runner_ != std::this_thread::get_id()) ran_.wait(lock, [&] { return running_ != id; });
}

void CancelSource::Cancel() {
  std::unique_lock lock(mu_);
  // The exchange lets one caller through; a later one returns at once, even while the first is
  // still running callbacks.
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  runner_ = std::this_thread::get_id();
  while (!callbacks_.empty()) {
    // Taken from the back, so ids 1, 2, 3 run as 3, 2, 1. The entry leaves the list before the
    // lock is released, and running_ then tells Unregister() what to wait for.
    auto [id, fn] = std::move(callbacks_.back());
    callbacks_.pop_back();
    running_ = id;
    lock.unlock();
    fn();
    lock.lock();
    running_ = 0;
    ran_.notify_all();
  }
  runner_ = {};
}

const std::any* Context::FindValue(std::string_view key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    // The pointer leads into the node, so it is good as long as some context keeps that node
    // alive.
    if (n->has_value && n->key == key) return &n->value;
  }
  return nullptr;
}

}  // namespace quillmoor
