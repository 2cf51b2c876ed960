// The HTTP exchange as the front's handlers see it: a whole request in, a whole response out,
// answered asynchronously from any thread. The Beast server fills these from the wire; tests
// build them by hand.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/text.h"

namespace quillmoor::front {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

struct HttpRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // request target as sent
  std::string path;    // raw (still percent-encoded) path of the target, without the query
  std::string query;   // raw query without "?"
  Headers headers;     // in arrival order
  std::string body;
  std::string peer;  // address of the connecting peer, without port ("127.0.0.1", "::1")
  // The body was longer than the server accepts for this request; body holds nothing then and
  // the connection is closed after the answer.
  bool body_too_large = false;
  std::uint64_t too_large_length = 0;  // then: its declared length, or what had come when it passed
  // The body's share of the server's memory budget for bodies, given back when the last holder
  // of the request drops it (the server's own accounting; handlers only carry it along).
  std::shared_ptr<void> body_charge;

  // Every value of the header, in arrival order.
  std::vector<std::string_view> HeaderValues(std::string_view name) const;
  // The first value of the header, or nullptr.
  const std::string* FirstHeader(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  Headers headers;
  std::string body;
  bool close = false;  // close the connection after this answer

  // Replaces every header of this name by one with this value.
  void Set(std::string_view name, std::string value);
  void Remove(std::string_view name);
  const std::string* Get(std::string_view name) const;
};

// The body of a streamed answer (text/event-stream), written as it comes, from any thread. The
// connection holds what the client has not yet taken up to the stream's limits; a client that
// falls further behind is dropped, never buffered for without bound.
class IStream {
 public:
  virtual ~IStream() = default;
  // Queues bytes for the client; false once the stream has ended: the client left, End was
  // called, or the bytes held would pass the limits (the stream then ends at once).
  virtual bool Write(std::shared_ptr<const std::string> bytes) = 0;
  // Ends the stream once what is queued is out; the connection then closes. Never waits, and
  // never runs the stream's on_end on the calling thread.
  virtual void End() = 0;
};

struct StreamOptions {
  std::size_t max_queued_bytes = 256 * 1024;  // held for a client that does not read
  std::size_t max_queued_writes = 1024;
  // The socket's own send buffer (SO_SNDBUF), so that the kernel too holds a bounded amount for
  // a client that does not read, not the megabytes its autotuning grows to. 0: as the system sets.
  int socket_send_buffer = 0;
  // A quiet stream writes heartbeat this often, so that proxies keep it open and a client that
  // left is found. Zero: never.
  std::chrono::nanoseconds heartbeat_every{0};
  std::string heartbeat;
  // Runs once on the connection's thread when the stream has ended, for whatever reason.
  std::function<void()> on_end;
};

// The connection side of one request. Reply (or Stream) must be called exactly once, from any
// thread.
class IExchange {
 public:
  virtual ~IExchange() = default;
  virtual void Reply(HttpResponse response) = 0;
  // hook runs (on the connection's thread) if the client goes away before Reply.
  virtual void OnCancel(std::function<void()> hook) = 0;
  // Answers with head's status and headers and a body that follows as it is written: no
  // Content-Length, and the connection closes when the stream ends. nullptr when the
  // connection cannot stream (it has closed; on_end has not run and will not). An exchange that
  // cannot stream at all (a test's recorder) answers nothing and gives nullptr.
  virtual std::shared_ptr<IStream> Stream(HttpResponse, StreamOptions) { return nullptr; }
};

// A cheap, copyable handle on an exchange.
class Responder {
 public:
  explicit Responder(std::shared_ptr<IExchange> exchange) : exchange_(std::move(exchange)) {}

  void Reply(HttpResponse response) const { exchange_->Reply(std::move(response)); }
  std::shared_ptr<IStream> Stream(HttpResponse head, StreamOptions options) const {
    return exchange_->Stream(std::move(head), std::move(options));
  }
  // Call only while the request is being served, before Reply.
  void OnCancel(std::function<void()> hook) const { exchange_->OnCancel(std::move(hook)); }
  // A responder that adds these headers to the answer before passing it on.
  Responder WithHeaders(Headers headers) const;

 private:
  std::shared_ptr<IExchange> exchange_;
};

// One stage of the front: CORS, the router, the gateway, the documentation pages.
class IHttpHandler {
 public:
  virtual ~IHttpHandler() = default;
  virtual void Serve(HttpRequest request, Responder responder) const = 0;
};

// The request path with every percent-escape decoded, or nothing when an escape is malformed.
inline std::optional<std::string> DecodePath(std::string_view raw_path) { return PercentDecode(raw_path, false); }

}  // namespace quillmoor::front
