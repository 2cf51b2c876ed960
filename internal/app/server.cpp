#include "internal/app/server.h"

namespace quillmoor::app {

#define QM_HANDLER(Method, Req, Rsp)                                                         \
  table.Add<api::Req, api::Rsp>(#Method, [this](const Context& c, const api::Req& q, api::Rsp& r) { \
    return Method(c, q, r);                                                                  \
  })

void Server::Register(rpc::MethodTable& table) {
  QM_HANDLER(Ping, PingReq, PingRsp);
  QM_HANDLER(Echo, EchoReq, EchoRsp);
  QM_HANDLER(GetTerms, GetTermsReq, GetTermsRsp);
  QM_HANDLER(GetPrivacy, GetPrivacyReq, GetPrivacyRsp);
  QM_HANDLER(GetConsent, GetConsentReq, GetConsentRsp);
}

#undef QM_HANDLER

}  // namespace quillmoor::app
