/*
 * Matches HTTP headers by name without regard to case, and wraps a responder so that fixed headers
 * join the answer passing through it. Lookups hand out views or pointers into the message's own
 * header list, good only while that list is unchanged. A wrapper passes cancel hooks on untouched.
 */
#include "cmd/quillmoor_server/front/http_types.h"

#include <optional>

#include "internal/platform/text.h"

namespace quillmoor::front {
namespace {

class HeaderAdder final : public IExchange {
 public:
  HeaderAdder(std::shared_ptr<IExchange> next, Headers headers)
      : next_(std::move(next)), headers_(std::move(headers)) {}
  void Reply(HttpResponse response) override {
    // Set replaces, so these win over the handler's header of the same name; with nested wrappers
    // the one made first runs last and wins.
    for (auto& h : headers_) response.Set(h.name, h.value);
    next_->Reply(std::move(response));
  }
  void OnCancel(std::function<void()> hook) override { next_->OnCancel(std::move(hook)); }
  std::shared_ptr<IStream> Stream(HttpResponse head, StreamOptions options) override {
    for (auto& h : headers_) head.Set(h.name, h.value);
    return next_->Stream(std::move(head), std::move(options));
  }

 private:
  std::shared_ptr<IExchange> next_;
  Headers headers_;
};

}  // namespace

std::vector<std::string_view> HttpRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

const std::string* HttpRequest::FirstHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return &h.value;
  }
  return nullptr;
}

void HttpResponse::Set(std::string_view name, std::string value) {
  // Removing first leaves one entry however many there were; name must not view a header of this
  // response, which Remove may erase.
  Remove(name);
  headers.push_back({std::string(name), std::move(value)});
}

void HttpResponse::Remove(std::string_view name) {
  std::erase_if(headers, [&](const Header& h) { return EqualFold(h.name, name); });
}

const std::string* HttpResponse::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return &h.value;
  }
  return nullptr;
}

Responder Responder::WithHeaders(Headers headers) const {
  return Responder(std::make_shared<HeaderAdder>(exchange_, std::move(headers)));
}

}  // namespace quillmoor::front
