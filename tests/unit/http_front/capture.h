// Test doubles for the exchange: a recorder of the answer, and a handler that records what it saw.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cmd/quillmoor_server/front/http_types.h"

namespace quillmoor::front::testing {

class Recorder final : public IExchange {
 public:
  void Reply(HttpResponse r) override { response = std::move(r); }
  void OnCancel(std::function<void()> hook) override { cancel = std::move(hook); }

  std::optional<HttpResponse> response;
  std::function<void()> cancel;
};

// Answers 200 with its name as body, remembering the last request.
class NamedHandler final : public IHttpHandler {
 public:
  explicit NamedHandler(std::string name) : name_(std::move(name)) {}
  void Serve(HttpRequest request, Responder responder) const override {
    seen = request;
    ++calls;
    HttpResponse r;
    r.body = name_;
    responder.Reply(std::move(r));
  }
  mutable std::optional<HttpRequest> seen;
  mutable int calls = 0;

 private:
  std::string name_;
};

inline HttpResponse Serve(const IHttpHandler& h, HttpRequest request) {
  auto rec = std::make_shared<Recorder>();
  h.Serve(std::move(request), Responder(rec));
  if (rec->response) return *rec->response;
  HttpResponse none;
  none.status = -1;  // no answer at all
  return none;
}

inline HttpRequest Req(std::string method, std::string target) {
  HttpRequest r;
  r.method = std::move(method);
  r.target = target;
  std::size_t q = target.find('?');
  r.path = target.substr(0, q);
  r.query = q == std::string::npos ? "" : target.substr(q + 1);
  return r;
}

}  // namespace quillmoor::front::testing
