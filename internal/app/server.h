// The API handler object: one method per call of QuillmoorServer. Handlers check the caller's
// level, convert between API messages and service records, and call one service operation.
#pragma once

#include <set>
#include <string>

#include "internal/platform/rpc/rpc_server.h"
#include "main.pb.h"

namespace quillmoor::app {

namespace api = ::brindle::quillmoor_server;

// Full names of the methods that need no token; fails (at start-up) when the table names a
// method the service does not have.
Result<std::set<std::string, std::less<>>> PublicMethods();

class Server {
 public:
  Server() = default;

  // Registers every implemented handler; the rest answer UNIMPLEMENTED after authorisation.
  void Register(rpc::MethodTable::Builder& table);

  // Test calls and documents.
  Result<void> Ping(const Context& ctx, const api::PingReq& req, api::PingRsp& rsp);
  Result<void> Echo(const Context& ctx, const api::EchoReq& req, api::EchoRsp& rsp);
  Result<void> GetTerms(const Context& ctx, const api::GetTermsReq& req, api::GetTermsRsp& rsp);
  Result<void> GetPrivacy(const Context& ctx, const api::GetPrivacyReq& req, api::GetPrivacyRsp& rsp);
  Result<void> GetConsent(const Context& ctx, const api::GetConsentReq& req, api::GetConsentRsp& rsp);
};

}  // namespace quillmoor::app
