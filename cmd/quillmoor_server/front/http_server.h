// The HTTP/1.1 server of the front on Boost.Beast: a small fixed pool of I/O threads serves
// every connection (never a thread per connection), with keep-alive and pipelining. Each
// thread runs an io_context of its own and a connection stays on one of them for its life.
// An answer is written by the thread that makes it (a gRPC callback thread, say) when the
// socket takes it at once, so the client is not kept waiting for an I/O thread to wake.
//
// A connection reads a request head, asks body_limit for the largest body it may have, reads
// the body (answering "Expect: 100-continue"), and hands the whole request to the handler.
// While the answer is pending it keeps reading, so that a client that goes away cancels the
// work (Responder::OnCancel). A client that only half-closes its side once its requests are
// sent still gets its answers: an end of stream alone is not taken for a client that left (an
// HTTP/1.1 client is sent an interim "100 Continue", which a closed socket answers with a reset,
// and so a cancel). A body over its limit is not read on: the handler sees body_too_large, and
// the connection is closed after the answer. A body's memory grows with the bytes that arrive,
// never with the length a client declares; an idle connection keeps a few KiB of buffer.
//
// Every resource a client can hold is bounded (HttpServerOptions): the bodies buffered across all
// connections (a new body over the budget is answered 503 with Retry-After), the open
// connections (the excess is closed at accept), each client address's share of them, the time
// for a head to arrive, the idle time of a kept-alive connection, and the rate at which a body
// must arrive. An HTTP/1.1 head without exactly one valid Host field is refused with 400
// (HTTP/1.0 may leave it out). Running out of descriptors
// at accept is logged at most once a second and accepting goes on once some are free.
//
// An exception on an I/O thread (memory ran out, a fault in a handler) ends the one connection
// that raised it; it is logged at most once a minute, and the thread goes on serving.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/quillmoor_server/front/http_types.h"
#include "internal/platform/admission/address.h"
#include "internal/platform/admission/shares.h"
#include "internal/platform/errors.h"

namespace quillmoor::front {

// The largest request head: request line and header fields together, line breaks included; the
// trailer fields of a chunked body are held to the same total. A head over it is answered 431
// and the connection closed. 64 KiB is twice what nginx takes by default and far above what
// browsers send (a site's cookies stay well under it), and it keeps the gRPC metadata that a
// head becomes within what the server's connection takes (kMaxMetadataBytes, gateway.h).
inline constexpr std::uint32_t kHeadLimit = 64 * 1024;

// Defaults of the limits below, in the range that nginx and Go's servers use.
inline constexpr std::uint64_t kDefaultBodyBudget = 512ull << 20;
inline constexpr std::size_t kDefaultMaxConnections = 10'000;
inline constexpr std::chrono::seconds kDefaultHeadTimeout{15};
inline constexpr std::chrono::seconds kDefaultIdleTimeout{75};
inline constexpr std::uint64_t kDefaultMinUploadRate = 16 * 1024;

struct HttpServerOptions {
  std::size_t threads = 0;                  // 0: a quarter of the hardware threads, 2 to 4
  std::size_t stream_threads = 2;           // send what streamed answers queue (StreamWriter)
  std::uint32_t header_limit = kHeadLimit;  // see kHeadLimit
  // Bytes of request bodies held across all connections. A body is counted by its declared
  // length (chunked: as it grows); one that does not fit is answered 503 unread, unless it is
  // small (64 KiB at most), which always passes so that ordinary calls never fail on it.
  std::uint64_t body_budget = kDefaultBodyBudget;
  std::size_t max_connections = kDefaultMaxConnections;  // more are closed at accept
  // Each client address's share of the connections (null: none). A connection counts under its
  // peer's address, and one over the share is closed at accept. A trusted proxy's connection
  // counts under the client address its first request names (X-Real-IP, else the last address
  // of X-Forwarded-For); over that address's share it is answered 503 and closed. One that
  // names none counts against max_connections only.
  admission::AddressShares* shares = nullptr;
  const admission::AddressSet* trusted_proxies = nullptr;
  // A head must be complete this long after its first byte (the first head: after accept).
  std::chrono::nanoseconds head_timeout = kDefaultHeadTimeout;
  // A kept-alive connection is closed when no byte of a next request comes this long after the
  // answer before.
  std::chrono::nanoseconds idle_timeout = kDefaultIdleTimeout;
  // A body must arrive at this many bytes a second on average, after a grace of head_timeout
  // from the end of its head; else it is answered 408 and the connection closed. 0: no limit.
  std::uint64_t min_upload_rate = kDefaultMinUploadRate;
  // Added to every answer the server makes itself (a head or body it refuses), as the handler
  // adds them to its own: the front's CORS headers.
  Headers own_answer_headers = {};
  // The largest body of a request with this method and raw path.
  std::function<std::uint64_t(std::string_view method, std::string_view raw_path)> body_limit;
};

class HttpServer {
 public:
  HttpServer(const IHttpHandler* handler, HttpServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds address (":8090", "127.0.0.1:0") and starts accepting; the answer is the bound port.
  // The error text is the reason, as "listen tcp :8090: bind: address already in use".
  Result<int> Listen(const std::string& address);
  // Serves on the calling thread and threads-1 more; returns when the server stops.
  Error Serve();
  // Binds and serves: the reason it ended.
  Error ListenAndServe(const std::string& address);
  // Stops serving (tests and benchmarks); Serve then returns.
  void Stop();
  // Closes the listener; the open connections are served on until Stop.
  void StopAccepting();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmoor::front
