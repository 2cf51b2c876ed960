// Sends what the streamed answers of one HTTP server have queued, on a few threads of its own
// (lanes), apart from the I/O threads that serve requests. A write to a quiet stream makes it due
// on its lane; the lane's thread wakes once for all the streams made due meanwhile and sends
// each one's queue in one system call. One event for hundreds of streams so costs a wake-up per
// lane instead of a hand-off and a wake-up per stream.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "internal/platform/thread_annotations.h"

namespace quillmoor::front {

class StreamWriter {
 public:
  // A stream as its lane sees it.
  class IFlush {
   public:
    virtual ~IFlush() = default;
    // On the lane's thread: sends what the stream has queued.
    virtual void Flush() = 0;
  };

  // threads lanes (at least one), their threads named http-stream-N.
  explicit StreamWriter(std::size_t threads);
  // Stop.
  ~StreamWriter();
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // The lane of a new stream, in turn.
  std::size_t NextLane();
  // Flushes target on lane's thread. A stream is made due again only once its flush has begun.
  void Due(std::size_t lane, std::shared_ptr<IFlush> target);
  // Ends the threads; streams still due are not flushed, and Due drops them from now on.
  void Stop();

 private:
  struct Lane {
    Mutex mu;
    CondVar wake;
    std::vector<std::shared_ptr<IFlush>> due GUARDED_BY(mu);
    bool stop GUARDED_BY(mu) = false;
    std::thread thread;
  };

  void Run(Lane& lane, std::size_t n);

  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace quillmoor::front
