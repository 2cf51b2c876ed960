#include "cmd/quillmoor_server/front/http_server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/system/error_code.hpp>

#include "cmd/quillmoor_server/front/error_handler.h"
#include "cmd/quillmoor_server/front/marshalers.h"
#include "cmd/quillmoor_server/front/request_parser.h"
#include "cmd/quillmoor_server/front/stream_writer.h"
#include "internal/platform/listen_error.h"
#include "internal/platform/thread_annotations.h"
#include "internal/platform/thread_name.h"
#include "internal/platform/throttled_log.h"

namespace quillmoor::front {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// The most a read that only watches the connection (or drains it) asks for; it uses the room
// the buffer already has, at least 512 bytes.
constexpr std::size_t kReadChunk = 16 * 1024;
// A connection waiting for its next request keeps no larger a buffer than this: thousands of
// idle connections then hold a few KiB each, not the 64 KiB that reading a body took.
constexpr std::size_t kIdleBuffer = 4 * 1024;
// What one read of Beast's asks the buffer for.
constexpr std::size_t kBeastRead = 64 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(10);

// The I/O threads only parse, route and encode; gRPC and the handlers have threads of their
// own. One to six I/O threads measured alike at 64 connections (bench/http_front), so the pool
// stays small and fixed.
std::size_t DefaultThreads() {
  std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(cores / 4, 2, 4);
}

const JsonMarshaler& Json() {
  static const JsonMarshaler json(JsonWriteOptions{.emit_unpopulated = true});
  return json;
}

std::string PeerAddress(const tcp::socket& socket) {
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return "";
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6()).to_string();
  }
  return addr.to_string();
}

// Splits a request target into raw path and query; absolute-form targets keep their path.
bool SplitTarget(std::string_view target, std::string& path, std::string& query) {
  if (target == "*") {
    path = "*";
    return true;
  }
  if (!target.starts_with('/')) {
    std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return false;
    std::string_view s = target.substr(0, scheme);
    if (!(s == "http" || s == "https" || s == "HTTP" || s == "HTTPS")) return false;
    std::size_t slash = target.find('/', scheme + 3);
    std::size_t q = target.find('?', scheme + 3);
    if (slash == std::string_view::npos || (q != std::string_view::npos && q < slash)) {
      target = q == std::string_view::npos ? std::string_view("/") : target.substr(q);
      if (!target.starts_with('/')) {
        path = "/";
        query = std::string(target.substr(1));
        return true;
      }
    } else {
      target = target.substr(slash);
    }
  }
  std::size_t q = target.find('?');
  path = std::string(target.substr(0, q));
  query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  if (std::size_t hash = query.find('#'); hash != std::string::npos) query.resize(hash);
  if (std::size_t hash = path.find('#'); hash != std::string::npos) path.resize(hash);
  return true;
}

// The authority of an absolute-form target ("http://h:1/p" gives "h:1"), else nullopt.
std::optional<std::string_view> TargetAuthority(std::string_view target) {
  std::size_t scheme = target.find("://");
  if (target.starts_with('/') || scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return rest;
}

bool HexDigit(char c) { return HexValue(c) >= 0; }

// host [ ":" port ] as URIs write it: a bracketed IP literal, or a name of unreserved
// characters, percent escapes and sub-delimiters; the port all digits. Empty is allowed (a
// target without an authority).
bool ValidHost(std::string_view v) {
  std::string_view host = v;
  std::string_view port;
  if (v.starts_with('[')) {
    std::size_t close = v.find(']');
    if (close == std::string_view::npos) return false;
    host = v.substr(1, close - 1);
    std::string_view after = v.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return false;
    port = after.empty() ? after : after.substr(1);
    if (host.empty()) return false;
    for (char c : host) {
      if (!(HexDigit(c) || c == ':' || c == '.')) return false;
    }
  } else {
    if (std::size_t colon = v.rfind(':'); colon != std::string_view::npos) {
      host = v.substr(0, colon);
      port = v.substr(colon + 1);
    }
    constexpr std::string_view kAllowed = "-._~!$&'()*+,;=";
    for (std::size_t i = 0; i < host.size(); ++i) {
      char c = host[i];
      if (std::isalnum(static_cast<unsigned char>(c)) || kAllowed.find(c) != std::string_view::npos) continue;
      if (c == '%' && i + 2 < host.size() && HexDigit(host[i + 1]) && HexDigit(host[i + 2])) {
        i += 2;
        continue;
      }
      return false;
    }
  }
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Why a head breaks the Host rule of HTTP/1.1, or nullopt: one Host field, with a valid value,
// unless an HTTP/1.0 request leaves it out.
std::optional<std::string_view> HostFault(unsigned version, const Headers& fields) {
  const Header* host = nullptr;
  for (const Header& h : fields) {
    if (!EqualFold(h.name, "Host")) continue;
    if (host != nullptr) return "too many Host headers";
    host = &h;
  }
  if (host == nullptr)
    return version >= 11 ? std::optional<std::string_view>("missing required Host header") : std::nullopt;
  if (!ValidHost(host->value)) return "malformed Host header";
  return std::nullopt;
}

// What every connection of one server shares: the options, and the counters behind the limits.
struct ServerState {
  ServerState(HttpServerOptions o, StreamWriter* w) : options(std::move(o)), writer(w) {}
  const HttpServerOptions options;
  StreamWriter* const writer;  // sends what streamed answers queue
  std::atomic<std::size_t> connections{0};
  std::atomic<std::uint64_t> body_bytes{0};  // charged by BodyCharge
  log::Throttled faults{"http: a connection failed on an exception"};
  log::Throttled accept_failures{"http: cannot accept a connection", std::chrono::seconds(1)};
  log::Throttled over_cap{"http: a connection closed at accept: open connections at the limit",
                          std::chrono::seconds(1)};
  log::Throttled over_share{"http: a connection closed: its address holds its share", std::chrono::seconds(1)};
};

// A body this small always passes the budget, so that ordinary calls never fail on it.
constexpr std::uint64_t kSmallBody = 64 * 1024;

// The share of the body budget that one request's body holds, given back when it is dropped.
class BodyCharge {
 public:
  explicit BodyCharge(std::atomic<std::uint64_t>* pool) : pool_(pool) {}
  ~BodyCharge() { pool_->fetch_sub(bytes_, std::memory_order_relaxed); }
  BodyCharge(const BodyCharge&) = delete;
  BodyCharge& operator=(const BodyCharge&) = delete;

  // Takes n more bytes unless the pool would pass budget (a small body always gets them).
  bool Grow(std::uint64_t n, std::uint64_t budget) {
    std::uint64_t used = pool_->fetch_add(n, std::memory_order_relaxed) + n;
    if (used > budget && bytes_ + n > kSmallBody) {
      pool_->fetch_sub(n, std::memory_order_relaxed);
      return false;
    }
    bytes_ += n;
    return true;
  }
  std::uint64_t Bytes() const { return bytes_; }

 private:
  std::atomic<std::uint64_t>* pool_;
  std::uint64_t bytes_ = 0;
};

class Session;

// What an answer depends on besides itself, fixed when its request is handed to the handler.
struct AnswerForm {
  unsigned version = 11;
  bool head = false;   // the answer to HEAD: its length without its body
  bool close = false;  // the connection ends after it
};

// Bridges a handler's answer (from any thread) back to its connection.
class Exchange final : public IExchange {
 public:
  Exchange(std::shared_ptr<Session> session, AnswerForm form) : session_(std::move(session)), form_(form) {}
  void Reply(HttpResponse response) override;
  void OnCancel(std::function<void()> hook) override;
  std::shared_ptr<IStream> Stream(HttpResponse head, StreamOptions options) override;

 private:
  std::shared_ptr<Session> session_;
  const AnswerForm form_;
  std::atomic<bool> replied_{false};
};

// An answer on its way out: the head as written on the wire, the body, and how much of the two
// has been sent.
struct Outgoing {
  std::string head;
  std::string body;
  std::size_t sent = 0;
  bool close = false;

  std::size_t Size() const { return head.size() + body.size(); }
};

std::string_view Reason(int status) {
  if (status == 499) return "Client Closed Request";
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return {reason.data(), reason.size()};
}

// The status line and headers, laid out as Beast's serializer lays them out.
// A streamed answer has no length: its body ends when the connection closes.
std::string SerializeHead(const HttpResponse& response, unsigned version, bool close,
                          std::optional<std::size_t> length) {
  std::string head;
  head.reserve(256);
  head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  head += std::to_string(response.status);
  head += ' ';
  head += Reason(response.status);
  head += "\r\n";
  // A line break in a header would let a value start headers of its own.
  auto unsafe = [](const std::string& t) {
    return t.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
  };
  for (const auto& h : response.headers) {
    if (h.name.empty() || unsafe(h.name) || unsafe(h.value)) continue;
    if (EqualFold(h.name, "Content-Length") || EqualFold(h.name, "Connection")) continue;
    head += h.name;
    head += ": ";
    head += h.value;
    head += "\r\n";
  }
  if (length) {
    head += "Content-Length: ";
    head += std::to_string(*length);
    head += "\r\n";
  }
  if (version == 10 && !close) head += "Connection: keep-alive\r\n";
  if (version != 10 && close) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

std::shared_ptr<Outgoing> Prepare(HttpResponse response, const AnswerForm& form) {
  auto out = std::make_shared<Outgoing>();
  out->close = form.close || response.close;
  out->head = SerializeHead(response, form.version, out->close, response.body.size());
  if (!form.head) out->body = std::move(response.body);
  return out;
}

// Writes what the socket takes at once, never waiting; false when the connection failed.
bool SendNow(int fd, Outgoing& out) {
  while (out.sent < out.Size()) {
    iovec parts[2];
    int count = 0;
    if (out.sent < out.head.size()) {
      parts[count++] = {out.head.data() + out.sent, out.head.size() - out.sent};
      if (!out.body.empty()) parts[count++] = {out.body.data(), out.body.size()};
    } else {
      std::size_t at = out.sent - out.head.size();
      parts[count++] = {out.body.data() + at, out.body.size() - at};
    }
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    out.sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Whether the peer has reset the connection (or it failed otherwise), without reading from it.
bool ResetByPeer(int fd) {
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error != 0) return true;
  tcp_info info{};
  size = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == TCP_CLOSE;
}

// One connection: a request at a time goes through the phases
//
//   kReadHead ─► kReadBody ─► kServing ─► kWriting ─┬─► kReadHead   (kept alive)
//       │            │                              └─► kLingering ─► kClosed
//       └────────────┴─► kWriting a refusal (malformed, too large a head, no room for the body)
//                 kServing ─► kStreaming ─► kLingering (ended) or kClosed (dropped, client left)
//
// and any phase may end in kClosed at once (the peer left, a time limit passed, a fault). The
// time limits live in Enter: for kReadHead the idle time until a kept-alive connection's next
// head begins, then the head time from its first byte (from accept for the first head); the
// minimum upload rate for kReadBody (a body under it is answered 408); kLingerTime for
// kLingering; none while the answer is made or written.
//
// While the answer is made the connection goes on reading, to learn whether the client has
// gone, in which case its call is cancelled. A reset (or any read error) says it has. An end of
// stream says only that the client will send nothing more: it may have closed its socket or
// only half-closed it to wait for its answer. An HTTP/1.1 client is then sent an interim
// "100 Continue" (RFC 9110 has every HTTP/1.1 client read past interim answers, expected or
// not): a closed socket answers it with a reset, and so a cancel, while a half-closed client
// reads past it to its answer. An HTTP/1.0 client, which may not be sent one, gets its answer.
//
// Members are grouped by who may touch them: the connection's own I/O thread (io_), which runs
// every step of it, or any thread that answers, under mu_ (the descriptor an answer is sent on
// and what a cancel needs). Every step enters through Step, which asserts io_.
class Session final : public std::enable_shared_from_this<Session>, public StreamWriter::IFlush {
 public:
  // share: the connection's hold on its address's share; proxied: it comes from a trusted proxy,
  // and counts under the address its first head names.
  Session(net::io_context& context, tcp::socket socket, const IHttpHandler* handler, ServerState* state,
          admission::AddressShares::Hold share, bool proxied)
      : peer_(PeerAddress(socket)),
        executor_(context.get_executor()),
        handler_(handler),
        state_(state),
        options_(&state->options),
        faults_(&state->faults),
        socket_(std::move(socket)),
        // Beast holds a whole trailer section (and a chunk-size line) in the buffer before it
        // parses any of it; this bound keeps those within the head limit and one read.
        buffer_(std::size_t{state->options.header_limit} + kBeastRead),
        deadline_(executor_),
        share_(std::move(share)),
        proxied_(proxied),
        fd_(socket_.native_handle()) {
    state_->connections.fetch_add(1, std::memory_order_relaxed);
  }
  ~Session() { state_->connections.fetch_sub(1, std::memory_order_relaxed); }

  void Start() {
    net::dispatch(executor_, [self = shared_from_this()] { self->Step(&Session::NextRequest); });
  }

  // From any thread, once per request. The answer goes out on the calling thread when the socket
  // takes it at once (the common case), so a reply made on a gRPC thread costs no hand-off
  // before the client has it; the connection's own bookkeeping then runs on its thread.
  void Reply(HttpResponse response, const AnswerForm& form) EXCLUDES(mu_) {
    if (executor_.running_in_this_thread()) return Step(&Session::Answer, std::move(response), form);
    try {
      auto out = Prepare(std::move(response), form);
      bool ok = Send(*out);
      net::post(executor_, [self = shared_from_this(), out = std::move(out), ok]() mutable {
        self->Step(&Session::Sent, std::move(out), ok);
      });
    } catch (const std::exception& e) {
      faults_->Print(e.what());
      try {
        net::post(executor_, [self = shared_from_this()] { self->Step(&Session::Close); });
      } catch (...) {
      }
    }
  }

  // From any thread, while the request is served. A client already gone cancels at once.
  void SetCancelHook(std::function<void()> hook) EXCLUDES(mu_) {
    if (!hook) return;
    {
      MutexLock lock(&mu_);
      if (!peer_gone_ && fd_ >= 0) {
        cancel_hook_ = std::move(hook);
        return;
      }
    }
    net::post(executor_, std::move(hook));
  }

  // From any thread, once per request instead of Reply: sends the head and turns the connection
  // into a stream (kStreaming). nullptr when the connection has closed.
  std::shared_ptr<IStream> StartStream(HttpResponse head, const AnswerForm& form, StreamOptions options) EXCLUDES(mu_);

  // The IStream calls, from any thread. A write only queues its bytes and, unless a send is
  // already due, makes the stream due on its lane of the server's StreamWriter: the caller (one
  // thread fanning an event out to hundreds of streams) never makes the system call, and what
  // piles up meanwhile goes out in one.
  bool StreamWrite(std::shared_ptr<const std::string> bytes) EXCLUDES(mu_) {
    std::size_t lane = 0;
    {
      MutexLock lock(&mu_);
      if (fd_ < 0 || stream_over_) return false;
      if (queued_bytes_ + bytes->size() > stream_.max_queued_bytes || queue_.size() >= stream_.max_queued_writes) {
        stream_over_ = true;  // too far behind: dropped, its queue freed when it closes
        net::post(executor_, [self = shared_from_this()] { self->Step(&Session::Close); });
        return false;
      }
      queued_bytes_ += bytes->size();
      queue_.push_back(std::move(bytes));
      if (flush_waiting_) return true;  // sent after those before, by whoever sends them
      flush_waiting_ = true;
      lane = lane_;
    }
    state_->writer->Due(lane, shared_from_this());
    return true;
  }

  // On the stream's lane: sends the queue while the socket takes it; what it does not take waits
  // for the socket on the connection's thread.
  void Flush() override EXCLUDES(mu_) {
    Sending next;
    {
      MutexLock lock(&mu_);
      if (fd_ < 0) return;  // closed: the queue went with it
      next = SendQueued();
    }
    switch (next) {
      case kFailed:
        return net::post(executor_, [self = shared_from_this()] { self->Step(&Session::Close); });
      case kMore:
        return net::post(executor_, [self = shared_from_this()] { self->Step(&Session::AwaitWritable); });
      case kEnding:
        return net::post(executor_, [self = shared_from_this()] { self->Step(&Session::StreamFinished); });
      case kSent:
        return;
    }
  }

  void StreamEnd() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    if (fd_ < 0 || stream_over_) return;
    stream_over_ = true;
    stream_ending_ = true;
    // With bytes still queued the flush that empties the queue ends it.
    if (!flush_waiting_) net::post(executor_, [self = shared_from_this()] { self->Step(&Session::StreamFinished); });
  }

 private:
  using Clock = std::chrono::steady_clock;
  enum class Phase { kReadHead, kReadBody, kServing, kWriting, kStreaming, kLingering, kClosed };

  // The connection's own thread is the one running: every handler of its I/O runs there.
  void OnThread() const ASSERT_CAPABILITY(io_) { assert(executor_.running_in_this_thread()); }

  // Runs one step of the connection on its thread. An exception (memory ran out, a fault in a
  // handler) ends this connection alone: it is logged, the socket is closed, and the I/O thread
  // goes on with the others.
  template <typename... Params, typename... Args>
  void Step(void (Session::*step)(Params...), Args&&... args) noexcept {
    OnThread();
    try {
      (this->*step)(std::forward<Args>(args)...);
    } catch (const std::exception& e) {
      Fault(e.what());
    } catch (...) {
      Fault("unknown exception");
    }
  }

  void Fault(const char* what) noexcept REQUIRES(io_) {
    faults_->Print(what);
    try {
      Close();
    } catch (...) {
    }
  }

  // Moves to phase and arms its time limit (or none).
  void Enter(Phase phase) REQUIRES(io_) {
    phase_ = phase;
    switch (phase) {
      case Phase::kReadHead:
        // A kept-alive connection has the idle time for the first byte of its next head; a head
        // has the head time from accept, or from its first byte (HeadBegun).
        return ArmFor(Idle() ? options_->idle_timeout : options_->head_timeout);
      case Phase::kReadBody:
        body_start_ = Clock::now();
        return ArmBodyDeadline();
      case Phase::kLingering:
        return ArmDeadline(Clock::now() + kLingerTime);
      case Phase::kStreaming:
        return ArmHeartbeat();
      case Phase::kServing:
      case Phase::kWriting:
      case Phase::kClosed:
        return Disarm();
    }
  }

  // Waiting for the first byte of a next request.
  bool Idle() const REQUIRES(io_) { return served_ > 0 && buffer_.size() == 0; }

  // A limit of 0 or less is none.
  void ArmFor(std::chrono::nanoseconds limit) REQUIRES(io_) {
    if (limit.count() <= 0) return Disarm();
    ArmDeadline(Clock::now() + limit);
  }

  // Closes the connection at the time given, unless re-armed or disarmed before.
  void ArmDeadline(Clock::time_point at) REQUIRES(io_) {
    ++deadline_gen_;
    deadline_.expires_at(at);
    deadline_.async_wait([self = shared_from_this(), gen = deadline_gen_](beast::error_code ec) {
      if (!ec) self->Step(&Session::OnDeadline, gen);
    });
  }

  void Disarm() REQUIRES(io_) {
    ++deadline_gen_;
    deadline_.cancel();  // its wait holds this connection until it ends
  }

  void OnDeadline(unsigned gen) REQUIRES(io_) EXCLUDES(mu_) {
    if (gen != deadline_gen_) return;
    if (phase_ == Phase::kReadBody) return TooSlow();
    if (phase_ != Phase::kStreaming) return Close();
    Heartbeat();
    ArmHeartbeat();
  }

  // The body so far must have come at the minimum rate, after a grace of the head time.
  void ArmBodyDeadline() REQUIRES(io_) {
    std::uint64_t rate = options_->min_upload_rate;
    if (rate == 0) return Disarm();
    auto received = static_cast<std::uint64_t>(parser_->Body().size());
    auto earned = std::chrono::nanoseconds(
        static_cast<std::int64_t>(received / rate * 1'000'000'000 + received % rate * 1'000'000'000 / rate));
    ArmDeadline(body_start_ + std::max(options_->head_timeout, std::chrono::nanoseconds(0)) + earned);
  }

  // ── kReadHead, kReadBody ──────────────────────────────────────────────────────────────────

  void NextRequest() REQUIRES(io_) {
    Enter(Phase::kReadHead);
    // A watch still reading goes on as this head's first read (OnWatched).
    if (watching_) return;
    if (Idle()) return Watch();  // the first byte ends the idle time
    ReadHead();
  }

  // Gives back a read buffer that a body made large. Only with no read of it outstanding.
  void ShrinkBuffer() REQUIRES(io_) {
    if (buffer_.capacity() > kIdleBuffer) buffer_.shrink_to_fit();
  }

  void ReadHead() REQUIRES(io_) {
    ShrinkBuffer();
    parser_.emplace(options_->header_limit);
    // Checked per route once the head is known (boost::none would refuse every Content-Length).
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    http::async_read_header(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->Step(&Session::OnHead, ec);
    });
  }

  void OnHead(beast::error_code ec) REQUIRES(io_) {
    if (phase_ == Phase::kClosed) return;
    if (ec) return FailRead(ec);
    RequestParser& parser = *parser_;
    form_ = AnswerForm{.version = parser.Version(), .head = false, .close = !parser.keep_alive()};
    request_ = HttpRequest{};
    request_.method = parser.Method();
    request_.target = parser.Target();
    if (!SplitTarget(request_.target, request_.path, request_.query)) {
      return WriteProtocolError(400, "malformed request target");
    }
    if (auto fault = HostFault(parser.Version(), parser.Fields())) return WriteProtocolError(400, *fault);
    request_.peer = peer_;
    request_.headers = std::move(parser.Fields());
    if (proxied_) {
      proxied_ = false;
      if (!TakeForwardedShare()) {
        return WriteProtocolError(503, "too many connections from one address; try again later", Code::kUnavailable,
                                  Header{"Retry-After", "5"});
      }
    }
    // An absolute-form target names the host itself, over what Host says.
    if (auto authority = TargetAuthority(request_.target)) {
      for (Header& h : request_.headers) {
        if (EqualFold(h.name, "Host")) h.value = std::string(*authority);
      }
    }

    std::uint64_t limit = options_->body_limit ? options_->body_limit(request_.method, request_.path) : 0;
    charge_ = std::make_shared<BodyCharge>(&state_->body_bytes);
    if (parser.is_done()) return Dispatch();
    auto length = parser.content_length();
    body_limit_ = limit;
    if (length && *length > limit) return TooLarge(*length);
    if (length && !charge_->Grow(*length, options_->body_budget)) return Busy();
    parser.body_limit(limit);
    Enter(Phase::kReadBody);
    bool expect = false;
    for (std::string_view value : request_.HeaderValues("Expect")) {
      if (EqualFold(value, "100-continue")) expect = true;
    }
    if (!expect) return ReadBody();
    auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, form_.version);
    http::async_write(socket_, *cont, [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
      self->Step(&Session::OnContinueSent, ec);
    });
  }

  void OnContinueSent(beast::error_code ec) REQUIRES(io_) {
    if (phase_ == Phase::kClosed) return;
    if (ec) return Close();
    if (phase_ != Phase::kReadBody) return;  // refused meanwhile (too slow)
    ReadBody();
  }

  // The body is read by a loop of our own rather than http::async_read, which would hand Beast's
  // chunk parser bytes it cannot take yet (RequestParser::Ready).
  void ReadBody() REQUIRES(io_) {
    parser_->eager(true);
    while (parser_->Ready({static_cast<const char*>(buffer_.data().data()), buffer_.size()})) {
      beast::error_code ec;
      std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::body_limit) {
        return TooLarge(std::max<std::uint64_t>(parser_->Body().size() + used, body_limit_ + 1));
      }
      if (ec == http::error::need_more) break;
      if (ec) return FailRead(ec);
      // A chunked body is charged as it grows (one with a length was charged for all of it).
      std::size_t held = parser_->Body().capacity();
      if (held > charge_->Bytes() && !charge_->Grow(held - charge_->Bytes(), options_->body_budget)) return Busy();
      if (parser_->is_done()) return Dispatch();
      if (used == 0) break;
    }
    ArmBodyDeadline();
    std::size_t room = std::min(kBeastRead, buffer_.max_size() - buffer_.size());
    if (room == 0) return FailRead(http::error::buffer_overflow);
    watching_ = true;  // a refusal meanwhile lingers on this read
    socket_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->Step(&Session::OnBodyRead, ec, n);
    });
  }

  void OnBodyRead(beast::error_code ec, std::size_t n) REQUIRES(io_) EXCLUDES(mu_) {
    watching_ = false;
    // Refused while the read was out (too slow): what came is dropped, as a drain drops it.
    if (phase_ != Phase::kReadBody) return OnWatched(ec, 0);
    if (ec) return FailRead(ec);
    buffer_.commit(n);
    ReadBody();
  }

  // The body came slower than the minimum rate: the client is told so before the connection ends.
  void TooSlow() REQUIRES(io_) EXCLUDES(mu_) {
    WriteProtocolError(408, "request body arrived too slowly", Code::kDeadlineExceeded);
  }

  // The body does not fit the budget for bodies: it is not read, and the client may try again.
  void Busy() REQUIRES(io_) {
    WriteProtocolError(503, "too many request bodies in memory; try again later", Code::kUnavailable,
                       Header{"Retry-After", "5"});
  }

  // The share of the client address that a trusted proxy names in the first head; false when
  // that address holds its share already.
  bool TakeForwardedShare() REQUIRES(io_) {
    const std::string* real_ip = request_.FirstHeader("X-Real-IP");
    const std::vector<std::string_view> forwarded = request_.HeaderValues("X-Forwarded-For");
    std::string address = admission::CanonicalAddress(admission::ForwardedClientAddress(
        real_ip ? std::optional<std::string_view>(*real_ip) : std::nullopt, forwarded));
    if (address.empty()) return true;
    share_ = state_->options.shares->Take(address);
    if (!share_) state_->over_share.Print(address);
    return static_cast<bool>(share_);
  }

  // length: the body's declared length, or (chunked) at least what had come.
  void TooLarge(std::uint64_t length) REQUIRES(io_) {
    // The rest of the body stays unread, so the connection cannot carry another request.
    form_.close = true;
    request_.body_too_large = true;
    request_.too_large_length = length;
    request_.body.clear();
    Dispatch(/*body_read=*/false);
  }

  void FailRead(beast::error_code ec) REQUIRES(io_) {
    if (ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::operation_aborted ||
        ec == net::error::connection_reset || ec == net::error::broken_pipe) {
      return Close();
    }
    if (ec == http::error::partial_message) return Close();
    if (ec == http::error::header_limit || (ec == http::error::buffer_overflow && InHeadOrTrailer())) {
      return WriteProtocolError(431, "request header fields too large");
    }
    if (ec == http::error::buffer_overflow)
      return WriteProtocolError(400, "malformed HTTP request: chunk header too long");
    if (ec == boost::system::errc::not_enough_memory) {
      // The body could not be held: this request fails, the others go on.
      return WriteProtocolError(503, "not enough memory for the request body", Code::kUnavailable);
    }
    return WriteProtocolError(400, "malformed HTTP request: " + ec.message());
  }

  // Whether the bytes that filled the read buffer are a head or a trailer section (else a
  // chunk-size line). Beast holds the last chunk and its whole trailer before it parses them.
  bool InHeadOrTrailer() const REQUIRES(io_) {
    if (!parser_ || !parser_->is_header_done() || parser_->InTrailer()) return true;
    std::string_view rest(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (rest.starts_with("\r\n")) rest.remove_prefix(2);  // the end of the chunk before
    std::size_t size_end = rest.find_first_not_of('0');
    return size_end > 0 && size_end != std::string_view::npos && (rest[size_end] == ';' || rest[size_end] == '\r');
  }

  // A request the server refuses itself; what follows it on the connection is not read.
  void WriteProtocolError(int status, std::string_view message, Code code = Code::kInvalidArgument,
                          std::optional<Header> extra = std::nullopt) REQUIRES(io_) {
    parser_.reset();  // a body held so far goes now
    charge_.reset();
    HttpResponse r = StatusRecordResponse(Json(), status, code, message);
    r.headers.insert(r.headers.end(), options_->own_answer_headers.begin(), options_->own_answer_headers.end());
    if (extra) r.headers.push_back(std::move(*extra));
    form_.head = false;
    form_.close = true;
    Answer(std::move(r), form_);
  }

  // ── kServing ──────────────────────────────────────────────────────────────────────────────

  void Dispatch(bool body_read = true) REQUIRES(io_) EXCLUDES(mu_) {
    Enter(Phase::kServing);
    ++served_;
    if (body_read) {
      request_.body = std::move(parser_->Body());
      request_.body_charge = std::move(charge_);
    }
    charge_.reset();
    parser_.reset();
    form_.head = request_.method == "HEAD";
    {
      MutexLock lock(&mu_);
      answering_ = false;
      cancel_hook_ = nullptr;
    }
    handler_->Serve(std::move(request_), Responder(std::make_shared<Exchange>(shared_from_this(), form_)));
    // Watch the connection while the answer is being made (an answer made at once has moved it
    // on). A pipelined request already in the buffer waits there until the answer is written;
    // after an unread body the bytes are not requests.
    if (phase_ == Phase::kServing && body_read && buffer_.size() == 0) Watch();
  }

  void Watch() REQUIRES(io_) {
    if (watching_) return;
    watching_ = true;
    ShrinkBuffer();  // the watch may go on as the next head's read, for as long as the idle time
    socket_.async_read_some(
        buffer_.prepare(beast::read_size(buffer_, kReadChunk)),
        [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->Step(&Session::OnWatched, ec, n); });
  }

  void OnWatched(beast::error_code ec, std::size_t n) REQUIRES(io_) EXCLUDES(mu_) {
    watching_ = false;
    switch (phase_) {
      case Phase::kClosed:
        return;
      case Phase::kLingering:
        return ec ? Close() : Drain();
      case Phase::kStreaming:
        if (ec == net::error::eof) return StreamPeerFinished();
        if (ec) return PeerGone();
        buffer_.consume(buffer_.size());  // nothing the client sends now is read
        return Watch();
      case Phase::kServing:
      case Phase::kWriting:
        if (ec == net::error::eof) return PeerFinished();
        if (ec) return PeerGone();
        buffer_.commit(n);  // the start of the next request, read once this answer is out
        return;
      case Phase::kReadHead:
      case Phase::kReadBody:
        if (ec) return FailRead(ec);
        buffer_.commit(n);
        if (n > 0) ArmFor(options_->head_timeout);  // the head has begun: its own time from now
        return ReadHead();
    }
  }

  // The client has sent all it will while its answer is pending.
  void PeerFinished() REQUIRES(io_) EXCLUDES(mu_) {
    // Being written: the write tells whether it arrives, and the next read finds the end again.
    if (phase_ != Phase::kServing || form_.version < 11) return;
    if (!Probe()) return PeerGone();
    socket_.async_wait(tcp::socket::wait_error, [self = shared_from_this()](beast::error_code ec) {
      if (ec != net::error::operation_aborted) self->Step(&Session::OnProbed);
    });
  }

  // Sends the interim answer that a closed socket resets; false when the connection failed.
  bool Probe() REQUIRES(io_) EXCLUDES(mu_) {
    Outgoing probe;
    probe.head = "HTTP/1.1 100 Continue\r\n\r\n";
    MutexLock lock(&mu_);
    if (fd_ < 0) return false;
    if (answering_) return true;  // the answer itself is on its way
    return SendNow(fd_, probe) && probe.sent == probe.Size();
  }

  void OnProbed() REQUIRES(io_) EXCLUDES(mu_) {
    if (phase_ != Phase::kClosed && ResetByPeer(socket_.native_handle())) PeerGone();
  }

  void PeerGone() REQUIRES(io_) EXCLUDES(mu_) {
    {
      MutexLock lock(&mu_);
      peer_gone_ = true;
    }
    Close();
  }

  // ── kWriting, kLingering ──────────────────────────────────────────────────────────────────

  // Takes the send side for this request's answer and writes what the socket takes at once.
  bool Send(Outgoing& out) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    if (fd_ < 0) return false;
    answering_ = true;
    return SendNow(fd_, out);
  }

  // An answer on the connection's own thread: a handler's made there, or a refusal.
  void Answer(HttpResponse response, AnswerForm form) REQUIRES(io_) EXCLUDES(mu_) {
    auto out = Prepare(std::move(response), form);
    bool ok = Send(*out);
    Sent(std::move(out), ok);
  }

  // After the first attempt to send an answer.
  void Sent(std::shared_ptr<Outgoing> out, bool ok) REQUIRES(io_) EXCLUDES(mu_) {
    {
      MutexLock lock(&mu_);
      cancel_hook_ = nullptr;  // the call has ended
    }
    if (phase_ == Phase::kClosed) return;
    if (!ok) return Close();
    Enter(Phase::kWriting);
    if (out->sent == out->Size()) return Written(out->close);
    // Passed by value: the write keeps its own copy of the two buffers (the bytes live in out).
    std::array<net::const_buffer, 2> rest{};
    if (out->sent < out->head.size()) {
      rest = {net::buffer(out->head.data() + out->sent, out->head.size() - out->sent), net::buffer(out->body)};
    } else {
      rest[0] = net::buffer(out->body.data() + (out->sent - out->head.size()), out->Size() - out->sent);
    }
    net::async_write(socket_, rest, [self = shared_from_this(), out](beast::error_code ec, std::size_t) {
      self->Step(&Session::OnWritten, ec, out->close);
    });
  }

  void OnWritten(beast::error_code ec, bool close) REQUIRES(io_) {
    if (phase_ == Phase::kClosed) return;
    if (ec) return Close();
    Written(close);
  }

  void Written(bool close) REQUIRES(io_) {
    if (close) return Linger();
    NextRequest();
  }

  // Half-closes and drains what the client still sends for a while, so that it reads the answer
  // instead of a reset caused by its unread upload.
  void Linger() REQUIRES(io_) {
    Enter(Phase::kLingering);
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    Drain();
  }

  // Reads into the buffer's free room, never committed: what the client sends now is dropped.
  void Drain() REQUIRES(io_) {
    if (watching_) return;  // a watch still reading drains on
    watching_ = true;
    buffer_.consume(buffer_.size());
    socket_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kReadChunk)),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->Step(&Session::OnWatched, ec, std::size_t{0});
                            });
  }

  // Ends the connection; a call still in flight for it is cancelled.
  void Close() REQUIRES(io_) EXCLUDES(mu_) {
    if (phase_ == Phase::kClosed) return;
    Enter(Phase::kClosed);
    std::function<void()> hook;
    std::function<void()> stream_end;
    std::deque<std::shared_ptr<const std::string>> queued;  // freed outside the lock
    {
      MutexLock lock(&mu_);
      hook = std::move(cancel_hook_);
      stream_end = std::move(stream_.on_end);
      stream_over_ = true;
      queued.swap(queue_);
      queued_bytes_ = 0;
      fd_ = -1;
      beast::error_code ec;
      socket_.shutdown(tcp::socket::shutdown_both, ec);
      socket_.close(ec);
    }
    if (hook) hook();
    if (stream_end) stream_end();
  }

  // ── kStreaming ────────────────────────────────────────────────────────────────────────────

  void BeginStreaming() REQUIRES(io_) EXCLUDES(mu_) {
    if (phase_ == Phase::kClosed) return;
    bool wait = false;
    {
      MutexLock lock(&mu_);
      cancel_hook_ = nullptr;  // the call has ended
      wait = flush_waiting_;
    }
    Enter(Phase::kStreaming);
    if (!watching_) Watch();  // learns when the client leaves
    if (wait) AwaitWritable();
  }

  // What a send of the queue leaves to do: close (the connection failed), wait for the socket
  // (it took only part), nothing, or end the stream (all sent and the server ended it).
  enum Sending { kFailed, kMore, kSent, kEnding };
  Sending SendQueued() REQUIRES(mu_) {
    if (!FlushQueue()) return kFailed;
    if (!queue_.empty()) return kMore;
    flush_waiting_ = false;
    return stream_ending_ ? kEnding : kSent;
  }

  // Sends what the queue holds while the socket takes it; false when the connection failed.
  bool FlushQueue() REQUIRES(mu_) {
    constexpr std::size_t kParts = 64;
    while (!queue_.empty()) {
      iovec parts[kParts];
      std::size_t count = 0;
      for (auto it = queue_.begin(); it != queue_.end() && count < kParts; ++it, ++count) {
        std::size_t skip = count == 0 ? front_sent_ : 0;
        parts[count] = {const_cast<char*>((*it)->data()) + skip, (*it)->size() - skip};
      }
      msghdr msg{};
      msg.msg_iov = parts;
      msg.msg_iovlen = count;
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      auto left = static_cast<std::size_t>(n);
      queued_bytes_ -= left;
      while (left > 0) {
        std::size_t rest = queue_.front()->size() - front_sent_;
        if (left < rest) {
          front_sent_ += left;
          break;
        }
        left -= rest;
        front_sent_ = 0;
        queue_.pop_front();
      }
    }
    return true;
  }

  void AwaitWritable() REQUIRES(io_) {
    if (phase_ == Phase::kClosed) return;
    socket_.async_wait(tcp::socket::wait_write,
                       [self = shared_from_this()](beast::error_code ec) { self->Step(&Session::OnWritable, ec); });
  }

  void OnWritable(beast::error_code ec) REQUIRES(io_) EXCLUDES(mu_) {
    if (phase_ == Phase::kClosed) return;
    if (ec) return Close();
    Sending next;
    {
      MutexLock lock(&mu_);
      next = SendQueued();
    }
    if (next == kFailed) return Close();
    if (next == kMore) return AwaitWritable();
    if (next == kEnding) StreamFinished();
  }

  // Ended by the server, all of it sent: the client reads to the end of the stream.
  void StreamFinished() REQUIRES(io_) {
    if (phase_ == Phase::kClosed || phase_ == Phase::kLingering) return;
    Linger();
  }

  void ArmHeartbeat() REQUIRES(io_) {
    if (heartbeat_every_.count() <= 0) return Disarm();
    ArmDeadline(Clock::now() + heartbeat_every_);
  }

  void Heartbeat() REQUIRES(io_) EXCLUDES(mu_) {
    if (heartbeat_) (void)StreamWrite(heartbeat_);
  }

  // The client will send nothing more; a client that has gone resets the next bytes it is sent.
  void StreamPeerFinished() REQUIRES(io_) EXCLUDES(mu_) {
    Heartbeat();
    socket_.async_wait(tcp::socket::wait_error, [self = shared_from_this()](beast::error_code ec) {
      if (ec != net::error::operation_aborted) self->Step(&Session::OnProbed);
    });
  }

  // Fixed for the connection's life.
  const std::string peer_;  // the client's address
  const net::io_context::executor_type executor_;
  const IHttpHandler* const handler_;
  ServerState* const state_;
  const HttpServerOptions* const options_;
  log::Throttled* const faults_;
  ThreadRole io_;

  // The connection's own thread only.
  tcp::socket socket_ GUARDED_BY(io_);
  Phase phase_ GUARDED_BY(io_) = Phase::kReadHead;
  beast::flat_buffer buffer_ GUARDED_BY(io_);
  net::steady_timer deadline_ GUARDED_BY(io_);  // the time limit of the phase
  unsigned deadline_gen_ GUARDED_BY(io_) = 0;   // a wait of an older arming does nothing
  bool watching_ GUARDED_BY(io_) = false;       // a read of Watch or Drain is outstanding
  std::uint64_t served_ GUARDED_BY(io_) = 0;    // requests handed to the handler
  // The request in hand.
  std::optional<RequestParser> parser_ GUARDED_BY(io_);
  HttpRequest request_ GUARDED_BY(io_);
  AnswerForm form_ GUARDED_BY(io_);
  Clock::time_point body_start_ GUARDED_BY(io_);
  std::uint64_t body_limit_ GUARDED_BY(io_) = 0;          // of the body being read
  std::shared_ptr<BodyCharge> charge_ GUARDED_BY(io_);    // of the body being read
  admission::AddressShares::Hold share_ GUARDED_BY(io_);  // of the client's address
  bool proxied_ GUARDED_BY(io_);                          // its share is taken at the first head

  // Shared with the threads that answer.
  Mutex mu_;
  int fd_ GUARDED_BY(mu_);                  // the socket's descriptor; -1 once closed
  bool answering_ GUARDED_BY(mu_) = false;  // this request's answer has begun to go out
  bool peer_gone_ GUARDED_BY(mu_) = false;  // the client has left (reset, or a closed socket)
  std::function<void()> cancel_hook_ GUARDED_BY(mu_);
  // A streamed answer: the bytes the socket has not taken yet, and how the stream stands.
  StreamOptions stream_ GUARDED_BY(mu_);
  std::deque<std::shared_ptr<const std::string>> queue_ GUARDED_BY(mu_);
  std::size_t front_sent_ GUARDED_BY(mu_) = 0;  // of queue_.front()
  std::size_t queued_bytes_ GUARDED_BY(mu_) = 0;
  bool flush_waiting_ GUARDED_BY(mu_) = false;  // the connection's thread waits to send more
  bool stream_over_ GUARDED_BY(mu_) = false;    // no more writes: ended, dropped or closed
  bool stream_ending_ GUARDED_BY(mu_) = false;  // ended by the server: closes once sent
  std::size_t lane_ GUARDED_BY(mu_) = 0;        // of the server's StreamWriter
  // Set before the stream starts, read on the connection's thread only.
  std::chrono::nanoseconds heartbeat_every_{0};
  std::shared_ptr<const std::string> heartbeat_;
};

std::shared_ptr<IStream> Session::StartStream(HttpResponse head, const AnswerForm& form, StreamOptions options) {
  class SessionStream final : public IStream {
   public:
    explicit SessionStream(std::shared_ptr<Session> session) : session_(std::move(session)) {}
    bool Write(std::shared_ptr<const std::string> bytes) override { return session_->StreamWrite(std::move(bytes)); }
    void End() override { session_->StreamEnd(); }

   private:
    std::shared_ptr<Session> session_;
  };
  auto bytes = std::make_shared<const std::string>(SerializeHead(head, form.version, /*close=*/true, std::nullopt));
  {
    MutexLock lock(&mu_);
    if (fd_ < 0) return nullptr;
    answering_ = true;
    if (options.socket_send_buffer > 0) {
      (void)::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &options.socket_send_buffer, sizeof options.socket_send_buffer);
    }
    heartbeat_every_ = options.heartbeat_every;
    lane_ = state_->writer->NextLane();
    if (!options.heartbeat.empty()) heartbeat_ = std::make_shared<const std::string>(options.heartbeat);
    stream_ = std::move(options);
    queued_bytes_ = bytes->size();
    queue_.push_back(std::move(bytes));
    if (!FlushQueue()) {
      stream_over_ = true;
      net::post(executor_, [self = shared_from_this()] { self->Step(&Session::Close); });
    } else if (!queue_.empty()) {
      flush_waiting_ = true;
    }
  }
  net::post(executor_, [self = shared_from_this()] { self->Step(&Session::BeginStreaming); });
  return std::make_shared<SessionStream>(shared_from_this());
}

void Exchange::Reply(HttpResponse response) {
  if (replied_.exchange(true)) return;
  session_->Reply(std::move(response), form_);
}

void Exchange::OnCancel(std::function<void()> hook) { session_->SetCancelHook(std::move(hook)); }

std::shared_ptr<IStream> Exchange::Stream(HttpResponse head, StreamOptions options) {
  if (replied_.exchange(true)) return nullptr;
  return session_->StartStream(std::move(head), form_, std::move(options));
}

}  // namespace

// One io_context per I/O thread, each connection on one of them for its whole life: its
// handlers never run concurrently, so it needs no strand, and a thread never wakes another to
// hand it work.
struct HttpServer::Impl {
  Impl(const IHttpHandler* h, HttpServerOptions o)
      : writer(std::make_unique<StreamWriter>(o.stream_threads)),
        handler(h),
        state(std::move(o), writer.get()),
        threads(state.options.threads ? state.options.threads : DefaultThreads()) {
    for (std::size_t i = 0; i < threads; ++i) contexts.push_back(std::make_unique<net::io_context>(1));
    acceptor.emplace(*contexts.front());
    retry.emplace(*contexts.front());
    // A context's first timer or socket opens its reactor's descriptors; done now, so that a
    // connection taken when descriptors are short never needs one more.
    for (auto& c : contexts) {
      net::steady_timer warm(*c);
      tcp::socket socket(*c);
    }
  }

  // Its threads post to the contexts: they end first.
  ~Impl() { writer->Stop(); }

  net::io_context& NextContext() { return *contexts[next++ % contexts.size()]; }

  void Accept() {
    net::io_context& context = NextContext();
    acceptor->async_accept(context, [this, &context](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
      if (ec) {
        // Out of descriptors and the like: wait a little instead of spinning. The connection
        // stays in the backlog and is taken once descriptors are free again.
        state.accept_failures.Print(ec.message());
        retry->expires_after(std::chrono::milliseconds(10));
        retry->async_wait([this](beast::error_code wait_ec) {
          if (wait_ec != net::error::operation_aborted) Accept();
        });
        return;
      }
      if (state.connections.load(std::memory_order_relaxed) >= state.options.max_connections) {
        beast::error_code ignored;
        socket.close(ignored);
        state.over_cap.Print(std::to_string(state.options.max_connections));
        return Accept();
      }
      try {
        auto [share, proxied] = TakeShare(socket);
        if (!share && !proxied && state.options.shares != nullptr) {
          beast::error_code ignored;
          socket.close(ignored);
          return Accept();
        }
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<Session>(context, std::move(socket), handler, &state, std::move(share), proxied)->Start();
      } catch (const std::exception& e) {
        state.faults.Print(e.what());  // this connection is dropped; accepting goes on
      }
      Accept();
    });
  }

  // The peer's share of the connections (empty when over it, or when no shares are kept), and
  // whether the peer is a trusted proxy, whose connections take their share at the first head.
  std::pair<admission::AddressShares::Hold, bool> TakeShare(const tcp::socket& socket) {
    if (state.options.shares == nullptr) return {};
    beast::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    std::string address =
        ec ? std::string() : admission::CanonicalAddress(ep.data(), static_cast<socklen_t>(ep.size()));
    if (state.options.trusted_proxies != nullptr && state.options.trusted_proxies->Contains(address))
      return {admission::AddressShares::Hold(), true};
    auto share = state.options.shares->Take(address);
    if (!share) state.over_share.Print(address);
    return {std::move(share), false};
  }

  std::unique_ptr<StreamWriter> writer;
  const IHttpHandler* handler;
  ServerState state;
  std::size_t threads;
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::optional<tcp::acceptor> acceptor;
  // Made at start: when descriptors have run out, making a timer may need one itself.
  std::optional<net::steady_timer> retry;
  std::size_t next = 0;  // only the accepting thread touches it
  std::atomic<bool> stopped{false};
};

HttpServer::HttpServer(const IHttpHandler* handler, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(handler, std::move(options))) {}

HttpServer::~HttpServer() { Stop(); }

Result<int> HttpServer::Listen(const std::string& address) {
  Result<ListenAddress> at = ParseListenAddress(address);
  if (!at) return Fail(at.error());
  const std::string& host = at->host;
  const int port = at->port;
  auto fail = [&](const char* op, const beast::error_code& ec) { return Fail(ListenError(address, op, ec.message())); };
  beast::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
  } else {
    auto addr = net::ip::make_address(host, ec);
    if (ec) return fail("lookup", ec);
    ep = tcp::endpoint(addr, static_cast<unsigned short>(port));
  }
  auto& a = *impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (ec && host.empty()) {  // no IPv6 on this machine
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    a.open(ep.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  if (ep.protocol() == tcp::v6() && host.empty()) a.set_option(net::ip::v6_only(false), ec);
  a.set_option(net::socket_base::reuse_address(true), ec);
  a.bind(ep, ec);
  if (ec && host.empty() && ec != net::error::address_in_use) {  // IPv6 switched off
    a.close();
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
  }
  if (ec) {
    a.close();
    return fail("bind", ec);
  }
  a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    a.close();
    return fail("listen", ec);
  }
  impl_->Accept();
  return static_cast<int>(a.local_endpoint().port());
}

Error HttpServer::Serve() {
  std::vector<std::thread> pool;
  auto run = [this](net::io_context& ioc, std::size_t n) {
    NameThisThread("http-io-", n);
    auto work = net::make_work_guard(ioc);  // idle threads wait for connections to come
    // Connections catch their own exceptions; anything else that escapes a handler is logged
    // and the thread goes on serving.
    while (true) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        impl_->state.faults.Print(e.what());
      } catch (...) {
        impl_->state.faults.Print("unknown exception");
      }
    }
  };
  for (std::size_t i = 1; i < impl_->threads; ++i) pool.emplace_back(run, std::ref(*impl_->contexts[i]), i);
  run(*impl_->contexts.front(), 0);
  for (auto& t : pool) t.join();
  return Error::New("http: Server closed", Code::kUnavailable);
}

Error HttpServer::ListenAndServe(const std::string& address) {
  if (auto port = Listen(address); !port) return port.error();
  return Serve();
}

void HttpServer::Stop() {
  if (impl_->stopped.exchange(true)) return;
  net::post(*impl_->contexts.front(), [this] {
    beast::error_code ec;
    impl_->acceptor->close(ec);
    impl_->retry->cancel();
  });
  for (auto& ioc : impl_->contexts) ioc->stop();
}

void HttpServer::StopAccepting() {
  net::post(*impl_->contexts.front(), [this] {
    beast::error_code ec;
    impl_->acceptor->close(ec);
    impl_->retry->cancel();
  });
}

}  // namespace quillmoor::front
