#include "cmd/quillmoor_server/front/stream_writer.h"

#include <algorithm>
#include <utility>

#include "internal/platform/thread_name.h"

namespace quillmoor::front {

StreamWriter::StreamWriter(std::size_t threads) {
  const std::size_t n = std::max<std::size_t>(threads, 1);
  for (std::size_t i = 0; i < n; ++i) lanes_.push_back(std::make_unique<Lane>());
  for (std::size_t i = 0; i < n; ++i) lanes_[i]->thread = std::thread([this, i] { Run(*lanes_[i], i); });
}

StreamWriter::~StreamWriter() { Stop(); }

std::size_t StreamWriter::NextLane() { return next_.fetch_add(1, std::memory_order_relaxed) % lanes_.size(); }

void StreamWriter::Due(std::size_t lane, std::shared_ptr<IFlush> target) {
  Lane& l = *lanes_[lane % lanes_.size()];
  MutexLock lock(&l.mu);
  if (l.stop) return;
  l.due.push_back(std::move(target));
  // The first of a round wakes the thread; the others of the round go with it.
  if (l.due.size() == 1) l.wake.NotifyOne();
}

void StreamWriter::Stop() {
  for (auto& lane : lanes_) {
    MutexLock lock(&lane->mu);
    lane->stop = true;
    lane->wake.NotifyOne();
  }
  for (auto& lane : lanes_) {
    if (lane->thread.joinable()) lane->thread.join();
  }
  for (auto& lane : lanes_) {
    std::vector<std::shared_ptr<IFlush>> dropped;  // released outside the lock: a stream may go with it
    MutexLock lock(&lane->mu);
    dropped.swap(lane->due);
  }
}

void StreamWriter::Run(Lane& lane, std::size_t n) {
  NameThisThread("http-stream-", n);
  std::vector<std::shared_ptr<IFlush>> round;
  MutexLock lock(&lane.mu);
  while (true) {
    while (!lane.stop && lane.due.empty()) lane.wake.Wait(&lane.mu);
    if (lane.stop) return;
    round.swap(lane.due);
    lock.Unlock();
    for (auto& target : round) target->Flush();
    round.clear();  // the streams' references go here, outside the lock
    lock.Lock();
  }
}

}  // namespace quillmoor::front
