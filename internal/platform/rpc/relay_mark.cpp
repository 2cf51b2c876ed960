/*
 * Makes a random hex value, stamps it on the calls of a channel through a client interceptor, and
 * compares received values with it. Dial copies the value into a factory the channel owns, and
 * each call's interceptor reads that copy through a pointer.
 */
#include "internal/platform/rpc/relay_mark.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quillmoor::rpc {
namespace {

class MarkInterceptor final : public grpc::experimental::Interceptor {
 public:
  explicit MarkInterceptor(const std::string* value) : value_(value) {}
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    // The hook runs at several points of a call; the entry can be added only before the initial
    // metadata is sent.
    if (methods->QueryInterceptionHookPoint(grpc::experimental::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      methods->GetSendInitialMetadata()->emplace(std::string(kRelayMarkKey), *value_);
    }
    // Needed at every hook point, matched or not: without it the call would stall there.
    methods->Proceed();
  }

 private:
  const std::string* value_;
};

class MarkFactory final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit MarkFactory(std::string value) : value_(std::move(value)) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo*) override {
    return new MarkInterceptor(&value_);
  }

 private:
  std::string value_;  // the factory lives as long as the channel
};

}  // namespace

Result<RelayMark> RelayMark::New() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop resumes
  // at got until all 16 are filled.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::string("relay mark: no random bytes: ") + std::strerror(errno));
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string value;
  // High half first: 0xAF becomes "af", so 16 bytes give 32 digits.
  for (unsigned char b : bytes) {
    value.push_back(kHex[b >> 4]);
    value.push_back(kHex[b & 15]);
  }
  return RelayMark(std::move(value));
}

bool RelayMark::Matches(std::string_view value) const {
  if (value.size() != value_.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered without an early exit, so the time does not tell where the first
  // wrong byte is.
  for (std::size_t i = 0; i < value.size(); ++i) diff |= static_cast<unsigned char>(value[i] ^ value_[i]);
  return diff == 0;
}

std::shared_ptr<grpc::Channel> RelayMark::Dial(const std::string& target, const grpc::ChannelArguments& args) const {
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> factories;
  factories.push_back(std::make_unique<MarkFactory>(value_));
  return grpc::experimental::CreateCustomChannelWithInterceptors(target, grpc::InsecureChannelCredentials(), args,
                                                                 std::move(factories));
}

}  // namespace quillmoor::rpc
