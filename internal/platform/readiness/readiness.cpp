/*
 * Works out readiness on detached threads, so that no lock is held while a dependency is asked.
 * Current either answers at once or queues its callback and makes sure one Check is running. Check
 * starts a Probe thread for each idle dependency, waits on the shared Round until those have
 * answered or the bound is over, stores the state and calls the queued callbacks. mu_ guards the
 * cache, the queue and the thread count, while each Round has a mutex of its own for the answers.
 * Follower polls Current and reports changes.
 */
#include "internal/platform/readiness/readiness.h"

#include <future>
#include <optional>

#include "internal/platform/text.h"

namespace quillmoor::readiness {
namespace {

State Draining() { return State{.ready = false, .reason = "draining"}; }

}  // namespace

// The answers of one check; a probe that outlives its check still writes here, unread.
struct Readiness::Round {
  explicit Round(std::size_t n) : ok(n) {}
  std::mutex mu;
  std::condition_variable answered_cv;
  // Empty until that probe answers, which tells "no answer" from "failed".
  std::vector<std::optional<bool>> ok;
  std::size_t answered = 0;
};

Readiness::Readiness(std::vector<Dependency> dependencies, Options options)
    : dependencies_(std::move(dependencies)), options_(std::move(options)), probing_(dependencies_.size(), false) {}

Readiness::~Readiness() {
  // Detached threads cannot be joined, so the count stands in for that: each is counted before it
  // starts and lowers the count as its last use of this object.
  std::unique_lock lock(mu_);
  threads_done_.wait(lock, [this] { return threads_ == 0; });
}

Context::Clock::time_point Readiness::Now() const { return options_.now ? options_.now() : Context::Clock::now(); }

void Readiness::Current(std::function<void(const State&)> done) {
  std::unique_lock lock(mu_);
  if (draining_ || (have_state_ && Now() - checked_at_ < options_.cache)) {
    State state = draining_ ? Draining() : state_;
    // done runs without the lock, so it may call Current or Drain itself.
    lock.unlock();
    done(state);
    return;
  }
  waiting_.push_back(std::move(done));
  if (checking_) return;
  checking_ = true;
  ++threads_;
  std::thread([this] { Check(); }).detach();
}

State Readiness::Current() {
  std::promise<State> answer;
  Current([&answer](const State& state) { answer.set_value(state); });
  return answer.get_future().get();
}

void Readiness::Drain() {
  std::vector<std::function<void(const State&)>> waiting;
  {
    std::lock_guard lock(mu_);
    draining_ = true;
    waiting.swap(waiting_);
  }
  for (auto& done : waiting) done(Draining());  // no one waits for a check whose answer is moot
}

void Readiness::Probe(std::size_t i, std::shared_ptr<Round> round) {
  Result<void> answer = dependencies_[i].probe->Check(Context().WithTimeout(options_.bound));
  {
    std::lock_guard lock(round->mu);
    round->ok[i] = answer.has_value();
    ++round->answered;
    round->answered_cv.notify_all();
  }
  std::lock_guard lock(mu_);
  probing_[i] = false;
  --threads_;
  threads_done_.notify_all();
}

void Readiness::Check() {
  auto round = std::make_shared<Round>(dependencies_.size());
  // Real time even when options_.now is set, since the wait below cannot follow a clock given for
  // the cache.
  const auto deadline = Context::Clock::now() + options_.bound;
  std::size_t asked = 0;
  {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < dependencies_.size(); ++i) {
      if (probing_[i]) continue;  // still no answer to an earlier check: down, not asked twice
      probing_[i] = true;
      ++threads_;
      ++asked;
      std::thread([this, i, round] { Probe(i, round); }).detach();
    }
  }
  State state{.ready = true, .reason = {}};
  {
    std::unique_lock lock(round->mu);
    // Only probes started by this check are counted. With none started this returns at once, and
    // the busy dependencies are reported as without an answer.
    round->answered_cv.wait_until(lock, deadline, [&] { return round->answered == asked; });
    for (std::size_t i = 0; i < dependencies_.size(); ++i) {
      if (round->ok[i] == true) continue;
      state.ready = false;
      if (!state.reason.empty()) state.reason += "; ";
      state.reason += dependencies_[i].name +
                      (round->ok[i].has_value() ? ": failed" : ": no answer within " + FormatSeconds(options_.bound));
    }
  }
  std::vector<std::function<void(const State&)>> waiting;
  {
    std::lock_guard lock(mu_);
    state_ = state;
    have_state_ = true;
    checked_at_ = Now();
    checking_ = false;
    waiting.swap(waiting_);
    if (draining_) state = Draining();
  }
  for (auto& done : waiting) done(state);
  std::lock_guard lock(mu_);
  --threads_;
  threads_done_.notify_all();
}

Follower::Follower(Readiness& readiness, std::chrono::nanoseconds every, std::function<void(const State&)> changed) {
  thread_ = std::thread([this, &readiness, every, changed = std::move(changed)] {
    std::optional<State> last;
    std::unique_lock lock(mu_);
    while (!stop_) {
      // The lock is dropped while asking and reporting, so the destructor can set stop_ meanwhile;
      // its join still waits for that call to end.
      lock.unlock();
      State now = readiness.Current();
      if (now != last) changed(now);
      last = std::move(now);
      lock.lock();
      stop_cv_.wait_for(lock, every, [this] { return stop_; });
    }
  });
}

Follower::~Follower() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    stop_cv_.notify_all();
  }
  thread_.join();
}

}  // namespace quillmoor::readiness
