// Direct gRPC load on Ping (or another call whose request has no fields, such as GetTerms):
// CONCURRENCY calls kept in flight over one channel (as the HTTP front's gateway does) for
// SECONDS, after a warm-up. Prints one line:
//   requests=N seconds=S rps=R p50_us=A p99_us=B failures=F
// Usage: grpc_ping_bench TARGET CONCURRENCY SECONDS [WARMUP_SECONDS [CHANNELS [METHOD]]]
// where METHOD is the call's name in QuillmoorServer, Ping by default.
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kService = "/brindle.quillmoor_server.QuillmoorServer/";

struct Shared {
  std::string method;
  std::vector<std::unique_ptr<grpc::GenericStub>> stubs;
  Clock::time_point measure_from;
  Clock::time_point stop_at;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  std::atomic<long> failures{0};
};

// One caller: issues the next call when the last one completes, until stop_at.
class Caller {
 public:
  Caller(Shared* shared, grpc::GenericStub* stub) : shared_(shared), stub_(stub) {}

  void Start() { Issue(); }
  const std::vector<std::int64_t>& Latencies() const { return latencies_; }

 private:
  void Issue() {
    context_ = std::make_unique<grpc::ClientContext>();
    grpc::Slice empty("");  // the request has no fields: its encoding is empty
    request_ = grpc::ByteBuffer(&empty, 1);
    response_.Clear();
    started_ = Clock::now();
    stub_->UnaryCall(context_.get(), shared_->method, grpc::StubOptions(), &request_, &response_,
                     [this](grpc::Status status) { Done(status); });
  }

  void Done(const grpc::Status& status) {
    auto now = Clock::now();
    if (!status.ok()) shared_->failures.fetch_add(1);
    if (started_ >= shared_->measure_from && now <= shared_->stop_at) {
      latencies_.push_back(std::chrono::duration_cast<std::chrono::microseconds>(now - started_).count());
    }
    if (now < shared_->stop_at) {
      Issue();
      return;
    }
    std::lock_guard lock(shared_->mu);
    if (--shared_->running == 0) shared_->cv.notify_all();
  }

  Shared* shared_;
  grpc::GenericStub* stub_;
  std::unique_ptr<grpc::ClientContext> context_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  Clock::time_point started_;
  std::vector<std::int64_t> latencies_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s TARGET CONCURRENCY SECONDS [WARMUP_SECONDS [CHANNELS [METHOD]]]\n", argv[0]);
    return 2;
  }
  std::string target = argv[1];
  int concurrency = std::atoi(argv[2]);
  double seconds = std::atof(argv[3]);
  double warmup = argc > 4 ? std::atof(argv[4]) : 1.0;
  int channels = argc > 5 ? std::max(1, std::atoi(argv[5])) : 1;

  Shared shared;
  shared.method = std::string(kService) + (argc > 6 ? argv[6] : "Ping");
  for (int i = 0; i < channels; ++i) {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(68'157'440);
    args.SetMaxSendMessageSize(68'157'440);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
    auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
      std::fprintf(stderr, "cannot connect to %s\n", target.c_str());
      return 1;
    }
    shared.stubs.push_back(std::make_unique<grpc::GenericStub>(channel));
  }
  auto start = Clock::now();
  shared.measure_from = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup));
  shared.stop_at =
      shared.measure_from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::unique_ptr<Caller>> callers;
  for (int i = 0; i < concurrency; ++i) {
    callers.push_back(std::make_unique<Caller>(&shared, shared.stubs[static_cast<std::size_t>(i % channels)].get()));
  }
  shared.running = concurrency;
  for (auto& c : callers) c->Start();
  {
    std::unique_lock lock(shared.mu);
    shared.cv.wait(lock, [&] { return shared.running == 0; });
  }
  std::vector<std::int64_t> all;
  for (auto& c : callers) all.insert(all.end(), c->Latencies().begin(), c->Latencies().end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all.empty() ? 0 : all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))];
  };
  std::printf("requests=%zu seconds=%.2f rps=%.0f p50_us=%lld p99_us=%lld failures=%ld\n", all.size(), seconds,
              all.size() / seconds, static_cast<long long>(pct(0.50)), static_cast<long long>(pct(0.99)),
              shared.failures.load());
  return shared.failures.load() == 0 ? 0 : 1;
}
