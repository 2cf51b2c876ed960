#include "internal/app/server.h"

namespace quillmoor::app {

#define QM_HANDLER(Method, Req, Rsp, blocking)                                                   \
  table.Add<api::Req, api::Rsp>(                                                                 \
      #Method, [this](const Context& c, const api::Req& q, api::Rsp& r) { return Method(c, q, r); }, \
      rpc::MethodTable::Blocking::blocking)

void Server::Register(rpc::MethodTable::Builder& table) {
  // The test calls and the built-in documents touch no service, so they never block.
  QM_HANDLER(Ping, PingReq, PingRsp, kNever);
  QM_HANDLER(Echo, EchoReq, EchoRsp, kNever);
  QM_HANDLER(GetTerms, GetTermsReq, GetTermsRsp, kNever);
  QM_HANDLER(GetPrivacy, GetPrivacyReq, GetPrivacyRsp, kNever);
  QM_HANDLER(GetConsent, GetConsentReq, GetConsentRsp, kNever);
}

#undef QM_HANDLER

}  // namespace quillmoor::app
