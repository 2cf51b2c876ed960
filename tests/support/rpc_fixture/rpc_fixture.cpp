/*
 * Start moves the method table and its steps into an in-process rpc::Server, then opens a
 * plaintext channel and a generic stub to the port it was given. CallRaw sends one unary call of
 * encoded bytes on a completion queue of its own and blocks until the status arrives; the typed
 * Call wraps it with encoding and decoding.
 */
#include "tests/support/rpc_fixture/rpc_fixture.h"

#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

namespace quillmoor::test {

Result<std::unique_ptr<RpcFixture>> RpcFixture::Start(rpc::MethodTable table, std::vector<rpc::Step> steps,
                                                      rpc::ServerOptions options) {
  std::unique_ptr<RpcFixture> f(new RpcFixture());
  // Read now, because the next line moves the table away.
  f->prefix_ = table.Prefix();
  f->server_ = std::make_unique<rpc::Server>(std::move(table), std::move(steps), options);
  Result<int> port = f->server_->Start("127.0.0.1:0");
  if (!port) return Fail(port.error());
  f->port_ = *port;
  f->channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(*port), grpc::InsecureChannelCredentials());
  f->stub_ = std::make_unique<grpc::GenericStub>(f->channel_);
  return f;
}

Result<void> RpcFixture::CallRaw(std::string_view method, const grpc::ByteBuffer& in, grpc::ByteBuffer* out,
                                 grpc::ClientContext* context) {
  grpc::ClientContext own;
  if (context == nullptr) context = &own;
  std::string full = method.starts_with('/') ? std::string(method) : prefix_ + std::string(method);
  grpc::CompletionQueue cq;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader = stub_->PrepareUnaryCall(context, full, in, &cq);
  reader->StartCall();
  grpc::Status status;
  // The status address serves as the tag; it needs no check, since this is the only operation on
  // the queue.
  reader->Finish(out, &status, &status);
  void* tag = nullptr;
  bool ok = false;
  if (!cq.Next(&tag, &ok)) return Fail("rpc fixture: the completion queue closed", Code::kInternal);
  // gRPC requires a queue to be shut down and drained before it is destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return rpc::FromStatus(status);
}

}  // namespace quillmoor::test
