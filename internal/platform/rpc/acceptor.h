// The gRPC port's own acceptor. gRPC's acceptor gives up for good once accept fails for want of
// descriptors and has no cap, so this one takes the connections itself and hands each to the
// gRPC server (grpc::AddInsecureChannelFromFd) only once it is admitted and its client has sent
// the HTTP/2 preface:
//
//   accept ─► cap and address share ─► the preface within the handshake time ─► gRPC
//                 └─► closed                    └─► closed (silence, other bytes, the peer left)
//
// Every connection holds a slot of the cap, and one of its address's share, until it closes: a
// duplicate of each handed-over descriptor stays in this acceptor's epoll set, and gRPC's close
// (which shuts the socket down first) shows on it as a hang-up. Connections from a trusted proxy
// count against the cap only: the proxy applies its own per-client limits. Running out of
// descriptors at accept is logged at most once a second and accepting resumes shortly after.
// One thread of its own runs all of it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "internal/platform/admission/address.h"
#include "internal/platform/admission/shares.h"
#include "internal/platform/errors.h"
#include "internal/platform/throttled_log.h"

namespace quillmoor::rpc {

struct AcceptorOptions {
  std::size_t max_connections = 10'000;        // more are closed at accept; 0: no cap
  admission::AddressShares* shares = nullptr;  // null: no share per address
  const admission::AddressSet* trusted_proxies = nullptr;
  // The client's preface must have come this long after accept; 0: no limit.
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(15);
};

class Acceptor {
 public:
  // hand gets each admitted connection's descriptor (non-blocking, its preface unread) on the
  // acceptor's thread, and owns it from then on.
  Acceptor(AcceptorOptions options, std::function<void(int fd)> hand);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Binds address (":8080", "127.0.0.1:0") and listens; the bound port. The error text is the
  // operating system's reason ("listen tcp :8080: bind: address already in use").
  Result<int> Listen(const std::string& address);
  // Starts accepting on a thread of its own.
  void Start();
  // Closes the listener and the connections not handed over yet; the rest are gRPC's to close.
  void StopAccepting();
  // Connections that hold a slot now.
  std::size_t Open() const { return open_.load(std::memory_order_relaxed); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending {
    std::uint32_t serial;
    admission::AddressShares::Hold share;
  };
  struct Watched {
    std::uint32_t serial;
    admission::AddressShares::Hold share;
  };

  void Run();
  void AcceptSome();
  void Admit(int fd, const sockaddr* peer, socklen_t size);
  void OnPending(int fd, std::uint32_t events);
  void Drop(int fd);
  void Release(int fd);
  void ExpirePending(Clock::time_point now);
  void CloseListener();
  int NextTimeoutMs(Clock::time_point now) const;
  std::uint64_t Key(int fd, std::uint32_t serial) const { return (std::uint64_t{serial} << 32) | std::uint32_t(fd); }

  const AcceptorOptions options_;
  const std::function<void(int)> hand_;
  int listen_ = -1;
  int epoll_ = -1;
  int wake_ = -1;  // an eventfd: stop, or stop accepting
  std::atomic<bool> stop_{false};
  std::atomic<bool> stop_accepting_{false};
  std::atomic<std::size_t> open_{0};
  std::thread thread_;
  log::Throttled accept_failures_{"grpc: cannot accept a connection", std::chrono::seconds(1)};
  log::Throttled over_cap_{"grpc: a connection closed at accept: open connections at the limit",
                           std::chrono::seconds(1)};
  log::Throttled over_share_{"grpc: a connection closed at accept: its address holds its share",
                             std::chrono::seconds(1)};

  // The acceptor's thread only, once started.
  std::unordered_map<int, Pending> pending_;                           // accepted, the preface not yet complete
  std::unordered_map<int, Watched> watched_;                           // the duplicates of handed-over connections
  std::deque<std::pair<Clock::time_point, std::uint64_t>> deadlines_;  // of pending_, in accept order
  std::uint32_t serial_ = 0;
  bool paused_ = false;  // the listener is left alone until resume_at_
  Clock::time_point resume_at_;
};

}  // namespace quillmoor::rpc
