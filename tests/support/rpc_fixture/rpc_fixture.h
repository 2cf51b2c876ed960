// A gRPC server in the test's own process, serving a method table behind its steps on a
// loopback port it owns ("127.0.0.1:0", so no test guesses a free port), with a client channel
// to it and typed unary calls.
//
//   rpc::MethodTable::Builder b(contract::QuillmoorServerService());
//   b.Add<api::PingReq, api::PingRsp>("Ping", handler);
//   auto served = test::RpcFixture::Start(std::move(b).Build().value());
//   api::PingRsp rsp;
//   Result<void> r = (*served)->Call("Ping", api::PingReq(), &rsp);   // the status, as a Result
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/proto_buffer_writer.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors.h"
#include "internal/platform/rpc/rpc_server.h"

namespace quillmoor::test {

class RpcFixture {
 public:
  // Serves table behind steps (in this order) until the fixture is destroyed.
  static Result<std::unique_ptr<RpcFixture>> Start(rpc::MethodTable table, std::vector<rpc::Step> steps = {},
                                                   rpc::ServerOptions options = {.workers = 4});

  int Port() const { return port_; }
  rpc::Server& Server() { return *server_; }
  const std::shared_ptr<grpc::Channel>& Channel() const { return channel_; }
  // "/package.Service/" of the served service.
  const std::string& Prefix() const { return prefix_; }

  // Calls method (its short name, or a full name starting with '/') with req and, on success,
  // reads the answer into rsp. The call's status comes back as a Result (rpc::FromStatus).
  // context, if given, carries metadata, a deadline or a cancellation, and afterwards the
  // server's response headers.
  template <typename Req, typename Rsp>
  Result<void> Call(std::string_view method, const Req& req, Rsp* rsp, grpc::ClientContext* context = nullptr) {
    grpc::ByteBuffer in;
    bool own = false;
    if (auto encoded = rpc::FromStatus(grpc::GenericSerialize<grpc::ProtoBufferWriter, Req>(req, &in, &own));
        !encoded) {
      return encoded;
    }
    grpc::ByteBuffer out;
    if (Result<void> called = CallRaw(method, in, &out, context); !called) return called;
    return rpc::FromStatus(grpc::GenericDeserialize<grpc::ProtoBufferReader, Rsp>(&out, rsp));
  }

  // The same on encoded messages.
  Result<void> CallRaw(std::string_view method, const grpc::ByteBuffer& in, grpc::ByteBuffer* out,
                       grpc::ClientContext* context = nullptr);

 private:
  RpcFixture() = default;

  std::unique_ptr<rpc::Server> server_;
  int port_ = 0;
  std::string prefix_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<grpc::GenericStub> stub_;
};

}  // namespace quillmoor::test
