/*
 * Takes TCP connections on one epoll thread and hands on those whose first bytes are the HTTP/2
 * preface. Listen must succeed before Start, because it makes the listener, the epoll set and the
 * eventfd that Run waits on. A connection goes from AcceptSome through Admit into pending_, then
 * through OnPending to hand_, while a duplicate descriptor in watched_ keeps its slot until the
 * hang-up. While the thread runs, the maps and deadlines are its own; other threads reach it by
 * setting an atomic flag and writing to wake_.
 */
#include "internal/platform/rpc/acceptor.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/platform/listen_error.h"
#include "internal/platform/thread_name.h"

namespace quillmoor::rpc {
namespace {

// What every HTTP/2 client sends first (RFC 9113, 3.4); a gRPC client sends it at once.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// A full backlog is taken in rounds, so that hang-ups and prefaces are seen between them.
constexpr int kAcceptsPerRound = 256;
constexpr auto kAcceptRetry = std::chrono::milliseconds(10);
// Serial 0 is kept for the listener and the eventfd; Admit never gives it to a connection.
constexpr std::uint32_t kListenerSerial = 0;

// The address to bind: every interface (IPv6 taking IPv4 as well where the machine has IPv6), a
// numeric address, or a host name's first address.
Result<int> OpenListener(const std::string& address, const ListenAddress& at) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const bool any = at.host.empty();
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  // Clears the whole storage first, so nothing of the IPv6 address is left under the IPv4 one.
  auto set_v4_any = [&] {
    ss = {};
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    v4->sin_port = htons(static_cast<uint16_t>(at.port));
    len = sizeof *v4;
  };
  if (any) {
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_any;
    v6->sin6_port = htons(static_cast<uint16_t>(at.port));
    len = sizeof *v6;
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(at.host.c_str(), std::to_string(at.port).c_str(), &hints, &found); rc != 0) {
      return Fail(ListenError(address, "lookup", ::gai_strerror(rc)));
    }
    std::memcpy(&ss, found->ai_addr, found->ai_addrlen);
    len = found->ai_addrlen;
    ::freeaddrinfo(found);
  }
  for (bool retried = false;; retried = true) {
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 && any && !retried) {  // no IPv6 on this machine
      set_v4_any();
      continue;
    }
    if (fd < 0) return Fail(ListenErrno(address, "socket", errno));
    int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ss.ss_family == AF_INET6 && any) {
      int zero = 0;
      (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      int err = errno;
      ::close(fd);
      // A port in use is reported at once: the IPv4 fallback answers a missing IPv6, not a
      // conflict over the port.
      if (any && !retried && ss.ss_family == AF_INET6 && err != EADDRINUSE) {  // IPv6 switched off
        set_v4_any();
        continue;
      }
      return Fail(ListenErrno(address, "bind", err));
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      int err = errno;
      ::close(fd);
      return Fail(ListenErrno(address, "listen", err));
    }
    return fd;
  }
}

}  // namespace

Acceptor::Acceptor(AcceptorOptions options, std::function<void(int fd)> hand)
    : options_(options), hand_(std::move(hand)) {}

Acceptor::~Acceptor() {
  // The flag is set before the wake-up, so the woken thread sees it and leaves Run. The maps are
  // touched only after the join, when no other thread uses them.
  stop_ = true;
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
  }
  CloseListener();
  for (auto& [fd, p] : pending_) ::close(fd);
  // These are the duplicates; the descriptors given to hand_ stay open for their owner.
  for (auto& [fd, w] : watched_) ::close(fd);
  if (epoll_ >= 0) ::close(epoll_);
  if (wake_ >= 0) ::close(wake_);
}

Result<int> Acceptor::Listen(const std::string& address) {
  Result<ListenAddress> at = ParseListenAddress(address);
  if (!at) return Fail(at.error());
  Result<int> fd = OpenListener(address, *at);
  if (!fd) return Fail(fd.error());
  // Stored in the member at once, so that the destructor closes it even if a later step here
  // fails.
  listen_ = *fd;
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ < 0 || wake_ < 0) return Fail(ListenErrno(address, "epoll", errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  // The key carries the serial in its upper 32 bits and the descriptor in its lower 32: descriptor
  // 9 with serial 3 gives (3 << 32) | 9.
  ev.data.u64 = Key(listen_, kListenerSerial);
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listen_, &ev);
  ev.data.u64 = Key(wake_, kListenerSerial);
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
  // With port 0 the kernel picks the port, so the real one is read back from the socket.
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&bound), &size);
  return ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

void Acceptor::Start() {
  thread_ = std::thread([this] {
    NameThisThread("grpc-accept-", 0);
    Run();
  });
}

void Acceptor::StopAccepting() {
  // Only raises the flag and wakes the thread. Run does the closing itself, so pending_ needs no
  // lock.
  stop_accepting_ = true;
  std::uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
}

void Acceptor::Run() {
  epoll_event events[64];
  while (!stop_.load()) {
    int n = ::epoll_wait(epoll_, events, 64, NextTimeoutMs(Clock::now()));
    if (n < 0 && errno != EINTR) {
      accept_failures_.Print(std::string("epoll_wait: ") + std::strerror(errno));
      std::this_thread::sleep_for(kAcceptRetry);
    }
    for (int i = 0; i < n; ++i) {
      // A descriptor number can be reused within one batch of events. If 12 was closed under
      // serial 5 and accepted again under serial 8, an old event for serial 5 matches neither map
      // and is ignored.
      const int fd = static_cast<int>(events[i].data.u64 & 0xffffffffu);
      const auto serial = static_cast<std::uint32_t>(events[i].data.u64 >> 32);
      if (fd == wake_) {
        // Reading sets the counter back to zero; otherwise the level-triggered eventfd would wake
        // every epoll_wait from now on.
        std::uint64_t count = 0;
        (void)!::read(wake_, &count, sizeof count);
      } else if (fd == listen_ && serial == kListenerSerial) {
        AcceptSome();
      } else if (auto p = pending_.find(fd); p != pending_.end() && p->second.serial == serial) {
        OnPending(fd, events[i].events);
      } else if (auto w = watched_.find(fd); w != watched_.end() && w->second.serial == serial) {
        Release(fd);
      }
    }
    // The listener's own state makes this run once. Connections in watched_ are left alone and
    // still released as they hang up.
    if (stop_accepting_.load() && listen_ >= 0) {
      CloseListener();
      while (!pending_.empty()) Drop(pending_.begin()->first);
    }
    const auto now = Clock::now();
    ExpirePending(now);
    if (paused_ && now >= resume_at_ && listen_ >= 0) {
      paused_ = false;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = Key(listen_, kListenerSerial);
      ::epoll_ctl(epoll_, EPOLL_CTL_MOD, listen_, &ev);
    }
  }
}

void Acceptor::AcceptSome() {
  // The listener is level-triggered, so a backlog longer than one round makes the next epoll_wait
  // return at once.
  for (int i = 0; i < kAcceptsPerRound; ++i) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    int fd = ::accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      Admit(fd, reinterpret_cast<sockaddr*>(&peer), size);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    // Out of descriptors and the like: the connections stay in the backlog, and are taken once
    // there is room again. The listener rests meanwhile, so the thread does not spin on it.
    accept_failures_.Print(std::strerror(errno));
    paused_ = true;
    resume_at_ = Clock::now() + kAcceptRetry;
    // The event mask stays empty, which silences the listener without removing it; Run restores
    // EPOLLIN once resume_at_ has passed.
    epoll_event ev{};
    ev.data.u64 = Key(listen_, kListenerSerial);
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, listen_, &ev);
    return;
  }
}

void Acceptor::Admit(int fd, const sockaddr* peer, socklen_t size) {
  // Connections still waiting for their preface count too: with a cap of 2, one pending and one
  // watched, a third is closed.
  if (options_.max_connections > 0 && pending_.size() + watched_.size() >= options_.max_connections) {
    ::close(fd);
    over_cap_.Print(std::to_string(options_.max_connections));
    return;
  }
  admission::AddressShares::Hold share;
  if (options_.shares != nullptr) {
    std::string address = admission::CanonicalAddress(peer, size);
    if (options_.trusted_proxies == nullptr || !options_.trusted_proxies->Contains(address)) {
      share = options_.shares->Take(address);
      if (!share) {
        ::close(fd);
        over_share_.Print(address);
        return;
      }
    }
  }
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // After 4294967295 the counter wraps to 0, which is reserved, so it is stepped once more to 1.
  const std::uint32_t serial = ++serial_ == kListenerSerial ? ++serial_ : serial_;
  epoll_event ev{};
  // Edge-triggered: a peek leaves the bytes in place, so only new bytes wake this again.
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = Key(fd, serial);
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    accept_failures_.Print(std::string("epoll_ctl: ") + std::strerror(errno));
    ::close(fd);
    return;
  }
  pending_.emplace(fd, Pending{serial, std::move(share)});
  open_.fetch_add(1, std::memory_order_relaxed);
  if (options_.handshake_timeout.count() > 0) {
    // The timeout is the same for every connection, so appending keeps the queue sorted and only
    // its front need be looked at. Entries are not taken out at hand-over; ExpirePending skips
    // them later.
    deadlines_.emplace_back(Clock::now() + options_.handshake_timeout, Key(fd, serial));
  }
}

void Acceptor::OnPending(int fd, std::uint32_t events) {
  char head[kPreface.size()];
  ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    if (events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) Drop(fd);
    return;
  }
  // The peer left, or sent something that is no HTTP/2 (a TLS hello, an HTTP/1.1 request).
  if (n <= 0 ||
      kPreface.substr(0, static_cast<std::size_t>(n)) != std::string_view(head, static_cast<std::size_t>(n))) {
    return Drop(fd);
  }
  // A matching start, say 10 of the 24 bytes, waits for the next edge. The peek then sees those
  // bytes again along with the new ones.
  if (static_cast<std::size_t>(n) < kPreface.size()) {
    if (events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) Drop(fd);  // the rest can never come
    return;
  }
  // Taking the node out keeps the serial and the address share alive for the move into watched_;
  // on a failure below they go with the node.
  auto node = pending_.extract(fd);
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  // The duplicate that shows when gRPC has closed the connection; it must exist before gRPC
  // owns the descriptor, whose number may be reused once gRPC closes it.
  int watch = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (watch < 0) {
    accept_failures_.Print(std::string("dup: ") + std::strerror(errno));
    ::close(fd);
    open_.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  const std::uint32_t serial = node.mapped().serial;
  epoll_event ev{};
  ev.events = 0;  // hang-ups and errors are always reported
  ev.data.u64 = Key(watch, serial);
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, watch, &ev) != 0) {
    accept_failures_.Print(std::string("epoll_ctl: ") + std::strerror(errno));
    ::close(watch);
    ::close(fd);
    open_.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  watched_.emplace(watch, Watched{serial, std::move(node.mapped().share)});
  // Comes last, when the duplicate is already registered: from here on fd belongs to the receiver
  // and this class uses only watch.
  hand_(fd);
}

void Acceptor::Drop(int fd) {
  ::close(fd);  // leaves the epoll set with it: nothing else refers to the socket
  pending_.erase(fd);
  open_.fetch_sub(1, std::memory_order_relaxed);
}

// The explicit removal matters here: epoll keeps a registration until every descriptor of the
// socket is closed, and the receiver's may still be open.
void Acceptor::Release(int fd) {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  ::close(fd);
  watched_.erase(fd);
  open_.fetch_sub(1, std::memory_order_relaxed);
}

void Acceptor::ExpirePending(Clock::time_point now) {
  while (!deadlines_.empty() && deadlines_.front().first <= now) {
    const std::uint64_t key = deadlines_.front().second;
    deadlines_.pop_front();
    const int fd = static_cast<int>(key & 0xffffffffu);
    // A missing entry or another serial means the connection was handed over or closed before its
    // deadline, and the number may now be someone else's.
    if (auto p = pending_.find(fd); p != pending_.end() && p->second.serial == static_cast<std::uint32_t>(key >> 32)) {
      Drop(fd);
    }
  }
}

void Acceptor::CloseListener() {
  // Both Run and the destructor call this, so a second call must do nothing.
  if (listen_ < 0) return;
  ::close(listen_);
  listen_ = -1;
}

int Acceptor::NextTimeoutMs(Clock::time_point now) const {
  std::optional<Clock::time_point> next;
  if (!deadlines_.empty()) next = deadlines_.front().first;
  if (paused_ && (!next || resume_at_ < *next)) next = resume_at_;
  if (!next) return -1;
  if (*next <= now) return 0;
  // Rounded up: 0.4 ms left becomes 1, where 0 would make the loop spin until the deadline.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*next - now).count());
}

}  // namespace quillmoor::rpc
