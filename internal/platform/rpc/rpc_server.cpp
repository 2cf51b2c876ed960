#include "internal/platform/rpc/rpc_server.h"

#include "internal/platform/thread_name.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace quillmoor::rpc {
namespace {

constexpr std::string_view kCallKey = "rpc.call";
constexpr int kCallsRequestedAhead = 16;

// Lets a context copy that outlives its call see "cancelled" once the call is over, and a
// running handler see a client that cancelled or whose deadline passed.
struct LiveCall {
  std::atomic<bool> over{false};
  bool Cancelled() const { return over.load(std::memory_order_acquire); }
};

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Opens and closes a listener on the port, so that a taken port is reported with the operating
// system's reason before gRPC (which reports none) tries it.
Result<void> ProbeListen(const std::string& address, int port) {
  auto fail = [&](const char* op, int err) {
    // Lower-case, as the usual "bind: address already in use" reads.
    std::string reason = std::strerror(err);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return Fail(Error::New("listen tcp " + address + ": " + op + ": " + reason, Code::kUnavailable));
  };
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool v6 = fd >= 0;
  if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    return fail("bind", err);
  }
  if (::listen(fd, 1) != 0) {
    int err = errno;
    ::close(fd);
    return fail("listen", err);
  }
  ::close(fd);
  return {};
}

}  // namespace

Call* CallOf(const Context& ctx) {
  auto* p = ctx.Value<std::shared_ptr<Call>>(kCallKey);
  return p ? p->get() : nullptr;
}

const std::string* FirstMetadata(const Context& ctx, std::string_view key) {
  Call* call = CallOf(ctx);
  if (call == nullptr) return nullptr;
  auto it = call->metadata.find(key);
  return it == call->metadata.end() ? nullptr : &it->second;
}

void SetResponseHeader(const Context& ctx, std::string key, std::string value) {
  if (Call* call = CallOf(ctx)) call->response_headers.emplace_back(std::move(key), std::move(value));
}

grpc::Status ToStatus(const Error& err) {
  return grpc::Status(static_cast<grpc::StatusCode>(err.GetCode()), err.Text());
}

MethodTable::MethodTable(const google::protobuf::ServiceDescriptor* service)
    : service_(service), prefix_("/" + service->full_name() + "/") {}

bool MethodTable::Known(std::string_view full_method) const {
  if (!full_method.starts_with(prefix_)) return false;
  return service_->FindMethodByName(std::string(full_method.substr(prefix_.size()))) != nullptr;
}

const MethodTable::RawHandler* MethodTable::Find(std::string_view full_method) const {
  auto it = handlers_.find(full_method);
  return it == handlers_.end() ? nullptr : &it->second;
}

bool MethodTable::NeverBlocks(std::string_view full_method) const { return never_block_.contains(full_method); }

void MethodTable::AddRaw(std::string_view method, const google::protobuf::Descriptor* req,
                         const google::protobuf::Descriptor* rsp, Blocking blocking, RawHandler handler) {
  const auto* m = service_->FindMethodByName(std::string(method));
  // A mismatch is a programming error in the wiring; fail loudly at start-up.
  if (m == nullptr || m->input_type() != req || m->output_type() != rsp) {
    std::fprintf(stderr, "rpc: handler for %s does not match the service\n", std::string(method).c_str());
    std::abort();
  }
  if (blocking == Blocking::kNever) never_block_.insert(prefix_ + std::string(method));
  handlers_.emplace(prefix_ + std::string(method), std::move(handler));
}

struct Server::Pool {
  explicit Pool(std::size_t n) : pool(n) {}
  boost::asio::thread_pool pool;
};

// One call, from the request for it to its end. Its events come back on the completion queue
// it was requested on: requested, read, finished, and done (the call is over, finished or
// cancelled). The last of finished and done deletes it.
class Server::CallData {
 public:
  CallData(Server* server, grpc::ServerCompletionQueue* cq) : server_(server), cq_(cq), stream_(&ctx_) {
    ctx_.AsyncNotifyWhenDone(&done_);
    server_->generic_.RequestCall(&ctx_, &stream_, cq_, cq_, &requested_);
  }

  struct Tag {
    CallData* call;
    enum Kind { kRequested, kRead, kFinished, kDone } kind;
  };

  void On(Tag::Kind kind, bool ok) {
    switch (kind) {
      case Tag::kRequested:
        // Not ok: the server is shutting down and the call never started; no other event comes.
        if (!ok) return delete this;
        new CallData(server_, cq_);  // the next call of this queue
        stream_.Read(&request_, &read_);
        return;
      case Tag::kRead:
        if (!ok) return Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request message"));
        if (server_->table_.NeverBlocks(ctx_.method())) return Run();
        // A full queue refuses the call now: waiting longer would only hold its memory and
        // make every later call wait too.
        if (server_->waiting_.fetch_add(1, std::memory_order_relaxed) >= server_->queue_limit_) {
          server_->waiting_.fetch_sub(1, std::memory_order_relaxed);
          return Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many calls waiting"));
        }
        boost::asio::post(server_->pool_->pool, [this] {
          server_->waiting_.fetch_sub(1, std::memory_order_relaxed);
          Run();
        });
        return;
      case Tag::kFinished:
        return Release();
      case Tag::kDone:
        live_->over.store(true, std::memory_order_release);
        return Release();
    }
  }

 private:
  void Release() {
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  void Finish(const grpc::Status& status) { stream_.Finish(status, &finished_); }

  void Run() {
    grpc::Status status;
    try {
      status = Serve();
    } catch (const std::exception& e) {
      // This call fails; the thread, and every other call, goes on.
      server_->faults_.Print(e.what());
      status = grpc::Status(grpc::StatusCode::INTERNAL, "internal error");
    } catch (...) {
      server_->faults_.Print("unknown exception");
      status = grpc::Status(grpc::StatusCode::INTERNAL, "internal error");
    }
    if (status.ok()) {
      stream_.WriteAndFinish(response_, grpc::WriteOptions(), status, &finished_);
    } else {
      Finish(status);
    }
  }

  // The call through the interceptor and its handler, up to the status to finish with.
  grpc::Status Serve() {
    auto call = std::make_shared<Call>();
    call->full_method = ctx_.method();
    call->peer = ctx_.peer();
    for (const auto& [k, v] : ctx_.client_metadata()) {
      call->metadata.emplace(Lower(std::string_view(k.data(), k.size())), std::string(v.data(), v.size()));
    }
    Context ctx = Context().WithValue(std::string(kCallKey), call).WithCancelProbe([live = live_] {
      return live->Cancelled();
    });
    auto deadline = ctx_.deadline();
    if (deadline != std::chrono::system_clock::time_point::max()) {
      ctx = ctx.WithDeadline(Context::Clock::now() +
                             std::chrono::duration_cast<Context::Clock::duration>(deadline - std::chrono::system_clock::now()));
    }

    const MethodTable& table = server_->table_;
    grpc::Status status;
    if (!table.Known(call->full_method)) {
      status = grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + call->full_method);
    } else {
      status = server_->interceptor_->Intercept(ctx, call->full_method, [&](const Context& c) {
        const MethodTable::RawHandler* h = table.Find(call->full_method);
        if (h == nullptr) {
          return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                              "method " + call->full_method.substr(table.Prefix().size()) + " not implemented");
        }
        return (*h)(c, request_, &response_);
      });
    }
    for (auto& [k, v] : call->response_headers) ctx_.AddInitialMetadata(Lower(k), v);
    return status;
  }

  Server* server_;
  grpc::ServerCompletionQueue* cq_;
  grpc::GenericServerContext ctx_;
  grpc::GenericServerAsyncReaderWriter stream_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  std::shared_ptr<LiveCall> live_ = std::make_shared<LiveCall>();
  std::atomic<int> pending_{2};  // finished and done
  Tag requested_{this, Tag::kRequested};
  Tag read_{this, Tag::kRead};
  Tag finished_{this, Tag::kFinished};
  Tag done_{this, Tag::kDone};
};

Server::Server(MethodTable table, const IUnaryInterceptor* interceptor, ServerOptions options)
    : table_(std::move(table)), interceptor_(interceptor), options_(options) {
  std::size_t n = options_.workers;
  if (n == 0) n = std::max<std::size_t>(64, 8 * std::max(1u, std::thread::hardware_concurrency()));
  pool_ = std::make_unique<Pool>(n);
  queue_limit_ = options_.queue ? options_.queue : std::max<std::size_t>(1024, 4 * n);
}

Server::~Server() {
  if (server_) server_->Shutdown();
  // Handlers still running on the pool finish their calls before the queues close.
  pool_->pool.join();
  for (auto& cq : queues_) cq->Shutdown();
  for (auto& t : pollers_) t.join();
}

Result<void> Server::Start(const std::string& address) {
  std::size_t colon = address.rfind(':');
  int port = colon == std::string::npos ? 0 : std::atoi(address.c_str() + colon + 1);
  if (auto probe = ProbeListen(address, port); !probe) return probe;

  grpc::ServerBuilder builder;
  // A second process must not share the port silently.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.SetMaxReceiveMessageSize(options_.max_receive_message_bytes);
  if (options_.max_metadata_bytes > 0) builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, options_.max_metadata_bytes);
  builder.AddListeningPort("[::]:" + std::to_string(port), grpc::InsecureServerCredentials());
  builder.RegisterAsyncGenericService(&generic_);
  std::size_t pollers = options_.pollers;
  if (pollers == 0) pollers = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 4, 2, 4);
  for (std::size_t i = 0; i < pollers; ++i) queues_.push_back(builder.AddCompletionQueue());
  server_ = builder.BuildAndStart();
  if (!server_) return Fail(Error::New("listen tcp " + address + ": the gRPC server could not bind", Code::kUnavailable));
  for (auto& cq : queues_) {
    // A few calls requested ahead on each queue, so that a burst does not wait for re-requests.
    for (int i = 0; i < kCallsRequestedAhead; ++i) new CallData(this, cq.get());
    pollers_.emplace_back([this, q = cq.get(), n = pollers_.size()] {
      NameThisThread("grpc-cq-", n);
      void* tag = nullptr;
      bool ok = false;
      while (q->Next(&tag, &ok)) {
        auto* t = static_cast<CallData::Tag*>(tag);
        try {
          t->call->On(t->kind, ok);
        } catch (const std::exception& e) {
          faults_.Print(e.what());  // the queue goes on with the other calls
        }
      }
    });
  }
  return {};
}

Error Server::Wait() {
  server_->Wait();
  return Error::New("grpc: the server has stopped", Code::kUnavailable);
}

}  // namespace quillmoor::rpc
