// The API handler object: one method per call of QuillmoorServer. Handlers check the caller's
// level, convert between API messages and service records, and call one service operation.
#pragma once

#include <set>
#include <string>

#include "internal/platform/rpc/rpc_server.h"
#include "main.pb.h"

namespace quillmoor::app {

namespace api = ::brindle::quillmoor_server;

// Full names of the methods that need no token.
std::set<std::string, std::less<>> PublicMethods();

class Server {
 public:
  Server() = default;

  // Registers every implemented handler; the rest answer UNIMPLEMENTED after authorisation.
  void Register(rpc::MethodTable& table);

  // Test calls and documents.
  grpc::Status Ping(const Context& ctx, const api::PingReq& req, api::PingRsp& rsp);
  grpc::Status Echo(const Context& ctx, const api::EchoReq& req, api::EchoRsp& rsp);
  grpc::Status GetTerms(const Context& ctx, const api::GetTermsReq& req, api::GetTermsRsp& rsp);
  grpc::Status GetPrivacy(const Context& ctx, const api::GetPrivacyReq& req, api::GetPrivacyRsp& rsp);
  grpc::Status GetConsent(const Context& ctx, const api::GetConsentReq& req, api::GetConsentRsp& rsp);
};

}  // namespace quillmoor::app
