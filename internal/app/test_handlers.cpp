// Test calls and the legal documents: no service, no token, no failure but an unreadable document.
#include <string_view>

#include "embedded/quillmoor_documents.h"
#include "internal/app/answers.h"
#include "internal/app/server.h"

namespace quillmoor::app {
namespace {

constexpr std::string_view kDocumentUnavailable = "Не удалось получить документ";

// A template because the three document answers are separate types that share set_text(). A
// document that is not found gives one fixed text, which does not tell the client which name
// failed.
template <typename Rsp>
Result<void> AnswerDocument(std::string_view name, Rsp& rsp) {
  if (auto text = documents::Find(name)) {
    rsp.set_text(std::string(*text));
    return {};
  }
  return AnswerError(Error::New(std::string(kDocumentUnavailable)), rsp);
}

}  // namespace

// The empty answer is the whole result: receiving it shows that the server takes calls.
Result<void> Server::Ping(const Context&, const api::PingReq&, api::PingRsp&) { return {}; }

Result<void> Server::Echo(const Context&, const api::EchoReq& req, api::EchoRsp& rsp) {
  rsp.set_text(req.text());
  return {};
}

Result<void> Server::GetTerms(const Context&, const api::GetTermsReq&, api::GetTermsRsp& rsp) {
  // The name must match an embedded document. A mismatch does not stop the build; it appears only
  // when the call is made.
  return AnswerDocument("TERMS.md", rsp);
}
Result<void> Server::GetPrivacy(const Context&, const api::GetPrivacyReq&, api::GetPrivacyRsp& rsp) {
  return AnswerDocument("PRIVACY.md", rsp);
}
Result<void> Server::GetConsent(const Context&, const api::GetConsentReq&, api::GetConsentRsp& rsp) {
  return AnswerDocument("CONSENT.md", rsp);
}

}  // namespace quillmoor::app
