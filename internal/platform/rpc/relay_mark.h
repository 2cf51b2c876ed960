// An HTTP front that reaches the gRPC server over a client channel of its own (the gateway's
// loopback way; the server's own front calls in process and sets Transport::kRest itself)
// makes calls that arrive like any client's. Each of them carries one metadata entry,
// kRelayMarkKey, whose value is random and known only to this process: a call with the right
// value is the front's (counted as REST, not as gRPC), and the server drops the entry, with any
// value, before handlers see the metadata. No outside client can claim to be the front.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_interceptor.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/errors.h"

namespace quillmoor::rpc {

inline constexpr std::string_view kRelayMarkKey = "quillmoor-relay";
// The room the entry takes in a call's metadata, as gRPC counts it (key, value, 32 per entry).
inline constexpr int kRelayMarkBytes = 128;

class RelayMark {
 public:
  // A fresh value from the system's random source.
  static Result<RelayMark> New();

  // True when value is this mark (compared in constant time).
  bool Matches(std::string_view value) const;
  const std::string& Value() const { return value_; }

  // A channel to target whose every call carries the mark.
  std::shared_ptr<grpc::Channel> Dial(const std::string& target, const grpc::ChannelArguments& args) const;

 private:
  explicit RelayMark(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

}  // namespace quillmoor::rpc
